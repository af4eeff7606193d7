// The steps that every front-end takes around an installation: the folder it installs
// into, the free-space check, beginning the installation and the reconnect rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "install/install_man.h"

namespace vellarena {

// ~/Games/vellarena (the current folder stands in for an unset HOME).
std::string DefaultInstallFolder();

// `dir` without trailing "/", or with the variant's default folder name when it is only
// the root "/".
std::string InstallFolderFor(std::string dir, const Variant& variant);

// Checks `dir` (already through InstallFolderFor) and creates it with its missing
// parents. Invalid: a double quote, "*", "?", "<" or ">", or a folder that cannot be
// made. `createdTop`, when given, receives the outermost folder this call created
// (empty when none), so that a run that ends before installing can take it away.
bool ValidateInstallFolder(const std::string& dir, std::filesystem::path* createdTop = nullptr);

// Bytes free to this user in the file system of `path`, or of its nearest existing
// parent when it does not exist yet. False when none can be read.
bool FreeBytes(const std::string& path, uint64_t& free);

// Completes the download list for `dir` and starts the installation thread with the
// front-end's callbacks. False (nothing started) when the list was refused.
bool BeginInstallation(InstallMan& man, const std::string& dir, ITaskCallback* task,
                       IDownloadStateCallBack* state);

// A local file error (no space, no permission) is not retried over the network: stops the
// installation at once, keeping what was downloaded for the next attempt, and returns
// what the user is told, with the system's reason.
std::string StopForLocalError(InstallMan& man, const std::string& reason);

// The game editor that the game package put into the installation `dir`: Editor.exe of
// the newest version folder below Games/q7 that holds one. Nothing when there is none.
std::optional<std::string> FindUnpackedEditor(const std::string& dir);
// The folder the game package of `version` is unpacked to in a "dz" installation.
std::string DzGameVersionFolder(const std::string& dir, const std::string& version);

// Whether a download error is retried silently: while the errors counted before it are at
// most three per connection of the engine (`parts`; 0 without an engine).
inline bool RetriesSilently(int64_t errorsBefore, int32_t parts) {
  return errorsBefore <= 3 * static_cast<int64_t>(parts);
}

}  // namespace vellarena
