// Small file helpers shared by the subsystems.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vellarena {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> ReadFileText(const std::string& path);

// Up to `limit` bytes read from `fd` at its current offset (fewer at the end of the
// file); nothing on a read error.
std::optional<std::string> ReadAtMost(int fd, std::size_t limit);

// The content of the regular file `path` when it holds at most `limit` bytes. A FIFO or
// device is refused without waiting for it, and a link in the last component is
// followed only when `followLinks` is set. Otherwise nothing, with errno set (ENOENT: no
// such file; EINVAL: not a regular file; ELOOP: a link; EFBIG: more than `limit` bytes).
std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t limit,
                                           bool followLinks = false);

// Creates the folder `path` with every missing parent, each with `mode`. True when the
// folder exists afterwards.
bool CreateFolders(const std::string& path, mode_t mode);

// Replaces `path` atomically: the content goes to a new file of a unique name in the same
// folder, created exclusively (never through a link), flushed to disk unless `durable` is
// false, and then renamed over `path`. The folder must exist. Readers see either the old
// or the new content, never a mix. False when any step failed (the temporary file is then
// removed).
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644,
                         bool durable = true);

// Joins two path parts with "/" unless `base` is empty or already ends in "/".
std::string JoinPath(const std::string& base, const std::string& part);

// Owns a file descriptor; closes it at the end of its scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// True when `status` (of lstat or fstat) is a regular file owned by this process's user
// that neither its group nor others may write: nobody else can change its content.
bool IsPrivateRegularFile(const struct stat& status);

// Opens an existing file with `flags` (O_RDONLY or O_WRONLY) without following a link in
// its last component and without blocking on a FIFO or device, and keeps it only when it
// is a regular file, with `privateOnly` one that IsPrivateRegularFile accepts. Otherwise
// an invalid descriptor with errno set (ELOOP: a link; EINVAL: not a regular file;
// EPERM: another user's file or one others may write).
UniqueFd OpenRegularFile(const std::string& path, int flags, bool privateOnly,
                         struct stat* status = nullptr);

// A folder of this user's (mode 0700) inside `folder`, named ".vellarena-<uid>" so that what was
// put there is found again by the next run; when someone else holds that name, a folder of a new
// unique name. Empty when neither can be made (errno says why). Files kept there cannot be replaced
// or reached through planted links by other users, even when `folder` is shared. A `folder` that
// already is such a folder is returned as it is.
std::string MakePrivateFolder(const std::string& folder);

// The file that `path` names, resolved through links, when it may be run or loaded as
// part of this program: a regular file that, like the folder holding it and the folder
// holding `path` itself, belongs to this user or to root and that neither group nor
// others may write (what ssh asks of its own files). Otherwise nothing, with `reason`
// saying why. Callers run or load the returned path, so a link changed later does not
// count.
std::optional<std::string> TrustedFile(const std::string& path, std::string* reason);

// Makes a new folder that only this user may enter (mode 0700, a unique name that starts
// with `prefix`): in $XDG_RUNTIME_DIR when that is a folder of this user that nobody else
// may enter, else in the temporary folder. Its path, or "" when none could be made.
std::string MakeRuntimeFolder(const std::string& prefix);

// The text of a system error number ("Permission denied", "No space left on device").
std::string ErrorText(int error);

}  // namespace vellarena
