#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "analytics/analytics.h"
#include "install/game_package.h"
#include "install/install_man.h"
#include "install/install_steps.h"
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

// The version names one folder: not empty of meaning, no separator, and no control
// character anywhere in its bytes (a NUL would cut the path short where the system
// reads it, "..\0" becoming "..").
bool UsableVersion(const std::string& version) {
  return version != "." && version != ".." &&
         std::none_of(version.begin(), version.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '/'; });
}

// A map name as a file name: without control characters (line breaks would split the
// launcher's lines) and without leading dots (a hidden file, or "." and "..").
std::string ShortcutFileName(std::string name) {
  std::erase_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  name.erase(0, name.find_first_not_of('.'));
  return name;
}

// Leftovers of an unpacking that was killed: the fresh folder it unpacked into and the
// folder that held what it replaced.
constexpr char kUnpackingPrefix[] = ".unpacking-";
constexpr char kReplacedPrefix[] = ".replaced-";

std::optional<std::string> MakeFolderIn(const std::string& folder, const char* prefix) {
  std::string path = JoinPath(folder, std::string(prefix) + "XXXXXX");
  if (!::mkdtemp(path.data())) return std::nullopt;
  return path;
}

// Moves the items of the folder `from` into the folder `to` by renames: a folder into an
// existing folder item by item, anything else in place of what is there, which goes into
// `aside` first (a link there is moved, never followed).
bool MergeInto(const fs::path& from, const fs::path& to, const fs::path& aside,
               uint64_t& asideCount, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> items;
  for (const auto& item : fs::directory_iterator(from, ec)) items.push_back(item.path());
  if (ec) {
    error = "cannot list " + from.string() + ": " + ec.message();
    return false;
  }
  for (const fs::path& item : items) {
    const fs::path target = to / item.filename();
    const fs::file_type type = fs::symlink_status(target, ec).type();
    ec.clear();  // a target that is not there yet is reported as an error too
    if (type == fs::file_type::directory && fs::is_directory(fs::symlink_status(item, ec))) {
      if (!MergeInto(item, target, aside, asideCount, error)) return false;
      continue;
    }
    if (type != fs::file_type::not_found) {
      fs::rename(target, aside / ("item-" + std::to_string(asideCount++)), ec);
    }
    if (!ec) fs::rename(item, target, ec);
    if (ec) {
      error = "cannot put " + target.string() + " in place: " + ec.message();
      return false;
    }
  }
  return true;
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
    stage.exchange(Stage::kSetup);
    TrackEvent("install_platform");
    packagePhase.exchange(false);
    RunSetup(platform.localPath, switches);
  }
  // A cancellation waited for the setup program; nothing more starts, and the downloads
  // stay for the next attempt.
  if (cancelled.load()) return;
  if (ITaskCallback* callback = taskCallback.load()) callback->OnInstallProgress(95);

  const Variant& v = variant_;
  const std::string versionText = game.bigVersion.empty() ? "1.0" : game.bigVersion;
  std::string versionFolder;
  if (v.isDz) {
    versionFolder = DzGameVersionFolder(dirWithSep, versionText);
  } else {
    versionFolder =
        game.bigVersion.empty() ? dirWithSep : JoinPath(dirWithSep, "games/" + game.bigVersion);
  }
  const std::string editor = JoinPath(versionFolder, "game/Editor.exe");

  // The version text names one folder; one that is not a single name could lead the
  // replacement of the old game folder and the unpacking outside the installation.
  if (!game.localPath.empty() && !UsableVersion(game.bigVersion)) {
    unpackFailed.exchange(true);
    unpackError = "unusable game-package version \"" + EscapeEntryName(game.bigVersion) + "\"";
    DebugLog(unpackError);
  } else if (!game.localPath.empty()) {
    stage.exchange(Stage::kUnpacking);
    packagePhase.exchange(true);
    packageBytes.exchange(game.size);
    TrackEvent("unzip_game");
    // The old game folder is replaced only once the new one is complete (UnpackArchive).
    if (UnpackArchive(game, versionFolder, "torvex", "game")) {
      TrackEvent("unzip_game_success");
    } else {
      unpackFailed.exchange(true);
      // A stopped unpacking ends the run: the old game stays, the downloads too.
      if (unpackStop.load()) return;
    }
    stage.exchange(Stage::kFinishing);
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
  const auto fail = [&](const std::string& why) {
    unpackError = why;
    DebugLog("unpacking " + archive.localPath + " failed: " + why);
    return false;
  };
  // Nothing is unpacked or deleted where a link would lead it outside the installation.
  const std::string root = installDirWithSep.empty() ? folder : installDirWithSep;
  if (!ResolvesInside(folder, root)) return fail(folder + " leads outside " + root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return fail("cannot create " + folder);
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(kUnpackingPrefix) || name.starts_with(kReplacedPrefix)) {
      RemoveInside(item.path().string(), folder);
    }
  }

  const std::optional<ZipDirectory> directory = ReadZipCentralDirectory(archive.localPath);
  if (!directory) return fail(archive.localPath + " is not a readable zip archive");
  uint64_t free = 0;
  if (FreeBytes(folder, free) && directory->unpackedBytes > free) {
    return fail("not enough free space to unpack the game package: " +
                std::to_string(directory->unpackedBytes) + " bytes needed, " +
                std::to_string(free) + " free");
  }
  const std::optional<std::string> fresh = MakeFolderIn(folder, kUnpackingPrefix);
  if (!fresh) return fail("cannot create a folder in " + folder + ": " + std::strerror(errno));
  // Whatever happens below, the fresh folder and what was replaced go at the end.
  std::optional<std::string> replaced;
  struct Cleanup {
    const std::string& folder;
    const std::optional<std::string>& fresh;
    const std::optional<std::string>& replaced;
    ~Cleanup() {
      for (const auto* path : {&fresh, &replaced}) {
        std::string error;
        if (*path && !RemoveInside(**path, folder, &error)) DebugLog(error);
      }
    }
  } cleanup{folder, fresh, replaced};

  // The progress is the sum of the archive bytes up to the end of each entry begun (a
  // share of the package by entry), counted in whatever order the threads begin them; in
  // archive order it is the end of the entry about to be extracted.
  std::vector<uint64_t> shares;
  uint64_t reached = 0;
  for (const auto& entry : directory->entries) {
    const ZipEntryPosition& p = entry.position;
    const uint64_t end = p.headerOffset + p.nameLength + p.compressedSize;
    shares.push_back(end > reached ? end - reached : 0);
    reached = std::max(reached, end);
  }
  uint64_t begun = 0;
  const ExtractResult result = ExtractZip(
      archive.localPath, *fresh,
      [&](size_t index) {
        if (index < shares.size()) begun += shares[index];
        ITaskCallback* callback = taskCallback.load();
        if (auto percent = UnpackProgressPercent({begun, 0, 0}, packageBytes.load());
            callback && percent) {
          callback->OnInstallProgress(*percent);
        }
        return true;
      },
      false, [&] { return !unpackStop.load(); });
  if (!result.ok) return fail(result.error);

  const fs::path top = fs::path(*fresh) / topFolder;
  const fs::file_type topType = fs::symlink_status(top, ec).type();
  if (topType != fs::file_type::not_found && topType != fs::file_type::directory) {
    return fail(topFolder + " in the game package is not a folder");
  }
  replaced = MakeFolderIn(folder, kReplacedPrefix);
  if (!replaced) return fail("cannot create a folder in " + folder + ": " + std::strerror(errno));
  // The top folder replaces the old game folder as a whole (without a top folder the old
  // game folder goes all the same); the old one is put back when the rename fails.
  const fs::path game = fs::path(folder) / newName;
  const fs::path oldGame = fs::path(*replaced) / newName;
  if (fs::symlink_status(game, ec).type() != fs::file_type::not_found) {
    fs::rename(game, oldGame, ec);
    if (ec) return fail("cannot replace " + game.string() + ": " + ec.message());
  }
  if (topType == fs::file_type::directory) {
    fs::rename(top, game, ec);
    if (ec) {
      const std::string why =
          "cannot rename " + top.string() + " to " + newName + ": " + ec.message();
      std::error_code back;
      fs::rename(oldGame, game, back);
      return fail(why);
    }
  }
  // Everything else merges into the folder, as an extraction into it would.
  std::string error;
  uint64_t asideCount = 0;
  if (!MergeInto(*fresh, folder, *replaced, asideCount, error)) return fail(error);
  return true;
}

void InstallMan::CreateMapShortcut(const std::string& installationDir) {
  MapShortcut map{mapId, ShortcutFileName(downloadName), iconUrl, GetLaunchRequest(),
                  variant_.LaunchesPlatformExe()};
  vellarena::CreateMapShortcut(map, installationDir);
  iconUrl = map.iconUrl;
}

}  // namespace vellarena
