// The own ranged HTTP(S) downloader: asks the server whether it honours byte ranges,
// splits the file into contiguous pieces, downloads each piece on its own thread into
// one shared temporary file (the final path + ".downloading"), keeps a JSON resume
// record (the final path + ".cfg") up to date, and renames the temporary file to the
// final path once every byte has arrived.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/download_writer.h"
#include "download/file_hasher.h"

namespace vellarena {

// One contiguous byte range of the file.
struct Piece {
  bool bFinished = false;  // transferred completely
  bool bRange = true;      // the request carries a byte range
  bool failed = false;     // the last attempt failed and no data has arrived since
  uint64_t start = 0;
  uint64_t length = 0;
  // Bytes received so far. A ranged request ends at the next piece's first byte, so a
  // finished piece that is not the file's last holds length + 1.
  uint64_t seek = 0;
  std::string tmp;  // identifier: final path + "_id_" + index (no such file exists)

  bool operator==(const Piece&) const = default;
};

// What is planned or resumed for one file.
struct DownloadInfo {
  bool supportResume = false;
  uint64_t size = 0;
  std::string url;
  std::string dst;
  std::shared_ptr<DownloadWriter> writer;
  std::vector<Piece> range;
};

// Number of pieces: with range support the processor count (2 when it is 0), at most 3
// below 1 GiB and at most 9 from there, or `connections` when it is not 0; 1 without
// range support or for an empty file.
int32_t PieceCount(uint64_t size, bool supportResume, uint32_t processors, int32_t connections = 0);
// The fresh plan: contiguous pieces, the last one taking the remainder.
std::vector<Piece> PlanPieces(const std::string& dst, uint64_t size, bool supportResume,
                              uint32_t processors, int32_t connections = 0);
// The byte range a piece requests next: "<start + seek>-<start + length>".
std::string PieceRange(const Piece& piece);
// Bytes that a piece receives in all: the range end is one past the piece, except at
// the end of the file.
uint64_t PieceTotal(const Piece& piece, uint64_t fileSize);
// How many bytes from the file's start are final: received by every piece that writes
// them (the first byte of a piece is also the extra byte of the one before), and never to
// be written again.
uint64_t FinalPrefix(const std::vector<Piece>& range, uint64_t fileSize);

// The most pieces a plan can have (a chosen connection count).
inline constexpr size_t kMaxPieces = 16;
// A resume record holds at most kMaxPieces pieces; even with paths of 4096 bytes, every
// byte escaped, it stays below this size. A larger file is not a record of ours.
inline constexpr uint64_t kMaxResumeRecordBytes = 512 * 1024;

// The compact resume record of `info`, members in byte order of their names. Paths and
// the URL are stored so that any byte string comes back unchanged (BytesToUtf8).
std::string ResumeRecordText(const DownloadInfo& info);
// Reads a resume record. False, leaving `info` untouched, when the file is missing or
// unreadable, not a regular file of this user's that only this user can write, larger
// than kMaxResumeRecordBytes, not JSON, or a member is missing or of the wrong type.
bool LoadResumeRecord(const std::string& path, DownloadInfo& info);
// The same for the record's text.
bool ParseResumeRecord(std::string_view text, DownloadInfo& info);
// True when a loaded record describes the download of `url` to `dst` of `size` bytes and
// its pieces are consistent: contiguous from 0 to size, ranged, named after dst, none
// holding more bytes than it can receive.
bool RecordMatches(const DownloadInfo& record, const std::string& url, const std::string& dst,
                   uint64_t size);

// True when the server answers a HEAD request for the first two bytes with a
// Content-Range header. `stop`, when given, is asked at least every 100 ms; true ends the
// request with false.
bool ProbeRange(const std::string& url, const std::function<bool()>& stop = {});

class Downloader : public IDownload, public IDownloadCallBack {
 public:
  Downloader(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback);
  ~Downloader() override;
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // IDownload
  void Start(const std::string& url, const std::string& savePath, uint64_t size,
             const std::string& md5) override;
  void Stop() override;
  void Resume(bool retry) override;
  int32_t ConnectionCount() override;
  void SetConnections(int32_t count) override { connections_ = count; }

  // IDownloadCallBack, called by the piece workers only.
  void OnPieceStarted(const Piece* piece) override;
  void OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) override;
  void OnProgressBytes(uint64_t bytes, const std::string& tmp) override;
  void OnFinished(const std::string& tmp) override;

 protected:
  // Starts a thread running `body`; throws std::system_error when the system cannot.
  virtual std::thread StartThread(std::function<void()> body);

 private:
  class PieceWorker;
  struct PieceThread {
    std::thread thread;
    std::unique_ptr<PieceWorker> worker;
    size_t index = 0;  // the piece of info.range it serves
  };

  void StopWorkers();
  void JoinFinishing();
  void PieceLoop(const std::string& url, PieceThread* record);
  // After a failure: waits for a Resume when no worker has waited yet, then pauses.
  // True when the failed step is to be tried again.
  bool AwaitRetry(uint64_t generationAtFailure);
  uint64_t ResumeGeneration();
  void Finish();
  void SaveResumeRecord();
  void ReportError(const std::string& reason);
  // A failure of the local file system, which a retry of the transfer cannot mend.
  void ReportLocalError(const std::string& reason);
  // After a refused transfer, once no worker runs: removes the download's record and
  // temporary file, which no retry can complete.
  void RemoveRefusedFiles();

  // Serialises Start and Stop, which Resume can also reach (a restart) from another
  // thread; recursive because Start reports errors, and an owner may answer at once.
  std::recursive_mutex controlLock_;
  std::mutex threadsLock_;
  std::vector<std::unique_ptr<PieceThread>> threads_;
  std::thread finishing_;
  std::mutex progressLock_;
  int32_t lastPercent_ = 0;
  IDownloadCallBack* const callback_;
  DownloadInfo info_;
  std::atomic<bool> stopped_{false};
  std::mutex waitLock_;
  std::condition_variable wake_;
  uint64_t resumeGeneration_ = 0;  // counts Resume calls, under waitLock_
  int32_t waiting_ = 0;            // workers waiting for a decision, under waitLock_
  std::atomic<bool> waitedOnce_{false};
  std::atomic<bool> retry_{false};
  IDownloadStateCallBack* const stateCallback_;
  std::atomic<int32_t> failedCount_{0};
  std::atomic<int32_t> pieceCount_{0};
  std::atomic<int32_t> connections_{0};  // 0: the processor count decides
  // A failure outside any piece worker (threads that could not start, a temporary
  // file that could not be made): Resume(true) starts the download again.
  std::atomic<bool> restartPending_{false};
  // A piece was refused by the transfer policy (reported once per download).
  std::atomic<bool> refused_{false};
  std::string startUrl_, startPath_;
  uint64_t startSize_ = 0;
  // Hashes the current download's final bytes as the resume record names them, so a
  // download resumed in this run from its record goes on where the hashing stopped.
  std::unique_ptr<FileHasher> hasher_;
  // The temporary file's stamp when Stop ended the writing: the hashing goes on after a
  // resume only when the file still has it.
  std::optional<FileStamp> stoppedStamp_;
};

}  // namespace vellarena
