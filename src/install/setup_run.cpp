/*
 * Builds the silent-install command line for the platform's setup program, and names the progress
 * file that the setup writes into its temp folder.
 */
#include "install/setup_run.h"

#include <filesystem>

namespace vellarena {

std::vector<std::string> SetupSwitchItems(const Variant& variant, bool createShortcut, bool autoRun,
                                          const std::string& installDir) {
  std::vector<std::string> items{"/S", "/NCRC", "/L=" + variant.SetupLanguage()};
  // Only the "dz" variant gets "/NRUN=1" and the optional shortcut and auto-run switches.
  if (variant.isDz) {
    items.push_back("/NRUN=1");
    if (createShortcut) items.push_back("/MLNK=1");
    if (autoRun) items.push_back("/MARN=1");
  }
  // Pushed last, so the folder is the final switch.
  items.push_back("/D=" + installDir);
  return items;
}

std::string SetupSwitchString(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

std::string SetupProgressFilePath(const std::string& tempFolder, const std::string& setupPath) {
  return (std::filesystem::path(tempFolder) /
          (std::filesystem::path(setupPath).filename().string() + ".log"))
      .string();
}

}  // namespace vellarena
