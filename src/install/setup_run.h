// The platform's setup program: its switches, its progress file and its run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/variant.h"

namespace vellarena {

// The setup switches in order: "/S", "/NCRC", "/L=<language>", in "dz" "/NRUN=1" and, by
// the user's choices, "/MLNK=1" and "/MARN=1", and last "/D=<installDir>" as one item
// however many spaces the folder holds.
std::vector<std::string> SetupSwitchItems(const Variant& variant, bool createShortcut, bool autoRun,
                                          const std::string& installDir);

// The switch string the items make: separated by single spaces, the folder unquoted.
std::string SetupSwitchString(const std::vector<std::string>& items);

// The setup's progress file: the setup's temp folder joined with the setup program's
// file name and ".log".
std::string SetupProgressFilePath(const std::string& tempFolder, const std::string& setupPath);

// A folder of our own (mode 0700, a fresh name) in the system's temp folder, given to the
// setup program as its temp folder so that no other user can plant or read its progress
// file; deleted with its contents at the end of the scope.
class PrivateTempFolder {
 public:
  PrivateTempFolder();
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  // Empty when the temp folder cannot be determined or written.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The install progress (90 to 95) that the progress file's first 12 bytes give: the
// decimal integer at their start (0 when there is none) when it is 0 to 100, mapped to
// 90 + value x 0.05. Nothing when the file cannot be read, is not a regular file (it is
// opened without blocking and without following a link) or the value is out of range.
std::optional<int32_t> ReadSetupProgress(const std::string& progressPath);

}  // namespace vellarena
