/*
 * Implements the folder, space and start helpers with std::filesystem and POSIX statvfs, and finds
 * an unpacked editor by ordering the version folder names with VersionLess, so that the newest one
 * holding an editor is chosen.
 */
#include "install/install_steps.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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
  // Rejected before anything on disk is touched.
  if (dir.empty() || dir.find_first_of("\"*?<>") != std::string::npos) return false;
  std::error_code ec;
  // An existing folder is accepted with createdTop left empty.
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path top;
  // Walks up to the nearest existing ancestor: for "/a/b/c" with only "/a" present, top ends as
  // "/a/b".
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    top = p;
    // The parent of the root is the root itself, so the walk stops there.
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
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize bytes.
  free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

bool BeginInstallation(InstallMan& man, const std::string& dir, ITaskCallback* task,
                       IDownloadStateCallBack* state) {
  // A refused list returns before any callback is set or the thread starts.
  if (!man.CompleteEntries(dir)) return false;
  man.SetTaskCallback(task);
  man.SetStateCallback(state);
  man.StartInstallation(dir);
  return true;
}

std::string StopForLocalError(InstallMan& man, const std::string& reason) {
  man.CancelInstallation();
  return "local file error: " + reason;
}

std::string DzGameVersionFolder(const std::string& dir, const std::string& version) {
  return JoinPath(dir, "Games/q7/" + version);
}

namespace {

// Version names by their dot-separated parts, numbers as numbers ("2.10" after "2.9"),
// other parts as text.
bool VersionLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // At the last part find gives npos and substr takes the rest; once the index reaches the end,
    // the part is empty.
    const std::string x = a.substr(i, a.find('.', i) - i);
    const std::string y = b.substr(j, b.find('.', j) - j);
    const auto numeric = [](const std::string& t) {
      // At most 18 digits, so stoull cannot overflow.
      return !t.empty() && t.size() < 19 &&
             std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (numeric(x) && numeric(y)) {
      if (std::stoull(x) != std::stoull(y)) return std::stoull(x) < std::stoull(y);
    } else if (x != y) {
      return x < y;
    }
    // Steps past the part and its dot, clamped to the size so that the loop ends; "2.9" before
    // "2.10" because 9 < 10 once the first parts "2" match.
    i = std::min(a.size(), i + x.size() + 1);
    j = std::min(b.size(), j + y.size() + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> FindUnpackedEditor(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> versions;
  // A missing or unreadable Games/q7 folder ends the loop with no versions, giving nullopt.
  for (std::filesystem::directory_iterator it(JoinPath(dir, "Games/q7"), ec), end; !ec && it != end;
       it.increment(ec)) {
    versions.push_back(it->path().filename().string());
  }
  std::sort(versions.begin(), versions.end(), VersionLess);
  // Newest first, so the first version holding Editor.exe wins.
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    const std::string editor = JoinPath(DzGameVersionFolder(dir, *v), "game/Editor.exe");
    if (std::filesystem::is_regular_file(editor, ec)) return editor;
  }
  return std::nullopt;
}

}  // namespace vellarena
