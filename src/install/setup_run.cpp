#include "install/setup_run.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vellarena {

std::vector<std::string> SetupSwitchItems(const Variant& variant, bool createShortcut, bool autoRun,
                                          const std::string& installDir) {
  std::vector<std::string> items{"/S", "/NCRC", "/L=" + variant.SetupLanguage()};
  if (variant.isDz) {
    items.push_back("/NRUN=1");
    if (createShortcut) items.push_back("/MLNK=1");
    if (autoRun) items.push_back("/MARN=1");
  }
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

std::optional<std::string> SetupProgressFilePath(const std::string& setupPath) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  return (temp / (std::filesystem::path(setupPath).filename().string() + ".log")).string();
}

std::optional<int32_t> ReadSetupProgress(const std::string& progressPath) {
  std::ifstream in(progressPath, std::ios::binary);
  if (!in) return std::nullopt;
  char head[13] = {};
  in.read(head, 12);
  const long value = std::strtol(head, nullptr, 10);
  if (value < 0 || value > 100) return std::nullopt;
  return static_cast<int32_t>(90 + static_cast<double>(value) * 0.05);
}

}  // namespace vellarena
