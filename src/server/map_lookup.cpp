#include "server/map_lookup.h"

#include <nlohmann/json.hpp>

#include "net/curl_util.h"
#include "net/fetch.h"
#include "net/metadata_json.h"

namespace vellarena {
namespace {

using nlohmann::json;

// The value at a JSON pointer, or null when the document has none there.
const json* At(const json& document, const char* pointer) {
  try {
    return &document.at(json::json_pointer(pointer));
  } catch (const json::exception&) {
    return nullptr;
  }
}

std::optional<std::string> StringAt(const json& document, const char* pointer) {
  const json* value = At(document, pointer);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional flag: false when absent or not a boolean.
bool FlagAt(const json& document, const char* pointer) {
  const json* value = At(document, pointer);
  return value && value->is_boolean() && value->get<bool>();
}

// The file-name search form; nullopt when a required value is missing or mistyped.
std::optional<MapAnswer> ReadSearchForm(const json& document) {
  MapAnswer answer;
  const auto identifier = StringAt(document, "/data/gamePlayId");
  if (!identifier) return std::nullopt;
  const auto name = StringAt(document, "/data/downloadName");
  if (!name) return std::nullopt;
  const auto icon = StringAt(document, "/data/gameIcon");
  if (!icon) return std::nullopt;
  const auto image = StringAt(document, "/data/logo");
  if (!image) return std::nullopt;
  return MapAnswer{*name, *identifier, *icon, *image};
}

// The background-message form. A string "/data/gameEngineVersion" goes to
// `wantedBigVersion` at once, even when a later read fails. A status other than 200
// gives an answer without a name.
std::optional<MapAnswer> ReadBackgroundForm(const json& document, std::string& wantedBigVersion) {
  const json* status = At(document, "/status");
  if (!status || !status->is_number_integer()) return std::nullopt;
  if (*status != 200) return MapAnswer{};
  const json* engineVersion = At(document, "/data/gameEngineVersion");
  if (!engineVersion) return std::nullopt;
  if (engineVersion->is_string()) wantedBigVersion = engineVersion->get<std::string>();
  const json* mapId = At(document, "/data/mapId");
  if (!mapId || !mapId->is_number_integer()) return std::nullopt;
  MapAnswer answer;
  answer.identifier = mapId->dump();  // decimal text, "-" when negative
  const auto name = StringAt(document, "/data/mapName");
  if (!name) return std::nullopt;
  const auto icon = StringAt(document, "/data/logo");
  if (!icon) return std::nullopt;
  const auto image = StringAt(document, "/data/imageUrl");
  if (!image) return std::nullopt;
  answer.name = *name;
  answer.icon = *icon;
  answer.image = *image;
  answer.editorMap = FlagAt(document, "/data/q7Map");
  answer.independent = FlagAt(document, "/data/independent");
  return answer;
}

// Percent-escapes every byte but ASCII letters, digits and "-._~", as libcurl does.
std::string Escape(const std::string& text) {
  CurlGlobalInit();
  CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

std::optional<MapAnswer> ReadMapAnswer(const std::string& body, bool searchForm,
                                       std::string& wantedBigVersion) {
  const json document = ParseMetadataJson(body);
  if (document.is_discarded()) return std::nullopt;
  return searchForm ? ReadSearchForm(document) : ReadBackgroundForm(document, wantedBigVersion);
}

std::optional<MapAnswer> FetchMapAnswer(const std::string& base, const std::string& key,
                                        bool searchForm, std::string& wantedBigVersion) {
  const std::string body = FetchUrl(base + Escape(key));
  if (body.empty()) return std::nullopt;
  return ReadMapAnswer(body, searchForm, wantedBigVersion);
}

}  // namespace vellarena
