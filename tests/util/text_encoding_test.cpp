#include "util/text_encoding.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace vellarena {
namespace {

TEST(TextEncoding, Cp936RoundTrip) {
  const std::string gbk = "\xB5\xD8\xCD\xBC.txt";  // 地图.txt
  EXPECT_EQ(Cp936ToUtf8(gbk), "地图.txt");
  EXPECT_EQ(Utf8ToCp936("地图.txt"), gbk);
  EXPECT_EQ(Cp936ToUtf8(""), "");
  EXPECT_EQ(Cp936ToUtf8(std::string(5000, 'a')), std::string(5000, 'a'));  // several blocks
  EXPECT_FALSE(Cp936ToUtf8("\xB5"));              // cut in the middle of a character
  EXPECT_FALSE(Utf8ToCp936("\xF0\x9F\x98\x80"));  // no CP936 form
  EXPECT_FALSE(ConvertEncoding("x", "NO-SUCH-CHARSET", "UTF-8"));
}

TEST(TextEncoding, ScopedUtf8ThreadLocale) {
  {
    ScopedUtf8ThreadLocale utf8;
    std::mbstate_t state{};
    wchar_t wide = 0;
    // "地" is one character in a UTF-8 locale.
    EXPECT_EQ(std::mbrtowc(&wide, "\xE5\x9C\xB0", 3, &state), 3u);
    EXPECT_EQ(wide, L'\u5730');
  }
}

}  // namespace
}  // namespace vellarena
