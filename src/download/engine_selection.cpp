#include <system_error>

#include "download/download.h"

namespace vellarena {
namespace {

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

}  // namespace

EngineKind ChooseEngineKind(int32_t downloadMode, const std::filesystem::path& dir) {
  if (downloadMode == 0 && Exists(dir / "InstallerHelper.exe")) return EngineKind::kHelper;
  if (downloadMode == 1 && Exists(dir / "OrbitSdk.dll")) return EngineKind::kSdk;
  return EngineKind::kRanged;
}

}  // namespace vellarena
