/*
 * Tests FetchUrl, ProbeContentLength and ResolveByHttpDns against the fixture's HTTPS server,
 * which also plays the HTTP DNS service at "/v2/" and the directory at "/hdserver". When a fetch
 * gets nothing, the expected flow is to record kUse and query the service for the URL's host. A
 * usable address records kRetry and repeats the request there under the original name, while no
 * usable answer records kPatch and fetches the directory, which may replace the service address.
 * Tests read which steps ran from the event names and the per-path request counts.
 */
#include "net/fetch.h"

#include <atomic>
#include <thread>

#include "net/curl_util.h"
#include "server_fixture.h"

namespace vellarena::testing {
namespace {

using Names = std::vector<std::string>;
const char kUse[] = "use_http_dns";
const char kRetry[] = "retry_download_info_http_dns";
const char kPatch[] = "patch_http_dns_hd_server";

class FetchTest : public ServerTest {};

// Answers "" to the first request and `body` to every later one.
HttpsServer::Handler EmptyThen(std::string body) {
  // The count lives in shared atomic storage, so every copy of the handler shares it even when the
  // server calls from several threads.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, body](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content((*calls)++ == 0 ? "" : body, "text/plain");
  };
}

// dnsQueries and directoryFetches are the expected numbers of requests to "/v2/" and "/hdserver"
// for the case.
struct FallbackCase {
  const char* name;
  // The URL's host: "localhost" or "127.0.0.1" (closed on the server's port), or "" for
  // the server's own address.
  std::string host;
  std::string pathAndQuery;
  HttpsServer::Handler target;
  std::string dnsAnswer;  // "" leaves the service without an answer (404 page)
  std::string result;
  Names events;
  int dnsQueries;
  int directoryFetches;
};

TEST_F(FetchTest, FallbackCases) {
  const std::string good = Answer("localhost", R"(["127.0.0.2"])");
  // Per the rows, a 404 page is a real answer and starts nothing. An answer counts only when its
  // name matches the host exactly, letter case included, and it lists at least one address. An
  // answer naming a host records kRetry but yields nothing, and a closed connection starts the
  // fallback only to meet the same close again.
  const FallbackCase cases[] = {
      {"404 page is the answer",
       "",
       "/data",
       HttpsServer::Status(404, "<html>404</html>"),
       good,
       "<html>404</html>",
       {},
       0,
       0},
      {"empty 200 starts the fallback",
       "",
       "/data",
       EmptyThen("second"),
       Answer("127.0.0.2", R"(["127.0.0.2"])"),
       "second",
       {kUse, kRetry},
       1,
       0},
      {"unreachable host retried at the answered address",
       "localhost",
       "/data",
       HttpsServer::Text("payload"),
       good,
       "payload",
       {kUse, kRetry},
       1,
       0},
      {"host name in the query stays",
       "localhost",
       "/data?ref=localhost&x=1",
       HttpsServer::Text("payload"),
       good,
       "payload",
       {kUse, kRetry},
       1,
       0},
      {"answer for another letter case is ignored",
       "localhost",
       "/data",
       HttpsServer::Text("payload"),
       Answer("LOCALHOST", R"(["127.0.0.2"])"),
       "",
       {kUse},
       1,
       0},
      {"answer without addresses",
       "localhost",
       "/data",
       HttpsServer::Text("payload"),
       Answer("localhost", "[]"),
       "",
       {kUse},
       1,
       0},
      {"answer naming a host, not an address",
       "localhost",
       "/data",
       HttpsServer::Text("payload"),
       Answer("localhost", R"(["evil.example"])"),
       "",
       {kUse, kRetry},
       1,
       0},
      {"unreachable address literal retried at the answered address",
       "127.0.0.1",
       "/data",
       HttpsServer::Text("payload"),
       Answer("127.0.0.1", R"(["127.0.0.2"])"),
       "payload",
       {kUse, kRetry},
       1,
       0},
      {"no usable answer consults the directory",
       "localhost",
       "/data",
       HttpsServer::Text("payload"),
       "",
       "",
       {kUse, kPatch},
       1,
       1},
      {"closed connection starts the fallback",
       "",
       "/data",
       HttpsServer::CloseConnection(),
       Answer("127.0.0.2", R"(["127.0.0.2"])"),
       "",
       {kUse, kRetry},
       1,
       0},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolver state and analytics are reset before each case and AppLaunch is run again, so
    // one case's answers or events cannot reach the next.
    ResetHttpDnsStateForTesting();
    ResetAnalyticsForTesting();
    AppLaunch("k", "v", "c");
    server_.ClearRequests();
    server_.Get("/data", c.target);
    // Without a DNS answer the service path gets a 404 page, which the fallback treats as no
    // usable answer, so it then consults the directory.
    server_.Get("/v2/", c.dnsAnswer.empty() ? HttpsServer::Status(404, "<html>no</html>")
                                            : HttpsServer::Text(c.dnsAnswer));
    const std::string base = server_.BaseUrl(c.host);

    EXPECT_EQ(FetchUrl(base + c.pathAndQuery), c.result);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(server_.RequestsFor("/v2/").size(), static_cast<size_t>(c.dnsQueries));
    EXPECT_EQ(server_.RequestsFor("/hdserver").size(), static_cast<size_t>(c.directoryFetches));
    // This applies only when a named host made the first attempt fail and the retry succeeded.
    // Exactly one "/data" request must then have arrived, carrying the URL's host and port as its
    // Host header and its query unchanged, for example "ref=localhost&x=1".
    if (!c.result.empty() && !c.host.empty()) {
      // The retry reached the answered address under the URL's own name, query intact.
      const auto data = server_.RequestsFor("/data");
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(data[0].Header("Host"), c.host + ":" + std::to_string(server_.port()));
      const size_t mark = c.pathAndQuery.find('?');
      EXPECT_EQ(data[0].query, mark == std::string::npos ? "" : c.pathAndQuery.substr(mark + 1));
    }
  }
}

TEST_F(FetchTest, ServiceQueryCarriesTokenProjectAndHost) {
  Deployment d = GetDeployment();
  d.httpDnsToken = "Ab12Cd34";
  SetDeployment(d);
  server_.Get("/v2/", HttpsServer::Text(Answer("localhost", R"(["127.0.0.2"])")));
  server_.Get("/data", HttpsServer::Text("payload"));
  // The service query carries the URL's host as "domain" together with the Deployment's token and
  // a project header, but not the caller's extra header.
  ASSERT_EQ(FetchUrl(UnreachableBase() + "/data", {{"X-Extra", "1"}}), "payload");
  const auto queries = server_.RequestsFor("/v2/");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].query, "domain=localhost");
  EXPECT_EQ(queries[0].Header("AUTH-TOKEN"), "Ab12Cd34");
  EXPECT_EQ(queries[0].Header("AUTH-PROJECT"), "up5");
  EXPECT_EQ(queries[0].Header("X-Extra"), "");
  // The retry keeps the caller's headers.
  EXPECT_EQ(server_.RequestsFor("/data")[0].Header("X-Extra"), "1");
}

TEST_F(FetchTest, SecondFailureOfTheSameUrlUsesTheCache) {
  server_.Get("/v2/", HttpsServer::Text(Answer("localhost", R"(["127.0.0.2"])")));
  server_.Get("/data", HttpsServer::Text("payload"));
  const std::string url = UnreachableBase() + "/data";
  EXPECT_EQ(FetchUrl(url), "payload");
  // The second fetch of the same URL takes the cached answer, so the service sees one query while
  // both fetches still record kUse and kRetry.
  EXPECT_EQ(FetchUrl(url), "payload");
  EXPECT_EQ(server_.RequestsFor("/v2/").size(), 1u);
  EXPECT_EQ(Events(), (Names{kUse, kRetry, kUse, kRetry}));
  // Another URL of the same host is a new cache key.
  EXPECT_EQ(FetchUrl(url + "?b"), "payload");
  EXPECT_EQ(server_.RequestsFor("/v2/").size(), 2u);
  // The resolver on its own reports the same host either way.
  const HttpDnsResult cached = ResolveByHttpDns(url);
  EXPECT_EQ(cached.address, "127.0.0.2");
  EXPECT_EQ(cached.host, "localhost");
}

TEST_F(FetchTest, NoNetworkConsultsTheDirectoryOncePerRun) {
  Deployment d = GetDeployment();
  // Both the service and the directory point at closed ports. The directory is tried on the first
  // failure only, so the second fetch records just kUse, and a string that is not a URL resolves
  // to an empty host and address.
  d.httpDnsAddress = "127.0.0.1:" + std::to_string(ClosedPort());
  d.httpDnsDirectoryHost = "127.0.0.1:" + std::to_string(ClosedPort());
  SetDeployment(d);
  const std::string dead = "https://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(FetchUrl(dead + "/a"), "");
  EXPECT_EQ(FetchUrl(dead + "/b"), "");
  EXPECT_EQ(Events(), (Names{kUse, kPatch, kUse}));
  EXPECT_EQ(ResolveByHttpDns("not a url"), (HttpDnsResult{"", ""}));
}

TEST_F(FetchTest, DirectoryReplacesTheServiceAddressOnce) {
  HttpsServer second;
  second.Get("/v2/", HttpsServer::Text(Answer("localhost", R"(["127.0.0.2"])")));
  // The directory's Base64 JSON names the second server under "mainland", and that server replaces
  // the service address once the original service has answered with text that is not JSON.
  server_.Get("/hdserver", HttpsServer::Text(Base64(R"({"mainland":[")" + second.HostPort() +
                                                    R"("],"oversea":["10.0.0.1"]})")));
  server_.Get("/v2/", HttpsServer::Text("not json"));
  server_.Get("/data", HttpsServer::Text("payload"));
  EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), "payload");
  EXPECT_EQ(Events(), (Names{kUse, kPatch, kUse, kRetry}));
  EXPECT_EQ(server_.RequestsFor("/v2/").size(), 1u);
  EXPECT_EQ(second.RequestsFor("/v2/").size(), 1u);
  // Later queries go to the new address.
  EXPECT_EQ(FetchUrl(UnreachableBase() + "/data?again"), "payload");
  EXPECT_EQ(second.RequestsFor("/v2/").size(), 2u);
  EXPECT_EQ(server_.RequestsFor("/hdserver").size(), 1u);
}

TEST_F(FetchTest, EmptyMainlandLeavesTheServiceAddress) {
  // An empty "mainland" list leaves the service address as it was, and the directory is not
  // fetched again on the second failure.
  server_.Get("/hdserver", HttpsServer::Text(Base64(R"({"mainland":[],"oversea":["1.2.3.4"]})")));
  server_.Get("/v2/", HttpsServer::Text("{}"));
  EXPECT_EQ(FetchUrl(UnreachableBase() + "/a"), "");
  EXPECT_EQ(FetchUrl(UnreachableBase() + "/b"), "");
  EXPECT_EQ(Events(), (Names{kUse, kPatch, kUse}));
  EXPECT_EQ(server_.RequestsFor("/v2/").size(), 2u);  // both asked the original address
  EXPECT_EQ(server_.RequestsFor("/hdserver").size(), 1u);
}

TEST_F(FetchTest, UntrustedCertificateIsRefused) {
  HttpsServer untrusted(HttpsServer::Options{.untrusted = true});
  untrusted.Get("/data", HttpsServer::Text("forged"));
  // Verification fails before any request is sent, so the untrusted server logs nothing and the
  // size probe reports 0.
  EXPECT_EQ(FetchUrl(untrusted.BaseUrl() + "/data", {}, true), "");
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_EQ(ProbeContentLength(untrusted.BaseUrl() + "/data"), 0u);

  // A pinned retry is verified the same way: an answer leading to an untrusted server
  // yields nothing.
  HttpsServer impostor(HttpsServer::Options{.untrusted = true, .address = "127.0.0.3"});
  impostor.Get("/data", HttpsServer::Text("forged"));
  const std::string port = std::to_string(impostor.port());
  server_.Get("/v2/", HttpsServer::Text(Answer("localhost", R"(["127.0.0.3"])")));
  // The answer sends the retry to an untrusted server at 127.0.0.3. It still records kRetry but
  // gets nothing, because the pinned connection is verified too.
  EXPECT_EQ(FetchUrl("https://localhost:" + port + "/data"), "");
  EXPECT_EQ(Events(), (Names{kUse, kRetry}));
  EXPECT_TRUE(impostor.Requests().empty());
}

TEST_F(FetchTest, BodyIsBinarySafe) {
  // Built with an explicit length so the embedded zero bytes stay in the string, and the fetch
  // must return all 6 bytes unchanged.
  const std::string binary("a\0b\xff\x00z", 6);
  server_.Get("/bin", HttpsServer::Text(binary, "application/octet-stream"));
  EXPECT_EQ(FetchUrl(server_.BaseUrl() + "/bin"), binary);
}

TEST_F(FetchTest, RedirectsAreNotFollowedAndNoUserAgentIsSent) {
  server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere");
    response.set_content("moved", "text/plain");
  });
  server_.Get("/elsewhere", HttpsServer::Text("followed"));
  // The redirect's own body is returned as the result.
  EXPECT_EQ(FetchUrl(server_.BaseUrl() + "/moved"), "moved");
  EXPECT_TRUE(server_.RequestsFor("/elsewhere").empty());
  EXPECT_EQ(server_.RequestsFor("/moved")[0].Header("User-Agent"), "");
}

TEST_F(FetchTest, OverlappingFetchesShareTheStateSafely) {
  server_.Get("/v2/", HttpsServer::Text(Answer("localhost", R"(["127.0.0.2"])")));
  server_.Get("*", HttpsServer::Text("payload"));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Six threads fetch three URLs, two per URL, so cached answers and the shared resolver state are
  // used concurrently, and every fetch must still succeed.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (FetchUrl(UnreachableBase() + "/p" + std::to_string(i % 3)) == "payload") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 6);
}

TEST_F(FetchTest, SizeProbe) {
  server_.Get("/file", server_.Bytes({.data = std::string(12345, 'x')}));
  server_.Get("/nolength",
              server_.Bytes({.data = std::string(10, 'x'), .headWithoutLength = true}));
  server_.Get("/empty", HttpsServer::Text(""));
  server_.Get("*", HttpsServer::Status(404, "<html>missing</html>"));
  // The size comes from the length a HEAD request announces. A missing length, an empty body, a
  // 404 and an unreachable server all give 0.
  EXPECT_EQ(ProbeContentLength(server_.BaseUrl() + "/file"), 12345u);
  EXPECT_EQ(server_.RequestsFor("/file")[0].method, "HEAD");
  EXPECT_EQ(ProbeContentLength(server_.BaseUrl() + "/nolength"), 0u);
  EXPECT_EQ(ProbeContentLength(server_.BaseUrl() + "/empty"), 0u);
  EXPECT_EQ(ProbeContentLength(server_.BaseUrl() + "/missing"), 0u);
  EXPECT_EQ(ProbeContentLength(UnreachableBase() + "/file"), 0u);
  EXPECT_TRUE(Events().empty());  // no fallback
}

}  // namespace
}  // namespace vellarena::testing
