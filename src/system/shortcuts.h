// Desktop shortcuts, the map shortcut with its downloaded icon, and the recycle bin.
//
// On this platform a shortcut is a freedesktop launcher: "<name>.desktop" (the ".lnk"
// of the original design) in the user's desktop folder, marked executable, with the
// same entry in the applications menu ($XDG_DATA_HOME/applications). The recycle bin is
// the freedesktop Trash ($XDG_DATA_HOME/Trash).
#pragma once

#include <string>

namespace vellarena {

inline constexpr char kShortcutExtension[] = ".desktop";

// Writes the launcher `linkPath` that starts `target`, with `arguments` as its one
// argument when not empty; `description` becomes the comment and `iconPath` the icon
// when not empty. An existing file is replaced. True when the launcher was written (its
// folder must exist); the menu entry is then written as well.
bool CreateShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& description = {}, const std::string& arguments = {},
                    const std::string& iconPath = {});

// The user's desktop folder: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/Desktop.
std::string DesktopFolder();

// DesktopFolder()/<name>.desktop; empty (no shortcut can be made) for an empty name,
// one holding "/", which cannot be a file name, or one beginning with "." (a hidden
// file, or "." and "..").
std::string DesktopLinkPath(const std::string& name);

// What the map shortcut needs from the installation manager.
struct MapShortcut {
  std::string mapId;                // no map shortcut without it
  std::string mapName;              // the shortcut's name; the identifier stands in when unusable
  std::string iconUrl;              // the map's icon on the image service; may be empty
  std::string arguments;            // the launch request
  bool targetsPlatformExe = false;  // "Platform.exe" rather than "Launcher.exe"
};

// The map shortcut for the installation in `installDir`, with the icon downloaded (as
// PNG) and converted to "<installDir>/temp/ico/<mapId>.ico". `map.iconUrl` gets the
// image-service suffix that asks for PNG. When the map name cannot be a file name its
// cleaned form is tried, then the identifier.
void CreateMapShortcut(MapShortcut& map, const std::string& installDir);

// `url` with "?fop=imageView/0/w/99999/f/png" appended ("&..." when it has a query).
std::string IconUrlAsPng(const std::string& url);

// The name without the nine characters Windows forbids in file names and then without
// leading dots.
std::string CleanShortcutName(const std::string& name);

// Moves the file to the Trash (with its .trashinfo record, so it can be restored).
// False when there is no such file or it could not be moved. For a launcher in the
// desktop folder, its applications-menu copy (same file name) is deleted as well, so no
// half of the shortcut stays.
bool RemoveToRecycleBin(const std::string& path);

}  // namespace vellarena
