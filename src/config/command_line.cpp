/*
 * Keeps the process's argument list behind a mutex and parses the installer's options from it with
 * cxxopts. It also derives launch context from that list: a connection count, a map identifier or
 * download name read from the installer's own file name, and the request string the installed
 * program is started with. Parsing tolerates unknown options and a trailing option that lacks its
 * value. The file-name and launch helpers take the Variant explicitly, so their results follow the
 * build's channel.
 */
#include "config/command_line.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace vellarena {
namespace {

std::mutex g_argumentsMutex;
std::vector<std::string> g_arguments;

// The cast keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Encodes on one line with no line breaks, so the result can sit inside a request string. The
// StringSource owns the encoder and sink it is given and pumps all input during construction.
std::string Base64(const std::string& text) {
  std::string encoded;
  CryptoPP::StringSource source(
      text, true,
      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), /*insertLineBreaks=*/false));
  return encoded;
}

// An option that was not given yields nullopt rather than an empty string, so absent and empty
// stay distinct.
std::optional<std::string> Value(const cxxopts::ParseResult& result, const char* name) {
  if (result.count(name) == 0) return std::nullopt;
  return result[name].as<std::string>();
}

}  // namespace

void SetArgumentList(int argc, const char* const* argv) {
  std::lock_guard lock(g_argumentsMutex);
  g_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& GetArgumentList() {
  std::lock_guard lock(g_argumentsMutex);
  return g_arguments;
}

cxxopts::Options MakeOptionTable() {
  cxxopts::Options options("Online download", "Welcome");
  // Unrecognised options are allowed so that front-end flags such as --unattended or --dir do not
  // make parsing fail.
  options.allow_unrecognised_options();
  options.add_options()("c,cfg", "game json cfg url", cxxopts::value<std::string>())(
      "j,json", "platform json url", cxxopts::value<std::string>())("a,api", "api url",
                                                                    cxxopts::value<std::string>())(
      "l,channel", "channel data", cxxopts::value<std::string>())("s,setup", "setup exe file path",
                                                                  cxxopts::value<std::string>());
  options.add_options()("engine", "download engine to start with: helper, sdk or ranged",
                        cxxopts::value<std::string>());
  options.add_options()("connections",
                        "connections of the own ranged downloader, 1 to 16 (default: one per "
                        "processor, at most 3 below 1 GiB and 9 above)",
                        cxxopts::value<std::string>());
  return options;
}

CommandLineOptions ParseOptions(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  // An empty list gets a program name so that cxxopts always receives an argv[0].
  if (args.empty()) args.emplace_back("vellarena-setup");
  cxxopts::Options table = MakeOptionTable();
  // An option without its value can only be the last argument; drop it and parse again
  // so that it counts as absent instead of ending the program.
  while (args.size() > 1) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
      auto result = table.parse(static_cast<int>(argv.size()), argv.data());
      return {Value(result, "cfg"),        Value(result, "json"),  Value(result, "api"),
              Value(result, "channel"),    Value(result, "setup"), Value(result, "engine"),
              Value(result, "connections")};
    } catch (const cxxopts::exceptions::exception&) {
      // Example: {prog, "-l", "x", "--api"} fails on the valueless --api, is retried as {prog,
      // "-l", "x"} and yields channel "x". Once only the program name remains, the loop ends and
      // every option is absent.
      args.pop_back();
    }
  }
  return {};
}

std::optional<int32_t> ConnectionsFromText(const std::string& text) {
  int32_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be digits forming 1 to kMaxConnections. "8" gives 8, while "8x", "0", "17"
  // and "" give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || count < 1 ||
      count > kMaxConnections) {
    return std::nullopt;
  }
  return count;
}

void ParseOwnFileName(const Variant& variant, const std::string& path, std::string& mapId,
                      std::string& downloadName) {
  // Both separators count, so Windows and POSIX paths are split alike.
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string lower = Lower(name);
  if (variant.FileNameCarriesMapId()) {
    const size_t at = lower.rfind('@');
    // Without an '@', mapId is left as it was. With one, mapId is always overwritten, in lowercase
    // and possibly with an empty text.
    if (at == std::string::npos) return;
    const size_t begin = at + 1;
    // The last four characters are dropped as the extension. Example: "Game@AB12 (1).exe"
    // lowercases to "game@ab12 (1).exe"; begin is 5 and end is 13, and the candidate "ab12 (1)" is
    // cut at the space to "ab12".
    const size_t end = lower.size() >= 4 ? lower.size() - 4 : 0;
    std::string candidate = end > begin ? lower.substr(begin, end - begin) : std::string();
    candidate = candidate.substr(0, candidate.find(' '));
    candidate = candidate.substr(0, candidate.find('('));
    mapId = candidate;
    return;
  }
  static constexpr std::string_view kSuffix = "_setup.exe";
  if (lower.size() >= kSuffix.size() && lower.ends_with(kSuffix)) {
    // The suffix is matched case-insensitively, but downloadName keeps the original case:
    // "Foo_Setup.exe" gives "Foo".
    downloadName = name.substr(0, name.size() - kSuffix.size());
  }
}

std::string BuildLaunchRequest(const Variant& variant, const std::string& mapId, bool isIndependent,
                               bool isEditorMap) {
  if (mapId.empty()) return {};
  // Without isDz the identifier becomes an option: "ab12" gives "--customgame=ab12". With it, the
  // query is Base64-encoded after a scheme, and isEditorMap picks the gametype value.
  if (!variant.isDz) return "--customgame=" + mapId;
  if (isIndependent) return "vellarena://indiegame?" + Base64("gameid=" + mapId);
  const std::string query =
      std::string("gametype=") + (isEditorMap ? "q7" : "zor3iro") + "&download=1&mapid=" + mapId;
  return "vellarena://viewmap?" + Base64(query);
}

}  // namespace vellarena
