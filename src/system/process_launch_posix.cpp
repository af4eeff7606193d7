/*
 * Starts the installed programs and hands web addresses or local files to xdg-open, spawning each
 * child without waiting and passing it to ReapInBackground. LaunchPlatform picks the program by
 * variant. For variants other than dz and q7, it updates the autorun entry and shortcut before
 * starting the launcher.
 */
#include <strings.h>

#include <cstdio>
#include <filesystem>

#include "system/process_launch.h"
#include "system/registry.h"
#include "system/shortcuts.h"
#include "util/file_util.h"

namespace vellarena {

std::vector<std::string> LaunchArgv(const std::string& program, const std::string& arguments) {
  // The arguments stay one argv entry, never split: "-a b" reaches the program as a single
  // argument.
  std::vector<std::string> argv{program};
  if (!arguments.empty()) argv.push_back(arguments);
  return argv;
}

ProcessId LaunchProcess(const std::string& program, const std::string& arguments) {
  int error = 0;
  const ProcessId pid = SpawnProcess(LaunchArgv(program, arguments), {}, &error);
  // A zero id means the spawn failed, with its code left in error.
  if (pid == 0) {
    std::printf("CreateProcess failed (%d).\n", error);
  } else {
    std::printf("[          ] Successfully launched child process\n");
    ReapInBackground(pid);
  }
  // Flushing puts the message out at once even when standard output is a pipe.
  std::fflush(stdout);
  return pid;
}

bool LaunchPlatform(const Variant& variant, const std::string& installDir,
                    const std::string& launchArguments, bool autorun, bool shortcut,
                    const std::string& name) {
  if (variant.isDz) {
    LaunchProcess(JoinPath(installDir, "Platform.exe"), launchArguments);
    return true;
  }
  if (variant.isQ7) {
    // The editor is looked up under package version "1.0", with a lower-case games folder
    // accepted.
    LaunchProcess(EditorProgramPath(installDir, "1.0"), launchArguments);
    return true;
  }
  std::string launcher = JoinPath(installDir, "Launcher.exe");
  std::string defaultName = "Torvex Platform";
  std::error_code ec;
  // Without Launcher.exe the launcher under game/ is used, and the default autorun name changes
  // with it.
  if (!std::filesystem::exists(launcher, ec)) {
    launcher = JoinPath(installDir, "game/launcher.exe");
    defaultName = "Torvex Editor";
  }
  const std::string valueName = name.empty() ? defaultName : name;
  if (autorun) {
    SetAutorunValue(valueName, launcher, launchArguments);
  } else {
    DeleteAutorunValue(valueName);
  }
  // The shortcut is named from name as given, not from valueName.
  if (shortcut) CreateShortcut(launcher, DesktopLinkPath(name));
  LaunchProcess(launcher, launchArguments);
  return true;
}

namespace {

bool OpenWithDesktop(const std::string& target) {
  SpawnOptions options;
  // xdg-open is looked up through PATH.
  options.searchPath = true;
  const ProcessId pid = SpawnProcess({"xdg-open", target}, options);
  if (pid) ReapInBackground(pid);
  return pid != 0;
}

}  // namespace

bool OpenUrl(const std::string& url) {
  // Only web addresses: the text may come from a server, and xdg-open would also open
  // local files and run the handler of any other scheme.
  if (strncasecmp(url.c_str(), "https://", 8) != 0 && strncasecmp(url.c_str(), "http://", 7) != 0) {
    return false;
  }
  return OpenWithDesktop(url);
}

bool OpenFile(const std::string& path) {
  // Only absolute paths are opened; an empty or relative one returns false without starting
  // anything.
  return !path.empty() && path[0] == '/' && OpenWithDesktop(path);
}

}  // namespace vellarena
