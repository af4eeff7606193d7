#include <filesystem>

#include "system/desktop_entry.h"
#include "util/file_util.h"

namespace vellarena {

std::string QuoteExecArgument(const std::string& argument) {
  const bool quoted =
      argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return quoted ? out + "\"" : out;
}

std::string ExecCommandLine(const std::vector<std::string>& argv) {
  // Launchers (GLib, KDE) look the program up before they turn "%%" into "%", so a
  // program whose path holds a "%" is never found and the launcher cannot be loaded; env
  // starts it instead. env would take a path holding "=" for a variable: such a path
  // stays as it is.
  std::string line;
  if (!argv.empty() && argv[0].find('%') != std::string::npos &&
      argv[0].find('=') == std::string::npos) {
    line = "/usr/bin/env";
  }
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteExecArgument(argument);
  }
  return line;
}

std::string EscapeDesktopValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

std::string FormatDesktopEntry(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) {
    if (!value.empty()) text += key + "=" + EscapeDesktopValue(value) + "\n";
  }
  return text;
}

bool WriteDesktopEntry(const std::string& path, const std::string& text, bool createFolder,
                       bool executable) {
  const std::filesystem::path file(path);
  std::error_code ec;
  if (createFolder && file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
  }
  return WriteFileAtomically(path, text, executable ? 0755 : 0644);
}

}  // namespace vellarena
