/*
 * Fetches the installer manifest and patch list with a time query, puts the built-in JSON in place
 * when a fetch yields nothing, and reads the result. ReadPatchList first reads the body as one
 * record through ReadRecord, then as a collection through ChooseFromCollection, which picks a
 * record by wanted big version or by BigVersionNumber.
 */
#include "server/manifest.h"

#include <charconv>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "net/fetch.h"
#include "net/metadata_json.h"

namespace vellarena {
namespace {

using nlohmann::json;

// Reads the four keys in order into `record`; stops at the first one missing or of the
// wrong type (fields read before it keep their values) and returns false then.
bool ReadRecord(const json& document, GamePackageRecord& record) {
  if (!document.is_object()) return false;
  // `field` points into `record`, so each write lands there; "size" is read separately because it
  // is an integer.
  for (auto [key, field] : {std::pair{"game_url", &record.gameUrl}, std::pair{"md5", &record.md5},
                            std::pair{"big_version", &record.bigVersion}}) {
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return false;
    *field = it->get<std::string>();
  }
  const auto size = document.find("size");
  // nlohmann stores a non-negative JSON integer as unsigned, so 5 passes while -5 and 5.0 fail.
  if (size == document.end() || !size->is_number_unsigned()) return false;
  record.size = size->get<uint64_t>();
  return true;
}

// The collection form: every member a complete record. The chosen record, or an empty
// one when none qualifies; nullopt when the document is not a collection.
std::optional<GamePackageRecord> ChooseFromCollection(const json& document,
                                                      const std::string& wanted) {
  if (!document.is_object()) return std::nullopt;
  // records[key] creates the entry that ReadRecord fills; one bad member rejects the whole
  // document. The sorted order settles ties: with equal big versions the lower key wins, because
  // only a strictly greater number replaces it.
  std::map<std::string, GamePackageRecord> records;  // ascending byte order of the keys
  for (const auto& [key, value] : document.items()) {
    if (!ReadRecord(value, records[key])) return std::nullopt;
  }
  std::optional<GamePackageRecord> chosen;
  for (const auto& [key, record] : records) {
    if (!wanted.empty()) {
      // Returns the first key, in ascending order, whose big version matches exactly; no match, or
      // an empty object, gives the empty record below.
      if (record.bigVersion == wanted) return record;
    } else if (!chosen || chosen->bigVersion.empty() ||
               BigVersionNumber(record.bigVersion) > BigVersionNumber(chosen->bigVersion)) {
      // Example: "1.0" and then "2.0" read as 1.0 and 2.0, so "2.0" wins. A chosen record with an
      // empty big version is replaced by the next one whatever its number.
      chosen = record;
    }
  }
  return chosen.value_or(GamePackageRecord{});
}

std::string WithTimeSuffix(const std::string& url) {
  return url + "?" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace

std::string BuiltInPlatformManifest(const Deployment& d) {
  return json{{"md5", "d889438ebb93a2335f96e5e229fc3b04"},
              {"platform", d.cdnHost + "/4/pf/files/vellarena-2.0.51.23078.exe"},
              {"size", 254468944},
              {"version", "2.0.51.23078"}}
      .dump();
}

std::string BuiltInPatchList(const Deployment& d) {
  auto record = [&d](const std::string& version, const std::string& file, const char* md5,
                     uint64_t size) {
    return json{{"big_version", version},
                {"game_url", d.gamePackageHost + "/" + file},
                {"game_url_nos", d.cdnHost + "/editor/game_package/" + file},
                {"md5", md5},
                {"size", size}};
  };
  // The sizes pass through the uint64_t parameter, so 3952714277 is dumped as an unsigned integer
  // and passes ReadRecord's unsigned check.
  return json{{"1.0", record("1.0", "game_produp5_release_1.2.56.664882.zip",
                             "026170c10bfa2367ab4195d4bbe1788c", 3952714277u)},
              {"2.0", record("2.0", "game_produp5_release_2.0.30.664427.zip",
                             "2e606999536edfc1ad8f3dddfd3cc075", 792915215u)}}
      .dump();
}

std::string FileNameOfUrl(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::optional<GamePackageRecord> ReadPatchList(const std::string& body, const std::string& wanted) {
  const json document = ParseMetadataJson(body);
  if (document.is_discarded()) return std::nullopt;
  GamePackageRecord record;
  // The result is ignored and only gameUrl decides. {"game_url":"u"} on its own returns gameUrl
  // "u", an empty md5 and size 0.
  ReadRecord(document, record);
  if (!record.gameUrl.empty()) return record;
  return ChooseFromCollection(document, wanted);
}

double BigVersionNumber(const std::string& text) {
  double value = 0;
  // from_chars stops where the number ends, so "2.0a" gives 2.0 and "1.10" gives 1.1, which is
  // below "1.2". A leading space or "+" gives an error, and so 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : 0;
}

PlatformManifest ReadPlatformManifest(const std::string& body) {
  PlatformManifest result;
  const json manifest = ParseMetadataJson(body);
  if (!manifest.is_object()) return result;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return result;
  result.version = version->get<std::string>();
  const auto platform = manifest.find("platform");
  const auto md5 = manifest.find("md5");
  const auto size = manifest.find("size");
  if (platform == manifest.end() || !platform->is_string() || md5 == manifest.end() ||
      !md5->is_string() || size == manifest.end() || !size->is_number_unsigned()) {
    return result;
  }
  result.url = platform->get<std::string>();
  result.md5 = md5->get<std::string>();
  result.size = size->get<uint64_t>();
  // An empty md5 still counts as complete.
  result.complete = !result.url.empty();
  return result;
}

std::string FetchPlatformManifest(const std::string& url, const Deployment& deployment) {
  std::string body = FetchUrl(WithTimeSuffix(url));
  // Only an empty body triggers the fallback. An error page from the server is returned unchanged,
  // because FetchUrl does not check the status.
  if (body.empty()) body = BuiltInPlatformManifest(deployment);
  return body;
}

std::optional<GamePackageRecord> FetchPatchList(const std::string& url, const std::string& wanted,
                                                const Deployment& deployment) {
  std::string body = FetchUrl(WithTimeSuffix(url));
  // A body that is not empty and not JSON yields nullopt from ReadPatchList, not the built-in
  // list.
  if (body.empty()) body = BuiltInPatchList(deployment);
  return ReadPatchList(body, wanted);
}

}  // namespace vellarena
