/*
 * These tests exercise the download list against a fixture HTTPS server. They cover fetching the
 * installer manifest and the patch list, and using the built-in documents when the answers are
 * empty, unusable or come from a server whose certificate is rejected. They also cover choosing a
 * package record by version, validation, size probing, where downloads go on disk, and MD5 checks
 * of files. ManifestTest registers empty answers for both manifest paths, so each test starts from
 * the fallback and overrides paths as needed. The order of calls is PrepareDownloadList to fill
 * the entries, then CompleteEntries for sizes and local paths. Events are compared after a reset
 * followed by AppLaunch.
 */
#include "server/manifest.h"

#include <nlohmann/json.hpp>

#include "server/md5.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace vellarena::testing {
namespace {

using Names = std::vector<std::string>;

const char kPlatformPath[] = "/4/pf/ver/latest_platform_installer.json";
const char kPatchListPath[] = "/pl/up1_patchlist_produp5";

// nlohmann::json keeps object keys sorted, so the compact dump always lists big_version, game_url,
// md5 and size in that order.
std::string Record(const std::string& version, const std::string& url, uint64_t size = 100,
                   const std::string& md5 = "0123456789abcdef0123456789abcdef") {
  return nlohmann::json{{"big_version", version}, {"game_url", url}, {"md5", md5}, {"size", size}}
      .dump();
}

class ManifestTest : public ServerTest {
 protected:
  // Both manifest servers silent (empty answers, and the fallback finds nothing).
  void SetUp() override {
    ServerTest::SetUp();
    server_.Get(kPlatformPath, HttpsServer::Text(""));
    server_.Get(kPatchListPath, HttpsServer::Text(""));
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }
};

TEST_F(ManifestTest, SilentServersInDzGiveTheBuiltInDocuments) {
  auto man = MakeMan("dz");
  // With the built-in documents, the returned total is twice the platform entry's size.
  EXPECT_EQ(man->PrepareDownloadList(), 2u * 254468944u);
  ASSERT_EQ(man->entries.size(), 2u);
  const DownloadEntry& package = man->entries[0];
  EXPECT_EQ(package.kind, DownloadEntry::kGamePackage);
  EXPECT_EQ(package.bigVersion, "2.0");
  EXPECT_EQ(package.url, server_.BaseUrl() + "/game_produp5_release_2.0.30.664427.zip");
  EXPECT_EQ(package.fileName, "game_produp5_release_2.0.30.664427.zip");
  EXPECT_EQ(package.md5, "2e606999536edfc1ad8f3dddfd3cc075");
  EXPECT_EQ(package.size, 792915215u);
  EXPECT_FALSE(package.selected);
  EXPECT_FALSE(package.isPlatform);
  const DownloadEntry& platform = man->entries[1];
  EXPECT_EQ(platform.kind, DownloadEntry::kPlatformSetup);
  EXPECT_EQ(platform.url, server_.BaseUrl() + "/4/pf/files/vellarena-2.0.51.23078.exe");
  EXPECT_EQ(platform.fileName, "vellarena-2.0.51.23078.exe");
  EXPECT_EQ(platform.md5, "d889438ebb93a2335f96e5e229fc3b04");
  EXPECT_EQ(platform.size, 254468944u);
  EXPECT_TRUE(platform.selected);
  EXPECT_TRUE(platform.isPlatform);
  EXPECT_EQ(man->platformVersion, "2.0.51.23078");
  EXPECT_TRUE(man->ValidateConfig());

  // Both documents were asked for with a time suffix; the list is filled only once.
  const auto asked = server_.RequestsFor(kPlatformPath);
  ASSERT_FALSE(asked.empty());
  // The query must be non-empty and contain only digits.
  EXPECT_FALSE(asked[0].query.empty());
  EXPECT_EQ(asked[0].query.find_first_not_of("0123456789"), std::string::npos);
  server_.ClearRequests();
  EXPECT_EQ(man->PrepareDownloadList(), 2u * 254468944u);
  EXPECT_TRUE(server_.RequestsFor(kPlatformPath).empty());
  EXPECT_EQ(man->entries.size(), 2u);
}

// An answer that is no manifest leaves an unusable list; the next check asks again and
// takes the proper answer (a retry after the server recovered).
TEST_F(ManifestTest, UnusableListIsFetchedAgain) {
  server_.Get(kPlatformPath, HttpsServer::Text("<html><body>503</body></html>", "text/html"));
  auto man = MakeMan("dz");
  man->PrepareDownloadList();
  EXPECT_FALSE(man->ValidateConfig());
  // The same total rule holds for the served manifest: a size of 1000 gives 2000.
  server_.Get(kPlatformPath, HttpsServer::Text(nlohmann::json{
                                 {"version", "3"},
                                 {"platform", Url("/setup.exe")},
                                 {"md5", "aa"},
                                 {"size", 1000}}.dump()));
  server_.ClearRequests();
  EXPECT_EQ(man->PrepareDownloadList(), 2u * 1000u);
  EXPECT_TRUE(man->ValidateConfig());
  ASSERT_EQ(man->entries.size(), 2u);
  // The patch list is requested again too, so the retry rebuilds the whole list.
  EXPECT_FALSE(server_.RequestsFor(kPatchListPath).empty());
  EXPECT_EQ(man->platformVersion, "3");
}

TEST_F(ManifestTest, BuiltInDocumentsAreCompactAndOrdered) {
  Deployment d;
  d.cdnHost = "https://cdn";
  d.gamePackageHost = "https://gp";
  // Both documents are compact and their keys are sorted. The platform URL and game_url_nos are
  // built from cdnHost, while game_url is built from gamePackageHost.
  EXPECT_EQ(BuiltInPlatformManifest(d),
            R"({"md5":"d889438ebb93a2335f96e5e229fc3b04","platform":"https://cdn/4/pf/files/)"
            R"(vellarena-2.0.51.23078.exe","size":254468944,"version":"2.0.51.23078"})");
  EXPECT_EQ(BuiltInPatchList(d),
            R"({"1.0":{"big_version":"1.0","game_url":"https://gp/game_produp5_release_1.2.56.)"
            R"(664882.zip","game_url_nos":"https://cdn/editor/game_package/game_produp5_release_)"
            R"(1.2.56.664882.zip","md5":"026170c10bfa2367ab4195d4bbe1788c","size":3952714277},)"
            R"("2.0":{"big_version":"2.0","game_url":"https://gp/game_produp5_release_2.0.30.)"
            R"(664427.zip","game_url_nos":"https://cdn/editor/game_package/game_produp5_release_)"
            R"(2.0.30.664427.zip","md5":"2e606999536edfc1ad8f3dddfd3cc075","size":792915215}})");
}

// The impostor answers every path with a record, but its certificate is rejected. Its empty
// request log shows no HTTP request got past the TLS handshake, and both entries keep the built-in
// MD5s.
TEST_F(ManifestTest, UntrustedServerFallsBackToTheBuiltInDocuments) {
  HttpsServer impostor(HttpsServer::Options{.untrusted = true});
  impostor.Get("*", HttpsServer::Text(Record("9.9", "https://evil/x.zip")));
  Deployment d = GetDeployment();
  d.cdnHost = impostor.BaseUrl();
  d.editorUpdate = impostor.BaseUrl();
  SetDeployment(d);
  auto man = MakeMan("dz");
  man->PrepareDownloadList();
  ASSERT_EQ(man->entries.size(), 2u);
  EXPECT_EQ(man->entries[0].md5, "2e606999536edfc1ad8f3dddfd3cc075");
  EXPECT_EQ(man->entries[1].md5, "d889438ebb93a2335f96e5e229fc3b04");
  EXPECT_TRUE(impostor.Requests().empty());
}

TEST_F(ManifestTest, WantedVersionPicksFromTheBuiltInList) {
  struct Case {
    std::string channel, wanted, bigVersion;  // "" bigVersion: no package entry
    bool valid;
  };
  // Asking for a version the built-in list lacks (3.0) leaves no package entry and an invalid
  // list. For q7, the package is 1.0 even when 2.0 is wanted.
  const Case cases[] = {
      {"dz", "1.0", "1.0", true}, {"dz", "3.0", "", false},
      {"dz", "", "2.0", true},    {"q7", "", "1.0", true},  // q7 always wants 1.0
      {"q7", "2.0", "1.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.wanted);
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    auto man = MakeMan(c.channel);
    man->wantedBigVersion = c.wanted;
    man->PrepareDownloadList();
    // Entry 0 counts as a package only if it is not the platform entry. q7 has no platform entry
    // at all.
    const bool hasPackage = !man->entries.empty() && !man->entries[0].isPlatform;
    EXPECT_EQ(hasPackage ? man->entries[0].bigVersion : "", c.bigVersion);
    EXPECT_EQ(man->ValidateConfig(), c.valid);
    if (!c.valid) {
      // An invalid list records "invalid_config" and cannot be completed.
      EXPECT_EQ(Events().back(), "invalid_config");
      EXPECT_FALSE(man->CompleteEntries("/games/vellarena"));
    }
  }
}

TEST_F(ManifestTest, PatchListForms) {
  struct Case {
    const char* name;
    std::string document;
    std::string wanted;
    std::string chosenUrl;  // "" when no package entry results
    Names events;
  };
  const std::string rec110 = Record("1.10", "https://h/a.zip");
  const std::string rec19 = Record("1.9", "https://h/b.zip");
  // Without a wanted version the highest version wins, with versions read as numbers. So 1.9 beats
  // 1.10, "abc" counts as 0, and "" loses to "0". Ties go to the first key in sorted order, not in
  // the text. A document with a single record is used whatever its version. A record missing md5
  // or with a string size fails the whole list and reports an event. An empty collection yields
  // nothing and reports nothing.
  const Case cases[] = {
      {"1.9 beats 1.10", "{\"a\":" + rec110 + ",\"b\":" + rec19 + "}", "", "https://h/b.zip", {}},
      {"order of keys, not of the text",
       "{\"b\":" + rec110 + ",\"a\":" + rec19 + "}",
       "",
       "https://h/b.zip",
       {}},
      {"equal versions keep the first key",
       "{\"y\":" + Record("2.0", "https://h/y.zip") + ",\"x\":" + Record("2.0", "https://h/x.zip") +
           "}",
       "",
       "https://h/x.zip",
       {}},
      {"non-numbers count as 0",
       "{\"a\":" + Record("abc", "https://h/a.zip") + ",\"b\":" + Record("0.5", "https://h/b.zip") +
           "}",
       "",
       "https://h/b.zip",
       {}},
      {"an empty version is replaced",
       "{\"a\":" + Record("", "https://h/a.zip") + ",\"b\":" + Record("0", "https://h/b.zip") + "}",
       "",
       "https://h/b.zip",
       {}},
      {"wanted version matched exactly",
       "{\"a\":" + rec110 + ",\"b\":" + rec19 + "}",
       "1.10",
       "https://h/a.zip",
       {}},
      {"wanted version missing", "{\"a\":" + rec110 + "}", "1.1", "", {}},
      {"single record used whatever its version",
       Record("7.7", "https://h/s.zip"),
       "1.0",
       "https://h/s.zip",
       {}},
      {"member lacking md5 fails as a whole",
       "{\"a\":" + rec110 + R"(,"b":{"big_version":"1.9","game_url":"u","size":1}})",
       "",
       "",
       {"get_message_api_failed"}},
      {"size of the wrong type",
       "{\"a\":" + Record("1.0", "u") +
           R"(,"b":{"big_version":"1","game_url":"u","md5":"m","size":"1"}})",
       "",
       "",
       {"get_message_api_failed"}},
      {"empty collection", "{}", "", "", {}},
      {"not JSON", "<html>", "", "", {"get_message_api_failed"}},
      {"an array", "[1,2]", "", "", {"get_message_api_failed"}},
      {"size above 32 bits",
       Record("1.0", "https://h/big.zip", 5000000000u),
       "",
       "https://h/big.zip",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    server_.Get(kPatchListPath, HttpsServer::Text(c.document));
    auto man = MakeMan("dz");
    man->wantedBigVersion = c.wanted;
    // The returned size is the chosen entry's size, including values above 32 bits.
    const uint64_t size = man->LoadGamePackageManifest();
    EXPECT_EQ(Events(), c.events);
    if (c.chosenUrl.empty()) {
      EXPECT_EQ(size, 0u);
      EXPECT_TRUE(man->entries.empty());
      continue;
    }
    ASSERT_EQ(man->entries.size(), 1u);
    EXPECT_EQ(man->entries[0].url, c.chosenUrl);
    EXPECT_EQ(size, man->entries[0].size);
  }
}

TEST_F(ManifestTest, PlatformManifestReading) {
  struct Case {
    const char* name;
    std::string body;
    bool added;
    std::string version;  // platformVersion afterwards
    std::string fileName;
  };
  // The file name is taken after the URL's last slash: a trailing slash gives "" and a URL with no
  // slash is used whole. The version is stored even when the rest of the manifest is invalid, but
  // not when its type is wrong. No case records an event.
  const Case cases[] = {
      {"complete",
       R"({"version":"2.0.1","platform":"https://h/d/setup.exe","md5":"AB","size":5,"x":1})", true,
       "2.0.1", "setup.exe"},
      {"URL ending in a slash", R"({"version":"1","platform":"https://h/d/","md5":"a","size":5})",
       true, "1", ""},
      {"URL without a slash", R"({"version":"1","platform":"setup.exe","md5":"a","size":5})", true,
       "1", "setup.exe"},
      {"version kept, size missing", R"({"version":"3","platform":"https://h/a","md5":"a"})", false,
       "3", ""},
      {"negative size", R"({"version":"4","platform":"https://h/a","md5":"a","size":-1})", false,
       "4", ""},
      {"empty platform", R"({"version":"5","platform":"","md5":"a","size":1})", false, "5", ""},
      {"version of the wrong type", R"({"version":5,"platform":"https://h/a","md5":"a","size":1})",
       false, "", ""},
      {"not JSON", "<html>", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    auto man = MakeMan("dz");
    man->LoadPlatformManifest(c.body);
    EXPECT_EQ(man->entries.size(), c.added ? 1u : 0u);
    EXPECT_EQ(man->platformVersion, c.version);
    if (c.added) {
      EXPECT_EQ(man->entries[0].fileName, c.fileName);
      EXPECT_TRUE(man->entries[0].isPlatform);
    }
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(ManifestTest, CommandLineChoosesTheInstallerManifest) {
  server_.Get("/json.txt", HttpsServer::Text(""));
  server_.Get("/cfg.txt", HttpsServer::Text(""));
  const std::string json = Url("/json.txt"), cfg = Url("/cfg.txt");
  struct Case {
    std::vector<std::string> arguments;
    std::string platformUrl;
  };
  // --json wins over --cfg in either order. The patch list URL is never affected by these
  // arguments.
  const Case cases[] = {
      {{"--json=" + json, "--cfg=" + cfg}, json},
      {{"--cfg=" + cfg}, cfg},
      {{}, Url(kPlatformPath)},
  };
  for (const Case& c : cases) {
    auto man = MakeMan("dz", c.arguments);
    EXPECT_EQ(man->GetManifestUrl(true), c.platformUrl);
    EXPECT_EQ(man->GetManifestUrl(false), Url(kPatchListPath));
  }
  server_.ClearRequests();
  // With both arguments, --cfg placed first, only the --json URL is fetched.
  MakeMan("dz", {"--cfg=" + cfg, "--json=" + json})->PrepareDownloadList();
  EXPECT_FALSE(server_.RequestsFor("/json.txt").empty());
  EXPECT_TRUE(server_.RequestsFor("/cfg.txt").empty());
  EXPECT_FALSE(server_.RequestsFor(kPatchListPath).empty());
}

TEST_F(ManifestTest, MissingSizesAreProbedWhenTheInstallationStarts) {
  const std::string payload(4321, 'p');
  server_.Get("/setup.exe", server_.Bytes({.data = payload}));
  server_.Get("/nolength.exe", server_.Bytes({.data = payload, .headWithoutLength = true}));
  struct Case {
    std::string file;
    bool complete;
    uint64_t size;
  };
  const Case cases[] = {
      {"/setup.exe", true, 4321}, {"/nolength.exe", false, 0}, {"/missing.exe", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A size of 0 makes CompleteEntries probe the file. The probe succeeds only when the server
    // reports a length: 4321 here. A missing length or a missing file leaves the list incomplete
    // with size 0.
    server_.Get(kPlatformPath, HttpsServer::Text(nlohmann::json{
                                   {"version", "1"},
                                   {"platform", Url(c.file)},
                                   {"md5", "aa"},
                                   {"size", 0}}.dump()));
    auto man = MakeMan("dz");
    man->wantedBigVersion = "2.0";
    man->PrepareDownloadList();
    ASSERT_EQ(man->entries.size(), 2u);
    EXPECT_EQ(man->CompleteEntries("/games/vellarena"), c.complete);
    EXPECT_EQ(man->entries[1].size, c.size);
    // The download goes into the parent of the installation folder, keeping the URL's file name.
    EXPECT_EQ(man->entries[1].localPath, "/games" + c.file);
    // totalBytes counts only the platform entry here, because the package entry is not selected.
    EXPECT_EQ(man->totalBytes, c.size);
  }
}

TEST_F(ManifestTest, DownloadsGoNextToTheInstallationFolder) {
  struct Case {
    std::string dir, expected;
  };
  // A trailing slash on the folder makes no difference. An empty folder gives an empty path, yet
  // CompleteEntries still succeeds.
  const Case cases[] = {{"/games/vellarena", "/games/vellarena-2.0.51.23078.exe"},
                        {"/games/vellarena/", "/games/vellarena-2.0.51.23078.exe"},
                        {"/vellarena", "/vellarena-2.0.51.23078.exe"},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto man = MakeMan("dz");
    man->PrepareDownloadList();
    man->SetGamePackageSelected(true);
    EXPECT_TRUE(man->CompleteEntries(c.dir));
    EXPECT_EQ(man->entries[1].localPath, c.expected);
    // With the package selected, the total is the sum of both entries' sizes.
    EXPECT_EQ(man->totalBytes, 254468944u + 792915215u);
  }
}

TEST_F(ManifestTest, ValidationCountsConfiguredDocuments) {
  // q7 has no installer manifest: a list with only the package is valid.
  auto q7 = MakeMan("q7");
  EXPECT_EQ(q7->PrepareDownloadList(), uint64_t{2} * 3952714277u);
  EXPECT_EQ(q7->entries.size(), 1u);
  EXPECT_TRUE(q7->ValidateConfig());
  // An unknown channel configures nothing: an empty list is valid, but nothing to start.
  auto none = MakeMan("nowhere");
  EXPECT_EQ(none->PrepareDownloadList(), 0u);
  EXPECT_TRUE(none->ValidateConfig());
  EXPECT_FALSE(none->CompleteEntries("/games/x"));
  // An entry without an MD5 is invalid.
  auto dz = MakeMan("dz");
  dz->PrepareDownloadList();
  // Entry 1 is the platform entry.
  dz->entries[1].md5.clear();
  ResetAnalyticsForTesting();
  AppLaunch("k", "v", "c");
  EXPECT_FALSE(dz->ValidateConfig());
  EXPECT_FALSE(dz->CompleteEntries("/games/x"));
  // ValidateConfig and CompleteEntries each record one "invalid_config".
  EXPECT_EQ(Events(), (Names{"invalid_config", "invalid_config"}));
}

TEST(Md5Test, VerifyFileMd5) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "million", std::string(1000000, 'a'));
  struct Case {
    std::string file, expected;
    bool match;
  };
  // The comparison ignores case. A digest one character short, an empty digest and a missing file
  // all fail.
  const Case cases[] = {
      {"empty", "d41d8cd98f00b204e9800998ecf8427e", true},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", true},
      {"abc", "900150983CD24FB0D6963F7D28E17F72", true},
      {"abc", "900150983cd24fb0d6963f7d28e17f73", false},
      {"abc", "900150983cd24fb0d6963f7d28e17f7", false},
      {"abc", "", false},
      {"million", "7707d6ae4e027c70eea2a935c2296f21", true},
      {"missing", "d41d8cd98f00b204e9800998ecf8427e", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyFileMd5((dir / c.file).string(), c.expected), c.match)
        << c.file << " " << c.expected;
  }
  // A directory fails, even with the digest that matched the empty file.
  EXPECT_FALSE(VerifyFileMd5(dir.path().string(), "d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
}  // namespace vellarena::testing
