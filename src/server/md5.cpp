#include "server/md5.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/file_util.h"

namespace vellarena {
namespace {

struct DigestFreer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Large reads keep the digest, not the system calls, the bottleneck.
constexpr size_t kBlockSize = 256 * 1024;

}  // namespace

std::string FileMd5(const std::string& path, const std::atomic<bool>* cancel) {
  // Only a regular file is read: a FIFO or device in its place would block or never end.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::unique_ptr<EVP_MD_CTX, DigestFreer> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<unsigned char> block(kBlockSize);
  while (true) {
    // A large file takes seconds: a cancellation ends the check between two blocks.
    if (cancel && cancel->load()) return {};
    const ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  return DigestHex(digest, length);
}

std::string DigestHex(const unsigned char* bytes, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

bool VerifyFileMd5(const std::string& path, const std::string& expected,
                   const std::atomic<bool>* cancel) {
  return Md5Matches(FileMd5(path, cancel), expected);
}

bool Md5Matches(const std::string& actual, const std::string& expected) {
  if (actual.empty() || actual.size() != expected.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    const char e = expected[i];
    if (actual[i] != ((e >= 'A' && e <= 'F') ? static_cast<char>(e - 'A' + 'a') : e)) return false;
  }
  return true;
}

}  // namespace vellarena
