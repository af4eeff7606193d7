#include <filesystem>
#include <fstream>

#include "analytics/analytics.h"
#include "install/game_package.h"
#include "install/install_man.h"
#include "system/registry.h"
#include "system/shortcuts.h"
#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

void RemoveIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A file that stays (in use, no permission) is left behind; the installation ends anyway.
  if (ec) DebugLog("cannot delete " + path + ": " + ec.message());
}

}  // namespace

void InstallMan::SetupAndUnpack(const std::vector<std::string>& switches,
                                const std::string& dirWithSep) {
  DownloadEntry platform, game;
  {
    std::lock_guard lock(listMutex);
    for (const auto& entry : entries) {
      if (!entry.selected) continue;
      if (entry.kind == DownloadEntry::kPlatformSetup) platform = entry;
      if (entry.kind == DownloadEntry::kGamePackage) game = entry;
    }
  }
  if (!platform.localPath.empty()) {
    TrackEvent("install_platform");
    packagePhase.exchange(false);
    RunSetup(platform.localPath, switches);
  }
  // A cancelled installation ends here: nothing more is installed, and the downloads
  // stay for the next attempt.
  if (cancelled.load()) return;
  if (ITaskCallback* callback = taskCallback.load()) callback->OnInstallProgress(95);

  const Variant& v = variant_;
  const std::string versionText = game.bigVersion.empty() ? "1.0" : game.bigVersion;
  std::string versionFolder;
  if (v.isDz) {
    versionFolder = JoinPath(dirWithSep, "Games/q7/" + versionText);
  } else {
    versionFolder =
        game.bigVersion.empty() ? dirWithSep : JoinPath(dirWithSep, "games/" + game.bigVersion);
  }
  const std::string gameFolder = JoinPath(versionFolder, "game/");
  const std::string editor = JoinPath(versionFolder, "game/Editor.exe");

  // The version text names one folder; one that is not a single name could lead the
  // deletion of the old game folder and the unpacking outside the installation.
  const bool usableVersion = game.bigVersion.find('/') == std::string::npos &&
                             game.bigVersion != "." && game.bigVersion != "..";
  if (!game.localPath.empty() && !usableVersion) {
    unpackFailed.exchange(true);
    unpackError = "unusable game-package version \"" + game.bigVersion + "\"";
    DebugLog(unpackError);
  } else if (!game.localPath.empty()) {
    std::error_code ec;
    if (fs::exists(gameFolder, ec)) {
      fs::remove_all(gameFolder, ec);
      // What is left is overwritten by the unpacking or keeps the move below from
      // happening, which then fails the unpacking.
      if (ec) DebugLog("cannot delete the old game folder " + gameFolder + ": " + ec.message());
    }
    packagePhase.exchange(true);
    packageBytes.exchange(game.size);
    TrackEvent("unzip_game");
    if (UnpackArchive(game, versionFolder, "torvex", "game")) {
      TrackEvent("unzip_game_success");
    } else {
      unpackFailed.exchange(true);
      if (cancelled.load()) return;
    }
    if (v.isEdu)
      CreateShortcut(JoinPath(dirWithSep, "Launcher.exe"), DesktopLinkPath("Torvex教育版"));
    if (!v.isProd && !v.isQ7Uat && !v.isDz && !v.isQ7) {
      CreateShortcut(JoinPath(versionFolder, "game/launcher.exe"),
                     DesktopLinkPath("Torvex Editor"));
      CreateMapShortcut(dirWithSep);
    }
    if (v.isDz) {
      CreateShortcut(editor, DesktopLinkPath("Q7编辑器 " + versionText));
      if (game.bigVersion == "2.0") RegisterUrlProtocol("q7editor", "", editor);
    }
    if (v.isQ7) {
      WriteEditorLocation(game.bigVersion, dirWithSep);
      const std::string link = DesktopLinkPath("Q7编辑器 " + versionText);
      RemoveToRecycleBin(link);
      if (createPlatformShortcut) CreateShortcut(editor, link);
      const std::string autorunName = "Q7Editor" + versionText;
      DeleteAutorunValue(autorunName);
      if (autoRun) SetAutorunValue(autorunName, editor);
      if (game.bigVersion == "2.0") RegisterUrlProtocol("q7editor", "", editor);
    }
  }
  if (v.isDz && !mapId.empty() && !downloadName.empty()) CreateMapShortcut(dirWithSep);
  if ((v.isDz || v.isProd) && !channelData.empty()) {
    // The folder comes with the platform's setup; without it nothing is written.
    const std::string path =
        JoinPath(dirWithSep, v.isDz ? "config/platform/channel.dat" : "config/system/.cps");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << channelData;
  }
  std::vector<std::string> downloads;
  {
    std::lock_guard lock(listMutex);
    for (const auto& entry : entries) {
      if (!entry.localPath.empty()) downloads.push_back(entry.localPath);
    }
  }
  for (const auto& path : downloads) {
    RemoveIfPresent(path);
    RemoveIfPresent(path + ".cfg");
  }
  if (ITaskCallback* callback = taskCallback.load()) {
    callback->OnInstallProgress(100);
    callback->OnInstallFinish();
  }
}

bool InstallMan::UnpackArchive(const DownloadEntry& archive, const std::string& folder,
                               const std::string& topFolder, const std::string& newName) {
  const std::vector<ZipEntryPosition> positions =
      ReadZipDirectory(archive.localPath).value_or(std::vector<ZipEntryPosition>{});
  const ExtractResult result = ExtractZip(archive.localPath, folder, [&](size_t index) {
    // A cancellation stops the unpacking between entries.
    if (cancelled.load()) return false;
    ITaskCallback* callback = taskCallback.load();
    if (callback && index < positions.size()) {
      if (auto percent = UnpackProgressPercent(positions[index], packageBytes.load())) {
        callback->OnInstallProgress(*percent);
      }
    }
    return true;
  });
  if (!result.ok) {
    unpackError = result.error;
    DebugLog("unpacking " + archive.localPath + " failed: " + result.error);
    return false;
  }
  const std::string top = JoinPath(folder, topFolder);
  std::error_code ec;
  if (fs::exists(top, ec)) {
    fs::rename(top, JoinPath(folder, newName), ec);
    if (ec) {
      unpackError = "cannot rename " + top + " to " + newName + ": " + ec.message();
      DebugLog(unpackError);
      return false;
    }
  }
  return true;
}

void InstallMan::CreateMapShortcut(const std::string& installationDir) {
  MapShortcut map{mapId, downloadName, iconUrl, GetLaunchRequest(), variant_.LaunchesPlatformExe()};
  vellarena::CreateMapShortcut(map, installationDir);
  iconUrl = map.iconUrl;
}

}  // namespace vellarena
