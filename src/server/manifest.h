// The installer manifest and patch list: fetching them, the built-in documents used when a
// server does not answer, and the reading of one game-package record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/deployment.h"

namespace vellarena {

// The built-in installer manifest (compact JSON, members in byte order).
std::string BuiltInPlatformManifest(const Deployment& deployment);
// The built-in patch list with the records "1.0" and "2.0".
std::string BuiltInPatchList(const Deployment& deployment);

// The text after the last "/" of `url` (the whole URL when it has none).
std::string FileNameOfUrl(const std::string& url);

// A big-version text read as a decimal number; text that is not a number counts as 0.
double BigVersionNumber(const std::string& text);

// What an installer manifest gives: "version" (read first: it stays known when a later
// key fails) and the setup program, complete only when "platform", "md5" and "size" are
// all there with their types and "platform" is not empty.
struct PlatformManifest {
  std::optional<std::string> version;
  bool complete = false;
  std::string url;
  std::string md5;
  uint64_t size = 0;
};
PlatformManifest ReadPlatformManifest(const std::string& body);

struct GamePackageRecord {
  std::string gameUrl;
  std::string md5;
  std::string bigVersion;
  uint64_t size = 0;
};

// Reads a patch list: first as one record (keys read in order, stopping silently at the
// first missing or mistyped one), then, when that gave no "game_url", as a collection of
// complete records from which the one with `wanted` as big version is chosen (without
// `wanted`: the highest big version read as a decimal number). Returns the result, whose
// gameUrl is empty when nothing qualifies, or nullopt when the document is neither form.
std::optional<GamePackageRecord> ReadPatchList(const std::string& body, const std::string& wanted);

// The installer manifest at `url`, asked for with the current time as its query (so that
// no cache gives an old one); the built-in manifest when the server gives nothing.
std::string FetchPlatformManifest(const std::string& url, const Deployment& deployment);
// The patch list at `url`, asked for and replaced by the built-in one in the same way, read
// with ReadPatchList for `wanted`.
std::optional<GamePackageRecord> FetchPatchList(const std::string& url, const std::string& wanted,
                                                const Deployment& deployment);

}  // namespace vellarena
