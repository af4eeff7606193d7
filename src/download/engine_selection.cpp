#include <system_error>

#include "download/download.h"
#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena {
namespace {

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

// A program or library beside ours is used only when nobody else can have put it there
// or changed it; otherwise the selection goes on without it and says why.
bool Usable(const std::filesystem::path& path) {
  if (!Exists(path)) return false;
  std::string reason;
  if (TrustedFile(path.string(), &reason)) return true;
  DebugLog("not used: " + reason);
  return false;
}

}  // namespace

EngineKind ChooseEngineKind(int32_t downloadMode, const std::filesystem::path& dir) {
  if (downloadMode == 0 && Usable(dir / "InstallerHelper.exe")) return EngineKind::kHelper;
  if (downloadMode == 1 && Usable(dir / "libOrbitSdk.so")) return EngineKind::kSdk;
  return EngineKind::kRanged;
}

std::filesystem::path EngineFolder(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && arguments[0].find('/') != std::string::npos) {
    std::filesystem::path folder = std::filesystem::path(arguments[0]).parent_path();
    return folder.empty() ? "/" : folder;
  }
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : program.parent_path();
}

std::optional<int32_t> EngineModeFromName(const std::string& name) {
  if (name == "helper") return 0;
  if (name == "sdk") return 1;
  if (name == "ranged") return 2;
  return std::nullopt;
}

}  // namespace vellarena
