// The command line and the launch context learnt from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "config/variant.h"

namespace vellarena {

// The process's arguments, the first being the program path. Set once by main.
void SetArgumentList(int argc, const char* const* argv);
const std::vector<std::string>& GetArgumentList();

// The five options of the installer. Each is absent or holds its value.
struct CommandLineOptions {
  std::optional<std::string> cfg;
  std::optional<std::string> json;
  std::optional<std::string> api;
  std::optional<std::string> channel;
  std::optional<std::string> setup;
  // Ours: the engine to start with ("helper", "sdk" or "ranged").
  std::optional<std::string> engine;
  // Ours: the ranged downloader's connection count, as given ("1" to "16").
  std::optional<std::string> connections;
};

// The option table: program name, description and the five options in order.
// Front-ends may add options of their own to it.
cxxopts::Options MakeOptionTable();

// Parses `arguments` (the first is the program path). Unrecognised options and other
// arguments are ignored; an option given without its value counts as absent.
CommandLineOptions ParseOptions(const std::vector<std::string>& arguments);

// The connection count that `--connections` names: 1 to 16; nothing for other texts.
std::optional<int32_t> ConnectionsFromText(const std::string& text);
inline constexpr int32_t kMaxConnections = 16;

// Reads the installer's own file name: in variants whose name carries a map identifier
// the text after the last "@" (cut at the first space and "(") becomes `mapId`; in the
// others a name ending in "_setup.exe" gives `downloadName`. Otherwise nothing changes.
void ParseOwnFileName(const Variant& variant, const std::string& path, std::string& mapId,
                      std::string& downloadName);

// The request the installed program is started with; empty without a map identifier.
std::string BuildLaunchRequest(const Variant& variant, const std::string& mapId, bool isIndependent,
                               bool isEditorMap);

inline constexpr char kStatisticsVersion[] = "1.0.8";
inline constexpr char kDefaultStatisticsChannel[] = "official";

}  // namespace vellarena
