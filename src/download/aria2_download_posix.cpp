#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "download/aria2_download.h"

namespace vellarena {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

void WriteAll(int fd, const std::string& text, bool& ok) {
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// The child's side of StartHelperProcess, between fork and exec: only async-signal-safe
// calls. Reports a failure as its errno on `errorFd` and exits.
[[noreturn]] void RunChild(const char* program, char* const* argv, int outputFd, int errorFd,
                           pid_t parent) {
  ::setpgid(0, 0);
  // Ends with the installer. SIGTERM rather than SIGKILL: aria2c then saves its control
  // file, so the next run continues the download. A parent that went away before this
  // line is caught by the check that follows it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(outputFd, 1) < 0 || ::dup2(outputFd, 2) < 0) {
    const int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
  }
  // Nothing but the three standard streams reaches the helper (the error pipe is
  // close-on-exec already).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != errorFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execv(program, argv);
  const int error = errno;
  (void)!::write(errorFd, &error, sizeof error);
  ::_exit(127);
}

// A pseudo-terminal for the helper's output. aria2c writes its progress readout at once
// only to a terminal; on a pipe the readout sits in its output buffer until it exits. The
// terminal is wide, so the readout is not cut, and passes bytes through unchanged.
bool OpenTerminal(UniqueFd& master, UniqueFd& slave) {
  UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (!primary.valid() || ::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0 ||
      ::ptsname_r(primary.get(), name, sizeof name) != 0) {
    return false;
  }
  UniqueFd secondary(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios settings{};
  if (!secondary.valid() || ::tcgetattr(secondary.get(), &settings) != 0) return false;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 300;
  if (::tcsetattr(secondary.get(), TCSANOW, &settings) != 0 ||
      ::ioctl(primary.get(), TIOCSWINSZ, &size) != 0) {
    return false;
  }
  master = std::move(primary);
  slave = std::move(secondary);
  return true;
}

}  // namespace

bool FileSystemSupportsFalloc(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3, which share the number
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

std::string SystemCaFile() {
  const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
  return fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
}

std::string WriteCombinedCaFile(const std::string& systemFile, const std::string& extraFile,
                                const std::string& folder) {
  // One name in the private folder: a run that was killed leaves its file for the next run
  // to replace and remove.
  const std::string path = folder + "/helper-ca.pem";
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return "";
  bool ok = true;
  for (const std::string& part : {systemFile, extraFile}) {
    std::ifstream in(part, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WriteAll(fd.get(), text, ok);
    WriteAll(fd.get(), "\n", ok);
  }
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

std::optional<HelperProcess> StartHelperProcess(const std::vector<std::string>& argv,
                                                std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (argv.empty()) return fail("no program");
  // The program file checked is the one run: a link changed after the check has no say.
  const std::optional<std::string> program = TrustedFile(argv[0], error);
  if (!program) return std::nullopt;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  UniqueFd readEnd, writeEnd;
  if (!OpenTerminal(readEnd, writeEnd)) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return fail(ErrorText(errno));
    readEnd = UniqueFd(output[0]);
    writeEnd = UniqueFd(output[1]);
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return fail(ErrorText(errno));
  UniqueFd statusRead(status[0]), statusWrite(status[1]);

  // fork rather than posix_spawn: only the child itself can ask for a parent-death
  // signal. The argument vector goes to execv unchanged; no shell is involved.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(ErrorText(errno));
  if (pid == 0) RunChild(program->c_str(), args.data(), writeEnd.get(), statusWrite.get(), parent);

  // Also set here, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  writeEnd = UniqueFd();
  statusWrite = UniqueFd();
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {  // exec failed: collect the child
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(ErrorText(childError));
  }
  return HelperProcess{pid, std::move(readEnd)};
}

void SignalHelperGroup(ProcessId pid) { ::kill(-pid, SIGTERM); }

void WaitForHelperEnd(ProcessId pid) {
  // WNOWAIT leaves the ended helper uncollected: its group's id stays reserved.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void EndHelperGroup(ProcessId pid, bool stopNow) {
  TerminateProcessGroup(pid, stopNow
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace)
                                 : std::chrono::milliseconds(0));
}

UniqueFd ReserveRefusingPort(int* port) {
  *port = 0;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

long ReadHelperChunk(int fd, char* buffer, size_t size, int waitMilliseconds) {
  pollfd poll{fd, POLLIN, 0};
  const int ready = ::poll(&poll, 1, waitMilliseconds);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<long>(n) : -1;
}

}  // namespace vellarena
