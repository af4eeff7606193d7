/*
 * Carries out the registry entries of registry.h on a freedesktop desktop. URL protocols and
 * autorun values become desktop entries built with desktop_entry.h, while the uninstall entry and
 * the editor location are read from and written to RegistryStore. RegisterUrlProtocol writes the
 * handler entry first and makes it the default in mimeapps.list only after that write succeeds, so
 * no default names an entry that failed to write. Failures are dropped rather than reported.
 */
#include <ctime>
#include <filesystem>
#include <vector>

#include "system/desktop_entry.h"
#include "system/registry.h"
#include "system/registry_store.h"
#include "util/file_util.h"
#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(const std::string& text) {
  // "q7-editor" passes; "7z", "" and anything holding "/" or "=" fail, so a protocol can change
  // neither the entry's path nor the mimeapps line.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Sets `key`=`value` in the group "[Default Applications]" of mimeapps.list, keeping
// every other line of the file.
bool SetDefaultApplication(const std::string& key, const std::string& value) {
  const std::string path = XdgConfigHome() + "/mimeapps.list";
  std::vector<std::string> lines;
  if (std::optional<std::string> text = ReadFileText(path)) {
    size_t start = 0;
    // A final newline ends the loop instead of adding an empty line, so rewriting the file does
    // not grow it by one line each time.
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string line = key + "=" + value;
  bool inGroup = false, done = false;
  // An existing key line in the group is replaced in place. A group without it gets the line
  // before the next header. If the group ends the file, inGroup is still true after the loop and
  // the line is appended.
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (!lines[i].empty() && lines[i][0] == '[') {
      if (inGroup) {  // end of the group without the key: add it there
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(i), line);
        done = true;
      }
      inGroup = lines[i] == "[Default Applications]";
    } else if (inGroup && lines[i].rfind(key + "=", 0) == 0) {
      lines[i] = line;
      done = true;
    }
  }
  if (!done) {
    // With no group at all, its header is appended before the line.
    if (!inGroup) lines.push_back("[Default Applications]");
    lines.push_back(line);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::error_code ec;
  // The config folder is created because mimeapps.list may be the first file in it.
  std::filesystem::create_directories(XdgConfigHome(), ec);
  return WriteFileAtomically(path, text);
}

// A file name for an autorun value name: "/" cannot be part of one, so it and "%" are
// written as percent escapes.
std::string FileNameFor(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Escaping "%" too keeps names apart: "a/b" becomes "a%2Fb", while the name "a%2Fb" becomes
    // "a%252Fb".
    if (c == '/')
      out += "%2F";
    else if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status counts a dangling symbolic link as present; any error counts as absent.
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

std::string UrlHandlerEntryPath(const std::string& protocol) {
  return XdgDataHome() + "/applications/" + protocol + "-handler.desktop";
}

void RegisterUrlProtocol(const std::string& protocol, const std::string& description,
                         const std::string& programPath) {
  // A protocol that is not a scheme writes nothing.
  if (!IsScheme(protocol)) return;
  const std::string text = FormatDesktopEntry({
      {"Type", "Application"},
      {"Name", description.empty() ? protocol : description},
      {"Exec", ExecCommandLine({programPath}) + " %u"},
      {"Icon", programPath},
      {"MimeType", "x-scheme-handler/" + protocol + ";"},
      {"NoDisplay", "true"},
  });
  if (!WriteDesktopEntry(UrlHandlerEntryPath(protocol), text, true)) return;
  // mimeapps.list names the handler by the entry's file name.
  SetDefaultApplication("x-scheme-handler/" + protocol, protocol + "-handler.desktop");
}

std::string AutostartEntryPath(const std::string& name) {
  return XdgConfigHome() + "/autostart/" + FileNameFor(name) + ".desktop";
}

void SetAutorunValue(const std::string& name, const std::string& program,
                     const std::string& argument) {
  // An empty name or program writes nothing.
  if (name.empty() || program.empty()) return;
  std::vector<std::string> argv{program};
  if (!argument.empty()) argv.push_back(argument);
  WriteDesktopEntry(AutostartEntryPath(name),
                    FormatDesktopEntry({{"Type", "Application"},
                                        {"Name", name},
                                        {"Exec", ExecCommandLine(argv)},
                                        {"X-GNOME-Autostart-enabled", "true"}}),
                    true);
}

void DeleteAutorunValue(const std::string& name) {
  if (name.empty()) return;
  std::error_code ec;
  // A missing file is not an error; the result is ignored.
  std::filesystem::remove(AutostartEntryPath(name), ec);
}

std::optional<std::string> FindUninstallFolder(const std::string& displayName) {
  const std::optional<std::string> command =
      RegistryStore().GetValue(RegistryRoot::kLocalMachine,
                               std::string(kUninstallKey) + "\\" + displayName, "UninstallString");
  if (!command) return std::nullopt;
  const size_t cut = command->find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  return command->substr(0, cut);
}

void WriteEditorLocation(const std::string& version, const std::string& folder) {
  RegistryStore().SetValues(
      RegistryRoot::kCurrentUser, std::string(kEditorLocationKey) + "\\" + version,
      {{"EditorPath", folder},
       {"UpdateTime", std::to_string(static_cast<int64_t>(std::time(nullptr)))}});
}

std::string EditorProgramPath(const std::string& installFolder, const std::string& version) {
  const std::string tail = version + "/game/Editor.exe";
  const std::string upper = JoinPath(JoinPath(installFolder, "Games"), tail);
  const std::string lower = JoinPath(JoinPath(installFolder, "games"), tail);
  // When neither folder holds the editor, the "Games" path is returned.
  return !Exists(upper) && Exists(lower) ? lower : upper;
}

std::optional<std::string> FindEditorLocation(const std::string& version) {
  const std::optional<std::string> folder = RegistryStore().GetValue(
      RegistryRoot::kCurrentUser, std::string(kEditorLocationKey) + "\\" + version, "EditorPath");
  // An empty stored path counts as absent, and so does a folder whose editor program is gone.
  if (!folder || folder->empty()) return std::nullopt;
  if (!Exists(EditorProgramPath(*folder, version))) return std::nullopt;
  return folder;
}

}  // namespace vellarena
