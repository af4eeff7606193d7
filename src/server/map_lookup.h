// The map service's answers: the file-name search form and the background-message form.
#pragma once

#include <optional>
#include <string>

namespace vellarena {

struct MapAnswer {
  std::string name;        // display name; empty: the answer names no map
  std::string identifier;  // game-play or map identifier, decimal text in the message form
  std::string icon;
  std::string image;
  bool editorMap = false;
  bool independent = false;
};

// Reads `body` in the search form (`searchForm`) or the background-message form. In the
// latter a string "/data/gameEngineVersion" is stored into `wantedBigVersion` as soon as
// it is read, even when a later value fails, and a "/status" other than 200 gives an
// answer without a name. nullopt when the body is not JSON or a required value is missing
// or of the wrong type.
std::optional<MapAnswer> ReadMapAnswer(const std::string& body, bool searchForm,
                                       std::string& wantedBigVersion);

// Asks the map service at `base` about `key` (percent-escaped onto the base) and reads the
// answer as ReadMapAnswer does; nullopt also when the service gave nothing.
std::optional<MapAnswer> FetchMapAnswer(const std::string& base, const std::string& key,
                                        bool searchForm, std::string& wantedBigVersion);

}  // namespace vellarena
