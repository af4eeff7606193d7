#include "server/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace vellarena {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFreer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Large reads keep the digest, not the system calls, the bottleneck.
constexpr size_t kBlockSize = 256 * 1024;

}  // namespace

std::string FileMd5(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  std::unique_ptr<EVP_MD_CTX, DigestFreer> context(EVP_MD_CTX_new());
  if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // read straight into our block
  std::vector<unsigned char> block(kBlockSize);
  while (true) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(context.get(), block.data(), n) != 1) return {};
    if (n < block.size()) break;
  }
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

bool VerifyFileMd5(const std::string& path, const std::string& expected) {
  const std::string actual = FileMd5(path);
  if (actual.empty() || actual.size() != expected.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    const char e = expected[i];
    if (actual[i] != ((e >= 'A' && e <= 'F') ? static_cast<char>(e - 'A' + 'a') : e)) return false;
  }
  return true;
}

}  // namespace vellarena
