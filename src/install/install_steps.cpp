#include "install/install_steps.h"

#include <sys/statvfs.h>

#include <cstdlib>

#include "util/file_util.h"

namespace vellarena {

std::string DefaultInstallFolder() {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  const std::string base =
      std::filesystem::absolute(home && *home ? home : ".", ec).lexically_normal().string();
  return JoinPath(base, "Games/vellarena");
}

std::string InstallFolderFor(std::string dir, const Variant& variant) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir += variant.DefaultFolderName();
  return dir;
}

bool ValidateInstallFolder(const std::string& dir, std::filesystem::path* createdTop) {
  if (createdTop) createdTop->clear();
  if (dir.empty() || dir.find_first_of("\"*?<>") != std::string::npos) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path top;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    top = p;
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir, ec);
  const bool made = !ec && std::filesystem::is_directory(dir, ec);
  if (made && createdTop) *createdTop = top;
  return made;
}

bool FreeBytes(const std::string& path, uint64_t& free) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return false;
  while (!std::filesystem::exists(p, ec) && p != p.parent_path()) p = p.parent_path();
  struct statvfs info {};
  if (::statvfs(p.c_str(), &info) != 0) return false;
  free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

bool BeginInstallation(InstallMan& man, const std::string& dir, ITaskCallback* task,
                       IDownloadStateCallBack* state) {
  if (!man.CompleteEntries(dir)) return false;
  man.SetTaskCallback(task);
  man.SetStateCallback(state);
  man.StartInstallation(dir);
  return true;
}

}  // namespace vellarena
