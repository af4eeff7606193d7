/*
 * Makes the process's start-up paths independent of the folder it was started in. The command
 * line's path values and a relative CA bundle are resolved against the starting directory and
 * written back into the shared argument list and deployment. Only then does the current directory
 * switch to the folder EngineFolder picks from the rewritten arguments. The rewriting must come
 * first, because after the switch a relative path would resolve against the new folder.
 */
#include "app/program_folder.h"

#include <array>
#include <string_view>

#include "config/command_line.h"
#include "config/deployment.h"
#include "download/download.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// Empty and absolute paths pass unchanged. A relative one is joined to base and normalised
// lexically, without touching the disk: with base /home/u, "../a" becomes "/home/a".
std::string Absolute(const std::string& path, const fs::path& base) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (base / path).lexically_normal().string();
}

}  // namespace

std::vector<std::string> AbsoluteArgumentPaths(std::vector<std::string> arguments,
                                               const fs::path& base) {
  static constexpr std::array<std::string_view, 2> kLong = {"--setup", "--dir"};
  if (!arguments.empty() && arguments[0].find('/') != std::string::npos) {
    arguments[0] = Absolute(arguments[0], base);
  }
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string& a = arguments[i];
    if (a == "--") break;
    // The separate-value forms rewrite the following argument and skip past it, so {"-s", "x.exe"}
    // with base /b gives {"-s", "/b/x.exe"}. A flag that is the last argument changes nothing.
    if (a == "-s" || a == kLong[0] || a == kLong[1]) {
      if (++i < arguments.size()) arguments[i] = Absolute(arguments[i], base);
      continue;
    }
    for (const std::string_view name : kLong) {
      // The '=' check keeps an option that only shares the prefix from matching. "--dir=games"
      // becomes "--dir=/b/games".
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        a = std::string(name) + "=" + Absolute(a.substr(name.size() + 1), base);
      }
    }
    // The joined short form: "-sx.exe" becomes "-s/b/x.exe".
    if (a.size() > 2 && a.starts_with("-s")) a = "-s" + Absolute(a.substr(2), base);
  }
  return arguments;
}

bool EnterProgramFolder() {
  std::error_code ec;
  const fs::path base = fs::current_path(ec);
  // If the starting directory cannot be read, nothing is rewritten and the result is false.
  if (ec) return false;
  std::vector<std::string> arguments = AbsoluteArgumentPaths(GetArgumentList(), base);
  std::vector<const char*> argv;
  // The pointers only need to outlive the call below, since SetArgumentList copies each one into a
  // new string.
  for (const auto& a : arguments) argv.push_back(a.c_str());
  SetArgumentList(static_cast<int>(argv.size()), argv.data());

  Deployment deployment = GetDeployment();
  if (!deployment.caBundle.empty() && fs::path(deployment.caBundle).is_relative()) {
    deployment.caBundle = Absolute(deployment.caBundle, base);
    SetDeployment(deployment);
  }
  // If this switch fails the result is false, but the argument list and deployment stay rewritten.
  fs::current_path(EngineFolder(arguments), ec);
  return !ec;
}

}  // namespace vellarena
