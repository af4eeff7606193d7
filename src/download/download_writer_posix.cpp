#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "download/download_writer.h"
#include "util/file_util.h"

namespace vellarena {

DownloadWriter::Fd& DownloadWriter::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int DownloadWriter::Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool DownloadWriter::Fd::reset() {
  if (fd_ < 0) return true;
  // Linux releases the descriptor even when close reports an error; never retry.
  bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

DownloadWriter::DownloadWriter(std::string path, bool fastPath)
    : path_(std::move(path)), fastPath_(fastPath) {}

DownloadWriter::~DownloadWriter() = default;

bool DownloadWriter::Open(uint64_t size) {
  std::lock_guard lock(lock_);
  fd_.reset();
  error_ = 0;
  kept_ = false;
  const auto fail = [this](int error) {
    error_ = error;
    return false;
  };
  const off_t length = static_cast<off_t>(size);
  if (length < 0) return fail(EFBIG);

  // The folder may be shared with other users: an earlier run's file is kept only when
  // it is still this user's own regular file, and it is never reached through a link.
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0) {
    if (IsPrivateRegularFile(status) && status.st_size == length) {
      UniqueFd kept = OpenRegularFile(path_, O_WRONLY, true, &status);
      if (kept.valid() && status.st_size == length) {
        fd_ = Fd(kept.release());
        kept_ = true;
        return true;
      }
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(errno);
  } else if (errno != ENOENT) {
    return fail(errno);
  }

  // Exclusive: a file or link planted after the removal makes this fail, never write.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(errno);
  if (length > 0) {
    // Reserve every block at once without writing zeros; file systems without
    // fallocate get the one-byte extension, which leaves the rest sparse.
    bool reserved = false;
    if (fastPath_) {
      reserved = ::fallocate(fd.get(), 0, 0, length) == 0;
      if (!reserved && errno == ENOSPC) return fail(errno);
    }
    if (!reserved) {
      const unsigned char last = 0xFF;
      if (::pwrite(fd.get(), &last, 1, length - 1) != 1) return fail(errno ? errno : EIO);
    }
  }
  fd_ = std::move(fd);
  return true;
}

int DownloadWriter::WriteAt(int fd, uint64_t offset, const void* data, size_t length) {
  auto* bytes = static_cast<const char*>(data);
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, bytes, length, position);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;  // no progress at all: the disk is full
    bytes += written;
    position += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

bool DownloadWriter::Write(uint64_t offset, const void* data, int64_t length) {
  if (length < 0) return false;
  std::lock_guard lock(lock_);
  if (fd_.get() < 0) return false;
  if (const int error = WriteAt(fd_.get(), offset, data, static_cast<size_t>(length))) {
    error_ = error;
    return false;
  }
  return true;
}

UniqueFd DownloadWriter::Duplicate() {
  std::lock_guard lock(lock_);
  if (fd_.get() < 0) return UniqueFd();
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) error_ = errno;
  return copy;
}

void DownloadWriter::Close() {
  std::lock_guard lock(lock_);
  fd_.reset();
}

bool DownloadWriter::IsOpen() {
  std::lock_guard lock(lock_);
  return fd_.get() >= 0;
}

}  // namespace vellarena
