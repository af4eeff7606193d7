// The MD5 of a file computed while it downloads: a thread of its own follows the part of
// the file whose bytes are final, reading them back (still in the page cache) as soon as
// they are on disk, so that little or nothing is left to read once the last byte arrives.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "download/download.h"
#include "util/file_util.h"

namespace vellarena {

// What identifies the file open as `fd`, or at `path` (a link itself, never its target);
// nothing when it cannot be read.
std::optional<FileStamp> StampOf(int fd);
std::optional<FileStamp> StampOfPath(const std::string& path);

// A read-only descriptor of the very file open as `fd` (opened for writing, say), or an
// invalid one. Nothing keeps a program file busy through it, unlike a writable one.
UniqueFd ReopenForReading(int fd);

// The stamp of the file open as `fd` once any later change of its content is certain to
// give it another modification time: file times come from a clock that advances in
// ticks, so a write in the same tick as the last one would keep the time; this waits (a
// tick at most) until the clock has passed it. Nothing when the time lies ahead of the
// clock or the file cannot be read.
std::optional<FileStamp> SettledStamp(int fd);

class FileHasher {
 public:
  // Hashes `size` bytes of the file open for reading as `file`, which it closes once the
  // digest is made. Throws std::system_error when no thread can be started.
  FileHasher(UniqueFd file, uint64_t size);
  ~FileHasher();  // stops, then joins the thread
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The first `end` bytes are on disk and will never be written again.
  void Advance(uint64_t end);
  // Bytes already hashed may be written again: there will be no digest.
  void Drop();
  // Waits until every byte is hashed, then gives the MD5 (lower-case hex) with the file's
  // settled stamp. Nothing when the digest was dropped, a read failed, or the hasher is
  // stopped. Called once all writing has ended.
  std::optional<FileDigest> Result();
  // Ends the hashing: a waiting Result gives nothing.
  void Stop();
  // The file's settled stamp (SettledStamp) while the hasher still holds it.
  std::optional<FileStamp> Stamp();

  // Bytes known to be final so far (the largest Advance).
  uint64_t advanced();

 private:
  struct DigestFreer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  void Run();

  UniqueFd file_;  // closed once the digest is made
  const uint64_t size_;
  std::unique_ptr<EVP_MD_CTX, DigestFreer> context_;
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t available_ = 0;  // bytes final on disk
  uint64_t hashed_ = 0;
  bool ending_ = false;  // stopped
  bool failed_ = false;  // dropped, or a read or digest step failed
  std::thread thread_;
};

}  // namespace vellarena
