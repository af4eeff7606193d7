// The mirror's loopback server: serves a catalogue folder over HTTP or HTTPS with GET,
// HEAD and single byte ranges, answers the query-driven services from catalogue files,
// receives analytics uploads and logs one line per request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vellarena::mirror {

struct ServeOptions {
  std::filesystem::path dir;
  int port = 0;  // 0: any free port
  bool tls = false;
  std::filesystem::path caOut;  // with tls: where the CA certificate (PEM) is written
  std::filesystem::path log;    // request log, appended to; empty: stderr
  // Sending speed of each file transfer in bytes per second (0: unlimited), so that tests
  // can interrupt a download half-way.
  std::uint64_t bytesPerSecond = 0;
  // Analytics receiver: the file its record lines are appended to (empty:
  // <dir>/analytics.jsonl), and whether it answers every upload as a receiver that is down.
  std::filesystem::path analyticsFile;
  bool receiverDown = false;
  // A download host that answers every setup program and game package (".exe", ".zip")
  // with something other than the file, for tests of the installer's engines:
  // "redirect-http" and "redirect-ftp" (a 302 to that scheme on 127.0.0.1:redirectPort,
  // same path), "metalink" (a Metalink naming another file, under a name outside the
  // download folder) or "torrent" (a torrent file). Empty: none.
  std::string hostileDownloads;
  int redirectPort = 0;
};

// What a Range header asks of a resource of `size` bytes: the whole resource (no header,
// several ranges or a form we do not serve), one part, or nothing satisfiable.
enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
RangeAnswer ResolveRange(const std::string& header, std::uint64_t size, ByteRange& range);

class MirrorServer {
 public:
  // Listens on 127.0.0.1 and serves on threads of its own until Stop or destruction.
  // Throws std::runtime_error when the catalogue, the log or the port is unusable.
  explicit MirrorServer(const ServeOptions& options);
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& baseUrl() const;
  // The CA certificate that signed the server's certificate (PEM); empty without TLS.
  const std::string& caPem() const;
  // Stops accepting, ends running transfers and waits for the serving threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellarena::mirror
