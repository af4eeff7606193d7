/*
 * Joins the deployment's base URLs to fixed paths to make the channel rows, and finds a row by
 * name. An empty field means the channel has no such service: "uat" has no map base and "q7" has
 * no installer manifest. Each map base ends in a query key, so a caller appends the escaped value
 * directly.
 */
#include "server/environment.h"

namespace vellarena {

std::vector<EnvironmentRow> EnvironmentTable(const Deployment& d) {
  // Ends with "fileName=" so that FetchMapAnswer's base plus the escaped key forms the whole
  // query.
  const std::string search = "/api/vaza/map/search_by_file_name?fileName=";
  return {
      {"uat", d.domesticUpdate + "/pl/platform_latest_installer_uat.txt",
       d.domesticUpdate + "/pl/up1_patchlist_uat", ""},
      {"q7uat", d.domesticUpdate + "/pl/platform_latest_installer_q7uat.txt",
       d.domesticUpdate + "/pl/up1_patchlist_uat", d.editorMapTest + search},
      {"map", d.domesticUpdate + "/pl/platform_latest_installer_match.txt",
       d.domesticUpdate + "/pl/up1_patchlist", d.matchMap + search},
      {"prodna", d.overseasManifest + "/pl/platform_latest_installer_upna_prod.txt",
       d.overseasUpdate + "/pl/up1_patchlist_prodna", d.overseasMap + search},
      {"prodnauat", d.overseasManifest + "/pl/platform_latest_installer_upna_uat.txt",
       d.overseasUpdate + "/pl/up1_patchlist_uatna", d.overseasMapTest + search},
      {"prod", d.domesticUpdate + "/pl/platform_latest_installer_prod.txt",
       d.domesticUpdate + "/pl/up1_patchlist_prod", d.editorMap + search},
      {"edu", d.eduUpdate + "/pl/platform_latest_installer_edu.txt",
       d.domesticUpdate + "/pl/up1_patchlist_edu", d.eduMap + search},
      {"dz", d.cdnHost + "/4/pf/ver/latest_platform_installer.json",
       d.editorUpdate + "/pl/up1_patchlist_produp5",
       d.message + "/message/v1/installer/background?mapId="},
      {"q7", "", d.editorUpdate + "/pl/up1_patchlist_produp5", ""},
  };
}

const EnvironmentRow& FindEnvironmentRow(const std::vector<EnvironmentRow>& table,
                                         const std::string& name) {
  // Static, so the reference returned for an unknown name outlives the call; any other result
  // points into `table` and lives as long as the table does.
  static const EnvironmentRow kEmpty;
  for (const auto& row : table) {
    if (row.name == name) return row;
  }
  return kEmpty;
}

}  // namespace vellarena
