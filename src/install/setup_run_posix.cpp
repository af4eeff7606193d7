#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "install/setup_run.h"
#include "util/debug_log.h"
#include "util/file_util.h"
#include "util/process.h"

namespace vellarena {

PrivateTempFolder::PrivateTempFolder() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  // mkdtemp makes the folder exclusively, mode 0700.
  std::string path = (temp / "vellarena-setup-XXXXXX").string();
  if (::mkdtemp(path.data())) path_ = path;
}

PrivateTempFolder::~PrivateTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // The folder is ours; remove_all removes the links the setup left in it as links.
  std::filesystem::remove_all(path_, ec);
  if (ec) DebugLog("cannot delete " + path_ + ": " + ec.message());
}

std::optional<int32_t> ReadSetupProgress(const std::string& progressPath) {
  // Never block on a FIFO or a device, never read through a link.
  UniqueFd fd(::open(progressPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char head[13] = {};
  if (::read(fd.get(), head, 12) < 0) return std::nullopt;
  const long value = std::strtol(head, nullptr, 10);
  if (value < 0 || value > 100) return std::nullopt;
  return static_cast<int32_t>(90 + static_cast<double>(value) * 0.05);
}

bool InstallMan::RunSetup(const std::string& setupPath, const std::vector<std::string>& switches) {
  setupFailed.exchange(true);
  if (setupPath.empty()) return false;
  // The setup writes its progress file into its temp folder: ours, so that nobody else can
  // put a FIFO or a link where it is read. Without one the setup still runs, without
  // intermediate progress.
  PrivateTempFolder temp;
  SpawnOptions options;
  options.ownProcessGroup = true;
  std::optional<std::string> progressPath;
  if (!temp.path().empty()) {
    progressPath = SetupProgressFilePath(temp.path(), setupPath);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      options.environment.push_back(std::string(name) + "=" + temp.path());
    }
  }
  // The program matched the MD5 of a manifest fetched over verified TLS; downloads are
  // written without the permission to run them.
  std::error_code ec;
  std::filesystem::permissions(setupPath,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, ec);
  std::vector<std::string> argv{setupPath};
  argv.insert(argv.end(), switches.begin(), switches.end());
  int error = 0;
  const ProcessId pid = SpawnProcess(argv, options, &error);
  if (pid == 0) {
    DebugLog("cannot start the setup program " + setupPath + ": " + std::strerror(error));
    return false;
  }
  // A cancellation does not end the setup: a silent setup stopped halfway leaves a
  // half-installed platform. The wait goes on until it has ended.
  while (true) {
    const std::optional<int> exitCode = WaitForExit(pid, std::chrono::milliseconds(1000));
    ITaskCallback* callback = taskCallback.load();
    if (exitCode) {
      setupFailed.exchange(*exitCode != 0);
      if (cancelled.load()) return true;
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
