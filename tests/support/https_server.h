// An HTTPS server on 127.0.0.1 for tests: cpp-httplib's SSL server on a free port in its
// own thread, with certificates made at run time by a process-wide test CA.
//
//   HttpsServer server;                                   // trusted by TestCaFile()
//   server.Get("/a.json", HttpsServer::Text(R"({"x":1})"));
//   server.Get("/big", server.Bytes({.data = payload, .dropAfter = 1000}));
//   server.Get("*", HttpsServer::Status(404, "<html>missing</html>"));
//   SetDeployment(DeploymentFor(server));                 // every endpoint kind -> server
//   ... server.Requests() ...
//
// GET handlers answer HEAD as well (the request's method tells them apart); a path
// without a handler (and no "*" handler) answers 404. Handlers run on the server's
// worker threads and may be replaced while the server runs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/deployment.h"

namespace vellarena::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;  // "GET", "HEAD", "POST"
  std::string path;    // without the query, percent escapes decoded
  std::string query;   // the raw text after "?" (escapes kept), empty when none
  httplib::Headers headers;
  std::string body;
  // The first value of a header (names compare without letter case), or "".
  std::string Header(const std::string& name) const;
};

// How Bytes() serves a buffer.
struct ByteServing {
  std::string data;
  // true: a single "Range: bytes=..." is answered 206 with Content-Range (416 when
  // unsatisfiable), "Accept-Ranges: bytes". false: Range is ignored, always 200 with the
  // whole buffer, "Accept-Ranges: none".
  bool ranges = true;
  // Every response closes its connection after sending this many body bytes.
  std::optional<uint64_t> dropAfter;
  // Every response stops sending after this many body bytes and holds the connection
  // until the client goes away or the server stops.
  std::optional<uint64_t> stallAfter;
  // Sending speed of every response in bytes per second; 0 is unlimited.
  uint64_t bytesPerSecond = 0;
  // HEAD answers carry no Content-Length (chunked framing instead).
  bool headWithoutLength = false;
  std::string contentType = "application/octet-stream";
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Options {
    // Certificate names besides "localhost" and 127.0.0.1 (host names or IP literals).
    std::vector<std::string> extraNames;
    // Serve a certificate of a second CA that tests never trust.
    bool untrusted = false;
    // Loopback address to listen on (another 127.x.y.z address leaves 127.0.0.1 closed
    // on the same port); it is added to the certificate's names.
    std::string address = "127.0.0.1";
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();  // stops the server; stalled and slow responses end at once
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "https://<address>:<port>", or with another host name (one of the certificate's).
  std::string BaseUrl(const std::string& host = "") const;
  // "<address>:<port>"
  std::string HostPort() const;

  // PEM file of the CA whose certificates trusted servers present; put it into
  // Deployment::caBundle. Made once per process, removed at exit.
  static std::string TestCaFile();

  // Handler for GET and HEAD of exactly `path` ("*": every path without its own handler).
  void Get(const std::string& path, Handler handler);
  // Handler for POST of exactly `path` ("*" as above).
  void Post(const std::string& path, Handler handler);

  // --- Canned handlers ---
  // 200 with `body` (an empty body makes an empty 200).
  static Handler Text(std::string body, std::string contentType = "application/json");
  // Any status with a body.
  static Handler Status(int status, std::string body, std::string contentType = "text/html");
  // Closes the connection without sending anything.
  static Handler CloseConnection();
  // Serves a buffer with byte ranges and the faults chosen in `serving`.
  Handler Bytes(ByteServing serving);

  // --- Request log (thread-safe) ---
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  void ClearRequests();

 private:
  void Dispatch(const httplib::Request& request, httplib::Response& response);
  bool SendSlice(const std::shared_ptr<const ByteServing>& serving, int fd, uint64_t begin,
                 uint64_t sent, uint64_t available, httplib::DataSink& sink,
                 std::chrono::steady_clock::time_point start);
  bool SleepUnlessStopping(std::chrono::steady_clock::time_point until);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> getHandlers_;
  std::map<std::string, Handler> postHandlers_;
  std::vector<RecordedRequest> requests_;
};

// Deployment values that point every endpoint kind, the HTTP-DNS service and its
// directory at `server`, and trust the test CA.
Deployment DeploymentFor(const HttpsServer& server);

}  // namespace vellarena::testing
