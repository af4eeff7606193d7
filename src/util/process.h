// Child processes, always started from an argument vector and never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vellarena {

using ProcessId = int;

struct SpawnOptions {
  // Look argv[0] up in PATH when it holds no "/".
  bool searchPath = false;
  // The child leads a new process group, so it and its own children can be ended together.
  bool ownProcessGroup = false;
  // "NAME=value" items the child gets in place of the caller's values of those names.
  std::vector<std::string> environment;
};

// Starts argv[0] with the argument vector `argv`, the caller's environment (with
// `options.environment` applied) and current folder, default signal handling, and only
// the three standard streams inherited.
// Returns the child's id, or 0 with `error` (when given) set to the system error code.
ProcessId SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                       int* error = nullptr);

// Waits up to `timeout` for the child to end and collects it. Returns its exit code
// (128 + the signal number when a signal ended it), or nothing while it still runs.
std::optional<int> WaitForExit(ProcessId pid, std::chrono::milliseconds timeout);

// Ends a child started with its own process group: SIGTERM to the group, up to `grace`
// for the child to end, then SIGKILL to whatever of the group is left; the child is
// collected before this returns.
void TerminateProcessGroup(ProcessId pid, std::chrono::milliseconds grace);

// Collects the child on a detached thread when it ends, so that a program started and
// left to run leaves no zombie behind.
void ReapInBackground(ProcessId pid);

}  // namespace vellarena
