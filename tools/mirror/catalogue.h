// Layout of a mirror catalogue: a folder whose files are served under their relative
// paths, plus the few files behind the query-driven answers. Metadata files (named
// *.json or without an extension) may hold the placeholders below, which the server
// replaces by its own address when it answers.
#pragma once

#include <string>

namespace vellarena::mirror {

// Replaced by the server's base URL ("https://127.0.0.1:PORT").
inline constexpr char kBasePlaceholder[] = "{BASE}";
// Replaced by the server's host and port ("127.0.0.1:PORT").
inline constexpr char kHostPlaceholder[] = "{HOST}";

// Paths of the "dz" environment row.
inline constexpr char kInstallerManifestPath[] = "/4/pf/ver/latest_platform_installer.json";
inline constexpr char kPatchListPath[] = "/pl/up1_patchlist_produp5";

// Query-driven answers and the catalogue files they are taken from. The background and
// map-search files are JSON objects keyed by the query value, each member the whole answer.
inline constexpr char kBackgroundPath[] = "/message/v1/installer/background";  // ?mapId=
inline constexpr char kBackgroundFile[] = "message/v1/installer/background.json";
inline constexpr char kMapSearchPath[] = "/api/vaza/map/search_by_file_name";  // ?fileName=
inline constexpr char kMapSearchFile[] = "api/vaza/map/search_by_file_name.json";
// HTTP-DNS: "/v2/?domain=" answers {"addrs","domain","ttl"} with "addrs" and "ttl" from
// the file; "/hdserver" answers the Base64 text of the directory file.
inline constexpr char kHttpDnsPath[] = "/v2/";
inline constexpr char kHttpDnsFile[] = "v2/httpdns.json";
inline constexpr char kDirectoryPath[] = "/hdserver";
inline constexpr char kDirectoryFile[] = "hdserver.json";
// Analytics receiver.
inline constexpr char kReceiverPath[] = "/receiver";

// Replaces every occurrence of `from` in `text`, left to right.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

}  // namespace vellarena::mirror
