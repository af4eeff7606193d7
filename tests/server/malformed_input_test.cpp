// Every JSON reader of the metadata code over a corpus of broken documents: each gets its
// defined outcome and nothing crashes.
#include <nlohmann/json.hpp>

#include "net/fetch.h"
#include "server/manifest.h"
#include "server/map_lookup.h"
#include "server_fixture.h"

namespace vellarena::testing {
namespace {

// The deep documents nest 20000 arrays and 10000 objects, built from `{"a":` repeated, then 1,
// then the closing braces. The truncated cases cut valid documents in half or drop their last
// byte.
std::vector<std::string> Corpus() {
  const std::string deepArray = std::string(20000, '[') + std::string(20000, ']');
  std::string deepObject;
  for (int i = 0; i < 10000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(10000, '}');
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
      std::string(20000, '['),
      // not UTF-8, control bytes
      "\xff\xfe{}",
      "{\"version\":\"\xc3\x28\",\"platform\":\"u\",\"md5\":\"m\",\"size\":1}",
      "{\"domain\":\"\xed\xa0\x80\",\"addrs\":[],\"ttl\":1}",
      std::string("{\"a\":1}\0trailing", 16),
      "{\"md5\":\"\\u0000\",\"status\":\"\\ud800\"}",
  };
}

// A few documents of each kind for the paths through the network.
std::vector<std::string> NetworkSample() {
  // The four documents are truncated JSON, 20000-deep arrays, bytes that are not UTF-8, and an
  // empty array.
  return {"{\"a\":", std::string(20000, '[') + std::string(20000, ']'), "\xff\xfe{}", "[]"};
}

// For every document, ReadPatchList may return only nothing or a record with an empty gameUrl. It
// must return nothing when nlohmann's non-throwing parse does not give an object. ReadMapAnswer
// must leave `wanted` as "keep". Both HTTP-DNS readers must yield nothing, also when the document
// is Base64-encoded.
TEST(MalformedInput, DocumentReaders) {
  for (const std::string& document : Corpus()) {
    SCOPED_TRACE(document.substr(0, 60));
    for (const std::string wanted : {"", "1.0"}) {
      const auto record = ReadPatchList(document, wanted);
      EXPECT_TRUE(!record || record->gameUrl.empty());
      // Passing nullptr and false makes nlohmann return a discarded value instead of throwing. A
      // discarded value is not an object, so unparsable text also demands no record.
      if (!nlohmann::json::parse(document, nullptr, false).is_object()) {
        EXPECT_FALSE(record);
      }
    }
    for (const bool searchForm : {true, false}) {
      std::string wanted = "keep";
      const auto answer = ReadMapAnswer(document, searchForm, wanted);
      EXPECT_TRUE(!answer || answer->name.empty());
      EXPECT_EQ(wanted, "keep");
    }
    EXPECT_FALSE(ParseHttpDnsAnswer(document));
    EXPECT_TRUE(ParseHttpDnsDirectory(document).empty());
    EXPECT_TRUE(ParseHttpDnsDirectory(Base64(document)).empty());
  }
}

class MalformedInputTest : public ServerTest {};

TEST_F(MalformedInputTest, InstallerManifestAddsNothing) {
  for (const std::string& document : Corpus()) {
    SCOPED_TRACE(document.substr(0, 60));
    auto man = MakeMan("dz");
    // The installer manifest reader adds no entry and, unlike the patch list below, records no
    // event.
    man->LoadPlatformManifest(document);
    EXPECT_TRUE(man->entries.empty());
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(MalformedInputTest, PatchListAddsNothingAndIsReported) {
  for (const std::string& document : NetworkSample()) {
    SCOPED_TRACE(document.substr(0, 60));
    // Each document starts from a fresh event list, which AppLaunch reopens.
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    server_.Get("/pl/up1_patchlist_produp5", HttpsServer::Text(document));
    auto man = MakeMan("dz");
    EXPECT_EQ(man->LoadGamePackageManifest(), 0u);
    EXPECT_TRUE(man->entries.empty());
    // Exactly one failure event is recorded per document.
    EXPECT_EQ(Events(), std::vector<std::string>{"get_message_api_failed"});
  }
}

TEST_F(MalformedInputTest, MapAnswersLeaveNoMapIdentity) {
  // Both channels are tried. For "prod", downloadName is preset to show that the lookup clears it.
  // iconUrl must keep its preset value.
  for (const std::string channel : {"dz", "prod"}) {
    for (const std::string& document : NetworkSample()) {
      SCOPED_TRACE(channel + " " + document.substr(0, 60));
      // The "*" pattern answers every path, so whatever the map lookup asks for receives the
      // broken document.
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

TEST_F(MalformedInputTest, HttpDnsDocumentsGiveNoRetry) {
  server_.Get("/data", HttpsServer::Text("payload"));
  for (const std::string& document : NetworkSample()) {
    SCOPED_TRACE(document.substr(0, 60));
    ResetHttpDnsStateForTesting();
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    server_.ClearRequests();
    server_.Get("/v2/", HttpsServer::Text(document));
    // /hdserver answers the same document in Base64, so both HTTP-DNS readers see it.
    server_.Get("/hdserver", HttpsServer::Text(Base64(document)));
    EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), "");
    EXPECT_TRUE(server_.RequestsFor("/data").empty());
    // These two events come, in this order, even though neither answer gives a usable address.
    EXPECT_EQ(Events(), (std::vector<std::string>{"use_http_dns", "patch_http_dns_hd_server"}));
  }
}

}  // namespace
}  // namespace vellarena::testing
