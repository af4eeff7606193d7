// The console front-end: unattended installations driven through the same manager
// operations and callback interfaces as the window.
#pragma once

#include <string>
#include <vector>

namespace vellarena {

enum ExitCode : int {
  kExitInstalled = 0,
  kExitUsage = 2,
  kExitConfigUnavailable = 3,
  kExitInvalidFolder = 4,
  kExitNoSpace = 5,
  kExitDownloadFailed = 6,
  kExitVerifyFailed = 7,
  kExitSetupFailed = 8,
  kExitUnpackFailed = 9,
  kExitLocalFileError = 10,
  kExitInterrupted = 130,
};

struct ConsoleOptions {
  bool help = false;
  bool unattended = false;
  bool acceptTerms = false;
  std::string dir;  // empty: ~/Games/vellarena
  bool withGame = false;
  bool noShortcut = false;
  bool noAutorun = false;
  bool launch = false;
  bool noAnalytics = false;
  int retries = 3;
  std::string error;  // a usage error, when not empty
};

ConsoleOptions ParseConsoleOptions(const std::vector<std::string>& arguments);
std::string ConsoleHelp();

// Runs the program's console face; returns the process exit code.
int RunConsole(const std::vector<std::string>& arguments);

}  // namespace vellarena
