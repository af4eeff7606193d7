/*
 * Builds the list of downloads and fills it in before an installation. PrepareDownloadList fetches
 * the platform and game-package manifests again whenever ConfigMatches rejects the current list or
 * the list is empty. It then has CompleteEntries probe missing sizes and add up the bytes of the
 * selected entries. The entries are read and changed only under listMutex. Network calls run with
 * the lock released, on a copied entry whose results are written back by index. LookupMap fills in
 * the map details from the map API and can unselect the game package afterwards.
 */
#include <filesystem>

#include "analytics/analytics.h"
#include "install/install_man.h"
#include "net/fetch.h"
#include "server/manifest.h"
#include "server/map_lookup.h"

namespace vellarena {
namespace {

// Whether the list matches the configured manifest URLs and every entry is usable.
bool ConfigMatches(InstallMan& man) {
  // Each non-empty URL adds one through the bool-to-size_t conversion: with both URLs set the list
  // must hold exactly two entries.
  const size_t configured =
      !man.GetManifestUrl(true).empty() + size_t{!man.GetManifestUrl(false).empty()};
  std::lock_guard lock(man.listMutex);
  if (configured != man.entries.size()) return false;
  for (const DownloadEntry& entry : man.entries) {
    // A single entry without a URL or checksum makes the whole list unusable.
    if (entry.url.empty() || entry.md5.empty()) return false;
  }
  return true;
}

}  // namespace

uint64_t InstallMan::PrepareDownloadList() {
  // A list that is not usable (an answer that was no manifest) is fetched again, so that
  // a later check can succeed once the server answers properly.
  bool fetch = !ConfigMatches(*this);
  {
    std::lock_guard lock(listMutex);
    if (fetch) entries.clear();
    // An empty list, as before the first fetch, is fetched as well.
    fetch = fetch || entries.empty();
  }
  if (fetch) {
    if (const std::string url = GetManifestUrl(true); !url.empty()) {
      // The platform manifest is fetched only when its URL is set; LoadGamePackageManifest checks
      // its own URL.
      LoadPlatformManifest(FetchPlatformManifest(url, GetDeployment()));
    }
    LoadGamePackageManifest();
  }
  // With an empty folder no local paths are set; only missing sizes are probed, and the result is
  // not checked here.
  CompleteEntries("");
  uint64_t selected = 0;
  std::lock_guard lock(listMutex);
  for (const DownloadEntry& entry : entries) {
    if (entry.selected) selected = AddSizes(selected, entry.size);
  }
  return AddSizes(totalBytes, selected);
}

void InstallMan::LoadPlatformManifest(const std::string& body) {
  const PlatformManifest manifest = ReadPlatformManifest(body);
  if (manifest.version) platformVersion = *manifest.version;
  // An incomplete manifest adds no entry, so the next ConfigMatches fails and the next call
  // fetches again; the version is kept all the same.
  if (!manifest.complete) return;
  DownloadEntry entry;
  entry.url = manifest.url;
  entry.fileName = FileNameOfUrl(entry.url);
  entry.kind = DownloadEntry::kPlatformSetup;
  entry.md5 = manifest.md5;
  entry.size = manifest.size;
  entry.selected = true;
  entry.isPlatform = true;
  std::lock_guard lock(listMutex);
  entries.push_back(std::move(entry));
}

uint64_t InstallMan::LoadGamePackageManifest() {
  const std::string url = GetManifestUrl(false);
  if (url.empty()) return 0;
  // A variant's fixed big version takes the place of wantedBigVersion.
  const std::string fixedVersion = variant_.FixedBigVersion();
  const auto chosen =
      FetchPatchList(url, fixedVersion.empty() ? wantedBigVersion : fixedVersion, GetDeployment());
  if (!chosen) {
    TrackEvent("get_message_api_failed");
    return 0;
  }
  const GamePackageRecord& record = *chosen;
  if (record.gameUrl.empty()) return 0;
  DownloadEntry entry;
  entry.fileName = FileNameOfUrl(record.gameUrl);
  entry.kind = DownloadEntry::kGamePackage;
  entry.url = record.gameUrl;
  entry.md5 = record.md5;
  entry.size = record.size;
  entry.bigVersion = record.bigVersion;
  // Whether the game package starts selected depends on the variant.
  entry.selected = variant_.GamePackageSelectedByDefault();
  entry.isPlatform = false;
  std::lock_guard lock(listMutex);
  // Put first, so the game package precedes the platform entry in the list.
  entries.insert(entries.begin(), std::move(entry));
  return record.size;
}

bool InstallMan::ValidateConfig() {
  if (ConfigMatches(*this)) return true;
  TrackEvent("invalid_config");
  return false;
}

bool InstallMan::CompleteEntries(const std::string& installationDir) {
  // Reset first, so a refused list leaves no total and no reason from an earlier call.
  totalBytes = 0;
  configProblem.clear();
  if (!ValidateConfig()) return false;
  size_t count;
  {
    std::lock_guard lock(listMutex);
    count = entries.size();
  }
  if (count == 0) return false;

  // The downloads go next to the installation folder, into the folder that holds it.
  std::filesystem::path downloadDir;
  if (!installationDir.empty()) {
    const std::filesystem::path dir(installationDir);
    downloadDir = dir.parent_path();
    if (dir.stem().empty()) downloadDir = downloadDir.parent_path();
  }

  // The count is taken once; the list may shrink meanwhile, hence the bounds checks under the
  // lock.
  for (size_t i = 0; i < count; ++i) {
    DownloadEntry entry;
    {
      std::lock_guard lock(listMutex);
      if (i >= entries.size()) break;
      entry = entries[i];
    }
    if (!entry.selected) continue;
    if (!downloadDir.empty()) entry.localPath = (downloadDir / entry.fileName).string();
    if (entry.size == 0 && !entry.url.empty()) entry.size = ProbeContentLength(entry.url);
    {
      std::lock_guard lock(listMutex);
      if (i < entries.size()) {
        entries[i].localPath = entry.localPath;
        entries[i].size = entry.size;
      }
    }
    totalBytes = AddSizes(totalBytes, entry.size);
    // A selected entry whose size stays zero after probing refuses the list, with totalBytes
    // holding the sum up to it.
    if (entry.size == 0) return false;
  }
  std::lock_guard lock(listMutex);
  // The last check runs on the completed list; a non-empty text is the reason for refusing it.
  configProblem = DownloadListProblem(entries);
  if (!configProblem.empty()) TrackEvent("invalid_config");
  return configProblem.empty();
}

void InstallMan::LookupMap() {
  GetManifestUrl(true);  // makes sure the command line has been read
  // Nothing is looked up unless the variant always looks up or a name or identifier is known.
  if (!variant_.AlwaysLooksUpMap() && downloadName.empty() && mapId.empty()) return;

  std::string base = GetEnvironmentRow(channel).mapApiBase;
  if (commandLine.api) base = *commandLine.api;
  // An empty mapId or the value "q7" is sent as "0".
  const std::string identifier = (mapId.empty() || mapId == "q7") ? "0" : mapId;
  const bool searchByName = !downloadName.empty();
  // A known download name takes precedence over the identifier as the search key.
  const std::string key = searchByName ? downloadName : identifier;

  const std::optional<MapAnswer> answer = FetchMapAnswer(base, key, searchByName, wantedBigVersion);
  // An answer without a name counts as not found: the name and identifier are cleared.
  if (answer && !answer->name.empty()) {
    downloadName = answer->name;
    backgroundImageUrl = answer->image;
    iconUrl = answer->icon;
    mapId = answer->identifier;
    isEditorMap = answer->editorMap;
    isIndependent = answer->independent;
  } else {
    mapId.clear();
    downloadName.clear();
  }

  // Variants whose game package starts unselected unselect it again after the lookup.
  if (!variant_.GamePackageSelectedByDefault()) {
    std::lock_guard lock(listMutex);
    for (DownloadEntry& entry : entries) {
      if (!entry.isPlatform) entry.selected = false;
    }
  }
}

}  // namespace vellarena
