#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "analytics/analytics.h"
#include "download/file_hasher.h"
#include "install/install_man.h"
#include "install/setup_run.h"
#include "server/md5.h"
#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Deletes the file when it exists; false when it exists and could not be deleted.
bool RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) DebugLog("cannot delete " + path + ": " + ec.message());
  return !ec;
}

// A regular file of this user's that nobody else can write, not reached through a link.
bool IsPrivateFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && IsPrivateRegularFile(status);
}

// The downloads' folder can be shared with other users (the temp folder, a group's games
// folder), who could plant links or FIFOs under the names an engine writes, hold a
// download's final name, or replace a file between its check and its use. Every
// download is therefore made, checked and used in a folder of this user's, on the same
// file system, that nobody else can enter; nothing is written under the download's name
// in the shared folder. The folder's name is fixed, so partial downloads and their
// records are found again after an interruption; when someone else holds the name, a
// folder of a new name is made (MakePrivateFolder).

// Where each download of the run is checked and used: in the private folder beside it.
class Placement {
 public:
  // The private path of `localPath`; empty (error() says why) when there is no folder.
  std::string PathFor(const std::string& localPath) {
    const std::string folder = FolderOf(localPath);
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
      it = folders_.emplace(folder, MakePrivateFolder(folder)).first;
      if (it->second.empty()) error_ = errno;
    }
    return it->second.empty() ? std::string() : it->second + "/" + FileNameOf(localPath);
  }

  // Why PathFor gave no path for `localPath`.
  std::string NoFolderReason(const std::string& localPath) const {
    return "cannot make a private folder beside " + localPath + ": " + ErrorText(error_);
  }

  // Moves a complete download of this user's found at the download path (left by an
  // earlier version) into the private folder. True when the private file is then this
  // user's own and nobody else can change it; its record beside the download is no longer
  // needed. Otherwise false with the reason.
  bool Move(const std::string& localPath, const std::string& placed, std::string& reason) {
    if (::rename(localPath.c_str(), placed.c_str()) != 0) {
      reason = "cannot move " + localPath + " to " + placed + ": " + ErrorText(errno);
      return false;
    }
    RemoveFile(localPath + ".cfg");
    if (IsPrivateFile(placed)) return true;
    // Replaced by someone else before the move: never used.
    RemoveFile(placed);
    reason = localPath + " is not a file of this user's that only this user can write";
    return false;
  }

  // Removes the private folders that are empty.
  void RemoveEmptyFolders() {
    for (const auto& [folder, path] : folders_) {
      if (!path.empty()) ::rmdir(path.c_str());
    }
  }

 private:
  std::map<std::string, std::string> folders_;
  int error_ = 0;
};

}  // namespace

bool InstallMan::CheckDownload(const std::string& placed, const std::string& md5) {
  std::optional<FileDigest> digest;
  {
    std::lock_guard lock(digestMutex_);
    if (auto it = digests_.find(placed); it != digests_.end()) digest = it->second;
  }
  // A download moved into the private folder keeps its file and modification time.
  if (digest && StampOfPath(placed) == digest->stamp) {
    checkedByDigest.fetch_add(1);
    return Md5Matches(digest->md5, md5);
  }
  return VerifyFileMd5(placed, md5, &cancelled);
}

void InstallMan::InstallationThread(const std::string& dir) {
  installDir = dir;
  if (dir.empty()) return;
  setupFailed.exchange(false);
  unpackFailed.exchange(false);
  unpackError.clear();
  checkedByDigest.exchange(0);
  std::vector<DownloadEntry> work;
  {
    std::lock_guard lock(listMutex);
    work = entries;
  }
  Placement placement;
  std::map<std::string, std::string> placedPaths;  // download path -> private path
  const auto markDownloaded = [this](const std::string& localPath) {
    const std::string name = FileNameOf(localPath);
    std::lock_guard lock(listMutex);
    for (auto& listed : entries) {
      if (listed.fileName == name) {
        listed.downloaded = true;
        break;
      }
    }
  };
  // A local file error (no space, no permission) is not mended by another pass: the run
  // stops, keeping what was downloaded, and the front-end tells the user why.
  const auto stopForLocalError = [this](const std::string& reason) {
    OnLocalError(reason);  // forwarded only while the run is not cancelled
    cancelled.exchange(true);
  };
  while (!cancelled.load()) {
    // Download pass: one file at a time, each started after the previous one finished.
    for (const DownloadEntry& entry : work) {
      if (!entry.selected) continue;
      if (cancelled.load()) break;
      const std::string placed = placement.PathFor(entry.localPath);
      placedPaths[entry.localPath] = placed;
      // The checksum pass finds the file missing.
      if (placed.empty()) {
        stopForLocalError(placement.NoFolderReason(entry.localPath));
        break;
      }
      // Made there by an earlier pass or run: only a regular file of this user's that
      // nobody else can write counts as present, here and beside the installation.
      if (IsPrivateFile(placed)) {
        markDownloaded(entry.localPath);
        continue;
      }
      // Whatever else holds the private name (it is this user's) makes way for the
      // download; the checksum pass reports what cannot.
      std::error_code ec;
      if (fs::symlink_status(placed, ec).type() != fs::file_type::not_found &&
          (fs::remove(placed, ec), ec)) {
        stopForLocalError("cannot delete " + placed + ": " + ec.message());
        break;
      }
      if (!IsPrivateFile(entry.localPath)) {
        packagePhase.exchange(!entry.isPlatform);
        uint64_t finishedBefore;
        {
          std::lock_guard lock(downloadMutex);
          finishedBefore = finishedSignals;
        }
        {
          std::lock_guard lock(digestMutex_);
          digests_.erase(placed);  // a new download brings its own
        }
        engine->Start(entry.url, placed, entry.size, entry.md5);
        // Counting the engine's OnFinished calls makes the wait immune to a finish that
        // arrives before it begins and to spurious wake-ups.
        std::unique_lock lock(downloadMutex);
        downloadWake.wait(lock,
                          [&] { return finishedSignals != finishedBefore || cancelled.load(); });
        if (finishedSignals == finishedBefore) continue;  // cancelled
      } else {
        markDownloaded(entry.localPath);
        std::string reason;
        if (!placement.Move(entry.localPath, placed, reason)) {
          stopForLocalError(reason);
          break;
        }
      }
    }

    // Checksum pass, after the whole download pass, on the private files.
    std::vector<DownloadEntry> failed;
    bool undeletable = false;
    for (const DownloadEntry& entry : work) {
      if (!entry.selected) continue;
      if (cancelled.load()) break;
      const std::string& placed = placedPaths[entry.localPath];
      if (!placed.empty() && CheckDownload(placed, entry.md5)) continue;
      if (cancelled.load()) break;  // the check was cut short: the file stays
      if (!placed.empty()) undeletable |= !RemoveFile(placed);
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
    placement.RemoveEmptyFolders();  // a folder holding partial downloads stays
    return;
  }
  if (ITaskCallback* callback = taskCallback.load()) {
    callback->OnDownloadProgress(90, 0);
    callback->OnInstallProgress(90);
  }
  const std::vector<std::string> switches =
      SetupSwitchItems(variant_, createPlatformShortcut, autoRun, installDir);
  installDirWithSep = installDir + "/";
  // The setup run and the unpacking use the checked private files; the list gets its
  // download paths back afterwards.
  const auto setLocalPaths = [&](bool placed) {
    std::lock_guard lock(listMutex);
    for (auto& listed : entries) {
      for (const auto& [original, privatePath] : placedPaths) {
        if (listed.localPath == (placed ? original : privatePath)) {
          listed.localPath = placed ? privatePath : original;
          break;
        }
      }
    }
  };
  setLocalPaths(true);
  try {
    std::thread second([this, &switches] { SetupAndUnpack(switches, installDirWithSep); });
    second.join();
  } catch (const std::system_error&) {
    SetupAndUnpack(switches, installDirWithSep);  // no thread to be had: run it here
  }
  setLocalPaths(false);
  placement.RemoveEmptyFolders();
}

}  // namespace vellarena
