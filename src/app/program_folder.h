// Start-up's working folder: the program's folder becomes the current directory, after the
// command line's relative paths were made absolute so that they keep naming what the user
// meant from the folder the program was started in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellarena {

// `arguments` with the program path (when it names a folder) and the values of -s/--setup
// and --dir made absolute against `base`. Arguments after "--" stay as they are.
std::vector<std::string> AbsoluteArgumentPaths(std::vector<std::string> arguments,
                                               const std::filesystem::path& base);

// Rewrites the process's argument list and a relative extra CA bundle as absolute paths,
// then enters the program's folder (where the helper program and the SDK library are
// looked for). False, with the current directory unchanged, when it cannot be entered.
bool EnterProgramFolder();

}  // namespace vellarena
