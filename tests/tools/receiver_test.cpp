// The mirror's analytics receiver: what it accepts, what it refuses, what it stores, and
// how `vellarena-mirror analytics` shows it.
#include <httplib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "analytics/batch.h"
#include "analytics/da_store.h"
#include "config/deployment.h"
#include "mirror/receiver.h"
#include "mirror/serve.h"
#include "support/temp_dir.h"

namespace vellarena::mirror {
namespace {

// Read by Upload and written into the deployment, so sent bodies and the receiver use the same AES
// key.
constexpr char kAesKey[] = "0F990EDB3DFB4DA61846ACE75EA20F85";
constexpr char kAppKey[] = "QK-test";

const std::string kBatch =
    R"({"dataType":"h","uploadNum":4,"uploadTime":1700000100,"appKey":"QK-test","deviceOs":"Debian 64bits"})"
    "\n"
    R"({"dataType":"s","sessionUuid":"U1","sessionStartTime":1700000000,"sessionNum":9,"sessionInterval":30})"
    "\n"
    R"({"dataType":"e","sessionUuid":"U1","eventId":"install_shortcut","category":"","label":"","occurTime":1700000001,"attributes":{"checked":"1"}})"
    "\n"
    R"({"dataType":"c","sessionUuid":"U1","sessionStartTime":1700000000,"sessionCloseTime":1700000060,"sessionTotalLength":60})"
    "\n";

// The batch is gzip-framed first and then encrypted, so the receiver must decrypt before it
// unzips. Passing a different key gives a body that is well formed but cannot be decrypted, which
// is the 400 "another AES key" case.
std::string Upload(const std::string& batch, const std::string& aesKey = kAesKey) {
  return CDaEncryptor(aesKey).Encrypt(GzipFrame(batch));
}

TEST(Receiver, StoresExactlyWhatWasSentAndRefusesEverythingElse) {
  // The receiver checks uploads against the deployment's analytics keys, so the test values are
  // set before any server starts.
  Deployment deployment = GetDeployment();
  deployment.analyticsKey = kAppKey;
  deployment.analyticsAesKey = kAesKey;
  SetDeployment(deployment);
  // The header carries the uppercase hex SHA-1 of the app key, never the key itself. Hashing any
  // other string, as the "another application" case does, gives 403.
  const std::string hashed = HexUpper(Sha1(kAppKey));
  const struct {
    const char* what;
    bool down;
    std::string key, encoding, body;
    int status;
  } cases[] = {
      {"upload", false, hashed, "gzip", Upload(kBatch), 200},
      {"receiver down", true, hashed, "gzip", Upload(kBatch), 500},
      {"another application", false, HexUpper(Sha1("other")), "gzip", Upload(kBatch), 403},
      {"no key", false, "", "gzip", Upload(kBatch), 403},
      {"not gzip-encoded", false, hashed, "", Upload(kBatch), 415},
      {"another AES key", false, hashed, "gzip", Upload(kBatch, std::string(32, 'a')), 400},
      {"not encrypted", false, hashed, "gzip", GzipFrame(kBatch), 400},
      {"truncated", false, hashed, "gzip", Upload(kBatch).substr(16), 400},
      {"empty", false, hashed, "gzip", "", 400},
  };
  // Each case gets a fresh folder and server, so analytics.jsonl holds at most that case's upload.
  for (const auto& c : cases) {
    testing::TempDir dir;
    MirrorServer server({.dir = dir.path(), .receiverDown = c.down});
    httplib::Client client(server.baseUrl());
    httplib::Headers headers = {{"Hashed-APPKEY", c.key}, {"SDK-Ver", "1.0.8.0"}};
    if (!c.encoding.empty()) headers.emplace("Content-Encoding", c.encoding);
    const auto res = client.Post("/receiver", headers, c.body, "application/x-gzip");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Refusals are JSON too, and the body only echoes the status. For example, the unencoded case
    // gets {"code":415}.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(res->body, "{\"code\":" + std::to_string(c.status) + "}") << c.what;
    // Only an accepted upload is stored, and it is stored byte for byte as the decrypted, unzipped
    // batch. Any refusal leaves the file empty.
    EXPECT_EQ(testing::ReadFile(dir / "analytics.jsonl"), c.status == 200 ? kBatch : "") << c.what;
  }
}

TEST(Receiver, PrintsUploadsSessionsAndEvents) {
  std::istringstream in(kBatch + "not json\n");
  std::ostringstream out;
  // One unparsable line makes PrintAnalytics return false, but the records before it are still
  // printed.
  EXPECT_FALSE(PrintAnalytics(in, out));
  // Times are printed in UTC. uploadTime 1700000100 is 22:15:00Z, and the event 1700000001 is one
  // second after the session start 1700000000. Header fields absent from the batch print as empty
  // gaps.
  EXPECT_EQ(
      out.str(),
      "upload 4 at 2023-11-14 22:15:00Z: QK-test   (sdk ) on  Debian 64bits , , , /, device \n"
      "  session 9 U1 started 2023-11-14 22:13:20Z (interval 30 s)\n"
      "    2023-11-14 22:13:21Z install_shortcut checked=1\n"
      "  session 9 closed 2023-11-14 22:14:20Z after 60 s\n"
      "line 5: not a record\n");
  std::istringstream good(kBatch);
  std::ostringstream ignored;
  EXPECT_TRUE(PrintAnalytics(good, ignored));
}

}  // namespace
}  // namespace vellarena::mirror
