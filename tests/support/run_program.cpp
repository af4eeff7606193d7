/*
 * Starts a program with posix_spawnp, feeds `input` to it from a writer thread, and on the calling
 * thread drains one pipe that carries both standard output and standard error. Once the output
 * ends it reaps the child for its exit code; RunPython builds on it.
 */
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vellarena::testing {

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult result;
  int out[2], in[2];
  // Close-on-exec keeps stray pipe ends out of the child; the dup2 copies onto 0, 1 and 2 lose the
  // flag, so only those survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Writing on its own thread means a child that fills the output pipe before reading all its
  // input cannot block both sides.
  std::thread writer([fd = in[1], &input] {
    for (size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  char buffer[4096];
  ssize_t n;
  // Reads until end of file, retrying reads a signal interrupted.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  // With no child started there is nothing to wait for, and exitCode stays -1, as it does for a
  // child ended by a signal.
  if (rc != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

ProgramResult RunPython(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult result = RunProgram(argv);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result;
}

}  // namespace vellarena::testing
