#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/single_instance.h"

namespace vellarena {

SingleInstance::SingleInstance(const std::string& name) {
  std::string path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    path = (std::filesystem::path(runtime) / (name + ".lock")).string();
  } else {
    // The temp folder is shared by every user: the name carries the user id, so another
    // user's copy never holds this user's lock.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    path = (dir / (name + "-" + std::to_string(::geteuid()) + ".lock")).string();
  }
  // Never through a link, never a FIFO, and only a file of our own: a lock file planted
  // by someone else is not used.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat status {};
  if (fd >= 0 &&
      (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())) {
    ::close(fd);
    fd = -1;
  }
  // Without a lock file the check cannot be made; run rather than refuse silently.
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    acquired_ = errno != EWOULDBLOCK;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vellarena
