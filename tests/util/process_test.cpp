#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vellarena {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExitCodesAndSignals) {
  SpawnOptions path;
  path.searchPath = true;
  const ProcessId three = SpawnProcess({"sh", "-c", "exit 3"}, path);
  ASSERT_NE(three, 0);
  EXPECT_EQ(WaitForExit(three, 10s), 3);

  const ProcessId sleeper = SpawnProcess({"sleep", "30"}, path);
  ASSERT_NE(sleeper, 0);
  EXPECT_FALSE(WaitForExit(sleeper, 50ms));  // still running
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(WaitForExit(sleeper, 10s), 128 + SIGKILL);
}

TEST(Process, MissingProgram) {
  int error = 0;
  EXPECT_EQ(SpawnProcess({"/nonexistent/program"}, {}, &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(SpawnProcess({}, {}, &error), 0);
}

// Processes of group `group` that still run (zombies wait for their parent only).
int LiveMembers(ProcessId group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid pgrp ...
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state;
    long parent, pgrp;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') ++live;
  }
  return live;
}

TEST(Process, TerminatingAGroupEndsItsChildrenToo) {
  SpawnOptions options;
  options.searchPath = true;
  options.ownProcessGroup = true;
  // The shell ignores SIGTERM and leaves a child behind: both must be gone afterwards.
  const ProcessId pid = SpawnProcess({"sh", "-c", "trap '' TERM; sleep 30 & wait"}, options);
  ASSERT_NE(pid, 0);
  std::this_thread::sleep_for(100ms);
  TerminateProcessGroup(pid, 200ms);
  // SIGKILL is final; give the kernel a moment to finish ending the child.
  for (int i = 0; i < 200 && LiveMembers(pid) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LiveMembers(pid), 0);
}

}  // namespace
}  // namespace vellarena
