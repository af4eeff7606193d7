/*
 * POSIX file helpers: bounded and whole-file reads, folder creation, atomic replacement by a
 * temporary file and rename, and ownership checks. ReadBoundedFile and OpenRegularFile open with
 * O_NONBLOCK and then fstat the open descriptor, so the type and owner checked are those of the
 * file actually read. UniqueFd closes the descriptor on every early return. TrustedFile chains
 * OwnershipProblem over three paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/file_util.h"

namespace vellarena {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> ReadAtMost(int fd, std::size_t limit) {
  std::string text;
  char buffer[65536];
  // A limit of 0 returns an empty string without calling read; only a read of 0 bytes ends the
  // loop early, a short read does not.
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> ReadBoundedFile(const std::string& path, std::size_t limit,
                                           bool followLinks) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  // A file that grew past the limit since fstat shows it by the one byte read beyond.
  std::optional<std::string> text;
  // Example: limit 10, fstat says 8, but the file has since grown to 12; reading up to 11 bytes
  // returns 11, so the file is refused with EFBIG rather than cut to 10.
  if (static_cast<std::size_t>(status.st_size) <= limit) text = ReadAtMost(fd.get(), limit + 1);
  if (!text || text->size() > limit) {
    // A failed read keeps read's errno; only an oversized file sets EFBIG.
    if (text || static_cast<std::size_t>(status.st_size) > limit) errno = EFBIG;
    return std::nullopt;
  }
  return text;
}

bool CreateFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno == ENOENT) {
    // Trailing slashes are skipped before looking for the parent: "a/b/c/" gives "a/b". A path
    // whose only slash is the leading one has no parent to create.
    const std::size_t last = path.find_last_not_of('/');
    const std::size_t slash = last == std::string::npos ? last : path.rfind('/', last);
    if (slash != std::string::npos && slash > 0 && CreateFolders(path.substr(0, slash), mode) &&
        ::mkdir(path.c_str(), mode) == 0) {
      return true;
    }
  }
  // Also reached when the folder already existed or appeared meanwhile; a file of that name counts
  // as failure.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         bool durable) {
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the six X's and creates the file exclusively with mode 0600; fchmod then
  // sets `mode` exactly, whatever the umask.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  bool ok = ::fchmod(fd.get(), mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && (!durable || ::fsync(fd.get()) == 0);
  // A close error also counts as failure, since some file systems report write errors only there;
  // release keeps UniqueFd from closing it twice.
  ok = ::close(fd.release()) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool IsPrivateRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd OpenRegularFile(const std::string& path, int flags, bool privateOnly,
                         struct stat* status) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat own {};
  if (::fstat(fd.get(), &own) != 0) return UniqueFd();
  // With O_NONBLOCK, opening a FIFO or device does not wait, so it either fails at open or is
  // refused here.
  if (!S_ISREG(own.st_mode) || (privateOnly && !IsPrivateRegularFile(own))) {
    errno = S_ISREG(own.st_mode) ? EPERM : EINVAL;
    return UniqueFd();
  }
  // Regular files never block; later reads and writes behave as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (status) *status = own;
  return fd;
}

namespace {

// Whether `path` is a folder (not a link) of this user's that nobody else may enter.
bool IsPrivateFolder(const std::string& path) {
  struct stat status {};
  // lstat refuses a link to a folder. The mask 077 allows no group or other permission bit, not
  // even read.
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

std::string MakeRuntimeFolder(const std::string& prefix) {
  std::string base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only as an absolute path to a private folder; otherwise the temp
  // folder, else /tmp.
  if (runtime && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    base = runtime;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  // mkdtemp makes the folder with mode 0700 under a name nobody could have taken.
  std::string folder = JoinPath(base, prefix + "XXXXXX");
  return ::mkdtemp(folder.data()) ? folder : std::string();
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string JoinPath(const std::string& base, const std::string& part) {
  if (base.empty() || base.back() == '/') return base + part;
  return base + "/" + part;
}

std::string MakePrivateFolder(const std::string& folder) {
  const std::string name = ".vellarena-" + std::to_string(::geteuid());
  std::string own = folder;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  if (std::filesystem::path(own).filename().string().starts_with(name) && IsPrivateFolder(own)) {
    return folder;  // already one of these
  }
  const std::string path = JoinPath(folder, name);
  if (::mkdir(path.c_str(), 0700) == 0) return path;
  // An existing folder of that name is reused only when IsPrivateFolder accepts it; otherwise a
  // unique "-XXXXXX" name is made.
  if (errno == EEXIST && IsPrivateFolder(path)) return path;
  std::string unique = path + "-XXXXXX";
  return ::mkdtemp(unique.data()) ? unique : std::string();
}

namespace {

// Empty when `path` is of the kind wanted, belongs to this user or root and neither its
// group nor others may write it; otherwise why not.
std::string OwnershipProblem(const std::string& path, bool folder) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return path + ": " + ErrorText(errno);
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    return path + " is not a " + (folder ? "folder" : "regular file");
  }
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return path + " belongs to another user";
  }
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return path + " can be changed by other users";
  return {};
}

}  // namespace

std::optional<std::string> TrustedFile(const std::string& path, std::string* reason) {
  namespace fs = std::filesystem;
  const std::string beside = fs::path(path).parent_path().string();
  // The folder of `path` as written is checked before links are resolved, with "." when there is
  // no folder part. Each failed check skips the rest.
  std::string problem = OwnershipProblem(beside.empty() ? "." : beside, true);
  char resolved[PATH_MAX];
  if (problem.empty() && !::realpath(path.c_str(), resolved)) {
    problem = path + ": " + ErrorText(errno);
  }
  // Example: "/opt/v/mod.so" linking to "/opt/v/lib/mod.so.1" checks /opt/v, then the file
  // /opt/v/lib/mod.so.1, then /opt/v/lib. It returns the resolved path.
  if (problem.empty()) problem = OwnershipProblem(resolved, false);
  if (problem.empty()) problem = OwnershipProblem(fs::path(resolved).parent_path().string(), true);
  if (problem.empty()) return std::string(resolved);
  if (reason) *reason = problem;
  return std::nullopt;
}

}  // namespace vellarena
