// Runs a program (never through a shell) and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace vellarena::testing {

struct ProgramResult {
  int exitCode = -1;   // -1 when it could not be started or did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with `argv`, with `input` on its standard input, and
// waits for it to end.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

// Runs `python3 -c code args...`; fails the current test when Python reports an error.
ProgramResult RunPython(const std::string& code, const std::vector<std::string>& args = {});

}  // namespace vellarena::testing
