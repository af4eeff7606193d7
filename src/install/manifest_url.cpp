/*
 * Resolves manifest URLs: json or cfg from the command line replace the platform URL. Otherwise
 * both URLs come from the channel's row of the environment table, built on first use.
 */
#include "install/install_man.h"

namespace vellarena {

const EnvironmentRow& InstallMan::GetEnvironmentRow(const std::string& name) {
  if (!environmentTable_) environmentTable_ = EnvironmentTable(GetDeployment());
  return FindEnvironmentRow(*environmentTable_, name);
}

std::string InstallMan::GetManifestUrl(bool forPlatform) {
  ParseCommandLine();
  channel = options_.channel;
  if (forPlatform) {
    if (commandLine.json) return *commandLine.json;
    if (commandLine.cfg) return *commandLine.cfg;
    return GetEnvironmentRow(channel).installerManifestUrl;
  }
  return GetEnvironmentRow(channel).patchListUrl;
}

}  // namespace vellarena
