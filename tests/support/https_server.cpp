/*
 * Runs a real TLS server on a loopback address for tests, built on httplib::SSLServer. Its
 * certificate comes from one of two CAs created once per process. Handlers are registered by exact
 * path or "*" under a mutex, and Dispatch records every request before running the handler that
 * matches. Bytes() serves a buffer with optional single ranges, rate throttling, a cut-off and a
 * stall. The destructor sets stopping_ first so that throttled or stalled responses end, and only
 * then stops and joins the listener thread. DeploymentFor points a compiled deployment's mirror,
 * HTTP-DNS addresses and CA bundle at one server.
 */
#include "support/https_server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "devcert/devcert.h"

namespace vellarena::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The two process-wide CAs: the one tests trust (its certificate in a file) and an
// unrelated one.
struct TestAuthorities {
  // Both authorities are created on the first Authorities() call and shared by every server in the
  // process.
  devcert::Authority trusted = devcert::Authority::Create("vellarena test CA");
  devcert::Authority untrusted = devcert::Authority::Create("unrelated test CA");
  std::filesystem::path dir;
  std::string trustedFile;

  TestAuthorities() {
    // A fixed parent: tests move TMPDIR into short-lived homes.
    std::string pattern = "/tmp/vellarena-test-ca-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create the CA folder");
    dir = pattern;
    trustedFile = (dir / "ca.pem").string();
    devcert::WriteText(trustedFile, trusted.pem().certPem);
  }
  ~TestAuthorities() {
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing at process exit.
    std::filesystem::remove_all(dir, ec);
  }
};

TestAuthorities& Authorities() {
  // A function-local static: built on first use, with initialization the language makes
  // thread-safe.
  static TestAuthorities authorities;
  return authorities;
}

// Turns an OpenSSL free function into a unique_ptr deleter, so the BIOs, certificate and key are
// released on every return path.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

bool UseKeyPair(SSL_CTX& context, const devcert::KeyPair& pair) {
  std::unique_ptr<BIO, Deleter<BIO_free>> certBio(
      BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size())));
  std::unique_ptr<BIO, Deleter<BIO_free>> keyBio(
      BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size())));
  if (!certBio || !keyBio) return false;
  std::unique_ptr<X509, Deleter<X509_free>> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // Short-circuit order: the key is checked against the certificate only after both are installed.
  // Any failure returns false, and the constructor then throws when the server reports that it is
  // not valid.
  return cert && key && SSL_CTX_use_certificate(&context, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(&context, key.get()) == 1 &&
         SSL_CTX_check_private_key(&context) == 1 &&
         SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) == 1;
}

// One "bytes=" range of a buffer of `size` bytes as [first, last]; nullopt when the
// header asks for something else (several ranges, other units, nonsense), which is
// then ignored; {size, 0} when the range cannot be satisfied.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  // rfind with position 0 acts as a starts-with test.
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string spec = header.substr(prefix.size());
  const size_t dash = spec.find('-');
  // Several ranges are not served: "bytes=0-1,5-6" gives nullopt, and the full body is sent.
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return std::nullopt;
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](const std::string& text) -> std::optional<uint64_t> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::strtoull(text.c_str(), nullptr, 10);
  };
  const std::pair<uint64_t, uint64_t> unsatisfiable{size, 0};
  // Suffix form. With size 100, "bytes=-30" gives {70, 99}, and "bytes=-500" is clamped by min to
  // {0, 99}.
  if (a.empty()) {  // the last N bytes
    const auto n = number(b);
    if (!n) return std::nullopt;
    // "bytes=-0" and any suffix of an empty buffer cannot be satisfied.
    if (*n == 0 || size == 0) return unsatisfiable;
    return std::make_pair(size - std::min(*n, size), size - 1);
  }
  const auto first = number(a);
  // Open-ended "bytes=10-" becomes last = UINT64_MAX and is then clamped: with size 100 it gives
  // {10, 99}.
  const auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
  // A reversed range such as "bytes=9-3" is ignored rather than rejected.
  if (!first || !last || *last < *first) return std::nullopt;
  // The caller recognises this by first >= size and answers 416.
  if (*first >= size) return unsatisfiable;
  return std::make_pair(*first, std::min(*last, size - 1));
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares without letter case
  return it == headers.end() ? std::string() : it->second;
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options options) {
  TestAuthorities& cas = Authorities();
  const devcert::Authority& ca = options.untrusted ? cas.untrusted : cas.trusted;
  address_ = options.address;
  if (address_ != "127.0.0.1") options.extraNames.push_back(address_);
  // The issued certificate names the extra names, plus the bound address whenever it is not
  // 127.0.0.1.
  const devcert::KeyPair pair = ca.IssueServer(options.extraNames);
  server_ = std::make_unique<httplib::SSLServer>(
      [pair](SSL_CTX& context) { return UseKeyPair(context, pair); });
  if (!server_->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  // Enough workers for several ranged connections plus stalled ones; the interface
  // requires a raw pointer, which the server owns.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(1);  // an idle client connection delays stop() at most 1 s
  server_->set_read_timeout(2, 0);
  server_->set_tcp_nodelay(true);  // headers and body go out at once, no delayed-ACK wait
  Handler dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  // Every GET and POST path goes to Dispatch; routing uses this class's own maps, not httplib
  // patterns.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  // The port is picked by the system; a non-positive result means the bind failed.
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs; wait so the destructor cannot miss it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // Set before stop() so SendSlice's stall loop and SleepUnlessStopping return, letting worker
  // threads finish their responses.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::BaseUrl(const std::string& host) const {
  // An empty host uses the bound address; UnreachableBase passes "localhost" to get the same port
  // on another address.
  return "https://" + (host.empty() ? address_ : host) + ":" + std::to_string(port_);
}

std::string HttpsServer::HostPort() const { return address_ + ":" + std::to_string(port_); }

std::string HttpsServer::TestCaFile() { return Authorities().trustedFile; }

void HttpsServer::Get(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Registering the same path again replaces the earlier handler.
  getHandlers_[path] = std::move(handler);
}

void HttpsServer::Post(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  postHandlers_[path] = std::move(handler);
}

void HttpsServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  // The request is recorded before any handler lookup, so it also shows up when the answer is 404.
  // The query is the raw text after the first '?', still percent-encoded as sent.
  RecordedRequest record{request.method, request.path, "", request.headers, request.body};
  if (const size_t mark = request.target.find('?'); mark != std::string::npos) {
    record.query = request.target.substr(mark + 1);
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
    // An exact path wins over "*". The handler is copied under the lock and run outside it, so a
    // slow handler blocks neither other connections nor registration.
    const auto& handlers = request.method == "POST" ? postHandlers_ : getHandlers_;
    auto it = handlers.find(request.path);
    if (it == handlers.end()) it = handlers.find("*");
    if (it != handlers.end()) handler = it->second;
  }
  // httplib would cut every answer to the requested range on its own; only Bytes()
  // honours ranges, and does so itself. The request object is the server's own.
  const_cast<httplib::Request&>(request).ranges.clear();
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("no handler", "text/plain");
  }
}

HttpsServer::Handler HttpsServer::Text(std::string body, std::string contentType) {
  // Text is Status with code 200.
  return Status(200, std::move(body), std::move(contentType));
}

HttpsServer::Handler HttpsServer::Status(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](
             const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, contentType);
  };
}

HttpsServer::Handler HttpsServer::CloseConnection() {
  return [](const httplib::Request& request, httplib::Response& response) {
    // The server's attempt to answer then fails and it closes the socket.
    if (request.ssl) ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
    response.status = 500;
  };
}

HttpsServer::Handler HttpsServer::Bytes(ByteServing serving) {
  // Shared so the buffer outlives this handler's copies and the content-provider callbacks running
  // on worker threads.
  auto shared = std::make_shared<const ByteServing>(std::move(serving));
  return [this, shared](const httplib::Request& request, httplib::Response& response) {
    const ByteServing& s = *shared;
    const uint64_t size = s.data.size();
    uint64_t begin = 0, length = size;
    response.status = 200;
    response.set_header("Accept-Ranges", s.ranges ? "bytes" : "none");
    // With ranges off, a Range header is ignored and the whole buffer is sent with status 200.
    if (s.ranges && request.has_header("Range")) {
      if (auto range = ParseRange(request.get_header_value("Range"), size)) {
        if (range->first >= size) {
          response.status = 416;
          response.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        begin = range->first;
        // For example, range {10, 99} of 100 bytes gives begin 10, length 90 and "Content-Range:
        // bytes 10-99/100".
        length = range->second - range->first + 1;
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                 std::to_string(range->second) + "/" +
                                                 std::to_string(size));
      }
    }
    // A chunked provider that finishes at once produces a HEAD answer with no Content-Length.
    if (request.method == "HEAD" && s.headWithoutLength) {
      response.set_chunked_content_provider(s.contentType, [](size_t, httplib::DataSink& sink) {
        sink.done();
        return true;
      });
      return;
    }
    // An empty buffer or range is answered directly; no provider is set up.
    if (length == 0) {
      response.set_content("", s.contentType);
      return;
    }
    // The socket descriptor is used only for stall polling; -1 makes a stall end at once.
    const int fd = request.ssl ? SSL_get_fd(request.ssl) : -1;
    // Taken once per response, so throttle deadlines count from the start of the body.
    const auto start = Clock::now();
    response.set_content_provider(
        length, s.contentType,
        [this, shared, fd, begin, start](size_t offset, size_t remaining, httplib::DataSink& sink) {
          return SendSlice(shared, fd, begin, offset, remaining, sink, start);
        });
  };
}

bool HttpsServer::SendSlice(const std::shared_ptr<const ByteServing>& serving, int fd,
                            uint64_t begin, uint64_t sent, uint64_t remaining,
                            httplib::DataSink& sink, Clock::time_point start) {
  const ByteServing& s = *serving;
  // `sent` counts bytes of this response from `begin`. Returning false makes httplib abort the
  // connection.
  if (s.dropAfter && sent >= *s.dropAfter) return false;
  if (s.stallAfter && sent >= *s.stallAfter) {
    // Hold the connection; anything the client sends (or its close) ends the stall.
    while (!stopping_) {
      pollfd watch{fd, POLLIN | POLLRDHUP, 0};
      // Ends the stall when the client sends data or hangs up, when poll fails, or when there is
      // no descriptor; otherwise it re-checks stopping_ every 50 ms.
      if (fd < 0 || ::poll(&watch, 1, 50) != 0) return false;
    }
    return false;
  }
  // The body is written in slices of at most 64 KiB.
  uint64_t n = std::min<uint64_t>(remaining, 64 * 1024);
  // Slices are cut to land exactly on the drop or stall point. For example, with dropAfter 100000
  // and sent 65536, n is at most 34464.
  if (s.dropAfter) n = std::min(n, *s.dropAfter - sent);
  if (s.stallAfter) n = std::min(n, *s.stallAfter - sent);
  if (s.bytesPerSecond > 0) {
    // About 20 writes per second. At 1000 bytes per second and sent 0, n is 50 and the slice is
    // due 0.05 s after start, so the average rate holds whatever the slice size.
    n = std::min<uint64_t>(n, std::max<uint64_t>(1, s.bytesPerSecond / 20));
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(sent + n) / static_cast<double>(s.bytesPerSecond)));
    if (!SleepUnlessStopping(due)) return false;
  }
  return sink.write(s.data.data() + begin + sent, n);
}

// Sleeps in steps of at most 50 ms so a stop is noticed quickly. Returns false only when stopping.
bool HttpsServer::SleepUnlessStopping(Clock::time_point until) {
  while (!stopping_) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

std::vector<RecordedRequest> HttpsServer::Requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return requests_;
}

std::vector<RecordedRequest> HttpsServer::RequestsFor(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // Filters that copy, so moving out of its elements leaves the recorded list untouched.
  for (RecordedRequest& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void HttpsServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

Deployment DeploymentFor(const HttpsServer& server) {
  // Starts from the compiled deployment and redirects the mirror, the HTTP-DNS service, its
  // directory and the CA bundle to this server and the trusted test CA.
  Deployment d = Deployment::Compiled();
  d.UseMirror(server.BaseUrl());
  d.httpDnsAddress = server.HostPort();
  d.httpDnsDirectoryHost = server.HostPort();
  d.caBundle = HttpsServer::TestCaFile();
  return d;
}

}  // namespace vellarena::testing
