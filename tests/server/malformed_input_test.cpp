// Every JSON reader of the metadata code over a corpus of broken documents: each gets its
// defined outcome and nothing crashes.
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace vellarena::testing {
namespace {

std::vector<std::string> Corpus() {
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(50000, '}');
  const std::string validAnswer = R"({"domain":"localhost","addrs":["127.0.0.2"],"ttl":60})";
  const std::string validManifest =
      R"({"version":"1","platform":"https://h/p.exe","md5":"aa","size":5})";
  return {
      // truncated
      "{",
      "[",
      "\"open string",
      validAnswer.substr(0, validAnswer.size() / 2),
      validManifest.substr(0, validManifest.size() - 1),
      R"({"status":200,"data":{"mapId":1)",
      // wrong types and shapes
      "null",
      "true",
      "123",
      "[]",
      "\"text\"",
      R"({"domain":1,"addrs":"127.0.0.2","ttl":"60"})",
      R"({"domain":"localhost","addrs":[1,2],"ttl":60})",
      R"({"version":[],"platform":{},"md5":null,"size":true})",
      R"({"status":"200","data":[]})",
      R"({"status":200,"data":"x"})",
      R"({"data":{"gamePlayId":1,"downloadName":[],"gameIcon":{},"logo":null}})",
      R"({"1.0":[],"2.0":"x"})",
      R"({"mainland":"1.2.3.4","oversea":[]})",
      R"({"mainland":[1],"oversea":[]})",
      // huge numbers
      R"({"domain":"localhost","addrs":["127.0.0.2"],"ttl":1e400})",
      R"({"version":"1","platform":"https://h/p.exe","md5":"aa","size":184467440737095516160})",
      R"({"version":"1","platform":"https://h/p.exe","md5":"aa","size":-1e308})",
      R"({"status":99999999999999999999999,"data":{}})",
      R"({"big_version":"1e999999","game_url":"","md5":"m","size":1})",
      // deep nesting
      deepArray,
      deepObject,
      std::string(200000, '['),
      // not UTF-8, control bytes
      "\xff\xfe{}",
      "{\"version\":\"\xc3\x28\",\"platform\":\"u\",\"md5\":\"m\",\"size\":1}",
      "{\"domain\":\"\xed\xa0\x80\",\"addrs\":[],\"ttl\":1}",
      std::string("{\"a\":1}\0trailing", 16),
      "{\"md5\":\"\\u0000\",\"status\":\"\\ud800\"}",
  };
}

class MalformedInputTest : public ServerTest {};

TEST_F(MalformedInputTest, InstallerManifestAddsNothing) {
  for (const std::string& document : Corpus()) {
    SCOPED_TRACE(document.substr(0, 60));
    auto man = MakeMan("dz");
    man->LoadPlatformManifest(document);
    EXPECT_TRUE(man->entries.empty());
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(MalformedInputTest, PatchListAddsNothing) {
  for (const std::string& document : Corpus()) {
    SCOPED_TRACE(document.substr(0, 60));
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    server_.Get("/pl/up1_patchlist_produp5", HttpsServer::Text(document));
    auto man = MakeMan("dz");
    EXPECT_EQ(man->LoadGamePackageManifest(), 0u);
    EXPECT_TRUE(man->entries.empty());
    const auto parsed = nlohmann::json::parse(document, nullptr, false);
    // Whatever cannot be a collection is reported; a collection without a usable
    // record simply yields nothing.
    if (!parsed.is_object()) {
      EXPECT_EQ(Events(), std::vector<std::string>{"get_message_api_failed"});
    }
  }
}

TEST_F(MalformedInputTest, MapAnswersLeaveNoMapIdentity) {
  for (const std::string channel : {"dz", "prod"}) {
    for (const std::string& document : Corpus()) {
      SCOPED_TRACE(channel + " " + document.substr(0, 60));
      server_.Get("*", HttpsServer::Text(document));
      auto man = MakeMan(channel);
      man->mapId = "5";
      if (channel == "prod") man->downloadName = "Name";
      man->iconUrl = "icon";
      man->LookupMap();
      EXPECT_EQ(man->mapId, "");
      EXPECT_EQ(man->downloadName, "");
      EXPECT_EQ(man->iconUrl, "icon");
    }
  }
}

TEST_F(MalformedInputTest, HttpDnsAnswersGiveNoRetry) {
  server_.Get("/data", HttpsServer::Text("payload"));
  server_.Get("/hdserver", HttpsServer::Text(""));
  for (const std::string& document : Corpus()) {
    SCOPED_TRACE(document.substr(0, 60));
    server_.Get("/v2/", HttpsServer::Text(document));
    server_.ClearRequests();
    EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), "");
    EXPECT_TRUE(server_.RequestsFor("/data").empty());
  }
}

TEST_F(MalformedInputTest, DirectoriesLeaveTheServiceAddress) {
  server_.Get("/v2/", HttpsServer::Text("not an answer"));
  const std::vector<std::string> corpus = Corpus();
  for (size_t i = 0; i < corpus.size(); ++i) {
    // Every document Base64-encoded, and a few as raw (not Base64) bodies.
    std::vector<std::string> bodies{Base64(corpus[i])};
    if (i % 6 == 0) bodies.push_back(corpus[i]);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body.substr(0, 60));
      ResetHttpDnsStateForTesting();
      ResetAnalyticsForTesting();
      AppLaunch("k", "v", "c");
      server_.Get("/hdserver", HttpsServer::Text(body));
      EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), "");
      EXPECT_EQ(Events(), (std::vector<std::string>{"use_http_dns", "patch_http_dns_hd_server"}));
    }
  }
}

}  // namespace
}  // namespace vellarena::testing
