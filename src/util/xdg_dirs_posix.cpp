/*
 * Resolves the user's home, config and data folders from the environment, with the password
 * database and fixed subfolders of home as fallbacks.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/xdg_dirs.h"

namespace vellarena {
namespace {

// Gives the variable only when it begins with '/'; unset or relative values come back empty, which
// callers take as absent.
std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string XdgConfigHome() {
  std::string dir = AbsoluteVariable("XDG_CONFIG_HOME");
  return dir.empty() ? HomeFolder() + "/.config" : dir;
}

std::string XdgDataHome() {
  std::string dir = AbsoluteVariable("XDG_DATA_HOME");
  return dir.empty() ? HomeFolder() + "/.local/share" : dir;
}

}  // namespace vellarena
