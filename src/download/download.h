// The download engine interface and its two callback interfaces. Engines report on
// their own threads; implementations of the callbacks must be safe from any thread and
// must never stop or destroy the engine from inside a callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellarena {

struct Piece;  // a ranged download's piece record

// What identifies a file's content without reading it: the same file (device and inode),
// its size and its modification time in nanoseconds.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The MD5 of a finished download (32 lower-case hex digits), valid for as long as the
// file still has `stamp`.
struct FileDigest {
  std::string md5;
  FileStamp stamp;
};

class IDownloadCallBack {
 public:
  virtual ~IDownloadCallBack() = default;
  virtual void OnPieceStarted(const Piece* piece) = 0;
  // Engines that report a share: percent 0-100 and current speed in bytes per second.
  virtual void OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) = 0;
  // Engines that report a byte count received so far for this file.
  virtual void OnProgressBytes(uint64_t bytes, const std::string& path) = 0;
  // The file is complete under its final name.
  virtual void OnFinished(const std::string& path) = 0;
  // Engines that hash while they download: the finished file's digest, reported just
  // before OnFinished for the same path.
  virtual void OnDigest(const std::string& /*path*/, const FileDigest& /*digest*/) {}
  // True once the owner has given the work up: a transfer that an engine makes on the
  // caller's thread (such as a probe inside Start) ends at once.
  virtual bool CancelRequested() { return false; }
};

class IDownloadStateCallBack {
 public:
  virtual ~IDownloadStateCallBack() = default;
  // A transfer failed; `reason` says why, for people (never holds a secret).
  virtual void OnError(const std::string& reason) = 0;
  // Every piece that had failed received data again.
  virtual void OnErrorCleared() = 0;
  // Counted like OnError, without the reconnecting notice.
  virtual void OnErrorQuiet() = 0;
  // The local file system refused (no permission, no space): `reason` ends with the
  // system's text for it. A retry of the transfer cannot mend it; receivers that do not
  // tell it apart treat it as OnError.
  virtual void OnLocalError(const std::string& reason) { OnError(reason); }
  // The transfer policy refuses the download's address or where it redirects to (a
  // scheme other than HTTPS, a redirect loop): no retry and no other engine can fetch
  // it, and the engine has left nothing behind once stopped. Receivers that do not tell
  // it apart treat it as OnLocalError, which is not retried either.
  virtual void OnRefused(const std::string& reason) { OnLocalError(reason); }
  // This engine cannot do the job; the owner advances its engine preference.
  virtual void OnSwitchEngine() {}
};

class IDownload {
 public:
  virtual ~IDownload() = default;
  // Begins downloading `url` to `savePath` in the background and returns at once.
  virtual void Start(const std::string& url, const std::string& savePath, uint64_t size,
                     const std::string& md5) = 0;
  virtual void Stop() = 0;
  // Answer to OnError: true retries, false gives up.
  virtual void Resume(bool retry) = 0;
  virtual int32_t ConnectionCount() = 0;
  // The number of connections for the next fresh plan of an engine that plans its own
  // (0: the engine decides). A download resumed from its record keeps its plan.
  virtual void SetConnections(int32_t) {}
};

enum class EngineKind { kHelper, kSdk, kRanged };

// Creates an engine of the given kind reporting to the two callbacks (non-owning).
using EngineFactory = std::function<std::unique_ptr<IDownload>(EngineKind, IDownloadCallBack*,
                                                               IDownloadStateCallBack*)>;

// The selection rule: the helper program when the preference is 0 and
// "InstallerHelper.exe" exists in `dir`; the outside SDK when the preference is 1 and
// "libOrbitSdk.so" exists there; otherwise the own ranged downloader. Either is passed
// over (with the reason in the debug log) unless TrustedFile accepts it.
EngineKind ChooseEngineKind(int32_t downloadMode, const std::filesystem::path& dir);

// The folder searched for the helper program and the SDK library: the folder of the
// program's path as started (`arguments[0]`, so a link to the program finds what lies
// beside the link), or the folder of the running executable when that path has no folder.
std::filesystem::path EngineFolder(const std::vector<std::string>& arguments);

// The engine preference that `--engine` names: "helper" 0, "sdk" 1, "ranged" 2; nothing
// for other names.
std::optional<int32_t> EngineModeFromName(const std::string& name);

// The factory of the shipped program.
std::unique_ptr<IDownload> CreateEngine(EngineKind kind, IDownloadCallBack* callback,
                                        IDownloadStateCallBack* stateCallback);

}  // namespace vellarena
