// Text conversion between character sets (iconv), for the few texts that arrive in a
// legacy code page, such as zip entry names written on Chinese Windows systems (CP936).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellarena {

// Converts `text` from the character set `from` to `to` (iconv names). Nothing when a
// character set is unknown or the text holds a sequence invalid in `from`.
std::optional<std::string> ConvertEncoding(std::string_view text, const char* from, const char* to);
std::optional<std::string> Cp936ToUtf8(std::string_view text);
std::optional<std::string> Utf8ToCp936(std::string_view text);

// Any byte string as valid UTF-8, and back, so that texts such as file paths survive a
// format that only holds Unicode (JSON). Valid UTF-8 stays as it is; each byte of an
// invalid sequence, and each byte of the reserved code points U+10FF00-U+10FFFF, becomes
// the code point U+10FF00 + byte. Utf8ToBytes(BytesToUtf8(b)) == b for every b.
std::string BytesToUtf8(std::string_view bytes);
std::string Utf8ToBytes(std::string_view text);

// Makes the calling thread's character type locale UTF-8 ("C.UTF-8") for the scope, so
// libraries that convert texts to "the current locale" produce UTF-8 on this thread only.
class ScopedUtf8ThreadLocale {
 public:
  ScopedUtf8ThreadLocale();
  ~ScopedUtf8ThreadLocale();
  ScopedUtf8ThreadLocale(const ScopedUtf8ThreadLocale&) = delete;
  ScopedUtf8ThreadLocale& operator=(const ScopedUtf8ThreadLocale&) = delete;

 private:
  void* locale_ = nullptr;    // locale_t made for this scope
  void* previous_ = nullptr;  // the thread's locale before
};

}  // namespace vellarena
