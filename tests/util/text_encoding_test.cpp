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

TEST(TextEncoding, AnyByteStringRoundTripsThroughUtf8) {
  struct Case {
    std::string bytes;
    bool unchanged;  // valid UTF-8 without reserved code points stays as it is
  };
  const Case cases[] = {
      {"", true},
      {"/home/u/d\xC3\xA9j\xC3\xA0/\xE5\x9C\xB0\xF0\x9F\x98\x80.exe", true},
      {"caf\xE9", false},               // Latin-1
      {"\xB5\xD8\xCD\xBC", false},      // CP936
      {"\xC3", false},                  // cut short
      {"\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF4\x8F\xBC\x80", false},      // U+10FF00, reserved for escapes
      {"\xF4\x8F\xBF\xBF\xFF", false},  // U+10FFFF, then a stray byte
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    const std::string text = BytesToUtf8(c.bytes);
    EXPECT_EQ(text == c.bytes, c.unchanged) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(BytesToUtf8(Utf8ToBytes(text)), text);
    EXPECT_EQ(Utf8ToBytes(text), c.bytes) << ::testing::PrintToString(c.bytes);
    EXPECT_TRUE(ConvertEncoding(text, "UTF-8", "UTF-32LE")) << "not valid UTF-8";
  }
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  EXPECT_EQ(Utf8ToBytes(BytesToUtf8(every)), every);
}

}  // namespace
}  // namespace vellarena
