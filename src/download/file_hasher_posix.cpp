#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "download/file_hasher.h"
#include "server/md5.h"

namespace vellarena {
namespace {

// Reads of this size keep the digest, not the system calls, the cost; one buffer per
// download is all the memory hashing takes.
constexpr size_t kReadBytes = 256 * 1024;

FileStamp StampFrom(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
          static_cast<uint64_t>(status.st_size),
          static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> StampOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return StampFrom(status);
}

std::optional<FileStamp> StampOfPath(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return StampFrom(status);
}

UniqueFd ReopenForReading(int fd) {
  UniqueFd reading(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<FileStamp> original = StampOf(fd);
  const std::optional<FileStamp> reopened = reading.valid() ? StampOf(reading.get()) : std::nullopt;
  if (!original || !reopened || original->device != reopened->device ||
      original->inode != reopened->inode) {
    return UniqueFd();
  }
  return reading;
}

std::optional<FileStamp> SettledStamp(int fd) {
  // File times are taken from the coarse clock (or, on newer kernels, a finer one that
  // is never behind it): once the coarse clock has passed the time, every later write
  // gets a later one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::optional<FileStamp> stamp = StampOf(fd);
    if (!stamp) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec > stamp->mtimeNs) {
      return stamp;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;  // a time in the future: a later write might repeat it
}

FileHasher::FileHasher(UniqueFd file, uint64_t size)
    : file_(std::move(file)), size_(size), context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) failed_ = true;
  thread_ = std::thread([this] { Run(); });
}

FileHasher::~FileHasher() {
  Stop();
  thread_.join();
}

void FileHasher::Stop() {
  {
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  wake_.notify_all();
}

void FileHasher::Advance(uint64_t end) {
  {
    std::lock_guard lock(lock_);
    end = std::min(end, size_);
    if (end <= available_) return;
    available_ = end;
  }
  wake_.notify_all();
}

void FileHasher::Drop() {
  {
    std::lock_guard lock(lock_);
    failed_ = true;
  }
  wake_.notify_all();
}

uint64_t FileHasher::advanced() {
  std::lock_guard lock(lock_);
  return available_;
}

void FileHasher::Run() {
  std::vector<unsigned char> buffer(kReadBytes);
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || failed_ || available_ > hashed_; });
    if (ending_ || failed_) return;
    const uint64_t offset = hashed_;
    const auto length = static_cast<size_t>(std::min<uint64_t>(available_ - offset, kReadBytes));
    // Only this thread reads and hashes; the lock guards the counters alone.
    lock.unlock();
    ssize_t n;
    do {
      n = ::pread(file_.get(), buffer.data(), length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    const bool ok =
        n > 0 && EVP_DigestUpdate(context_.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    lock.lock();
    if (!ok) {
      failed_ = true;  // a file shorter than its final bytes, or unreadable
    } else {
      hashed_ += static_cast<uint64_t>(n);
    }
    wake_.notify_all();
  }
}

std::optional<FileDigest> FileHasher::Result() {
  {
    std::unique_lock lock(lock_);
    wake_.wait(lock, [this] { return ending_ || failed_ || hashed_ == size_; });
    if (ending_ || failed_) return std::nullopt;
    failed_ = true;  // the context is finalised once; the thread has nothing left to read
  }
  wake_.notify_all();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return std::nullopt;
  const std::optional<FileStamp> stamp = Stamp();
  {
    std::lock_guard lock(lock_);
    file_ = UniqueFd();  // a finished download is not held open
  }
  if (!stamp || stamp->size != size_) return std::nullopt;
  return FileDigest{DigestHex(digest, length), *stamp};
}

std::optional<FileStamp> FileHasher::Stamp() {
  std::lock_guard lock(lock_);
  return file_.valid() ? SettledStamp(file_.get()) : std::nullopt;
}

}  // namespace vellarena
