// The temporary file of a ranged download: created at its full size before the first
// write, then written at absolute offsets by every piece worker of the download.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/file_util.h"

namespace vellarena {

class DownloadWriter {
 public:
  // `fastPath` false skips the quick preallocation and always writes the last byte.
  explicit DownloadWriter(std::string path, bool fastPath = true);
  ~DownloadWriter();
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  // Keeps an existing file of exactly `size` bytes with its content when it is a regular
  // file of this user's that nobody else can write; otherwise removes what is at the
  // path (a link itself, never its target) and creates a new file of `size` bytes
  // exclusively, without following links. True when the file is open for writing
  // afterwards; false (never an exception) when the old file cannot be examined or
  // removed, or the new one cannot be made. Called once, before any writer thread exists.
  bool Open(uint64_t size);
  // Stores `length` bytes at `offset`. Safe from many threads at once. False when not
  // every byte was stored: the writer is closed, or the system refused the write.
  bool Write(uint64_t offset, const void* data, int64_t length);
  // A descriptor of the open file of its own, for one writing thread: writes through it
  // (WriteAt) take no lock shared with other threads. Invalid when the writer is closed
  // or the system refused (error() then says why).
  UniqueFd Duplicate();
  // Stores every byte at `offset` through `fd`; 0, or the system error number.
  static int WriteAt(int fd, uint64_t offset, const void* data, size_t length);
  // The system error number of the last failed Open or Write (0 when closed or none).
  int error() const { return error_; }
  // The last Open kept an existing file with its content.
  bool kept() const { return kept_; }
  // Closes the file; later writes store nothing. Closing a closed writer does nothing.
  void Close();

  bool IsOpen();
  const std::string& path() const { return path_; }

 private:
  // Owns one file descriptor.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release();
    // Closes the descriptor; false when the system reported a failure.
    bool reset();

   private:
    int fd_ = -1;
  };

  const std::string path_;
  const bool fastPath_;
  Fd fd_;
  std::atomic<int> error_{0};
  bool kept_ = false;
  // Serialises Write and Close, so no write can reach a closed or reused descriptor.
  // (Writes to one file are serialised by the kernel anyway.)
  std::mutex lock_;
};

}  // namespace vellarena
