/*
 * Starts children with posix_spawn and waits for them by polling waitid every 10 ms. SpawnProcess
 * builds argument and environment arrays pointing into the caller's strings. WaitForExit and
 * TerminateProcessGroup both go through WaitEnded. The latter first waits without reaping, so the
 * child's id stays taken until SIGKILL has been sent to its group.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "util/process.h"

extern char** environ;

namespace vellarena {
namespace {

// RAII owners of the posix_spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

int ExitCodeOf(const siginfo_t& info) {
  // A signal's number is added to 128: a child ended by SIGKILL (9) gives 137.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Waits up to `timeout` for the child to end; with `reap` false the ended child stays a
// zombie, which keeps its id (and its process group's id) from being reused.
std::optional<int> WaitEnded(ProcessId pid, std::chrono::milliseconds timeout, bool reap) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
  while (true) {
    // Zeroed because with WNOHANG and no ended child, waitid returns 0 and leaves si_pid at 0.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;  // not our child (any more): nothing left to wait for
    if (info.si_pid == pid) return ExitCodeOf(info);
    // A timeout of 0 still makes one check before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProcessId SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                       int* error) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = ENOENT;
    return 0;
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  // Descriptors opened without close-on-exec (sockets, files) stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handling for every signal undo whatever this process blocks or
  // ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own id its group id, which TerminateProcessGroup relies on.
    posix_spawnattr_setpgroup(&attributes.value, 0);
  }
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<char*> env;
  for (char** item = environ; *item; ++item) {
    const std::string_view text(*item);
    const bool replaced = std::any_of(
        options.environment.begin(), options.environment.end(), [&](const std::string& set) {
          // Names are compared with their '=': "LANG=C" replaces "LANG=en_US.UTF-8" but not
          // "LANGUAGE=en".
          return text.substr(0, text.find('=') + 1) == set.substr(0, set.find('=') + 1);
        });
    if (!replaced) env.push_back(*item);
  }
  for (const auto& item : options.environment) env.push_back(const_cast<char*>(item.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  const int rc = options.searchPath ? ::posix_spawnp(&pid, args[0], &actions.value,
                                                     &attributes.value, args.data(), env.data())
                                    : ::posix_spawn(&pid, args[0], &actions.value,
                                                    &attributes.value, args.data(), env.data());
  if (rc != 0) {
    // posix_spawn returns the error number itself rather than setting errno.
    if (error) *error = rc;
    return 0;
  }
  return pid;
}

std::optional<int> WaitForExit(ProcessId pid, std::chrono::milliseconds timeout) {
  return WaitEnded(pid, timeout, true);
}

void TerminateProcessGroup(ProcessId pid, std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  // The child is not reaped here, so its id cannot pass to a new process group before the SIGKILL
  // below.
  WaitEnded(pid, grace, false);
  ::kill(-pid, SIGKILL);
  // Loops until the child is collected; a -1 result (no such child) also ends it.
  while (!WaitEnded(pid, std::chrono::milliseconds(1000), true)) {
  }
}

void ReapInBackground(ProcessId pid) {
  std::thread([pid] {
    int status;
    // Blocks until the child ends, retrying only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace vellarena
