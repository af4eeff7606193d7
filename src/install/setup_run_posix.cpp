#include <cstring>
#include <filesystem>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "install/setup_run.h"
#include "util/debug_log.h"
#include "util/process.h"

namespace vellarena {
namespace {

// How long a cancelled setup program has to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kSetupStopGrace{5000};

}  // namespace

bool InstallMan::RunSetup(const std::string& setupPath, const std::vector<std::string>& switches) {
  setupFailed.exchange(true);
  if (setupPath.empty()) return false;
  // Without a temp folder there is no progress to follow; the setup still runs.
  const std::optional<std::string> progressPath = SetupProgressFilePath(setupPath);
  std::error_code ec;
  if (progressPath) std::filesystem::remove(*progressPath, ec);
  // The program matched the MD5 of a manifest fetched over verified TLS; downloads are
  // written without the permission to run them.
  std::filesystem::permissions(setupPath,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  std::vector<std::string> argv{setupPath};
  argv.insert(argv.end(), switches.begin(), switches.end());
  SpawnOptions options;
  options.ownProcessGroup = true;  // so a cancellation can end it with its children
  int error = 0;
  const ProcessId pid = SpawnProcess(argv, options, &error);
  if (pid == 0) {
    DebugLog("cannot start the setup program " + setupPath + ": " + std::strerror(error));
    return false;
  }
  while (true) {
    std::optional<int> exitCode;
    // Up to one second per round, looking at the cancel flag every 100 ms.
    for (int slice = 0; slice < 10 && !exitCode && !cancelled.load(); ++slice) {
      exitCode = WaitForExit(pid, std::chrono::milliseconds(100));
    }
    if (cancelled.load()) {
      // The installation is being abandoned: the setup is not left running unattended.
      if (!exitCode) TerminateProcessGroup(pid, kSetupStopGrace);
      return false;
    }
    ITaskCallback* callback = taskCallback.load();
    if (exitCode) {
      setupFailed.exchange(*exitCode != 0);
      TrackEvent(*exitCode == 0 ? "install_platform_success" : "install_platform_failed");
      if (callback) callback->OnInstallProgress(95);
      return true;
    }
    if (!progressPath) continue;
    if (const std::optional<int32_t> percent = ReadSetupProgress(*progressPath);
        percent && callback) {
      callback->OnInstallProgress(*percent);
    }
  }
}

}  // namespace vellarena
