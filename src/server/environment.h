// The server environment table: for each channel name, where its installer manifest,
// patch list and map (or message) service are.
#pragma once

#include <string>
#include <vector>

#include "config/deployment.h"

namespace vellarena {

struct EnvironmentRow {
  std::string name;
  std::string installerManifestUrl;
  std::string patchListUrl;
  std::string mapApiBase;
};

// The nine rows, in order, with the deployment's base URLs.
std::vector<EnvironmentRow> EnvironmentTable(const Deployment& deployment);
// The row whose name equals `name` exactly (letter case included); an unknown name
// gives a row of four empty strings.
const EnvironmentRow& FindEnvironmentRow(const std::vector<EnvironmentRow>& table,
                                         const std::string& name);

}  // namespace vellarena
