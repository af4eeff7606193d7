#include <filesystem>
#include <system_error>
#include <thread>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "install/setup_run.h"
#include "server/md5.h"
#include "util/debug_log.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Deletes the file when it exists; false when it exists and could not be deleted.
bool RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) DebugLog("cannot delete " + path + ": " + ec.message());
  return !ec;
}

}  // namespace

void InstallMan::InstallationThread(const std::string& dir) {
  installDir = dir;
  if (dir.empty()) return;
  setupFailed.exchange(false);
  unpackFailed.exchange(false);
  unpackError.clear();
  std::vector<DownloadEntry> work;
  {
    std::lock_guard lock(listMutex);
    work = entries;
  }
  while (!cancelled.load()) {
    // Download pass: one file at a time, each started after the previous one finished.
    for (const DownloadEntry& entry : work) {
      if (!entry.selected) continue;
      if (cancelled.load()) break;
      std::error_code ec;
      const fs::file_status status = fs::status(entry.localPath, ec);
      if (ec || status.type() == fs::file_type::not_found) {
        packagePhase.exchange(!entry.isPlatform);
        uint64_t finishedBefore;
        {
          std::lock_guard lock(downloadMutex);
          finishedBefore = finishedSignals;
        }
        engine->Start(entry.url, entry.localPath, entry.size, entry.md5);
        // Counting the engine's OnFinished calls makes the wait immune to a finish that
        // arrives before it begins and to spurious wake-ups.
        std::unique_lock lock(downloadMutex);
        downloadWake.wait(lock,
                          [&] { return finishedSignals != finishedBefore || cancelled.load(); });
        continue;
      }
      const std::string name = FileNameOf(entry.localPath);
      std::lock_guard lock(listMutex);
      for (auto& listed : entries) {
        if (listed.fileName == name) {
          listed.downloaded = true;
          break;
        }
      }
    }

    // Checksum pass, after the whole download pass.
    std::vector<DownloadEntry> failed;
    bool undeletable = false;
    for (const DownloadEntry& entry : work) {
      if (!entry.selected) continue;
      if (cancelled.load()) break;
      if (VerifyFileMd5(entry.localPath, entry.md5)) continue;
      undeletable |= !RemoveFile(entry.localPath);
      RemoveFile(entry.localPath + ".cfg");
      failed.push_back(entry);
      std::lock_guard lock(listMutex);
      for (auto& listed : entries) {
        if (listed.localPath == entry.localPath) listed.downloaded = false;
      }
    }
    if (failed.empty()) break;

    ITaskCallback* callback = taskCallback.load();
    if (!cancelled.load() && callback) {
      std::unique_lock lock(answerMutex);
      const uint64_t answersBefore = answerSignals;
      callback->OnCheckFileError(failed.front().url);
      answerWake.wait(lock, [&] { return answerSignals != answersBefore || cancelled.load(); });
    } else if (undeletable) {
      // Nobody can be asked, and a file that cannot be deleted is never replaced: the
      // passes would repeat forever.
      cancelled.exchange(true);
    }
    work = std::move(failed);
    const uint64_t done = DownloadedBytes();
    std::lock_guard throttle(throttleMutex_);
    lastTick = 0;
    lastBytes = done;
  }
  if (cancelled.load()) {
    engine->Stop();
    return;
  }
  if (ITaskCallback* callback = taskCallback.load()) {
    callback->OnDownloadProgress(90, 0);
    callback->OnInstallProgress(90);
  }
  const std::vector<std::string> switches =
      SetupSwitchItems(variant_, createPlatformShortcut, autoRun, installDir);
  installDirWithSep = installDir + "/";
  try {
    std::thread second([this, &switches] { SetupAndUnpack(switches, installDirWithSep); });
    second.join();
  } catch (const std::system_error&) {
    SetupAndUnpack(switches, installDirWithSep);  // no thread to be had: run it here
  }
}

}  // namespace vellarena
