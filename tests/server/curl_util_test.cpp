/*
 * Tests the shared libcurl helpers against local HTTPS test servers. NewCurlEasy with ApplyTls
 * must trust the configured extra CA bundle or the system store and must verify host names, and
 * HttpsServer's byte-serving handlers must answer ranges and simulated faults. Transfer runs one
 * request under a 10 s limit and gathers the code, status, body and announced length into a Reply.
 * The fixture swaps the Deployment's CA bundle for the test CA and restores it after each test.
 */
#include "net/curl_util.h"

#include <openssl/x509.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/deployment.h"
#include "support/https_server.h"

namespace vellarena {
namespace {

using testing::ByteServing;
using testing::HttpsServer;

struct Reply {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  std::string body;
  // The value -2 remains only if libcurl never writes the length, and libcurl itself reports -1
  // when the length is unknown, so the two cases stay apart.
  curl_off_t length = -2;
};

// One transfer with the shared TLS policy. `resolve` pins a name ("host:port:address").
Reply Transfer(const std::string& url, const std::string& range = "", bool head = false,
               const std::string& resolve = "") {
  Reply reply;
  CurlEasy curl = NewCurlEasy();
  CurlList pins;
  if (!resolve.empty()) CurlListAppend(pins, resolve);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
  // on several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, pins.get());
  if (!range.empty()) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
  if (head) curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  // A failure here fails the test, but the transfer still runs so its result is reported as well.
  EXPECT_EQ(ApplyTls(curl.get()), CURLE_OK);
  reply.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.length);
  return reply;
}

class CurlUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetDeployment();
    Deployment d = saved_;
    d.caBundle = HttpsServer::TestCaFile();
    SetDeployment(d);
  }
  void TearDown() override { SetDeployment(saved_); }
  Deployment saved_;
};

TEST_F(CurlUtilTest, TrustsTheExtraBundleAndRefusesOtherCas) {
  HttpsServer trusted;
  HttpsServer untrusted({.untrusted = true});
  trusted.Get("/a", HttpsServer::Text("hello"));
  untrusted.Get("/a", HttpsServer::Text("hello"));

  // Both names must pass, so the test certificate is expected to cover the address as well as
  // "localhost".
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Reply ok = Transfer(trusted.BaseUrl(host) + "/a");
    EXPECT_EQ(ok.code, CURLE_OK) << host;
    EXPECT_EQ(ok.body, "hello");
  }
  Reply refused = Transfer(untrusted.BaseUrl() + "/a");
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(refused.body.empty());
  // Verification fails during the handshake, before any request is sent, so the untrusted server
  // logs nothing.
  EXPECT_TRUE(untrusted.Requests().empty());

  // Without the extra bundle the test CA is not trusted either.
  Deployment d = GetDeployment();
  d.caBundle.clear();
  SetDeployment(d);
  EXPECT_EQ(Transfer(trusted.BaseUrl() + "/a").code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlUtilTest, TrustsTheSystemStore) {
  // OpenSSL's system locations can be pointed elsewhere; a CA found there is trusted
  // without the extra bundle, and the shared store follows the change.
  HttpsServer server;
  server.Get("/a", HttpsServer::Text("hello"));
  Deployment d = GetDeployment();
  d.caBundle.clear();
  SetDeployment(d);
  // This is the name of OpenSSL's environment variable for its default certificate file, and
  // pointing it at the test CA adds that CA to the system store. The old value is put back
  // afterwards, or the variable is removed if it was unset.
  const char* variable = X509_get_default_cert_file_env();
  const char* old = std::getenv(variable);
  const std::string saved = old ? old : "";
  setenv(variable, HttpsServer::TestCaFile().c_str(), 1);
  EXPECT_EQ(Transfer(server.BaseUrl() + "/a").code, CURLE_OK);
  if (old) {
    setenv(variable, saved.c_str(), 1);
  } else {
    unsetenv(variable);
  }
  EXPECT_EQ(Transfer(server.BaseUrl() + "/a").code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlUtilTest, HostNameIsVerifiedAgainstTheCertificate) {
  HttpsServer server({.extraNames = {"metadata.invalid"}});
  server.Get("/a", HttpsServer::Text("pinned"));
  const std::string port = std::to_string(server.port());
  Reply named = Transfer("https://metadata.invalid:" + port + "/a", "", false,
                         "metadata.invalid:" + port + ":127.0.0.1");
  EXPECT_EQ(named.code, CURLE_OK);
  EXPECT_EQ(named.body, "pinned");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "metadata.invalid:" + port);

  // A name the certificate does not carry is refused even at the right address.
  Reply wrong = Transfer("https://other.invalid:" + port + "/a", "", false,
                         "other.invalid:" + port + ":127.0.0.1");
  EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlUtilTest, ByteServingAnswersRangesAndFaults) {
  std::string data(300000, '\0');
  // Mixing in i / 251 makes the bytes vary without a short repeating pattern, so a body taken from
  // the wrong offset does not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  HttpsServer server;
  server.Get("/full", server.Bytes({.data = data}));
  server.Get("/noranges", server.Bytes({.data = data, .ranges = false}));
  server.Get("/drop", server.Bytes({.data = data, .dropAfter = 1000}));
  server.Get("/nolength", server.Bytes({.data = data, .headWithoutLength = true}));
  server.Get("/slow", server.Bytes({.data = data.substr(0, 2000), .bytesPerSecond = 20000}));
  server.Get("/close", HttpsServer::CloseConnection());
  server.Get("/empty", HttpsServer::Text(""));
  server.Get("*", HttpsServer::Status(404, "<html>gone</html>"));

  struct Case {
    std::string path, range;
    bool head;
    CURLcode code;
    long status;
    std::string body;
    curl_off_t length;
  };
  // "299990-" runs to the end (10 bytes), "-5" is the last 5 bytes and a start at the size itself
  // gets 416. "/noranges" ignores the Range and answers 200 with all bytes, "/drop" announces the
  // full length but stops after 1000 bytes, and "/missing" falls through to "*" with its 17-byte
  // page.
  const Case cases[] = {
      {"/full", "", false, CURLE_OK, 200, data, 300000},
      {"/full", "100-199", false, CURLE_OK, 206, data.substr(100, 100), 100},
      {"/full", "299990-", false, CURLE_OK, 206, data.substr(299990), 10},
      {"/full", "-5", false, CURLE_OK, 206, data.substr(299995), 5},
      {"/full", "300000-", false, CURLE_HTTP_RETURNED_ERROR, 416, "", 0},
      {"/full", "", true, CURLE_OK, 200, "", 300000},
      {"/noranges", "100-199", false, CURLE_OK, 200, data, 300000},
      {"/drop", "", false, CURLE_PARTIAL_FILE, 200, data.substr(0, 1000), 300000},
      {"/nolength", "", true, CURLE_OK, 200, "", -1},
      {"/slow", "", false, CURLE_OK, 200, data.substr(0, 2000), 2000},
      {"/close", "", false, CURLE_GOT_NOTHING, 0, "", -1},
      {"/empty", "", false, CURLE_OK, 200, "", 0},
      {"/missing", "", false, CURLE_OK, 404, "<html>gone</html>", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    Reply reply = Transfer(server.BaseUrl() + c.path, c.range, c.head);
    // The expected code doubles as a marker here. For the 416 case only the status is compared,
    // and for a closed connection the test checks only that some error occurred and nothing
    // arrived.
    if (c.code == CURLE_HTTP_RETURNED_ERROR) {
      EXPECT_EQ(reply.status, c.status);
      continue;
    }
    if (c.code == CURLE_GOT_NOTHING) {
      EXPECT_NE(reply.code, CURLE_OK);
      EXPECT_TRUE(reply.body.empty());
      continue;
    }
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.status, c.status);
    // A plain boolean check, so a mismatch does not print bodies of up to 300000 bytes.
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_EQ(reply.length, c.length);
  }
  // The second request to "/full" comes from the "100-199" case, and libcurl sends that range as a
  // "bytes=" header.
  const auto ranged = server.RequestsFor("/full");
  ASSERT_GE(ranged.size(), 2u);
  EXPECT_EQ(ranged[1].Header("Range"), "bytes=100-199");
}

TEST_F(CurlUtilTest, StalledResponseEndsWhenTheClientGivesUp) {
  HttpsServer server;
  // The handler sends 500 bytes and then stalls. With a 1.5 s total limit the transfer times out
  // but keeps what had already arrived.
  server.Get("/stall", server.Bytes({.data = std::string(10000, 'x'), .stallAfter = 500}));
  CurlEasy curl = NewCurlEasy();
  std::string body;
  const std::string url = server.BaseUrl() + "/stall";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 1500L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  ApplyTls(curl.get());
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(body, std::string(500, 'x'));
}

TEST(CurlListTest, AppendKeepsEveryLine) {
  CurlList list;
  // Each append is checked, and walking the list shows the lines are kept in their order.
  for (const char* line : {"a: 1", "b: 2", "c: 3"}) ASSERT_TRUE(CurlListAppend(list, line));
  std::string joined;
  for (curl_slist* item = list.get(); item; item = item->next) joined += item->data;
  EXPECT_EQ(joined, "a: 1b: 2c: 3");
}

}  // namespace
}  // namespace vellarena
