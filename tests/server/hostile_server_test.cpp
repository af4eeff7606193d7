// Hostile servers and answers against every metadata consumer: protocols that server data
// must not reach, answers without end or too large, and transfers cut short by a cancel.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "net/curl_util.h"
#include "net/metadata_json.h"
#include "server/manifest.h"
#include "server_fixture.h"
#include "support/temp_dir.h"
#include "system/icon.h"
#include "system/shortcuts.h"
#include "util/process.h"

namespace vellarena::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that counts the bytes any client sends it (what a gopher
// or dict URL would deliver to a local service).
class RawListener {
 public:
  // The sockaddr is zeroed, so sin_port is 0 and bind lets the kernel pick a free port.
  // getsockname then reads the chosen port back into `address`. Binding to INADDR_LOOPBACK keeps
  // the listener reachable only from this machine.
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size on input and writes the real address length back through
    // this variable.
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, after fd_ and port_ are set, because Run polls fd_ from its first
    // pass.
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set before the join so Run's loop, which wakes at least every 20 ms, sees it and
  // returns. The join comes before close so Run never polls a closed descriptor.
  ~RawListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // received_ is atomic because the test thread reads it while Run adds to it.
  uint64_t received() const { return received_; }

 private:
  // Each pass polls the listener and every accepted client for up to 20 ms, so stop_ is checked at
  // least that often. A ready listener yields one new client per pass. Each readable client's
  // bytes are counted and thrown away. A client that has closed stays in the list: its reads
  // return 0 and add nothing. All clients are closed only when the loop ends.
  void Run() {
    std::vector<int> clients;
    while (!stop_) {
      // The pollfd list is rebuilt on every pass. Index 0 is always the listener, so clients sit
      // at indexes 1 and up in the same order as `clients`.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // A timeout (0) or an error (-1) just loops back to check stop_.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN)
        clients.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      // The loop starts at 1 to skip the listener entry.
      for (size_t i = 1; i < fds.size(); ++i) {
        char buffer[4096];
        if (fds[i].revents & POLLIN) {
          const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          // End of stream and read errors (n <= 0) add nothing. For example, a client sending a
          // 30-byte request raises received_ by 30.
          if (n > 0) received_ += static_cast<uint64_t>(n);
        }
      }
    }
    // Client sockets are closed here, on the Run thread, after the loop ends; the destructor
    // closes only the listener.
    for (int c : clients) ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// A plain HTTP server on 127.0.0.1 that answers every GET with `body` and counts requests.
class PlainServer {
 public:
  // The handler copies `body` and matches every path with ".*". It counts the request before
  // answering, so requests() already includes a request by the time its client has the body. The
  // constructor spins until is_running, so no request can arrive before the listener is up.
  explicit PlainServer(std::string body) {
    server_.Get(".*", [this, body](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, so the join below can finish.
  ~PlainServer() {
    server_.stop();
    thread_.join();
  }
  std::string BaseUrl(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// What a streamed answer saw of its client.
struct StreamLog {
  // This counts only bytes the sink accepted, so once a client leaves it stops growing.
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> finished{false};  // every byte went out: the client never left early
};

// Answers `head` followed by spaces (JSON whitespace) up to `total` bytes, `piece` bytes
// at a time with `pause` before each piece.
HttpsServer::Handler Stream(std::shared_ptr<StreamLog> log, std::string head, uint64_t total,
                            size_t piece, std::chrono::milliseconds pause,
                            std::string contentType = "application/json") {
  // Each call builds a handler that copies all arguments; only `log` is shared with the test.
  // httplib calls the provider again and again, with `offset` equal to the bytes sent so far. For
  // example, head "{}" with total 5 and piece 2 sends "{}", then "  ", then " ", and on the call
  // at offset 5 sets finished.
  return [=](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(contentType, [=](size_t offset, httplib::DataSink& sink) {
      // This is the only place `finished` is set. A client that leaves earlier therefore leaves it
      // false.
      if (offset >= total) {
        log->finished = true;
        sink.done();
        return true;
      }
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      // The last piece is clamped to what remains. total - offset cannot underflow, because offset
      // < total here.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - offset));
      std::string chunk(n, ' ');
      // Head bytes overwrite the start of the stream and every later byte stays a space. A JSON
      // head therefore stays valid JSON however long the stream runs. A head longer than `total`
      // is cut off.
      for (size_t i = 0; i < n && offset + i < head.size(); ++i) chunk[i] = head[offset + i];
      // Returning false ends the provider once the client is gone, so `sent` records how far the
      // client read.
      if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
      log->sent += n;
      return true;
    });
  };
}

// This gives a 2×2 image at 32 bits per pixel, so 16 pixel bytes (4 pixels × 4 bytes). The
// dereference requires EncodePng to succeed on this input.
std::string SmallPng() {
  IconImage image;
  image.width = image.height = 2;
  image.bitsPerPixel = 32;
  image.pixels = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 255};
  image.transparent = {0, 1, 0, 0};
  return *EncodePng(image);
}

const char kManifestPath[] = "/4/pf/ver/latest_platform_installer.json";
const char kBackgroundPath[] = "/message/v1/installer/background";
// The manifest is well formed. Streaming it ahead of spaces gives a document that would parse if
// read in full, so any rejection comes from the size limit alone.
const std::string kHostileManifest =
    R"({"md5":"0123456789abcdef0123456789abcdef","platform":"https://h.invalid/evil.exe",)"
    R"("size":5,"version":"6.6.6"})";

// Transfer cancel state is reset on both sides of every test, so a cancel from an earlier test
// cannot end this test's transfers. The Desktop folder is created because the map launcher that
// MapIconFrom reads is written there.
class HostileServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ResetTransferCancelForTesting();
    fs::create_directories(home_.home() / "Desktop");
  }
  void TearDown() override {
    ResetTransferCancelForTesting();
    ServerTest::TearDown();
  }

  // The map shortcut with its icon from `iconUrl`; the icon's path when one was made.
  std::string MapIconFrom(const std::string& iconUrl) {
    // The shortcut id "77" is the same id that IconFile's "77.ico" names.
    MapShortcut map{"77", "Hostile Map", iconUrl, "", true};
    CreateMapShortcut(map, installDir_);
    const std::string launcher = ReadFile(home_.home() / "Desktop/Hostile Map.desktop");
    EXPECT_NE(launcher, "") << "no launcher";
    // The launcher text is searched for a line starting "Icon=". The 6 skipped characters are
    // "\nIcon=" and the value ends at the next newline. For example, "…\nIcon=/i/77.ico\n" gives
    // "/i/77.ico". Without a trailing newline, substr clamps and takes the rest of the text.
    const size_t icon = launcher.find("\nIcon=");
    if (icon == std::string::npos) return {};
    return launcher.substr(icon + 6, launcher.find('\n', icon + 1) - icon - 6);
  }
  fs::path IconFile() const { return fs::path(installDir_) / "temp/ico/77.ico"; }

  ScopedHome home_;
  // This relies on home_ being declared before installDir_, so the home exists when this
  // initializer runs. The path keeps a trailing slash.
  std::string installDir_ = (home_.home() / "inst").string() + "/";
};

// Server data names the URL; only HTTPS is spoken, plain HTTP only under an http:// base
// of the deployment, never after a redirect.
TEST_F(HostileServerTest, OnlyHttpsAndConfiguredPlainHttpAreReached) {
  // Gopher and dict URLs point at this listener. Its byte count, checked after all rows, shows
  // whether any of them connected and sent data.
  RawListener raw;
  PlainServer plain(SmallPng());
  const std::string secret = (home_.home() / "secret.png").string();
  WriteFile(secret, SmallPng());
  server_.Get("/icon", HttpsServer::Text(SmallPng(), "image/png"));
  // This redirect leads from the HTTPS server to the plain one. The rows that use it check whether
  // the redirect is followed.
  server_.Get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.BaseUrl() + "/icon.png");
  });
  const std::string rawBase = "127.0.0.1:" + std::to_string(raw.port());

  enum Consumer { kFetch, kIcon };
  struct Row {
    const char* name;
    std::string url;
    Consumer consumer;
    bool mirrorIsPlain;  // the deployment names the plain server as an http:// base
    bool reached;        // the answer is used
    int plainRequests;
    std::string refusal;  // what UrlRefusal names ("" when the URL itself is allowed)
  };
  // Both redirect rows expect an empty refusal, because the starting URL is HTTPS and allowed.
  // Their plainRequests of 0 shows the redirected request never reached the plain server, even
  // when that server's base is configured.
  const Row rows[] = {
      {"gopher to a local service", "gopher://" + rawBase + "/_SET%20k%20v%0D%0A", kFetch, false,
       false, 0, "\"gopher\""},
      {"dict to a local service", "dict://" + rawBase + "/d:secret", kFetch, false, false, 0,
       "\"dict\""},
      {"file icon copies a local file", "file://" + secret, kIcon, false, false, 0, "\"file\""},
      {"plain http manifest", plain.BaseUrl() + "/m.json", kFetch, false, false, 0, "\"http\""},
      {"plain http icon", plain.BaseUrl() + "/icon.png", kIcon, false, false, 0, "\"http\""},
      {"https icon redirected to plain http", server_.BaseUrl() + "/to-plain", kIcon, false, false,
       0, ""},
      {"https icon", server_.BaseUrl() + "/icon", kIcon, false, true, 0, ""},
      {"plain http under the configured base", plain.BaseUrl() + "/m.json", kFetch, true, true, 1,
       ""},
      {"plain http icon under the configured base", plain.BaseUrl() + "/icon.png", kIcon, true,
       true, 1, ""},
      {"plain http under another host name", plain.BaseUrl("localhost") + "/m.json", kFetch, true,
       false, 0, "\"http\""},
      {"redirect to the configured plain base", server_.BaseUrl() + "/to-plain", kIcon, true, false,
       0, ""},
      {"gopher with a plain base configured", "gopher://" + rawBase + "/_x", kFetch, true, false, 0,
       "\"gopher\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh deployment for each row keeps the previous row's cdnHost change from carrying over.
    Deployment d = DeploymentFor(server_);
    if (row.mirrorIsPlain) d.cdnHost = plain.BaseUrl();
    SetDeployment(d);
    // Requests are counted as a difference per row, because the plain server lives through all the
    // rows.
    const int before = plain.requests();
    if (row.consumer == kFetch) {
      EXPECT_EQ(FetchUrl(row.url, {}, true) != "", row.reached);
    } else {
      // Removing the install folder ensures the existence check sees only an icon from this row.
      fs::remove_all(installDir_);
      EXPECT_EQ(MapIconFrom(row.url) != "", row.reached);
      EXPECT_EQ(fs::exists(IconFile()), row.reached);
    }
    EXPECT_EQ(plain.requests() - before, row.plainRequests);
    // UrlRefusal is asked about the starting URL only. A refusal must contain "scheme " plus the
    // quoted name, e.g. `scheme "gopher"`.
    const std::string refusal = UrlRefusal(row.url);
    if (row.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find("scheme " + row.refusal), std::string::npos) << refusal;
    }
  }
  // Zero bytes over all rows means neither the gopher nor the dict URLs reached the local service.
  EXPECT_EQ(raw.received(), 0u);
}

// The ranged downloader's transfers take the same policy: an http:// download URL, or a
// redirect to one, fails with libcurl's error naming the refused scheme; with an http://
// base configured, only URLs under it are fetched in the clear. A redirect loop ends
// after 10 redirects.
TEST_F(HostileServerTest, DownloadTransfersTakeTheSamePolicy) {
  PlainServer plain("setup program");
  server_.Get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.BaseUrl() + "/setup.exe");
  });
  // A redirect to itself never ends, so only the client's redirect limit stops it.
  server_.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/loop");
  });
  struct Row {
    std::string url;
    bool mirrorIsPlain;
    CURLcode code;
    // An empty string is found in any text, so rows with "" put no condition on the error message.
    std::string error;  // part of libcurl's error text
  };
  const Row rows[] = {
      {plain.BaseUrl() + "/setup.exe", false, CURLE_UNSUPPORTED_PROTOCOL, "\"http\""},
      {server_.BaseUrl() + "/to-plain", false, CURLE_UNSUPPORTED_PROTOCOL, "\"http\""},
      {"file:///etc/passwd", false, CURLE_UNSUPPORTED_PROTOCOL, "\"file\""},
      {plain.BaseUrl() + "/setup.exe", true, CURLE_OK, ""},
      {plain.BaseUrl("localhost") + "/setup.exe", true, CURLE_ABORTED_BY_CALLBACK, ""},
      {server_.BaseUrl() + "/to-plain", true, CURLE_UNSUPPORTED_PROTOCOL, "\"http\""},
      {"file:///etc/passwd", true, CURLE_UNSUPPORTED_PROTOCOL, "\"file\""},
      {server_.BaseUrl() + "/loop", false, CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url + (row.mirrorIsPlain ? " with a plain base" : ""));
    Deployment d = DeploymentFor(server_);
    // In this test the plain base is the game package host rather than cdnHost.
    if (row.mirrorIsPlain) d.gamePackageHost = plain.BaseUrl();
    SetDeployment(d);
    const int before = plain.requests();
    CurlEasy curl = NewCurlEasy();
    // The buffer is zeroed so that it reads as an empty C string when libcurl writes no error.
    char error[CURL_ERROR_SIZE] = {};
    std::string body;
    // None of the options set here restrict schemes. The refusals checked below therefore come
    // from NewCurlEasy, ApplyTls or the deployment they read.
    curl_easy_setopt(curl.get(), CURLOPT_URL, row.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(ApplyTls(curl.get()), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(curl.get()), row.code);
    EXPECT_NE(std::string(error).find(row.error), std::string::npos) << error;
    // A body arrives only on success, and it comes from the plain server.
    EXPECT_EQ(body, row.code == CURLE_OK ? "setup program" : "");
    EXPECT_EQ(plain.requests() - before, row.code == CURLE_OK ? 1 : 0);
  }
  // The count of 11 is the first request plus 10 followed redirects. Asked for an eleventh
  // redirect, libcurl stops with CURLE_TOO_MANY_REDIRECTS.
  EXPECT_EQ(server_.RequestsFor("/loop").size(), 11u);  // the first request and 10 redirects
}

// Answers beyond the metadata limits count as failed fetches: the built-in documents
// take over, the map stays unknown, the HTTP-DNS answer gives no retry.
TEST_F(HostileServerTest, OversizedAndDeepAnswersCountAsFailed) {
  // This nests one level past kMaxJsonDepth. With a limit of 2, for example, it would be "[[[]]]".
  const std::string deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The manifest's closing brace is dropped and `,"x":<deep>}` is appended. The result is valid
  // JSON whose only defect is its depth.
  const std::string deepManifest =
      kHostileManifest.substr(0, kHostileManifest.size() - 1) + R"(,"x":)" + deep + "}";
  const std::string background =
      R"({"status":200,"data":{"gameEngineVersion":"1.0","mapId":9,"mapName":"Big",)"
      R"("logo":"https://i/l.png","imageUrl":"https://i/b.png"}})";
  struct Row {
    const char* name;
    std::string path;
    std::string head;
    uint64_t total;  // bytes sent: `head`, then spaces
    std::function<void()> check;
  };
  const Row rows[] = {
      {"manifest above the limit", kManifestPath, kHostileManifest, kMaxMetadataBytes + 1,
       [] {
         // Once the oversized manifest is refused, the entry must carry the built-in platform URL.
         auto man = MakeMan("dz");
         man->PrepareDownloadList();
         ASSERT_FALSE(man->entries.empty());
         EXPECT_EQ(man->entries.back().url,
                   GetDeployment().cdnHost + "/4/pf/files/vellarena-2.0.51.23078.exe");
       }},
      {"manifest without end", kManifestPath, kHostileManifest, uint64_t{256} << 20,
       [] { EXPECT_EQ(FetchUrl(GetDeployment().cdnHost + kManifestPath, {}, true), ""); }},
      {"manifest nested too deeply", kManifestPath, deepManifest, deepManifest.size(),
       [] {
         auto man = MakeMan("dz");
         man->LoadPlatformManifest(FetchUrl(GetDeployment().cdnHost + kManifestPath));
         EXPECT_TRUE(man->entries.empty());
       }},
      {"map answer above the limit", kBackgroundPath, background, kMaxMetadataBytes + 1,
       [] {
         auto man = MakeMan("dz");
         man->LookupMap();
         EXPECT_EQ(man->downloadName, "");
         EXPECT_EQ(man->mapId, "");
       }},
      {"five megabytes of brackets", kBackgroundPath, std::string(5 << 20, '['), 5 << 20,
       [] { EXPECT_EQ(FetchUrl(GetDeployment().message + kBackgroundPath, {}, true), ""); }},
      {"HTTP-DNS answer above the limit", "/v2/", Answer("localhost", R"(["127.0.0.2"])"),
       kMaxMetadataBytes + 1, [this] { EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), ""); }},
  };
  // /data answers normally. Any request reaching it would mean an HTTP-DNS answer led to a retry.
  server_.Get("/data", HttpsServer::Text("payload"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto log = std::make_shared<StreamLog>();
    // The stream sends 64 KiB pieces without pauses, so every row's stream is limited only by its
    // own total.
    server_.Get(row.path, Stream(log, row.head, row.total, 64 << 10, 0ms));
    server_.ClearRequests();
    // HTTP-DNS state is reset so an earlier row's answer cannot decide this row.
    ResetHttpDnsStateForTesting();
    row.check();
    // 64 MiB is far below the 256 MiB rows' totals, so passing here shows the client stopped
    // reading early.
    EXPECT_LT(log->sent, uint64_t{64} << 20);  // the client stopped reading
    EXPECT_TRUE(server_.RequestsFor("/data").empty());
    // A short 404 replaces this row's stream, so later rows that fetch this path meet it instead
    // of the oversized stream.
    server_.Get(row.path, HttpsServer::Status(404, ""));
  }
}

// Nesting is counted on the structure only: brackets inside strings (even after an
// escaped quote) do not count.
TEST(MetadataJson, LimitsSizeAndNesting) {
  // nested(depth, inner) wraps `inner` in `depth` arrays. For example, nested(2) is "[[1]]".
  const auto nested = [](int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string brackets(500, '[');
  struct Row {
    std::string text;
    bool parsed;
  };
  // An object counts as one level. kMaxJsonDepth - 1 arrays around an object reach the limit
  // exactly; kMaxJsonDepth arrays go one over. Each string row totals two quotes plus its x's. The
  // first is exactly kMaxMetadataBytes bytes and parses, the second is one byte more and fails, so
  // the size limit is inclusive.
  const Row rows[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth - 1, "{\"a\":1}"), true},
      {nested(kMaxJsonDepth, "{\"a\":1}"), false},
      {"{\"a\":\"" + brackets + "\"}", true},
      {"{\"a\":\"\\\"" + brackets + "\"}", true},
      {"\"" + std::string(kMaxMetadataBytes - 2, 'x') + "\"", true},
      {"\"" + std::string(kMaxMetadataBytes - 1, 'x') + "\"", false},
  };
  for (const Row& row : rows) {
    // A failed parse is reported as a discarded value.
    EXPECT_EQ(!ParseMetadataJson(row.text).is_discarded(), row.parsed) << row.text.substr(0, 80);
  }
}

// The map icon: at most kMaxImageBytes, and what does not decode leaves no file behind.
TEST_F(HostileServerTest, MapIconIsBoundedAndOnlyADecodedIconStays) {
  struct Row {
    const char* name;
    std::string head;
    uint64_t total;
    bool icon;
  };
  // The rows are an icon of exactly its own size, an endless stream, a stream one byte past 4 MiB,
  // and GIF text padded with spaces to 100 bytes.
  const Row rows[] = {
      {"a small icon", SmallPng(), SmallPng().size(), true},
      {"an icon without end", SmallPng(), uint64_t{256} << 20, false},
      {"an icon above four megabytes", SmallPng(), (4 << 20) + 1, false},
      {"an icon that does not decode", "GIF89a not a png", 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto log = std::make_shared<StreamLog>();
    server_.Get("/icon", Stream(log, row.head, row.total, 64 << 10, 0ms, "image/png"));
    // Removing the install folder ensures the existence check below sees only an icon made by this
    // row.
    fs::remove_all(installDir_);
    EXPECT_EQ(MapIconFrom(server_.BaseUrl() + "/icon") != "", row.icon);
    EXPECT_EQ(fs::exists(IconFile()), row.icon);
    EXPECT_LT(log->sent, uint64_t{64} << 20);
  }
}

// A cancel (SIGINT, SIGTERM) ends every metadata transfer while it trickles: the answer
// counts as missing, no HTTP-DNS fallback follows, and the server sees the client leave.
TEST_F(HostileServerTest, CancelEndsTricklingTransfers) {
  struct Row {
    const char* name;
    std::string path;  // the trickling answer
    std::string head;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"manifest", kManifestPath, kHostileManifest,
       [] { EXPECT_EQ(FetchUrl(GetDeployment().cdnHost + kManifestPath), ""); }},
      {"HTTP-DNS service", "/v2/", Answer("localhost", R"(["127.0.0.2"])"),
       [this] { EXPECT_EQ(FetchUrl(UnreachableBase() + "/data"), ""); }},
      {"map answer", kBackgroundPath,
       R"({"status":200,"data":{"gameEngineVersion":"1.0","mapId":9,"mapName":"Slow",)"
       R"("logo":"https://i/l.png","imageUrl":"https://i/b.png"}})",
       [] {
         auto man = MakeMan("dz");
         man->LookupMap();
         EXPECT_EQ(man->downloadName, "");
       }},
      {"map icon", "/icon", SmallPng(),
       [this] {
         EXPECT_EQ(MapIconFrom(server_.BaseUrl() + "/icon"), "");
         EXPECT_FALSE(fs::exists(IconFile()));
       }},
  };
  server_.Get("/data", HttpsServer::Text("payload"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cancel is reset on every row. Otherwise the previous row's cancel would end this row's
    // transfer before it starts.
    ResetTransferCancelForTesting();
    ResetHttpDnsStateForTesting();
    server_.ClearRequests();
    // The whole answer would take about four seconds, well inside the time limits.
    auto log = std::make_shared<StreamLog>();
    // Each piece is one byte sent after a 40 ms pause. A head of n bytes therefore takes about (n
    // + 80) × 40 ms in total.
    server_.Get(row.path, Stream(log, row.head, row.head.size() + 80, 1, 40ms));
    // The consumer runs on its own thread so this thread can cancel while the transfer is under
    // way.
    std::thread consumer(row.act);
    while (log->sent == 0) std::this_thread::sleep_for(5ms);
    CancelTransfers();
    consumer.join();
    EXPECT_FALSE(log->finished);
    // No request to /hdserver or /data means no HTTP-DNS fallback followed the cancel.
    EXPECT_TRUE(server_.RequestsFor("/hdserver").empty());
    EXPECT_TRUE(server_.RequestsFor("/data").empty());
    // A short 404 replaces this row's trickling stream, so later rows that fetch this path are not
    // slowed by it.
    server_.Get(row.path, HttpsServer::Status(404, ""));
  }
}

// The console program's SIGINT reaches a metadata transfer in progress.
TEST_F(HostileServerTest, SigintEndsTheConsoleDuringTheMapLookup) {
  auto log = std::make_shared<StreamLog>();
  const std::string answer = R"({"status":404,"data":{}})";
  // The 404-status answer trickles at one byte per 40 ms, so the child is still in its map lookup
  // when the signal comes.
  server_.Get(kBackgroundPath, Stream(log, answer, answer.size() + 100, 1, 40ms));
  const std::pair<const char*, std::string> environment[] = {
      {"VELLARENA_MIRROR", server_.BaseUrl()},
      {"VELLARENA_CA_BUNDLE", HttpsServer::TestCaFile()},
      {"VELLARENA_HTTPDNS", server_.HostPort()},
      {"VELLARENA_HTTPDNS_DIRECTORY", server_.HostPort()},
  };
  // The variables are set before the spawn so the child inherits them. They are removed right
  // after, so later tests in this process do not see them.
  for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
  const ProcessId pid = SpawnProcess({SETUP_PROGRAM_PATH, "--unattended", "--accept-terms", "--dir",
                                      (home_.home() / "Games/v").string()});
  for (const auto& [name, value] : environment) unsetenv(name);
  ASSERT_NE(pid, 0);
  while (log->sent == 0) std::this_thread::sleep_for(5ms);
  ::kill(pid, SIGINT);
  // If the child is still running after 60 s, it is killed and reaped so no process is left
  // behind. `code` stays empty in that case, so the check below fails.
  const std::optional<int> code = WaitForExit(pid, 60s);
  if (!code) {
    ::kill(pid, SIGKILL);
    WaitForExit(pid, 10s);
  }
  // 130 is 128 plus SIGINT's number 2, the usual exit status for an interrupted program.
  EXPECT_EQ(code, 130);
  EXPECT_FALSE(log->finished);
}

}  // namespace
}  // namespace vellarena::testing
