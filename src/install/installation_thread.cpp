#include <filesystem>

#include "install/install_man.h"

namespace vellarena {

void InstallMan::InstallationThread(const std::string& dir) {
  installDir = dir;
  if (dir.empty()) return;
  // The full download, check and setup run is added by the installation-run work.
}

void InstallMan::SetupAndUnpack(const std::string&, const std::string&) {}

}  // namespace vellarena
