/*
 * Runs a table of map-lookup scenarios against the fake HTTPS server and checks which endpoint the
 * install manager asks and which fields it ends up with. Each Case gives a channel, command-line
 * arguments, fields preset on the manager, the body the server returns and the expected request
 * and resulting fields. Before each case, earlier requests are cleared and the same body is served
 * on the background path, the search path and any other path. The second test checks that on the
 * "dz" channel the lookup leaves the first download entry unselected, while on "prod" it stays
 * selected.
 */
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace vellarena::testing {
namespace {

const char kBackgroundPath[] = "/message/v1/installer/background";
const char kSearchPath[] = "/api/vaza/map/search_by_file_name";

// Wraps data in the envelope {"status": ..., "data": ...}; passing 404 lets a case send a complete
// payload under a non-200 status.
std::string Background(const nlohmann::json& data, int status = 200) {
  return nlohmann::json{{"status", status}, {"data", data}}.dump();
}

// A full background answer; the arena Fields below are what a successful lookup derives from it.
const nlohmann::json kData = {{"gameEngineVersion", "1.0"},
                              {"mapId", 123},
                              {"mapName", "Arena"},
                              {"logo", "https://i/icon.png"},
                              {"imageUrl", "https://i/bg.png"},
                              {"q7Map", true},
                              {"independent", true}};

// Both helpers take the JSON by value, so kData itself is never changed and cases can chain them.
nlohmann::json Without(nlohmann::json data, const std::string& key) {
  data.erase(key);
  return data;
}

nlohmann::json With(nlohmann::json data, const std::string& key, nlohmann::json value) {
  data[key] = std::move(value);
  return data;
}

// Fields with fewer initializers fall back to empty strings and false, so expectations like {"",
// "", "old-icon", "old-image", "1.0"} also require both flags to be false.
struct Fields {
  std::string mapId, downloadName, icon, image, wanted;
  bool editorMap = false, independent = false;
};

struct Case {
  const char* name;
  std::string channel;
  std::vector<std::string> arguments;
  Fields before;     // set on the manager before the lookup
  std::string body;  // the service's answer
  // A lookup is the first recorded request whose path is neither "/v2/" nor "/hdserver".
  std::string path;  // "" when no request is expected
  std::string query;
  Fields after;
};

class MapLookupTest : public ServerTest {};

TEST_F(MapLookupTest, Cases) {
  // Maps kData onto the fields: mapId 123 becomes "123", mapName gives downloadName, logo gives
  // the icon, imageUrl the image, gameEngineVersion the wanted version, q7Map the editor flag and
  // independent the independence flag.
  const Fields arena{"123", "Arena", "https://i/icon.png", "https://i/bg.png", "1.0", true, true};
  // Same values as preset: cases that start from preset and expect kept assert that the lookup
  // left every field as it was.
  const Fields kept{"", "", "old-icon", "old-image", "", false, false};
  const Fields preset{"", "", "old-icon", "old-image", "", false, false};
  const std::string search = nlohmann::json{{"data",
                                             {{"gamePlayId", "g-77"},
                                              {"downloadName", "Found Map"},
                                              {"gameIcon", "https://i/g.png"},
                                              {"logo", "https://i/l.png"}}}}
                                 .dump();
  // File-name cases: "--setup=/dl/Vellarena@42 (1).exe" yields mapId=42, and
  // "/dl/Arena-2_setup.exe" yields fileName=Arena-2. In "string map identifier fails but keeps the
  // wanted version" the expected wanted version is "1.0" while the map fields stay at their old
  // values.
  const Case cases[] = {
      {"dz without an identifier asks for 0",
       "dz",
       {},
       {},
       Background(kData),
       kBackgroundPath,
       "mapId=0",
       arena},
      {"identifier q7 asks for 0",
       "dz",
       {},
       {"q7"},
       Background(kData),
       kBackgroundPath,
       "mapId=0",
       arena},
      {"identifier from the file name",
       "dz",
       {"--setup=/dl/Vellarena@42 (1).exe"},
       {},
       Background(kData),
       kBackgroundPath,
       "mapId=42",
       arena},
      {"negative map identifier",
       "dz",
       {},
       {},
       Background(With(kData, "mapId", -5)),
       kBackgroundPath,
       "mapId=0",
       {"-5", "Arena", "https://i/icon.png", "https://i/bg.png", "1.0", true, true}},
      {"status 404 takes nothing",
       "dz",
       {},
       preset,
       Background(kData, 404),
       kBackgroundPath,
       "mapId=0",
       kept},
      {"optional flags missing",
       "dz",
       {},
       {},
       Background(Without(Without(kData, "q7Map"), "independent")),
       kBackgroundPath,
       "mapId=0",
       {"123", "Arena", "https://i/icon.png", "https://i/bg.png", "1.0", false, false}},
      {"flags of the wrong type count as false",
       "dz",
       {},
       {},
       Background(With(With(kData, "q7Map", "yes"), "independent", 1)),
       kBackgroundPath,
       "mapId=0",
       {"123", "Arena", "https://i/icon.png", "https://i/bg.png", "1.0", false, false}},
      {"string map identifier fails but keeps the wanted version",
       "dz",
       {},
       preset,
       Background(With(kData, "mapId", "123")),
       kBackgroundPath,
       "mapId=0",
       {"", "", "old-icon", "old-image", "1.0"}},
      {"numeric engine version is not taken",
       "dz",
       {},
       {"", "", "", "", "0.5"},
       Background(With(kData, "gameEngineVersion", 2.0)),
       kBackgroundPath,
       "mapId=0",
       {"123", "Arena", "https://i/icon.png", "https://i/bg.png", "0.5", true, true}},
      {"missing engine version fails",
       "dz",
       {},
       preset,
       Background(Without(kData, "gameEngineVersion")),
       kBackgroundPath,
       "mapId=0",
       kept},
      {"empty name leaves the map unknown",
       "dz",
       {},
       preset,
       Background(With(kData, "mapName", "")),
       kBackgroundPath,
       "mapId=0",
       {"", "", "old-icon", "old-image", "1.0"}},
      {"empty answer",
       "dz",
       {},
       {"77", "", "old-icon", "old-image"},
       "",
       kBackgroundPath,
       "mapId=77",
       kept},
      {"search by a name with spaces and non-ASCII letters",
       "prod",
       {},
       {"", "My Map é中"},
       search,
       kSearchPath,
       "fileName=My%20Map%20%C3%A9%E4%B8%AD",
       {"g-77", "Found Map", "https://i/g.png", "https://i/l.png"}},
      {"search name from the file name",
       "prod",
       {"--setup=/dl/Arena-2_setup.exe"},
       {},
       search,
       kSearchPath,
       "fileName=Arena-2",
       {"g-77", "Found Map", "https://i/g.png", "https://i/l.png"}},
      {"search answer missing its logo",
       "prod",
       {},
       {"", "Name", "old-icon", "old-image"},
       R"({"data":{"gamePlayId":"1","downloadName":"n","gameIcon":"i"}})",
       kSearchPath,
       "fileName=Name",
       kept},
      {"search by identifier when no name is known",
       "prod",
       {},
       {"9"},
       Background(kData),
       kSearchPath,
       "fileName=9",
       arena},
      {"no identity outside dz: no lookup", "prod", {}, preset, Background(kData), "", "", kept},
      {"api value replaces the base",
       "dz",
       {"--api=@BASE@/custom/q?k="},
       {},
       Background(kData),
       "/custom/q",
       "k=0",
       arena},
      {"api value in a search environment",
       "prod",
       {"--api=@BASE@/other?n="},
       {"", "A B"},
       search,
       "/other",
       "n=A%20B",
       {"g-77", "Found Map", "https://i/g.png", "https://i/l.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // The body goes on all three routes so the case's answer arrives wherever the lookup goes; "*"
    // covers paths chosen through --api, such as "/custom/q".
    server_.Get(kBackgroundPath, HttpsServer::Text(c.body));
    server_.Get(kSearchPath, HttpsServer::Text(c.body));
    server_.Get("*", HttpsServer::Text(c.body));
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      if (const size_t at = argument.find("@BASE@"); at != std::string::npos) {
        argument.replace(at, 6, server_.BaseUrl());
      }
    }
    auto man = MakeMan(c.channel, arguments);
    man->ParseCommandLine();
    // mapId and downloadName are overwritten only when the case sets them, so values parsed from
    // the command line survive; icon, image and wanted version are always overwritten.
    if (!c.before.mapId.empty()) man->mapId = c.before.mapId;
    if (!c.before.downloadName.empty()) man->downloadName = c.before.downloadName;
    man->iconUrl = c.before.icon;
    man->backgroundImageUrl = c.before.image;
    man->wantedBigVersion = c.before.wanted;

    man->LookupMap();

    const auto requests = server_.Requests();
    std::vector<RecordedRequest> lookups;
    for (const auto& r : requests) {
      // Requests to these two paths are not counted as lookups.
      if (r.path != "/v2/" && r.path != "/hdserver") lookups.push_back(r);
    }
    if (c.path.empty()) {
      EXPECT_TRUE(lookups.empty());
    } else {
      // ASSERT, not EXPECT, keeps lookups[0] from being read on an empty vector. A failure ends
      // the whole test, not only this case.
      ASSERT_FALSE(lookups.empty());
      EXPECT_EQ(lookups[0].path, c.path);
      EXPECT_EQ(lookups[0].query, c.query);
    }
    EXPECT_EQ(man->mapId, c.after.mapId);
    EXPECT_EQ(man->downloadName, c.after.downloadName);
    EXPECT_EQ(man->iconUrl, c.after.icon);
    EXPECT_EQ(man->backgroundImageUrl, c.after.image);
    EXPECT_EQ(man->wantedBigVersion, c.after.wanted);
    EXPECT_EQ(man->isEditorMap, c.after.editorMap);
    EXPECT_EQ(man->isIndependent, c.after.independent);
  }
}

// Every path answers with an empty body, so the lookup gains nothing. Only the selection of the
// entries is compared between the channels.
TEST_F(MapLookupTest, DzUnselectsTheGamePackage) {
  server_.Get("*", HttpsServer::Text(""));
  for (const std::string channel : {"dz", "prod"}) {
    SCOPED_TRACE(channel);
    auto man = MakeMan(channel);
    man->mapId = "5";
    man->PrepareDownloadList();
    man->SetGamePackageSelected(true);
    // Guards the two indexed reads below.
    ASSERT_EQ(man->entries.size(), 2u);
    man->LookupMap();
    EXPECT_EQ(man->entries[0].selected, channel != "dz");
    EXPECT_TRUE(man->entries[1].selected);
  }
}

}  // namespace
}  // namespace vellarena::testing
