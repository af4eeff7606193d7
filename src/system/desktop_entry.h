// Freedesktop desktop entries (launchers, URL handlers, autostart entries): the Exec
// quoting and the value escaping of the Desktop Entry Specification.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vellarena {

// One Exec argument: quoted in double quotes when it holds a reserved character (or is
// empty), with '"', '`', '$' and '\' escaped inside the quotes; every '%' doubled.
std::string QuoteExecArgument(const std::string& argument);

// The Exec command line for an argument vector (before value escaping). A program path
// holding "%" is started through /usr/bin/env, since launchers check the program's
// path before they expand "%%".
std::string ExecCommandLine(const std::vector<std::string>& argv);

// A string value as it is written after "Key=": backslash, newline, tab and carriage
// return escaped, a leading space written as "\s".
std::string EscapeDesktopValue(const std::string& value);

// The text of a desktop entry file: the "[Desktop Entry]" group with the keys in order,
// each value escaped. Empty values are left out.
std::string FormatDesktopEntry(const std::vector<std::pair<std::string, std::string>>& keys);

// Writes a desktop entry file atomically, creating its folder when `createFolder` is set.
bool WriteDesktopEntry(const std::string& path, const std::string& text, bool createFolder,
                       bool executable = false);

}  // namespace vellarena
