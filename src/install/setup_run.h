// The platform's setup program: its switches, its progress file and its run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/variant.h"

namespace vellarena {

// The setup switches in order: "/S", "/NCRC", "/L=<language>", in "dz" "/NRUN=1" and, by
// the user's choices, "/MLNK=1" and "/MARN=1", and last "/D=<installDir>" as one item
// however many spaces the folder holds.
std::vector<std::string> SetupSwitchItems(const Variant& variant, bool createShortcut, bool autoRun,
                                          const std::string& installDir);

// The switch string the items make: separated by single spaces, the folder unquoted.
std::string SetupSwitchString(const std::vector<std::string>& items);

// The setup's progress file: the temp folder joined with the setup program's file name
// and ".log". Nothing when the temp folder cannot be determined.
std::optional<std::string> SetupProgressFilePath(const std::string& setupPath);

// The install progress (90 to 95) that the progress file's first 12 bytes give: the
// decimal integer at their start (0 when there is none) when it is 0 to 100, mapped to
// 90 + value x 0.05. Nothing when the file cannot be read or the value is out of range.
std::optional<int32_t> ReadSetupProgress(const std::string& progressPath);

}  // namespace vellarena
