// The ranged downloader against a loopback HTTPS server with faults.
#include "download/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/file_hasher.h"
#include "server/md5.h"
#include "support/https_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using namespace std::chrono_literals;
using testing::ByteServing;
using testing::HttpsServer;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr auto kPatience = 30s;  // generous: only a broken download waits this long

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Plays the installation manager: records every report and lets the test wait for them.
class Recorder : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  void OnPieceStarted(const Piece*) override {}
  void OnProgressPercent(int32_t, uint32_t, const std::string&) override { Fail("percent"); }
  void OnProgressBytes(uint64_t bytes, const std::string& path) override {
    Add([&] {
      progress.push_back(bytes);
      paths.push_back(path);
    });
  }
  void OnFinished(const std::string& path) override {
    Add([&] { finished.push_back(path); });
  }
  void OnDigest(const std::string& path, const FileDigest& digest) override {
    Add([&] { digests.emplace_back(path, digest); });
  }
  bool CancelRequested() override { return cancel; }
  void OnError(const std::string& reason) override {
    Add([&] { errors.push_back(reason); });
  }
  void OnErrorCleared() override {
    Add([&] { ++cleared; });
  }
  void OnErrorQuiet() override { Fail("quiet"); }
  void OnSwitchEngine() override { Fail("switch"); }
  void OnLocalError(const std::string& reason) override {
    Add([&] {
      localErrors.push_back(reason);
      errors.push_back(reason);
    });
  }
  void OnRefused(const std::string& reason) override {
    Add([&] { refused.push_back(reason); });
  }

  // Waits until `done` holds (checked under the lock); false after kPatience.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, kPatience, done);
  }
  bool WaitForFinish() {
    return WaitFor([this] { return !finished.empty(); });
  }
  bool WaitForErrors(size_t n) {
    return WaitFor([this, n] { return errors.size() >= n; });
  }
  template <typename T>
  T Read(T Recorder::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  // After the engine is gone nothing may report any more.
  void Seal() {
    Add([&] { sealed = true; });
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<uint64_t> progress;
  std::vector<std::string> paths;
  std::vector<std::string> finished;
  std::vector<std::pair<std::string, FileDigest>> digests;
  std::vector<std::string> errors;  // every error, local ones too
  std::vector<std::string> localErrors;
  std::vector<std::string> refused;
  int cleared = 0;
  bool sealed = false;
  std::atomic<bool> cancel{false};

 private:
  void Add(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(sealed) << "a report arrived after the engine was destroyed";
      change();
    }
    wake.notify_all();
  }
  void Fail(const char* what) { ADD_FAILURE() << "unexpected report " << what; }
};

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() {
    Deployment deployment = DeploymentFor(server);
    deployment.connectTimeoutSeconds = 3;
    deployment.lowSpeedTimeSeconds = 1;
    SetDeployment(deployment);
    url = server.BaseUrl() + "/file.bin";
    savePath = (dir / "file.bin").string();
  }
  ~DownloaderTest() override { SetDeployment(Deployment::Compiled()); }

  void Serve(ByteServing serving) { server.Get("/file.bin", server.Bytes(std::move(serving))); }
  void ServeData() { Serve({.data = data}); }
  std::vector<RecordedRequest> Gets() {
    std::vector<RecordedRequest> gets;
    for (auto& request : server.RequestsFor("/file.bin")) {
      if (request.method == "GET") gets.push_back(request);
    }
    return gets;
  }
  size_t Heads() {
    size_t n = 0;
    for (auto& request : server.RequestsFor("/file.bin")) n += request.method == "HEAD";
    return n;
  }
  void ExpectComplete() {
    EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
    EXPECT_TRUE(ReadFile(savePath) == data) << "the finished file differs from the served one";
    EXPECT_FALSE(fs::exists(savePath + ".downloading"));
    DownloadInfo record;
    ASSERT_TRUE(LoadResumeRecord(savePath + ".cfg", record));
    for (const Piece& piece : record.range) EXPECT_TRUE(piece.bFinished);
  }
  // A record and temporary file as a stopped run leaves them: `seeks` bytes of each piece
  // on disk (the rest of the file is junk), pieces with a full seek finished.
  void LeaveStoppedRun(const std::vector<uint64_t>& seeks) {
    DownloadInfo info;
    info.supportResume = true;
    info.size = data.size();
    info.url = url;
    info.dst = savePath;
    info.range = PlanPieces(savePath, info.size, true, static_cast<uint32_t>(seeks.size()));
    std::string temp(data.size(), '\x5A');
    for (size_t i = 0; i < seeks.size(); ++i) {
      Piece& piece = info.range[i];
      piece.seek = seeks[i];
      piece.bFinished = seeks[i] == PieceTotal(piece, info.size);
      temp.replace(piece.start, piece.seek, data, piece.start, piece.seek);
    }
    WriteFile(savePath + ".cfg", ResumeRecordText(info));
    WriteFile(savePath + ".downloading", temp);
  }

  HttpsServer server;
  TempDir dir;
  Recorder recorder;
  std::string data = RandomBytes(3'000'001, 7);
  std::string url;
  std::string savePath;
};

// The plan's piece count, or the chosen connection count (0: none chosen).
class RangedPieces : public DownloaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(RangedPieces, DownloadInRangedPieces) {
  const int32_t connections = GetParam();
  ServeData();
  {
    Downloader downloader(&recorder, &recorder);
    downloader.SetConnections(connections);
    downloader.Start(url, savePath, data.size(), "ignored");
    ASSERT_TRUE(recorder.WaitForFinish());
    EXPECT_EQ(downloader.ConnectionCount(),
              connections > 0 ? connections
                              : PieceCount(data.size(), true, std::thread::hardware_concurrency()));
  }
  recorder.Seal();
  ExpectComplete();
  EXPECT_EQ(Heads(), 1u);
  std::vector<std::string> ranges;
  for (auto& get : Gets()) ranges.push_back(get.Header("Range"));
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> planned;
  for (const Piece& piece :
       PlanPieces(savePath, data.size(), true, std::thread::hardware_concurrency(), connections)) {
    planned.push_back("bytes=" + PieceRange(piece));
  }
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(ranges, planned);
  // Progress counts the extra byte of every piece but the last.
  EXPECT_EQ(recorder.Read(&Recorder::progress).back(), data.size() + planned.size() - 1);
  EXPECT_EQ(recorder.Read(&Recorder::paths).back(), savePath);
  EXPECT_TRUE(recorder.Read(&Recorder::errors).empty());
}

INSTANTIATE_TEST_SUITE_P(Connections, RangedPieces, ::testing::Values(0, 1, 5, 16));

// Every byte a progress report counts is in the temporary file when it is reported,
// also on a link that delivers each block slowly, and also when a connection drops.
TEST_F(DownloaderTest, ProgressCountsOnlyBytesOnDisk) {
  struct Checker : Recorder {
    void OnProgressBytes(uint64_t bytes, const std::string& path) override {
      const std::string onDisk = ReadFile(temp);
      if (bytes > onDisk.size() || onDisk.compare(0, bytes, *data, 0, bytes) != 0) {
        ADD_FAILURE() << "reported " << bytes << " bytes before they were written";
      }
      Recorder::OnProgressBytes(bytes, path);
    }
    std::string temp;
    const std::string* data = nullptr;
  } checker;
  checker.temp = savePath + ".downloading";
  checker.data = &data;
  Serve({.data = data, .dropAfter = 2'500'000, .bytesPerSecond = 2'000'000});
  {
    Downloader downloader(&checker, &checker);
    downloader.SetConnections(1);  // one piece: the reported sum is the written prefix
    downloader.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(checker.WaitForErrors(1));
    downloader.Resume(true);
    ASSERT_TRUE(checker.WaitForFinish());
  }
  EXPECT_TRUE(ReadFile(savePath) == data);
  const auto progress = checker.Read(&Recorder::progress);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), data.size());
  // What arrived before the connection dropped was kept, not fetched again.
  const auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("Range"), "bytes=2500000-3000001");
}

TEST_F(DownloaderTest, DroppedConnectionWaitsForResumeThenCompletes) {
  Serve({.data = data, .dropAfter = 200'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  const size_t pieces = static_cast<size_t>(downloader.ConnectionCount());
  ASSERT_TRUE(recorder.WaitForErrors(pieces));
  // The first failure waits for the owner's answer: no piece asks again meanwhile.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Gets().size(), pieces);
  EXPECT_EQ(recorder.Read(&Recorder::errors).size(), pieces);
  EXPECT_NE(recorder.Read(&Recorder::errors)[0].find("piece"), std::string::npos);

  ServeData();
  server.ClearRequests();
  downloader.Resume(true);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(recorder.Read(&Recorder::cleared), 1);
  // Each piece continued where its bytes ended, not from its start.
  const auto plan = PlanPieces(savePath, data.size(), true, static_cast<uint32_t>(pieces));
  std::vector<std::string> ranges, expected;
  for (auto& get : Gets()) ranges.push_back(get.Header("Range"));
  for (Piece resumed : plan) {
    resumed.seek = 200'000;
    expected.push_back("bytes=" + PieceRange(resumed));
  }
  std::sort(ranges.begin(), ranges.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
}

TEST_F(DownloaderTest, ResumeFalseEndsTheWorkers) {
  Serve({.data = data, .dropAfter = 100'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  const size_t pieces = static_cast<size_t>(downloader.ConnectionCount());
  ASSERT_TRUE(recorder.WaitForErrors(pieces));
  ServeData();
  server.ClearRequests();
  downloader.Resume(false);
  std::this_thread::sleep_for(1200ms);  // past the retry pause
  EXPECT_TRUE(Gets().empty());
  EXPECT_TRUE(recorder.Read(&Recorder::finished).empty());
  EXPECT_EQ(recorder.Read(&Recorder::errors).size(), pieces);
  EXPECT_FALSE(fs::exists(savePath));
}

TEST_F(DownloaderTest, LaterFailuresRetryWithoutWaiting) {
  Serve({.data = data, .dropAfter = 100'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  const size_t pieces = static_cast<size_t>(downloader.ConnectionCount());
  ASSERT_TRUE(recorder.WaitForErrors(pieces));
  downloader.Resume(true);
  // Still dropping: every further failure is retried after the pause, unasked, and each
  // attempt brings 100,000 more bytes.
  ASSERT_TRUE(recorder.WaitForErrors(pieces + 4));
  ServeData();
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
}

TEST_F(DownloaderTest, StalledServerTripsTheLowSpeedLimit) {
  Serve({.data = data, .stallAfter = 50'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForErrors(static_cast<size_t>(downloader.ConnectionCount())));
  EXPECT_NE(recorder.Read(&Recorder::errors)[0].find("too slow"), std::string::npos)
      << recorder.Read(&Recorder::errors)[0];
  ServeData();
  downloader.Resume(true);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
}

TEST_F(DownloaderTest, ServerWithoutRangesGetsOneUnrangedRequestRetriedFromTheStart) {
  Serve({.data = data, .ranges = false, .dropAfter = 1'000'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  EXPECT_EQ(downloader.ConnectionCount(), 1);
  ASSERT_TRUE(recorder.WaitForErrors(1));
  Serve({.data = data, .ranges = false});
  downloader.Resume(true);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  for (auto& get : Gets()) EXPECT_EQ(get.Header("Range"), "");
  EXPECT_EQ(Gets().size(), 2u);
  // The retry counted from zero again: the last report is the file size exactly.
  EXPECT_EQ(recorder.Read(&Recorder::progress).back(), data.size());
}

TEST_F(DownloaderTest, FinishedRecordCompletesAtOnceWithoutARequest) {
  LeaveStoppedRun({1'500'001, 1'500'001});
  {
    Downloader downloader(&recorder, &recorder);
    downloader.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(recorder.WaitForFinish());
  }
  recorder.Seal();
  ExpectComplete();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(recorder.Read(&Recorder::progress).front(), data.size() + 1);
}

TEST_F(DownloaderTest, StartAfterARecordedStopResumesEachPieceFromItsSeek) {
  // Piece 0 finished, piece 1 has 12,345 bytes, piece 2 none.
  LeaveStoppedRun({1'000'001, 12'345, 0});
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  // The bytes already on disk are reported before Start returns.
  ASSERT_FALSE(recorder.Read(&Recorder::progress).empty());
  EXPECT_EQ(recorder.Read(&Recorder::progress).front(), 1'000'001u + 12'345u);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 0u);
  std::vector<std::string> ranges;
  for (auto& get : Gets()) ranges.push_back(get.Header("Range"));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1012345-2000000", "bytes=2000000-3000001"}));
}

TEST_F(DownloaderTest, StopThenStartContinuesFromTheRecord) {
  Serve({.data = data, .bytesPerSecond = 2'000'000});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitFor(
      [&] { return !recorder.progress.empty() && recorder.progress.back() > data.size() / 5; }));
  downloader.Stop();
  EXPECT_FALSE(fs::exists(savePath));
  DownloadInfo stopped;
  ASSERT_TRUE(LoadResumeRecord(savePath + ".cfg", stopped));
  ASSERT_TRUE(RecordMatches(stopped, url, savePath, data.size()));

  ServeData();
  server.ClearRequests();
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 0u);
  // Every unfinished piece asked exactly for what the record says it lacks.
  std::vector<std::string> expected, ranges;
  bool someResumed = false;
  for (const Piece& piece : stopped.range) {
    if (!piece.bFinished) expected.push_back("bytes=" + PieceRange(piece));
    someResumed |= !piece.bFinished && piece.seek > 0;
  }
  for (auto& get : Gets()) ranges.push_back(get.Header("Range"));
  std::sort(expected.begin(), expected.end());
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(someResumed);
}

// The digest reported with a finished download is exactly the MD5 of the file as it is
// on disk, however the download came to its end; where that cannot be vouched for, no
// digest is given and the file is checked in full.
enum class Course {
  kFresh,
  kOnePiece,
  kRetried,              // connections drop again and again, each retry goes on
  kPiecesDisagree,       // the server sends other bytes to every piece but the first
  kResumedInRun,         // stopped, then started again by the same engine
  kChangedWhileStopped,  // the same, with a byte of the temporary file changed meanwhile
  kRestarted,            // resumed from the record of an earlier run of the program
  kUnrangedRetried,      // a server without ranges: a retry fetches every byte again
};

struct DigestCase {
  const char* name;
  Course course;
  bool digest;  // a digest is reported
};

void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

class DigestWhileDownloading : public DownloaderTest,
                               public ::testing::WithParamInterface<DigestCase> {
 protected:
  void StopPartWay(Downloader& downloader) {
    Serve({.data = data, .bytesPerSecond = 300'000});
    downloader.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(recorder.WaitFor(
        [&] { return !recorder.progress.empty() && recorder.progress.back() > 600'000; }));
    downloader.Stop();
    ASSERT_TRUE(recorder.Read(&Recorder::finished).empty()) << "finished before the stop";
    ServeData();
  }
};

TEST_P(DigestWhileDownloading, IsTheFullCheckOfTheFileOrNone) {
  Downloader downloader(&recorder, &recorder);
  downloader.SetConnections(3);
  bool started = false;  // the course started the download that is to finish
  switch (GetParam().course) {
    case Course::kFresh:
      ServeData();
      break;
    case Course::kOnePiece:
      ServeData();
      downloader.SetConnections(1);
      break;
    case Course::kRetried:
      Serve({.data = data, .dropAfter = 300'000});
      downloader.Start(url, savePath, data.size(), "");
      ASSERT_TRUE(recorder.WaitForErrors(1));
      downloader.Resume(true);
      started = true;
      break;
    case Course::kPiecesDisagree: {
      const std::string other = RandomBytes(data.size(), 8);
      server.Get("/file.bin",
                 [whole = server.Bytes({.data = data}), changed = server.Bytes({.data = other})](
                     const httplib::Request& request, httplib::Response& response) {
                   const bool first = request.get_header_value("Range").rfind("bytes=0-", 0) == 0;
                   (first ? whole : changed)(request, response);
                 });
      break;
    }
    case Course::kResumedInRun:
      StopPartWay(downloader);
      break;
    case Course::kChangedWhileStopped: {
      StopPartWay(downloader);
      std::string temp = ReadFile(savePath + ".downloading");
      temp[10] = static_cast<char>(~temp[10]);
      WriteFile(savePath + ".downloading", temp);  // in place: the same file
      break;
    }
    case Course::kRestarted:
      LeaveStoppedRun({1'000'001, 400'000, 0});
      ServeData();
      break;
    case Course::kUnrangedRetried:
      Serve({.data = data, .ranges = false, .dropAfter = 1'000'000});
      downloader.Start(url, savePath, data.size(), "");
      ASSERT_TRUE(recorder.WaitForErrors(1));
      ServeData();
      downloader.Resume(true);
      started = true;
      break;
  }
  if (!started) downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  const auto digests = recorder.Read(&Recorder::digests);
  if (!GetParam().digest) {
    EXPECT_TRUE(digests.empty());
    return;
  }
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].first, savePath);
  EXPECT_EQ(digests[0].second.md5, FileMd5(savePath));
  EXPECT_EQ(digests[0].second.stamp, StampOfPath(savePath));
  if (GetParam().course != Course::kPiecesDisagree) {
    EXPECT_TRUE(ReadFile(savePath) == data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Courses, DigestWhileDownloading,
    ::testing::Values(DigestCase{"fresh", Course::kFresh, true},
                      DigestCase{"one_piece", Course::kOnePiece, true},
                      DigestCase{"retried", Course::kRetried, true},
                      DigestCase{"pieces_disagree", Course::kPiecesDisagree, true},
                      DigestCase{"resumed_in_the_run", Course::kResumedInRun, true},
                      DigestCase{"changed_while_stopped", Course::kChangedWhileStopped, false},
                      DigestCase{"restarted", Course::kRestarted, false},
                      DigestCase{"unranged_retried", Course::kUnrangedRetried, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForeignRecordCase {
  const char* name;
  void (*change)(DownloadInfo&);
};

class ForeignRecord : public DownloaderTest,
                      public ::testing::WithParamInterface<ForeignRecordCase> {};

TEST_P(ForeignRecord, IsIgnoredAndTheFileDownloadedAfresh) {
  LeaveStoppedRun({1'500'001, 1'500'001});  // every piece finished ...
  DownloadInfo record;
  ASSERT_TRUE(LoadResumeRecord(savePath + ".cfg", record));
  GetParam().change(record);  // ... but for another download
  WriteFile(savePath + ".cfg", ResumeRecordText(record));
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 1u);
  for (auto& get : Gets()) {
    const std::string range = get.Header("Range");
    bool fromAPieceStart = false;
    for (const Piece& piece :
         PlanPieces(savePath, data.size(), true, std::thread::hardware_concurrency())) {
      fromAPieceStart |= range == "bytes=" + PieceRange(piece);
    }
    EXPECT_TRUE(fromAPieceStart) << range;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRecord,
    ::testing::Values(ForeignRecordCase{"OtherUrl", [](DownloadInfo& r) { r.url += "?v=2"; }},
                      ForeignRecordCase{"OtherSize",
                                        [](DownloadInfo& r) {
                                          r.size -= 1;
                                          r.range.back().length -= 1;
                                          r.range.back().seek -= 1;
                                        }},
                      ForeignRecordCase{"OtherDestination",
                                        [](DownloadInfo& r) { r.dst += ".old"; }},
                      ForeignRecordCase{"FromServerWithoutRanges",
                                        [](DownloadInfo& r) { r.supportResume = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, LostTemporaryFileDiscardsTheRecord) {
  LeaveStoppedRun({1'500'001, 1'500'001});
  fs::remove(savePath + ".downloading");
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 1u);
}

class DamagedRecordStart : public DownloaderTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedRecordStart, PlansAfresh) {
  LeaveStoppedRun({1'500'001, 1'500'001});
  std::string text = ReadFile(savePath + ".cfg");
  const std::string damage = GetParam();
  if (damage == "truncated") text.resize(text.size() - 9);
  if (damage == "wrong type") text.replace(text.find("\"size\":"), 7, "\"size\":\"1\",\"x\":");
  if (damage == "missing member") text.replace(text.find("\"supportResume\""), 1, "\"_");
  WriteFile(savePath + ".cfg", text);
  DownloadInfo unused;
  ASSERT_FALSE(LoadResumeRecord(savePath + ".cfg", unused));
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 1u);
  EXPECT_EQ(Gets().size(), static_cast<size_t>(
                               PieceCount(data.size(), true, std::thread::hardware_concurrency())));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedRecordStart,
                         ::testing::Values("truncated", "wrong type", "missing member"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Servers that answer a range with other bytes than asked: the attempt fails and no
// file is ever reported complete.
struct LyingCase {
  const char* name;
  // Answers a request for [first, last] of `data`.
  void (*answer)(const std::string& data, uint64_t first, uint64_t last, httplib::Response&);
};

class LyingServer : public DownloaderTest, public ::testing::WithParamInterface<LyingCase> {};

TEST_P(LyingServer, FailsTheAttempt) {
  server.Get("/file.bin", [this](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Accept-Ranges", "bytes");
    uint64_t first = 0, last = data.size() - 1;
    if (request.has_header("Range")) {
      std::sscanf(request.get_header_value("Range").c_str(), "bytes=%lu-%lu", &first, &last);
      last = std::min<uint64_t>(last, data.size() - 1);
    }
    if (request.method == "HEAD") {
      response.status = 206;
      response.set_header("Content-Range", "bytes 0-1/" + std::to_string(data.size()));
      return;
    }
    GetParam().answer(data, first, last, response);
  });
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  const size_t pieces = static_cast<size_t>(downloader.ConnectionCount());
  ASSERT_TRUE(recorder.WaitForErrors(pieces));
  downloader.Stop();
  EXPECT_TRUE(recorder.Read(&Recorder::finished).empty());
  EXPECT_FALSE(fs::exists(savePath));
  DownloadInfo record;
  ASSERT_TRUE(LoadResumeRecord(savePath + ".cfg", record));
  for (const Piece& piece : record.range) EXPECT_FALSE(piece.bFinished);
}

void Partial(httplib::Response& response, const std::string& data, uint64_t first, uint64_t last,
             const std::string& contentRange) {
  response.status = 206;
  response.set_header("Content-Range", contentRange);
  response.set_content(data.substr(first, last - first + 1), "application/octet-stream");
}

std::string Range(uint64_t first, uint64_t last, size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LyingServer,
    ::testing::Values(LyingCase{"FewerBytesThanAsked",
                                [](const std::string& d, uint64_t f, uint64_t l,
                                   httplib::Response& r) {
                                  Partial(r, d, f, l - 10, Range(f, l - 10, d.size()));
                                }},
                      LyingCase{
                          "MoreBytesThanAsked",
                          [](const std::string& d, uint64_t f, uint64_t l, httplib::Response& r) {
                            r.status = 206;
                            r.set_header("Content-Range", Range(f, l, d.size()));
                            r.set_content(d.substr(f, l - f + 1) + "extra",
                                          "application/octet-stream");
                          }},
                      LyingCase{"WholeFileForARange",
                                [](const std::string& d, uint64_t, uint64_t, httplib::Response& r) {
                                  r.status = 200;
                                  r.set_content(d + d, "application/octet-stream");
                                }},
                      LyingCase{
                          "OtherStartInContentRange",
                          [](const std::string& d, uint64_t f, uint64_t l, httplib::Response& r) {
                            Partial(r, d, f, l, Range(f + 1, l, d.size()));
                          }},
                      LyingCase{
                          "OtherTotalInContentRange",
                          [](const std::string& d, uint64_t f, uint64_t l, httplib::Response& r) {
                            Partial(r, d, f, l, Range(f, l, d.size() + 1));
                          }},
                      LyingCase{
                          "NoContentRange",
                          [](const std::string& d, uint64_t f, uint64_t l, httplib::Response& r) {
                            r.status = 206;
                            r.set_content(d.substr(f, l - f + 1), "application/octet-stream");
                          }},
                      LyingCase{"ErrorStatus",
                                [](const std::string&, uint64_t, uint64_t, httplib::Response& r) {
                                  r.status = 404;
                                  r.set_content("<html>not here</html>", "text/html");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, ShortUnrangedFileIsAFailedAttempt) {
  Serve({.data = data.substr(0, data.size() - 1), .ranges = false});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForErrors(1));
  downloader.Stop();
  EXPECT_TRUE(recorder.Read(&Recorder::finished).empty());
  EXPECT_FALSE(fs::exists(savePath));
}

TEST_F(DownloaderTest, FailedRenameKeepsTheFilesAndARetryFinishes) {
  ServeData();
  fs::create_directories(savePath + "/occupied");  // the final name is taken by a folder
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForErrors(1));
  EXPECT_TRUE(recorder.Read(&Recorder::finished).empty());
  EXPECT_NE(recorder.Read(&Recorder::errors)[0].find("cannot move"), std::string::npos);
  EXPECT_EQ(ReadFile(savePath + ".downloading"), data);
  EXPECT_TRUE(fs::exists(savePath + ".cfg"));
  fs::remove_all(savePath);
  const size_t gets = Gets().size();
  downloader.Resume(true);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Gets().size(), gets);  // nothing downloaded again
}

TEST_F(DownloaderTest, TemporaryFileThatCannotBeMadeIsReportedAndRetried) {
  ServeData();
  fs::create_directories(savePath + ".downloading/occupied");
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_EQ(recorder.Read(&Recorder::errors).size(), 1u);
  EXPECT_NE(recorder.Read(&Recorder::errors)[0].find("temporary file"), std::string::npos);
  EXPECT_TRUE(Gets().empty());
  fs::remove_all(savePath + ".downloading");
  downloader.Resume(true);
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
}

// Fails the n-th thread start (1 and up: the piece threads in order, then the
// finishing thread), as a system out of threads would.
class FailingThreads : public Downloader {
 public:
  FailingThreads(Recorder* recorder, int failingCall)
      : Downloader(recorder, recorder), failingCall_(failingCall) {}

 protected:
  std::thread StartThread(std::function<void()> body) override {
    if (++calls_ == failingCall_) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return Downloader::StartThread(std::move(body));
  }

 private:
  const int failingCall_;
  std::atomic<int> calls_{0};
};

class ThreadStartFailure : public DownloaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadStartFailure, IsReportedAndARetryStartsOver) {
  ServeData();
  FailingThreads downloader(&recorder, GetParam());
  downloader.Start(url, savePath, data.size(), "");
  if (GetParam() <= downloader.ConnectionCount()) {
    ASSERT_EQ(recorder.Read(&Recorder::errors).size(), 1u);
    EXPECT_NE(recorder.Read(&Recorder::errors)[0].find("thread"), std::string::npos);
    downloader.Resume(true);
  }
  // Without a finishing thread the last piece's thread completes the file itself.
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadStartFailure, ::testing::Values(1, 2, 3, 4));

TEST_F(DownloaderTest, DestructionDuringTransfersJoinsEveryThread) {
  Serve({.data = data, .bytesPerSecond = 500'000});
  {
    Downloader downloader(&recorder, &recorder);
    downloader.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.progress.empty(); }));
  }
  recorder.Seal();
  std::this_thread::sleep_for(200ms);  // a stray thread would report now
  EXPECT_FALSE(fs::exists(savePath));
}

TEST_F(DownloaderTest, StopWakesAWorkerWaitingForResume) {
  Serve({.data = data, .dropAfter = 1000});
  {
    Downloader downloader(&recorder, &recorder);
    downloader.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(recorder.WaitForErrors(1));
    downloader.Stop();
  }
  recorder.Seal();
}

TEST_F(DownloaderTest, EmptyFile) {
  data.clear();
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, 0, "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
}

TEST_F(DownloaderTest, ProgressForAnUnknownPieceReportsNothing) {
  LeaveStoppedRun({1'500'001, 1'500'001});
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  const size_t reports = recorder.Read(&Recorder::progress).size();
  downloader.OnProgressBytes(5, savePath + "_id_7");
  EXPECT_EQ(recorder.Read(&Recorder::progress).size(), reports);
}

TEST_F(DownloaderTest, UnreachableServerIsAnError) {
  const std::string closed = "https://127.0.0.1:1/file.bin";
  Downloader downloader(&recorder, &recorder);
  downloader.Start(closed, savePath, data.size(), "");
  EXPECT_EQ(downloader.ConnectionCount(), 1);  // the probe failed: one unranged piece
  ASSERT_TRUE(recorder.WaitForErrors(1));
}

// An address the transfer policy refuses, given or reached by a redirect, is reported
// once as refused and never retried; once stopped, the download leaves nothing behind.
TEST_F(DownloaderTest, RefusedAddressesEndAtOnceAndLeaveNothing) {
  const auto redirect = [](std::string target) {
    return [target](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", target);
    };
  };
  server.Get("/loop", redirect("/loop"));
  struct Case {
    std::string name;
    std::string url;   // a path on the server, or a whole URL
    std::string said;  // part of the reason
  };
  const std::string plain = "http://" + server.HostPort() + "/file.bin";
  const std::vector<Case> cases = {
      {"file", "file:///etc/hostname", "file"},
      {"ftp", "ftp://127.0.0.1:1/file.bin", "ftp"},
      {"gopher", "gopher://127.0.0.1:1/file.bin", "gopher"},
      {"plain http", plain, "http"},
      {"redirect to file", "/to-file", "file"},
      {"redirect to ftp", "/to-ftp", "ftp"},
      {"redirect to gopher", "/to-gopher", "gopher"},
      {"redirect to plain http", "/to-http", "http"},
      {"redirect loop", "/loop", "redirects"},
  };
  server.Get("/to-file", redirect("file:///etc/hostname"));
  server.Get("/to-ftp", redirect("ftp://127.0.0.1:1/file.bin"));
  server.Get("/to-gopher", redirect("gopher://127.0.0.1:1/file.bin"));
  server.Get("/to-http", redirect(plain));
  for (const Case& c : cases) {
    const std::string address = c.url.front() == '/' ? server.BaseUrl() + c.url : c.url;
    Recorder refusals;
    server.ClearRequests();
    {
      Downloader downloader(&refusals, &refusals);
      downloader.Start(address, savePath, data.size(), "");
      ASSERT_TRUE(refusals.WaitFor([&] { return !refusals.refused.empty(); })) << c.name;
      downloader.Resume(true);  // an owner that retries anyway changes nothing
      downloader.Stop();
    }
    const auto refused = refusals.Read(&Recorder::refused);
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_NE(refused[0].find(c.said), std::string::npos) << c.name << ": " << refused[0];
    EXPECT_TRUE(refusals.Read(&Recorder::errors).empty()) << c.name;
    EXPECT_TRUE(refusals.Read(&Recorder::finished).empty()) << c.name;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      ADD_FAILURE() << c.name << " left " << entry.path();
    }
    // One request per piece and redirect, none again.
    size_t gets = 0;
    for (const auto& request : server.Requests()) gets += request.method == "GET";
    EXPECT_LE(gets, c.name == "redirect loop" ? 11u : 1u) << c.name;
  }
}

TEST(ProbeRange, NeedsAContentRangeAnswer) {
  HttpsServer server;
  SetDeployment(DeploymentFor(server));
  server.Get("/ranges", server.Bytes({.data = "0123456789"}));
  server.Get("/none", server.Bytes({.data = "0123456789", .ranges = false}));
  EXPECT_TRUE(ProbeRange(server.BaseUrl() + "/ranges"));
  EXPECT_FALSE(ProbeRange(server.BaseUrl() + "/none"));
  EXPECT_FALSE(ProbeRange(server.BaseUrl() + "/missing"));
  auto requests = server.RequestsFor("/ranges");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-1");
  SetDeployment(Deployment::Compiled());
}

TEST(ProbeRange, RefusesAnUntrustedCertificate) {
  HttpsServer server({.untrusted = true});
  SetDeployment(DeploymentFor(server));
  server.Get("/ranges", server.Bytes({.data = "0123456789"}));
  EXPECT_FALSE(ProbeRange(server.BaseUrl() + "/ranges"));
  EXPECT_TRUE(server.Requests().empty());
  SetDeployment(Deployment::Compiled());
}

// What someone else who can write the downloads' folder may leave beside a download:
// links to a file of the user's, FIFOs, files of their own or that they can write. The
// download ignores all of it, never writes through a link and never blocks.
class PlantedFile : public DownloaderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlantedFile, IsNeitherUsedNorWrittenThrough) {
  const std::string planted = GetParam();
  const fs::path victim = dir / "elsewhere/victim";
  const std::string victimContent(data.size(), 'v');
  WriteFile(victim, victimContent);
  const std::string foreign = RandomBytes(data.size(), 99);
  if (planted == "record part linked") {
    fs::create_symlink(victim, savePath + ".cfg.new");
  } else if (planted == "temporary file linked") {
    LeaveStoppedRun({1'000'000, 1'000'000});
    fs::remove(savePath + ".downloading");
    fs::create_symlink(victim, savePath + ".downloading");
  } else if (planted == "record is a FIFO" || planted == "temporary file is a FIFO") {
    const char* suffix = planted == "record is a FIFO" ? ".cfg" : ".downloading";
    ASSERT_EQ(::mkfifo((savePath + suffix).c_str(), 0666), 0);
  } else {
    // A record of a finished download and a temporary file with someone else's bytes.
    LeaveStoppedRun({1'500'001, 1'500'001});
    WriteFile(savePath + ".downloading", foreign);
    if (planted == "files of another user") {
      ASSERT_EQ(::chown((savePath + ".cfg").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown((savePath + ".downloading").c_str(), 65534, 65534), 0);
    } else {
      fs::permissions(savePath + ".downloading", fs::perms::others_write, fs::perm_options::add);
    }
  }
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish()) << ::testing::PrintToString(recorder.errors);
  ExpectComplete();
  EXPECT_TRUE(ReadFile(victim) == victimContent) << "written through a planted link";
  EXPECT_TRUE(fs::is_symlink(victim) || fs::is_regular_file(victim));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedFile,
                         ::testing::Values("record part linked", "temporary file linked",
                                           "record is a FIFO", "temporary file is a FIFO",
                                           "files of another user",
                                           "temporary file writable by others"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(DownloaderTest, ANonUtf8PathResumesFromItsRecord) {
  savePath = (dir / "caf\xe9 \xff\xfe.bin").string();
  LeaveStoppedRun({1'000'000, 1'500'001});
  ServeData();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForFinish());
  ExpectComplete();
  EXPECT_EQ(Heads(), 0u) << "planned afresh instead of resuming";
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(Gets()[0].Header("Range"), "bytes=1000000-1500000");
}

// Failures of the local file system keep the system's reason and are reported as local.
TEST_F(DownloaderTest, ALocalFileErrorKeepsTheSystemReason) {
  ServeData();
  WriteFile(dir / "not-a-folder", "x");
  savePath = (dir / "not-a-folder/file.bin").string();
  Downloader downloader(&recorder, &recorder);
  downloader.Start(url, savePath, data.size(), "");
  const auto local = recorder.Read(&Recorder::localErrors);
  ASSERT_EQ(local.size(), 1u) << ::testing::PrintToString(recorder.Read(&Recorder::errors));
  EXPECT_NE(local[0].find(savePath + ".downloading: Not a directory"), std::string::npos)
      << local[0];
  EXPECT_TRUE(Gets().empty());
}

TEST_F(DownloaderTest, AFullDiskEndsWithTheSystemReason) {
  if (::geteuid() != 0 || testing::RunProgram({"unshare", "-m", "true"}).exitCode != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own for a small file system";
  }
  ServeData();
  ::setenv("VELLARENA_CA_BUNDLE", HttpsServer::TestCaFile().c_str(), 1);
  const fs::path small = dir / "small";
  fs::create_directories(small);
  const std::string target = (small / "file.bin").string();
  // A file system of 1 MiB for the 3 MB download.
  const testing::ProgramResult result = testing::RunProgram(
      {"unshare", "-m", "sh", "-c", R"(mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@")",
       "sh", small.string(), TEST_PROGRAM_DIR "/download_child", url, target,
       std::to_string(data.size())});
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_NE(result.output.find(target + ".downloading: No space left on device"), std::string::npos)
      << result.output;
}

TEST_F(DownloaderTest, ACancellationEndsTheRangeProbeAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asked;
  std::once_flag once;
  // A server that holds the probe far longer than anyone waits for a cancellation.
  server.Get("/file.bin", [&, released](const httplib::Request&, httplib::Response& response) {
    std::call_once(once, [&] { asked.set_value(); });
    released.wait_for(120s);
    response.status = 503;
  });
  Deployment deployment = DeploymentFor(server);
  deployment.connectTimeoutSeconds = 120;
  SetDeployment(deployment);
  Downloader downloader(&recorder, &recorder);
  auto started =
      std::async(std::launch::async, [&] { downloader.Start(url, savePath, data.size(), ""); });
  ASSERT_EQ(asked.get_future().wait_for(kPatience), std::future_status::ready);
  recorder.cancel = true;
  const bool ended = started.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ended) << "the probe outlived the cancellation";
  EXPECT_TRUE(Gets().empty());
  EXPECT_TRUE(recorder.Read(&Recorder::errors).empty());
}

}  // namespace
}  // namespace vellarena
