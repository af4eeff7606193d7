#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "net/fetch.h"
#include "system/desktop_entry.h"
#include "system/icon.h"
#include "system/shortcuts.h"
#include "util/debug_log.h"
#include "util/file_util.h"
#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;

// The value of XDG_DESKTOP_DIR in user-dirs.dirs ("$HOME/..." or an absolute path).
std::string DesktopFromUserDirs() {
  const std::optional<std::string> text = ReadFileText(XdgConfigHome() + "/user-dirs.dirs");
  if (!text) return {};
  std::string found;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    const std::string prefix = "XDG_DESKTOP_DIR=\"";
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') {
      continue;
    }
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME", 0) == 0) {
      value = HomeFolder() + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = value;
  }
  return found;
}

// Downloads the map icon and converts it to ICO; the icon's path, or empty without one.
// The image is received into memory (at most kMaxImageBytes) and only a decoded icon is
// written, so nothing undecodable is left behind.
std::string MakeMapIcon(MapShortcut& map, const std::string& installDir) {
  if (map.iconUrl.empty()) return {};
  // The identifier names one file in the icon folder; one that cannot gets no icon.
  if (map.mapId.find('/') != std::string::npos) return {};
  const std::string path = JoinPath(installDir, "temp/ico/" + map.mapId) + ".ico";
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(fs::path(path).parent_path(), ec);
  map.iconUrl = IconUrlAsPng(map.iconUrl);
  const std::optional<std::string> png = FetchImage(map.iconUrl);
  const std::optional<IconImage> image = png ? DecodePng(*png) : std::nullopt;
  if (!image) return {};
  const std::optional<std::string> ico = EncodeIco(*image);
  if (!ico || !WriteFileAtomically(path, *ico)) return {};
  return path;
}

// A launcher on the desktop has its copy in the applications menu (CreateShortcut writes
// both); removing the launcher removes the copy too.
void RemoveMenuCopy(const fs::path& launcher) {
  if (launcher.extension() != kShortcutExtension) return;
  std::error_code ec;
  if (!fs::equivalent(launcher.parent_path(), DesktopFolder(), ec)) return;
  const std::string copy = XdgDataHome() + "/applications/" + launcher.filename().string();
  const fs::file_type type = fs::symlink_status(copy, ec).type();
  if (type == fs::file_type::regular || type == fs::file_type::symlink) ::unlink(copy.c_str());
}

// Percent-escapes a path for a .trashinfo record, keeping "/" and unreserved characters.
std::string EscapeTrashPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool CreateShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& description, const std::string& arguments,
                    const std::string& iconPath) {
  if (target.empty() || linkPath.empty()) return false;
  std::string name = fs::path(linkPath).filename().string();
  if (name.size() > sizeof(kShortcutExtension) - 1 &&
      name.compare(name.size() - (sizeof(kShortcutExtension) - 1), std::string::npos,
                   kShortcutExtension) == 0) {
    name.resize(name.size() - (sizeof(kShortcutExtension) - 1));
  }
  std::vector<std::string> argv{target};
  if (!arguments.empty()) argv.push_back(arguments);
  const std::string text = FormatDesktopEntry({{"Type", "Application"},
                                               {"Name", name},
                                               {"Comment", description},
                                               {"Exec", ExecCommandLine(argv)},
                                               {"Icon", iconPath}});
  // A missing desktop folder fails the shortcut, as a desktop that cannot be written does.
  if (!WriteDesktopEntry(linkPath, text, false, true)) return false;
  WriteDesktopEntry(XdgDataHome() + "/applications/" + fs::path(linkPath).filename().string(), text,
                    true);
  return true;
}

std::string DesktopFolder() {
  std::string dir = DesktopFromUserDirs();
  return dir.empty() ? HomeFolder() + "/Desktop" : dir;
}

std::string DesktopLinkPath(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return {};
  return JoinPath(DesktopFolder(), name + kShortcutExtension);
}

std::string IconUrlAsPng(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "fop=imageView/0/w/99999/f/png";
}

std::string CleanShortcutName(const std::string& name) {
  std::string cleaned = name;
  for (char c : std::string("\\/:*?\"<>|")) std::erase(cleaned, c);
  // "../.config/x" loses its separators first; the dots left in front would hide the file.
  cleaned.erase(0, cleaned.find_first_not_of('.'));
  return cleaned;
}

void CreateMapShortcut(MapShortcut& map, const std::string& installDir) {
  if (map.mapId.empty()) return;
  const std::string target =
      JoinPath(installDir, map.targetsPlatformExe ? "Platform.exe" : "Launcher.exe");
  const std::string icon = MakeMapIcon(map, installDir);
  if (CreateShortcut(target, DesktopLinkPath(map.mapName), {}, map.arguments, icon)) return;
  if (CreateShortcut(target, DesktopLinkPath(CleanShortcutName(map.mapName)), {}, map.arguments,
                     icon)) {
    return;
  }
  CreateShortcut(target, DesktopLinkPath(map.mapId), {}, map.arguments, icon);
}

bool RemoveToRecycleBin(const std::string& path) {
  // An empty path would name the current folder: only a named file is moved.
  const std::string leaf = fs::path(path).filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  std::error_code ec;
  const fs::path source = fs::absolute(path, ec);
  if (ec) return false;
  RemoveMenuCopy(source);
  if (fs::symlink_status(source, ec).type() == fs::file_type::not_found || ec) return false;
  const std::string trash = XdgDataHome() + "/Trash";
  fs::create_directories(trash + "/files", ec);
  fs::create_directories(trash + "/info", ec);
  fs::permissions(trash, fs::perms::owner_all, ec);

  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  const std::string record =
      "[Trash Info]\nPath=" + EscapeTrashPath(source.string()) + "\nDeletionDate=" + date + "\n";

  const std::string name = source.filename().string();
  for (int n = 1; n < 1000; ++n) {
    const std::string entry = n == 1 ? name : name + "." + std::to_string(n);
    const std::string info = trash + "/info/" + entry + ".trashinfo";
    // Creating the record exclusively reserves the name in the Trash.
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    const std::string moved = trash + "/files/" + entry;
    if (fs::symlink_status(moved, ec).type() != fs::file_type::not_found) {
      ::unlink(info.c_str());  // a file without its record: leave it, take the next name
      continue;
    }
    const bool written =
        ::write(fd.get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
    if (written && ::rename(source.c_str(), moved.c_str()) == 0) return true;
    ::unlink(info.c_str());
    return false;
  }
  return false;
}

}  // namespace vellarena
