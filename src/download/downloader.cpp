#include "download/downloader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/deployment.h"
#include "net/curl_util.h"
#include "util/file_util.h"
#include "util/text_encoding.h"

namespace vellarena {
namespace {

using nlohmann::json;

constexpr uint64_t kGibibyte = uint64_t{1} << 30;
// Bytes libcurl hands over per write call: large blocks keep the per-block work (lock,
// progress report) far below the transfer cost.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Each piece worker gathers received bytes into blocks of this size and writes each with
// one call: far fewer system calls than one per arriving TLS record.
constexpr size_t kBlockBytes = 1 << 20;
// A block that fills slowly is written after this long anyway, so that progress and the
// resume record keep moving on a slow link.
constexpr auto kBlockPatience = std::chrono::milliseconds(500);

std::string PieceId(const std::string& dst, size_t index) {
  return dst + "_id_" + std::to_string(index);
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The temporary file is this user's own, not reached through a link, and complete in size.
bool FileSizeIs(const std::string& path, uint64_t size) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && IsPrivateRegularFile(status) &&
         static_cast<uint64_t>(status.st_size) == size;
}

// Runs the transfer on a multi handle that is polled at least every 100 ms, so a stop
// request ends even a silent transfer (still connecting, or stalled) at once; libcurl's
// own progress callback can wait a second between calls when nothing arrives.
CURLcode PerformUntilStopped(CURL* easy, const std::function<bool()>& stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running > 0) {
    if (stop && stop()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Parses "bytes <first>-<last>/<total>".
bool ParseContentRange(std::string_view text, uint64_t& first, uint64_t& last, uint64_t& total) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || Lowercase(std::string(text.substr(0, kUnit.size()))) != kUnit) {
    return false;
  }
  text.remove_prefix(kUnit.size());
  auto number = [&text](uint64_t& value, char separator) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (separator == 0) return text.empty();
    if (text.empty() || text.front() != separator) return false;
    text.remove_prefix(1);
    return true;
  };
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return number(first, '-') && number(last, '/') && number(total, 0);
}

}  // namespace

int32_t PieceCount(uint64_t size, bool supportResume, uint32_t processors, int32_t connections) {
  if (!supportResume || size == 0) return 1;
  if (connections > 0) return std::min(connections, static_cast<int32_t>(kMaxPieces));
  const uint32_t limit = size < kGibibyte ? 3 : 9;
  return static_cast<int32_t>(std::min(processors == 0 ? 2 : processors, limit));
}

std::vector<Piece> PlanPieces(const std::string& dst, uint64_t size, bool supportResume,
                              uint32_t processors, int32_t connections) {
  const auto n = static_cast<uint64_t>(PieceCount(size, supportResume, processors, connections));
  const uint64_t pieceLength = size / n;
  std::vector<Piece> pieces(n);
  for (uint64_t i = 0; i < n; ++i) {
    Piece& piece = pieces[i];
    piece.start = i * pieceLength;
    piece.length = i + 1 < n ? pieceLength : size - pieceLength * (n - 1);
    piece.tmp = PieceId(dst, i);
  }
  // One unranged request fetches a file from a server without ranges, and an empty file
  // (there is no byte to name in a range).
  if (!supportResume || size == 0) pieces[0].bRange = false;
  return pieces;
}

std::string PieceRange(const Piece& piece) {
  return std::to_string(piece.start + piece.seek) + "-" +
         std::to_string(piece.start + piece.length);
}

uint64_t PieceTotal(const Piece& piece, uint64_t fileSize) {
  if (!piece.bRange) return fileSize;
  return std::min(piece.start + piece.length + 1, fileSize) - piece.start;
}

uint64_t FinalPrefix(const std::vector<Piece>& range, uint64_t fileSize) {
  uint64_t end = 0;
  for (const Piece& piece : range) {
    end = piece.start + std::min(piece.seek, piece.length);
    // The next piece's first byte is final only once this piece has written it too.
    if (piece.seek < PieceTotal(piece, fileSize)) break;
  }
  return std::min(end, fileSize);
}

std::string ResumeRecordText(const DownloadInfo& info) {
  // json objects keep their members sorted by name, which is the record's order.
  json range = json::array();
  for (const Piece& piece : info.range) {
    range.push_back({{"bFinished", piece.bFinished},
                     {"bRange", piece.bRange},
                     {"length", piece.length},
                     {"seek", piece.seek},
                     {"start", piece.start},
                     {"tmp", BytesToUtf8(piece.tmp)}});
  }
  json record = {{"dst", BytesToUtf8(info.dst)},
                 {"range", std::move(range)},
                 {"size", info.size},
                 {"supportResume", info.supportResume},
                 {"url", BytesToUtf8(info.url)}};
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool LoadResumeRecord(const std::string& path, DownloadInfo& info) {
  if (path.empty()) return false;
  // The folder may be shared: a link, a FIFO or someone else's file is not our record.
  struct stat status {};
  const UniqueFd file = OpenRegularFile(path, O_RDONLY, true, &status);
  if (!file.valid() || static_cast<uint64_t>(status.st_size) > kMaxResumeRecordBytes) {
    return false;
  }
  std::string text(kMaxResumeRecordBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > kMaxResumeRecordBytes) return false;  // it grew after the size check
  text.resize(done);
  return ParseResumeRecord(text, info);
}

bool ParseResumeRecord(std::string_view text, DownloadInfo& info) {
  if (text.size() > kMaxResumeRecordBytes) return false;
  const json record = json::parse(text, nullptr, false);
  if (!record.is_object()) return false;

  auto member = [](const json& object, const char* name, bool (json::*is)() const) {
    auto it = object.find(name);
    return it != object.end() && ((*it).*is)() ? &*it : nullptr;
  };
  const json* supportResume = member(record, "supportResume", &json::is_boolean);
  const json* size = member(record, "size", &json::is_number_unsigned);
  const json* url = member(record, "url", &json::is_string);
  const json* dst = member(record, "dst", &json::is_string);
  if (!supportResume || !size || !url || !dst) return false;

  DownloadInfo loaded;
  loaded.supportResume = supportResume->get<bool>();
  loaded.size = size->get<uint64_t>();
  loaded.url = Utf8ToBytes(url->get<std::string>());
  loaded.dst = Utf8ToBytes(dst->get<std::string>());
  if (auto range = record.find("range"); range != record.end()) {
    if (!range->is_array()) return false;
    for (const json& element : *range) {
      if (!element.is_object()) return false;
      const json* finished = member(element, "bFinished", &json::is_boolean);
      const json* ranged = member(element, "bRange", &json::is_boolean);
      const json* start = member(element, "start", &json::is_number_unsigned);
      const json* length = member(element, "length", &json::is_number_unsigned);
      const json* seek = member(element, "seek", &json::is_number_unsigned);
      const json* tmp = member(element, "tmp", &json::is_string);
      if (!finished || !ranged || !start || !length || !seek || !tmp) return false;
      Piece piece;
      piece.bFinished = finished->get<bool>();
      piece.bRange = ranged->get<bool>();
      piece.start = start->get<uint64_t>();
      piece.length = length->get<uint64_t>();
      piece.seek = seek->get<uint64_t>();
      piece.tmp = Utf8ToBytes(tmp->get<std::string>());
      loaded.range.push_back(std::move(piece));
    }
  }
  info.supportResume = loaded.supportResume;
  info.size = loaded.size;
  info.url = std::move(loaded.url);
  info.dst = std::move(loaded.dst);
  info.range = std::move(loaded.range);
  return true;
}

bool RecordMatches(const DownloadInfo& record, const std::string& url, const std::string& dst,
                   uint64_t size) {
  if (!record.supportResume || record.url != url || record.dst != dst || record.size != size ||
      record.range.empty() || record.range.size() > kMaxPieces) {
    return false;
  }
  uint64_t offset = 0;
  for (size_t i = 0; i < record.range.size(); ++i) {
    const Piece& piece = record.range[i];
    if (!piece.bRange || piece.start != offset || piece.length > size - offset ||
        piece.tmp != PieceId(dst, i)) {
      return false;
    }
    const uint64_t total = PieceTotal(piece, size);
    if (piece.seek > total || (piece.bFinished && piece.seek != total)) return false;
    offset += piece.length;
  }
  return offset == size;
}

bool ProbeRange(const std::string& url, const std::function<bool()>& stop) {
  CurlEasy curl = NewCurlEasy();
  if (!curl) return false;
  std::string headers;
  const long timeout = GetDeployment().connectTimeoutSeconds;
  CURL* h = curl.get();
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_RANGE, "0-1") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &AppendToString) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers) != CURLE_OK || ApplyTls(h) != CURLE_OK) {
    return false;
  }
  if (PerformUntilStopped(h, stop) != CURLE_OK) return false;
  // Header names are case-insensitive (HTTP/2 sends them in lower case).
  return Lowercase(headers).find("content-range: bytes") != std::string::npos;
}

// Performs the transfers of one piece.
class Downloader::PieceWorker {
 public:
  PieceWorker(std::shared_ptr<DownloadWriter> writer, IDownloadCallBack* callback,
              uint64_t fileSize)
      : writer_(std::move(writer)), callback_(callback), fileSize_(fileSize) {
    block_.reserve(kBlockBytes);
  }

  // One transfer of what `piece` still lacks. True when the piece is complete or the
  // attempt ended because of a stop request; false otherwise (error() says why).
  bool Attempt(const std::string& url, const Piece& piece) {
    piece_ = piece;
    url_ = url;
    error_.clear();
    localError_ = false;
    refused_ = false;
    responseChecked_ = false;
    total_ = PieceTotal(piece_, fileSize_);
    if (piece_.seek >= total_) {  // every byte arrived before the last record was written
      callback_->OnFinished(piece_.tmp);
      return true;
    }

    // Writes go through a descriptor of this worker's own: no lock is shared with the
    // other pieces across a write.
    file_ = writer_->Duplicate();
    if (!file_.valid()) {
      if (stopRequested || writer_->error() == 0) return false;  // closed by a stop
      localError_ = true;
      return Fail("cannot write the temporary file " + writer_->path() + ": " +
                  ErrorText(writer_->error()));
    }
    block_.clear();
    lastWrite_ = std::chrono::steady_clock::now();

    CurlEasy curl = NewCurlEasy();
    if (!curl) return Fail("cannot create a transfer");
    curl_ = curl.get();
    char errorText[CURL_ERROR_SIZE] = {};
    const Deployment deployment = GetDeployment();
    const std::string range = PieceRange(piece_);
    CURL* h = curl_;
    if (curl_easy_setopt(h, CURLOPT_URL, url_.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Receive) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, deployment.lowSpeedTimeSeconds) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, deployment.connectTimeoutSeconds) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) != CURLE_OK ||
        // Lets a stop end a stalled or connecting transfer at once.
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) != CURLE_OK || ApplyTls(h) != CURLE_OK ||
        (piece_.bRange && curl_easy_setopt(h, CURLOPT_RANGE, range.c_str()) != CURLE_OK)) {
      return Fail("a transfer option was refused");
    }
    callback_->OnPieceStarted(&piece_);
    if (stopRequested) return false;

    const CURLcode result = PerformUntilStopped(h, [this] { return stopRequested.load(); });
    // What arrived before the transfer ended is good, also when it failed; after a stop
    // the writer may be closed already, and the bytes gathered count as never received.
    if (stopRequested) return true;
    if (!WriteBlock()) return false;
    file_ = UniqueFd();
    if (result == CURLE_OK && !responseChecked_) CheckResponse();  // an empty body
    if (result != CURLE_OK || !error_.empty()) {
      if (error_.empty()) error_ = *errorText ? errorText : curl_easy_strerror(result);
      refused_ = IsPolicyRefusal(result);
      return false;
    }
    if (piece_.seek != total_) {
      return Fail("the server sent " + std::to_string(piece_.seek - piece.seek) + " of " +
                  std::to_string(total_ - piece.seek) + " bytes");
    }
    callback_->OnFinished(piece_.tmp);
    return true;
  }

  const std::string& error() const { return error_; }
  // The last attempt failed on the local file system, not on the network.
  bool localError() const { return localError_; }
  // The last attempt was refused by the transfer policy (a redirect elsewhere than
  // HTTPS, a redirect loop).
  bool refused() const { return refused_; }

  std::atomic<bool> stopRequested{false};

 private:
  bool Fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  // The answer must carry exactly the bytes asked for: a 206 with the requested
  // Content-Range, or a 200 when the request covers the whole file.
  bool CheckResponse() {
    responseChecked_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    const uint64_t first = piece_.start + piece_.seek;
    const uint64_t last = piece_.start + total_ - 1;
    if (status == 200 && first == 0 && last + 1 == fileSize_) return true;
    if (status == 206 && piece_.bRange) {
      curl_header* header = nullptr;
      uint64_t gotFirst = 0, gotLast = 0, gotTotal = 0;
      if (curl_easy_header(curl_, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
          ParseContentRange(header->value, gotFirst, gotLast, gotTotal) && gotFirst == first &&
          gotLast == last && gotTotal == fileSize_) {
        return true;
      }
      error_ = "the server answered with another byte range than requested";
      return false;
    }
    error_ = "the server answered with status " + std::to_string(status);
    return false;
  }

  static size_t Receive(char* data, size_t size, size_t count, void* self) {
    auto* worker = static_cast<PieceWorker*>(self);
    const size_t n = size * count;
    if (worker->stopRequested) return 0;
    if (!worker->responseChecked_ && !worker->CheckResponse()) return 0;
    std::vector<char>& block = worker->block_;
    if (n > worker->total_ - worker->piece_.seek - block.size()) {
      worker->error_ = "the server sent more bytes than requested";
      return 0;
    }
    for (size_t done = 0; done < n;) {
      const size_t part = std::min(n - done, kBlockBytes - block.size());
      block.insert(block.end(), data + done, data + done + part);
      done += part;
      if (block.size() == kBlockBytes && !worker->WriteBlock()) return 0;
    }
    if (!block.empty() && std::chrono::steady_clock::now() - worker->lastWrite_ >= kBlockPatience &&
        !worker->WriteBlock()) {
      return 0;
    }
    return worker->stopRequested ? 0 : n;
  }

  // Writes the gathered bytes at their place in the file; only then do they count as
  // received, in the progress and in the resume record.
  bool WriteBlock() {
    lastWrite_ = std::chrono::steady_clock::now();
    if (block_.empty()) return true;
    if (const int error = DownloadWriter::WriteAt(file_.get(), piece_.start + piece_.seek,
                                                  block_.data(), block_.size())) {
      error_ = "cannot write the temporary file " + writer_->path() + ": " + ErrorText(error);
      localError_ = true;
      return false;
    }
    callback_->OnProgressBytes(block_.size(), piece_.tmp);
    piece_.seek += block_.size();
    block_.clear();
    return true;
  }

  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<PieceWorker*>(self)->stopRequested ? 1 : 0;
  }

  std::string url_;
  std::shared_ptr<DownloadWriter> writer_;
  IDownloadCallBack* const callback_;
  const uint64_t fileSize_;
  Piece piece_;
  uint64_t total_ = 0;  // piece_.seek once the piece is complete
  CURL* curl_ = nullptr;
  bool responseChecked_ = false;
  UniqueFd file_;            // this worker's descriptor of the temporary file
  std::vector<char> block_;  // received, not yet written; at most kBlockBytes
  std::chrono::steady_clock::time_point lastWrite_;
  std::string error_;
  bool localError_ = false;
  bool refused_ = false;
};

Downloader::Downloader(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback)
    : callback_(callback), stateCallback_(stateCallback) {
  CurlGlobalInit();
}

Downloader::~Downloader() {
  StopWorkers();
  if (hasher_) hasher_->Stop();  // a finishing thread waiting for the digest goes on
  JoinFinishing();
  RemoveRefusedFiles();
}

std::thread Downloader::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

void Downloader::Start(const std::string& url, const std::string& savePath, uint64_t size,
                       const std::string&) {
  std::lock_guard control(controlLock_);
  // Threads of an earlier run (ended or not) are joined before `info_` is replaced.
  StopWorkers();
  JoinFinishing();
  RemoveRefusedFiles();
  restartPending_ = false;
  startUrl_ = url;
  startPath_ = savePath;
  startSize_ = size;
  // An address the transfer policy refuses is final, and nothing is made for it.
  if (const std::string refusal = UrlRefusal(url); !refusal.empty()) {
    if (stateCallback_) stateCallback_->OnRefused(refusal);
    return;
  }

  const std::string recordPath = savePath + ".cfg";
  const std::string tempPath = savePath + ".downloading";
  DownloadInfo candidate;
  // The record is trusted only for this very download and only together with the bytes
  // it describes: a changed URL or size, or a lost temporary file, start afresh.
  bool resume = LoadResumeRecord(recordPath, candidate) &&
                RecordMatches(candidate, url, savePath, size) && FileSizeIs(tempPath, size);
  stopped_ = false;
  if (resume) {
    candidate.writer = std::make_shared<DownloadWriter>(tempPath);
    // Only the very bytes the record describes: a file replaced since the check is not.
    resume = candidate.writer->Open(size) && candidate.writer->kept();
  }
  if (!resume) {
    candidate.dst = savePath;
    candidate.url = url;
    candidate.size = size;
    const auto cancelled = [this] { return callback_ && callback_->CancelRequested(); };
    candidate.supportResume = ProbeRange(url, cancelled);
    if (cancelled()) return;  // given up while asking: nothing is started
    candidate.range = PlanPieces(savePath, size, candidate.supportResume,
                                 std::thread::hardware_concurrency(), connections_);
    // An old record must never describe the new temporary file.
    std::error_code ec;
    std::filesystem::remove(recordPath, ec);
    candidate.writer = std::make_shared<DownloadWriter>(tempPath);
    if (!candidate.writer->Open(size)) {
      restartPending_ = true;
      ReportLocalError("cannot create the temporary file " + tempPath + ": " +
                       ErrorText(candidate.writer->error()));
      return;
    }
  }

  // A fresh download is hashed from its first byte. One resumed from its record goes on
  // with the hashing of this run only when nothing can have changed since it stopped:
  // the same file (kept by the writer) with the stamp it had then, and no hashed byte
  // beyond what the record names as final (those are never fetched again).
  const std::optional<FileStamp> stopped = std::exchange(stoppedStamp_, std::nullopt);
  const UniqueFd writing = candidate.writer->Duplicate();
  UniqueFd readable = writing.valid() ? ReopenForReading(writing.get()) : UniqueFd();
  const bool goOn = resume && hasher_ && stopped && readable.valid() &&
                    StampOf(readable.get()) == stopped &&
                    hasher_->advanced() <= FinalPrefix(candidate.range, size);
  if (!goOn) {
    hasher_.reset();
    if (!resume && readable.valid()) {
      try {
        hasher_ = std::make_unique<FileHasher>(std::move(readable), size);
      } catch (const std::system_error&) {
        // No thread for hashing: the file is checked in full afterwards.
      }
    }
  }

  {
    std::lock_guard lock(progressLock_);
    info_ = std::move(candidate);
    lastPercent_ = -1;
    failedCount_ = 0;
    pieceCount_ = static_cast<int32_t>(info_.range.size());
    if (!resume) SaveResumeRecord();
    if (hasher_) hasher_->Advance(FinalPrefix(info_.range, info_.size));
  }

  bool anyThread = false;
  for (size_t i = 0; i < info_.range.size(); ++i) {
    const Piece& piece = info_.range[i];
    if (piece.bFinished) {
      OnProgressBytes(0, piece.tmp);
      continue;
    }
    auto record = std::make_unique<PieceThread>();
    record->worker = std::make_unique<PieceWorker>(info_.writer, this, info_.size);
    record->index = i;
    try {
      record->thread = StartThread([this, url, r = record.get()] { PieceLoop(url, r); });
    } catch (const std::system_error& e) {
      StopWorkers();
      restartPending_ = true;
      ReportError(std::string("cannot start a download thread: ") + e.what());
      return;
    }
    anyThread = true;
    std::lock_guard lock(threadsLock_);
    threads_.push_back(std::move(record));
  }
  if (!anyThread) {
    info_.writer->Close();
    OnFinished(info_.range[0].tmp);
  }
}

void Downloader::StopWorkers() {
  std::lock_guard lock(threadsLock_);
  stopped_ = true;
  for (auto& record : threads_) record->worker->stopRequested = true;
  if (info_.writer) info_.writer->Close();
  { std::lock_guard wait(waitLock_); }
  wake_.notify_all();
  for (auto& record : threads_) {
    if (record->thread.joinable()) record->thread.join();
  }
  threads_.clear();
}

void Downloader::JoinFinishing() {
  if (finishing_.joinable()) finishing_.join();
}

void Downloader::Stop() {
  std::lock_guard control(controlLock_);
  restartPending_ = false;
  StopWorkers();
  RemoveRefusedFiles();
  // Every write has ended: a resume in this run may go on hashing if nothing changes.
  stoppedStamp_ = hasher_ ? hasher_->Stamp() : std::nullopt;
}

void Downloader::Resume(bool retry) {
  retry_ = retry;
  {
    std::lock_guard lock(waitLock_);
    ++resumeGeneration_;
    // The decision releases the waiting workers: from now on no failure waits, even
    // one that checks before those workers run again.
    if (waiting_ > 0) waitedOnce_ = true;
  }
  wake_.notify_all();
  // A failure outside the piece workers left nothing running: start over from the record.
  if (retry && restartPending_.exchange(false)) Start(startUrl_, startPath_, startSize_, {});
}

int32_t Downloader::ConnectionCount() { return pieceCount_; }

void Downloader::OnPieceStarted(const Piece*) {}

void Downloader::OnProgressPercent(int32_t, uint32_t, const std::string&) {}

void Downloader::OnProgressBytes(uint64_t bytes, const std::string& tmp) {
  std::lock_guard lock(progressLock_);
  const int32_t failedBefore = failedCount_;
  bool matched = false;
  uint64_t sum = 0;
  for (Piece& piece : info_.range) {
    if (EqualsIgnoreCase(piece.tmp, tmp)) {
      piece.seek += bytes;
      matched = true;
      if (piece.failed) {
        piece.failed = false;
        --failedCount_;
      }
    }
    sum += piece.seek;
  }
  if (failedBefore != 0 && failedCount_ == 0 && stateCallback_) stateCallback_->OnErrorCleared();
  if (!matched) return;
  const auto percent =
      info_.size == 0
          ? 100
          : static_cast<int32_t>(static_cast<double>(sum) / static_cast<double>(info_.size) * 100);
  if (percent != lastPercent_) {
    lastPercent_ = percent;
    SaveResumeRecord();
  }
  if (callback_) callback_->OnProgressBytes(sum, info_.dst);
}

void Downloader::OnFinished(const std::string& tmp) {
  bool runInline = false;
  {
    std::lock_guard lock(progressLock_);
    bool complete = true;
    for (Piece& piece : info_.range) {
      if (piece.tmp == tmp) {
        piece.bFinished = true;
      } else if (!piece.bFinished) {
        complete = false;
      }
    }
    SaveResumeRecord();
    if (complete && !finishing_.joinable()) {
      try {
        finishing_ = StartThread([this] { Finish(); });
      } catch (const std::system_error&) {
        runInline = true;  // this thread's work is done: it completes the file itself
      }
    }
  }
  if (runInline) Finish();
}

void Downloader::Finish() {
  // Every piece is on disk: the hasher reads what it has not read yet.
  std::optional<FileDigest> digest;
  if (hasher_) {
    hasher_->Advance(info_.size);
    digest = hasher_->Result();
  }
  info_.writer->Close();
  const std::string tempPath = info_.dst + ".downloading";
  for (;;) {
    const uint64_t generation = ResumeGeneration();
    std::error_code ec;
    std::filesystem::rename(tempPath, info_.dst, ec);
    if (!ec) break;
    // The temporary file and the record stay; a retry renames again.
    ReportLocalError("cannot move the finished download to " + info_.dst + ": " + ec.message());
    if (!AwaitRetry(generation)) return;
  }
  if (callback_) {
    if (digest) callback_->OnDigest(info_.dst, *digest);
    callback_->OnFinished(info_.dst);
  }
}

void Downloader::PieceLoop(const std::string& url, PieceThread* record) {
  if (!record->worker) return;
  for (;;) {
    Piece piece;
    {
      std::lock_guard lock(progressLock_);
      Piece& shared = info_.range[record->index];
      // Without ranges a retry can only fetch the whole file again, from its first byte;
      // bytes hashed already would be written anew, so there is no digest.
      if (!shared.bRange && shared.seek > 0) {
        if (hasher_) hasher_->Drop();
        shared.seek = 0;
      }
      piece = shared;
    }
    if (record->worker->Attempt(url, piece)) return;
    if (stopped_) return;
    {
      std::lock_guard lock(progressLock_);
      Piece& shared = info_.range[record->index];
      // One count per failed piece, so fresh data on each of them clears the error state.
      if (!shared.failed) {
        shared.failed = true;
        ++failedCount_;
      }
    }
    const uint64_t generation = ResumeGeneration();
    const std::string reason =
        "piece " + std::to_string(record->index) + ": " + record->worker->error();
    if (record->worker->refused()) {
      // Every retry would be refused alike: reported once, and the files go at the stop.
      if (!refused_.exchange(true) && stateCallback_) stateCallback_->OnRefused(reason);
      return;
    }
    if (record->worker->localError()) {
      ReportLocalError(reason);
    } else {
      ReportError(reason);
    }
    if (!AwaitRetry(generation)) return;
  }
}

uint64_t Downloader::ResumeGeneration() {
  std::lock_guard lock(waitLock_);
  return resumeGeneration_;
}

bool Downloader::AwaitRetry(uint64_t generationAtFailure) {
  std::unique_lock lock(waitLock_);
  if (!waitedOnce_) {
    // The first failure in this engine's life waits for the owner's decision (a Resume
    // that came after the failure, even before this wait, counts).
    ++waiting_;
    wake_.wait(lock, [&] { return stopped_ || resumeGeneration_ != generationAtFailure; });
    --waiting_;
    waitedOnce_ = true;
  }
  wake_.wait_for(lock, kRetryPause, [&] { return stopped_.load(); });
  return retry_ && !stopped_;
}

void Downloader::ReportError(const std::string& reason) {
  if (stateCallback_) stateCallback_->OnError(reason);
}

void Downloader::RemoveRefusedFiles() {
  if (!refused_.exchange(false)) return;
  std::error_code ec;
  std::filesystem::remove(info_.dst + ".cfg", ec);
  std::filesystem::remove(info_.dst + ".downloading", ec);
}

void Downloader::ReportLocalError(const std::string& reason) {
  if (stateCallback_) stateCallback_->OnLocalError(reason);
}

void Downloader::SaveResumeRecord() {
  // A new file of a name of its own, created exclusively (never through a planted link),
  // renamed over the record: a crash never leaves half a record. Not flushed to disk: it
  // is rewritten every percent, and a record lost with the system only means a fresh
  // start. Failures are not reported.
  // The hasher follows the bytes that the record on disk names as final, so that a
  // download resumed from it in this run can go on hashing where it is.
  if (WriteFileAtomically(info_.dst + ".cfg", ResumeRecordText(info_), 0600, false) && hasher_) {
    hasher_->Advance(FinalPrefix(info_.range, info_.size));
  }
}

}  // namespace vellarena
