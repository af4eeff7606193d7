/*
 * Converts text between character sets through iconv, and maps any bytes to UTF-8 and back by
 * escaping each undecodable byte as a code point in U+10FF00-U+10FFFF. BytesToUtf8 and Utf8ToBytes
 * both step through their input with DecodeUtf8, which accepts only shortest-form, non-surrogate
 * sequences up to U+10FFFF. The locale guard swaps the thread's locale with uselocale and restores
 * it on destruction.
 */
#include <iconv.h>
#include <locale.h>

#include <cerrno>

#include "util/text_encoding.h"

namespace vellarena {
namespace {

// Owns one iconv conversion descriptor.
class Iconv {
 public:
  Iconv(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure with (iconv_t)-1, not a null value.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr char32_t kByteEscapeBase = 0x10FF00;

// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when
// the text does not start with one (overlong forms and surrogates are invalid).
size_t DecodeUtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // Example: E2 82 AC builds 0x2, 0x82, then 0x20AC, at least 0x800, so it is accepted with length
  // 3; E0 80 80 builds 0 and is rejected as overlong.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string BytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t codePoint = 0;
    size_t length = DecodeUtf8(bytes, codePoint);
    // Valid sequences already in the escape range are escaped byte by byte, so decoding never
    // mistakes them for escapes.
    if (length > 0 && codePoint < kByteEscapeBase) {
      out.append(bytes.substr(0, length));
    } else {
      length = length ? length : 1;
      for (size_t i = 0; i < length; ++i) {
        // U+10FF00 + b in UTF-8: F4 8F BC|BD|BE|BF, then 80-BF.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += static_cast<char>(0xF4);
        out += static_cast<char>(0x8F);
        // Example: byte 0xFF gives F4 8F BF BF (U+10FFFF); byte 0x41 gives F4 8F BD 81 (U+10FF41).
        out += static_cast<char>(0xBC | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string Utf8ToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    size_t length = DecodeUtf8(text, codePoint);
    if (length == 0) {
      length = 1;  // not UTF-8 at all: kept as it is
      out += text[0];
    } else if (codePoint >= kByteEscapeBase) {
      // An escape gives back its byte: U+10FF41 becomes 0x41.
      out += static_cast<char>(codePoint - kByteEscapeBase);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::optional<std::string> ConvertEncoding(std::string_view text, const char* from,
                                           const char* to) {
  Iconv cd(from, to);
  if (!cd.ok()) return std::nullopt;
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buffer[1024];
  while (true) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    // A final call with no input flushes any shift state.
    const size_t done = inLeft ? iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft)
                               : iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (done != static_cast<size_t>(-1)) {
      // Once all input is consumed, flushing calls repeat until one writes nothing.
      if (inLeft == 0 && outPtr == buffer) break;
      continue;
    }
    // Only E2BIG (output buffer full) continues; an invalid or cut-off input sequence gives
    // nothing.
    if (errno != E2BIG) return std::nullopt;
  }
  return out;
}

std::optional<std::string> Cp936ToUtf8(std::string_view text) {
  return ConvertEncoding(text, "CP936", "UTF-8");
}

std::optional<std::string> Utf8ToCp936(std::string_view text) {
  return ConvertEncoding(text, "UTF-8", "CP936");
}

ScopedUtf8ThreadLocale::ScopedUtf8ThreadLocale() {
  locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!made) return;
  locale_ = made;
  // uselocale returns the thread's earlier locale, which the destructor restores before freeing
  // the one made here.
  previous_ = uselocale(made);
}

ScopedUtf8ThreadLocale::~ScopedUtf8ThreadLocale() {
  if (!locale_) return;
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(locale_));
}

}  // namespace vellarena
