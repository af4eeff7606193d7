// Starting the installed programs and opening URLs.
#pragma once

#include <string>
#include <vector>

#include "config/variant.h"
#include "util/process.h"

namespace vellarena {

// The argument vector of a launch: the program, then `arguments` as one argument when
// it is not empty.
std::vector<std::string> LaunchArgv(const std::string& program, const std::string& arguments);

// Starts `program` with `arguments` (see LaunchArgv) in the installer's environment and
// folder, without waiting for it. Writes the outcome to standard output. Returns the
// child's id, 0 when it could not be started.
ProcessId LaunchProcess(const std::string& program, const std::string& arguments);

// The native side of the page's "launch the platform": starts the installed program of
// the variant with `launchArguments` (the launch request, empty without a game or map).
// Variants other than "dz" and "q7" also write (autorun) or delete the autorun value
// named `name` (a default when empty) and, with `shortcut`, put a desktop shortcut named
// `name` to the launcher. Always true.
bool LaunchPlatform(const Variant& variant, const std::string& installDir,
                    const std::string& launchArguments, bool autorun, bool shortcut,
                    const std::string& name);

// Opens `url` with the desktop's handler (xdg-open) when it is an http or https address;
// false, with nothing started, for anything else.
bool OpenUrl(const std::string& url);

// Opens a local file of ours (an absolute path) with the desktop's handler (xdg-open).
bool OpenFile(const std::string& path);

}  // namespace vellarena
