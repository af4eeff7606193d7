// The helper-program engine: runs the aria2 download utility (shipped beside the
// installer as "InstallerHelper.exe") as a child process with a fixed argument vector,
// reads its console output, turns its summary lines into progress reports,
// notices its completion message and renames the finished file. One helper run is one
// task on the process-wide thread pool, so Start returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/download.h"
#include "util/file_util.h"
#include "util/process.h"

namespace vellarena {

// Percentage and speed (bytes per second) read from one helper summary line such as
// "[#2089b0 400KiB/33MiB(1%) CN:5 DL:115KiB ETA:4m47s]"; nothing for other lines. The
// speed unit MiB and GiB scale by 2^20 and 2^30, every other unit (KiB, B) by 1,024.
struct HelperProgress {
  int32_t percent = 0;
  uint32_t speed = 0;
  bool operator==(const HelperProgress&) const = default;
};
std::optional<HelperProgress> ParseSummaryLine(std::string_view line);
// The text without terminal control sequences (ESC "[" ... final byte), which aria2c puts
// around parts of its readout on a terminal.
std::string WithoutTerminalCodes(std::string_view text);
// True for the helper's completion message "(OK):download completed.".
bool IsCompletionLine(std::string_view line);

// Cuts helper output into lines at every CR and LF. Text after the last line break waits
// for the next chunk; empty lines are skipped.
class LineSplitter {
 public:
  void Feed(std::string_view chunk, const std::function<void(const std::string&)>& onLine);

 private:
  std::string pending_;
};

// What one helper run is given.
struct HelperCommand {
  std::string helperPath;  // the program, started directly (never through a shell)
  std::string savePath;    // final path
  std::string url;
  bool preallocate = false;  // the folder's file system supports fallocate
  std::string caFile;        // PEM bundle for --ca-certificate; empty: the helper's default
  // The folder the helper writes <name>.downloading and its control file to; empty: the
  // folder of savePath.
  std::string folder;
  // A loopback port that refuses connections (0: none): plain HTTP (unless the URL itself
  // is one) and FTP, which a redirect can lead to, go to it as their proxy and so never
  // reach the network.
  int refusingPort = 0;
};
// The argument vector: helper, -d <folder>, [--file-allocation=falloc], -x 5, -c,
// -o <name>.downloading, [--ca-certificate=<file>], the options that keep the helper a
// plain HTTPS client (no configuration or netrc file, no Metalink, BitTorrent, DHT or
// RPC), [the refusing proxies], url.
std::vector<std::string> BuildHelperArguments(const HelperCommand& command);

// The address a helper output line says it is redirected to ("... Redirecting to <url>");
// empty for other lines.
std::string RedirectTarget(std::string_view line);

// True when the file system holding `path` is one where fallocate works (ext4, xfs,
// btrfs, tmpfs, f2fs); false for others and when it cannot be queried.
bool FileSystemSupportsFalloc(const std::string& path);

// Writes the private PEM file "helper-ca.pem" (mode 0600, made anew in `folder`) holding
// the system CAs of `systemFile` followed by `extraFile`, so a program that takes one CA
// file trusts both. Returns its path, or "" when it cannot be written. A part that cannot
// be read is left out.
std::string WriteCombinedCaFile(const std::string& systemFile, const std::string& extraFile,
                                const std::string& folder);
// The system CA bundle as OpenSSL names it (SSL_CERT_FILE honoured).
std::string SystemCaFile();

// A started helper: its id (it leads its own process group) and the reading end of the
// one channel that carries its standard output and standard error: a pseudo-terminal
// (a pipe when none can be opened).
struct HelperProcess {
  ProcessId pid = 0;
  UniqueFd output;
};
// Starts argv[0] with the argument vector (no shell, no PATH search) in a new process
// group, with SIGTERM as its parent-death signal, standard input from /dev/null and only
// the output channel inherited. The program must be one that TrustedFile accepts; the
// file it resolves to is run. Nothing, with `error` saying why, when it cannot start.
// The helper's output ends (a read fails) once the helper and everything that shares
// its output have ended.
std::optional<HelperProcess> StartHelperProcess(const std::vector<std::string>& argv,
                                                std::string* error);
// Asks the helper's process group to end (SIGTERM).
void SignalHelperGroup(ProcessId pid);
// Waits without limit for the helper to end, without collecting it.
void WaitForHelperEnd(ProcessId pid);
// Ends the helper's process group and collects the helper. `stopNow`: SIGTERM, a grace
// period, then SIGKILL; otherwise whatever the ended helper left in its group is killed.
void EndHelperGroup(ProcessId pid, bool stopNow);
// A loopback TCP port that refuses every connection while the returned socket is open: it
// is bound and never listened on, and nobody else can bind it meanwhile. Invalid (port 0)
// when none can be had.
UniqueFd ReserveRefusingPort(int* port);
// Reads up to `size` bytes of helper output, waiting at most `wait` for them: the count
// read, 0 when nothing came in time, -1 at the end of the output or on a read failure.
long ReadHelperChunk(int fd, char* buffer, size_t size, int waitMilliseconds);

class CAria2Download : public IDownload {
 public:
  struct Options {
    // The helper program; empty: "InstallerHelper.exe" in the program's folder.
    std::string helperPath;
    // The system CA bundle combined with the deployment's extra CA; empty: SystemCaFile().
    std::string systemCaFile;
  };

  CAria2Download(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback);
  CAria2Download(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback,
                 Options options);
  // Stops the helper and waits for a run in progress to end; a run still queued never
  // touches the engine.
  ~CAria2Download() override;
  CAria2Download(const CAria2Download&) = delete;
  CAria2Download& operator=(const CAria2Download&) = delete;

  // Stops any previous run, waits until its helper and task have ended, then queues a
  // new run. `md5` is not used.
  void Start(const std::string& url, const std::string& savePath, uint64_t size,
             const std::string& md5) override;
  // Ends the helper (its whole process group); the run then reports as the helper left
  // things: OnError while its control file remains.
  void Stop() override;
  // true: starts again with the same URL, path and size; the helper continues from its
  // control file. false: nothing.
  void Resume(bool retry) override;
  // 1 once a helper has been started (until the next Stop), else 0.
  int32_t ConnectionCount() override;

  // One line of helper output: a summary line reports progress, the completion message
  // marks the download complete.
  void ParseLine(const std::string& line);
  // A chunk of helper output, split into lines for ParseLine (text after the last line
  // break waits for the next chunk).
  void ParseOutput(std::string_view chunk);

 private:
  struct Shared;
  int32_t RunHelper(uint64_t generation);
  // Starts the helper for a download into `temporary` and follows it to its end. Throws
  // nothing; a failure leaves no control file behind.
  void RunHelperProcess(const std::string& folder, const std::string& temporary);
  void ReadHelperOutput(int fd);

  IDownloadCallBack* callback_;
  IDownloadStateCallBack* stateCallback_;
  Options options_;
  std::string url_;
  std::string savePath_;
  uint64_t size_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> refusedRedirect_{false};  // the helper was sent to a refused address
  LineSplitter splitter_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vellarena
