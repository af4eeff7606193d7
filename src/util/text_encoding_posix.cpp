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
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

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
      if (inLeft == 0 && outPtr == buffer) break;
      continue;
    }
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
  previous_ = uselocale(made);
}

ScopedUtf8ThreadLocale::~ScopedUtf8ThreadLocale() {
  if (!locale_) return;
  uselocale(static_cast<locale_t>(previous_));
  freelocale(static_cast<locale_t>(locale_));
}

}  // namespace vellarena
