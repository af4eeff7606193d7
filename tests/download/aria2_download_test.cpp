// The helper-program engine: its output parsing, its argument vector, and whole runs of
// the real aria2c (and of small stand-in scripts where a behaviour of the pipe or of the
// process group is the point) against a loopback HTTPS server.
#include "download/aria2_download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcert/devcert.h"
#include "download/downloader.h"
#include "install/install_man.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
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

constexpr auto kPatience = 60s;  // generous: only a broken run waits this long

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Aria2c() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/aria2c";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// ---------------------------------------------------------------------------------------
// Output lines

struct SummaryCase {
  std::string line;
  std::optional<HelperProgress> expected;
};

TEST(Aria2Output, SummaryLines) {
  const std::vector<SummaryCase> cases = {
      {"[#a1b2c3 10MiB/100MiB(10%) CN:5 DL:2.5MiB ETA:36s]", HelperProgress{10, 2621440}},
      {"[#a1b2c3 1.0GiB/3.0GiB(33%) CN:5 DL:1.5GiB ETA:1s]", HelperProgress{33, 1610612736}},
      {"[#a1b2c3 10MiB/100MiB(10%) CN:5 DL:512B ETA:36s]", HelperProgress{10, 524288}},
      {"[#2089b0 400KiB/33MiB(1%) CN:5 DL:115KiB ETA:4m47s]", HelperProgress{1, 117760}},
      // What aria2c 1.36 prints first on a pipe, and a line with text around it.
      {"[#d7d3dc 0B/28MiB(0%) CN:1 DL:15KiB ETA:30m56s]", HelperProgress{0, 15360}},
      {"12/13 04:41 [#ab 1MiB/2MiB(50%) CN:1 DL:1MiB ETA:1s] more", HelperProgress{50, 1048576}},
      // The readout as aria2c 1.36 writes it to a terminal, colours included.
      {"\r\x1b[35m[\x1b[0m#bc89a5 11MiB/28MiB\x1b[36m(41%)\x1b[0m CN:1 DL:\x1b[32m5.3MiB\x1b[0m "
       "ETA:\x1b[33m3s\x1b[0m\x1b[35m]\x1b[0m\x1b[0m",
       HelperProgress{41, 5557452}},
      // A speed past 4 GiB/s ends at the largest 32-bit count instead of wrapping.
      {"[#ab 1GiB/9GiB(11%) CN:5 DL:9.0GiB ETA:1s]", HelperProgress{11, 4294967295u}},
      // No percentage (unknown size), no ETA, the completion message, garbage.
      {"[#a1b2c3 10MiB/0B CN:5 DL:2.5MiB]", std::nullopt},
      {"[#a1b2c3 10MiB/100MiB(10%) CN:5 DL:2.5MiB]", std::nullopt},
      {"(OK):download completed.", std::nullopt},
      {"", std::nullopt},
      {"[#", std::nullopt},
      {"DL:5MiB ETA:1s", std::nullopt},
      {"[#a1b2c3 10MiB/100MiB(99999999999%) CN:5 DL:1MiB ETA:1s]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSummaryLine(WithoutTerminalCodes(c.line)), c.expected) << c.line;
  }
  EXPECT_TRUE(IsCompletionLine("(OK):download completed."));
  EXPECT_FALSE(IsCompletionLine("(ERR):error occurred."));
  EXPECT_FALSE(IsCompletionLine("[#a1b2c3 10MiB/100MiB(10%) CN:5 DL:2.5MiB ETA:36s]"));
}

TEST(Aria2Output, LinesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\r\n"}, {"a", "b"}},
      {{"[#ab 1MiB/2Mi", "B(50%) CN:1 DL:1MiB ETA:1s]\n"},
       {"[#ab 1MiB/2MiB(50%) CN:1 DL:1MiB ETA:1s]"}},
      {{"x", "", "y\r", "\nz"}, {"xy"}},  // text after the last break waits
      {{"\n\n\r\r"}, {}},
      {{"one\rtwo\n", "three"}, {"one", "two"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      splitter.Feed(chunk, [&](const std::string& line) { lines.push_back(line); });
    }
    EXPECT_EQ(lines, c.lines) << c.chunks[0];
  }
}

// ---------------------------------------------------------------------------------------
// Argument vector and file-system checks

TEST(Aria2Command, ArgumentVector) {
  struct Case {
    HelperCommand command;
    std::vector<std::string> argv;
  };
  const std::string url = "https://h/x y\"$(touch z)`id`.exe";
  const std::vector<std::string> plain = {"--no-conf",
                                          "--no-netrc",
                                          "--follow-metalink=false",
                                          "--follow-torrent=false",
                                          "--enable-dht=false",
                                          "--enable-dht6=false",
                                          "--bt-enable-lpd=false",
                                          "--enable-rpc=false"};
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {{"/opt/InstallerHelper.exe", "/home/u/Games/setup.exe", url, true, ""},
       join(join({"/opt/InstallerHelper.exe", "-d", "/home/u/Games", "--file-allocation=falloc",
                  "-x", "5", "-c", "-o", "setup.exe.downloading"},
                 plain),
            {url})},
      {{"/opt/InstallerHelper.exe", "/home/u/Games/setup.exe", url, false, "/tmp/ca.pem"},
       join(join({"/opt/InstallerHelper.exe", "-d", "/home/u/Games", "-x", "5", "-c", "-o",
                  "setup.exe.downloading", "--ca-certificate=/tmp/ca.pem"},
                 plain),
            {url})},
      // A file in the root folder: the folder is passed as it is.
      {{"h", "/setup.exe", "u", false, ""},
       join(join({"h", "-d", "/", "-x", "5", "-c", "-o", "setup.exe.downloading"}, plain), {"u"})},
      {{"h", "-rf.exe", "u", false, ""},
       join(join({"h", "-d", ".", "-x", "5", "-c", "-o", "-rf.exe.downloading"}, plain), {"u"})},
      // The private folder and the refusing proxies; a plain HTTP download (a local
      // mirror's) keeps plain HTTP.
      {{"h", "/g/setup.exe", url, false, "", "/g/.vellarena-7", 4711},
       join(join({"h", "-d", "/g/.vellarena-7", "-x", "5", "-c", "-o", "setup.exe.downloading"},
                 plain),
            {"--http-proxy=http://127.0.0.1:4711", "--ftp-proxy=http://127.0.0.1:4711",
             "--no-proxy=", url})},
      {{"h", "/g/setup.exe", "http://m/s", false, "", "", 4711},
       join(join({"h", "-d", "/g", "-x", "5", "-c", "-o", "setup.exe.downloading"}, plain),
            {"--ftp-proxy=http://127.0.0.1:4711", "--no-proxy=", "http://m/s"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildHelperArguments(c.command), c.argv) << c.command.savePath;
  }
}

TEST(Aria2Output, RedirectLines) {
  EXPECT_EQ(RedirectTarget("12/13 13:56:26 [NOTICE] CUID#7 - Redirecting to http://h:1/x"),
            "http://h:1/x");
  EXPECT_EQ(RedirectTarget("[NOTICE] CUID#7 - Redirecting to ftp://h/x more"), "ftp://h/x");
  EXPECT_EQ(RedirectTarget("[#a1b2c3 10MiB/100MiB(10%) CN:5 DL:2.5MiB ETA:36s]"), "");
}

TEST(Aria2Command, FallocFileSystems) {
  TempDir dir;
  EXPECT_TRUE(FileSystemSupportsFalloc("/dev/shm"));  // tmpfs
  EXPECT_FALSE(FileSystemSupportsFalloc("/proc"));
  EXPECT_FALSE(FileSystemSupportsFalloc((dir / "missing").string()));
}

TEST(Aria2Command, CombinedCaFileHoldsBothParts) {
  TempDir dir;
  WriteFile(dir / "system.pem", "SYSTEM");
  WriteFile(dir / "extra.pem", "EXTRA");
  const std::string both =
      WriteCombinedCaFile((dir / "system.pem").string(), (dir / "extra.pem").string(), dir.path());
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(ReadFile(both), "SYSTEM\nEXTRA\n");
  struct stat info {};
  ASSERT_EQ(::stat(both.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::unlink(both.c_str());
  // An unreadable part is left out.
  const std::string one =
      WriteCombinedCaFile((dir / "missing.pem").string(), (dir / "extra.pem").string(), dir.path());
  EXPECT_EQ(ReadFile(one), "EXTRA\n");
  ::unlink(one.c_str());
}

// "--engine" sets the preference the manager's first selection starts from; the helper
// is looked up in the program's folder.
TEST(EngineOption, StartingPreference) {
  TempDir dir;
  WriteFile(dir / "InstallerHelper.exe", "");
  struct Case {
    std::vector<std::string> arguments;
    int32_t mode;
    EngineKind kind;
  };
  const std::vector<Case> cases = {
      {{"prog"}, 0, EngineKind::kHelper},
      {{"prog", "--engine", "helper"}, 0, EngineKind::kHelper},
      {{"prog", "--engine=ranged"}, 2, EngineKind::kRanged},
      {{"prog", "--engine", "sdk"}, 1, EngineKind::kRanged},  // no SDK library here
      {{"prog", "--engine", "bogus"}, 0, EngineKind::kHelper},
      {{"prog", "--engine"}, 0, EngineKind::kHelper},
  };
  for (const auto& c : cases) {
    InstallMan::Options options;
    options.arguments = c.arguments;
    options.engineDir = dir.path();
    options.engineFactory = [](EngineKind, IDownloadCallBack*, IDownloadStateCallBack*) {
      return std::unique_ptr<IDownload>();
    };
    InstallMan man(options);
    EXPECT_EQ(man.downloadMode.load(), c.mode) << c.arguments.back();
    EXPECT_EQ(man.CurrentEngineKind(), c.kind) << c.arguments.back();
  }
  EXPECT_EQ(EngineFolder({(dir / "vellarena-setup").string()}), dir.path());
  EXPECT_EQ(EngineFolder({"vellarena-setup"}), fs::read_symlink("/proc/self/exe").parent_path());
}

// ---------------------------------------------------------------------------------------
// Whole runs

// Plays the installation manager: records every report and lets the test wait for them.
class Recorder : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  void OnPieceStarted(const Piece*) override {}
  void OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) override {
    Add([&] { progress.push_back({percent, speed, path}); });
  }
  void OnProgressBytes(uint64_t, const std::string&) override { ADD_FAILURE() << "bytes"; }
  void OnFinished(const std::string& path) override {
    Add([&] { finished.push_back(path); });
  }
  void OnError(const std::string& reason) override {
    Add([&] { errors.push_back(reason); });
  }
  void OnErrorCleared() override { ADD_FAILURE() << "cleared"; }
  void OnErrorQuiet() override { ADD_FAILURE() << "quiet"; }
  void OnSwitchEngine() override {
    Add([&] { ++switches; });
  }

  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, kPatience, done);
  }
  // Waits for the next end of a run (finished, error or switch) after `ends` ends.
  bool WaitForEnds(size_t ends) {
    return WaitFor([&] { return finished.size() + errors.size() + switches >= ends; });
  }
  void Seal() {
    Add([&] { sealed = true; });
  }
  template <typename T>
  T Read(T Recorder::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }

  struct Progress {
    int32_t percent;
    uint32_t speed;
    std::string path;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Progress> progress;
  std::vector<std::string> finished;
  std::vector<std::string> errors;
  size_t switches = 0;
  bool sealed = false;

 private:
  void Add(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(sealed) << "a report arrived after the engine was destroyed";
      change();
    }
    wake.notify_all();
  }
};

class Aria2DownloadTest : public ::testing::Test {
 protected:
  Aria2DownloadTest() {
    SetDeployment(DeploymentFor(server));
    url = server.BaseUrl() + "/file.bin";
    savePath = (dir / "file.bin").string();
    partialPath = (dir / (".vellarena-" + std::to_string(::geteuid())) / "file.bin.downloading");
  }
  ~Aria2DownloadTest() override { SetDeployment(Deployment::Compiled()); }

  void SetUp() override {
    if (Aria2c().empty()) GTEST_SKIP() << "aria2c is not installed";
  }

  std::unique_ptr<CAria2Download> MakeEngine(std::string helper = "") {
    CAria2Download::Options options;
    options.helperPath = helper.empty() ? Aria2c() : helper;
    return std::make_unique<CAria2Download>(&recorder, &recorder, options);
  }
  std::vector<RecordedRequest> Gets() {
    std::vector<RecordedRequest> gets;
    for (auto& request : server.RequestsFor("/file.bin")) {
      if (request.method == "GET") gets.push_back(request);
    }
    return gets;
  }
  void ExpectComplete() {
    EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
    EXPECT_TRUE(ReadFile(savePath) == data) << "the finished file differs from the served one";
    EXPECT_FALSE(fs::exists(partialPath));
    EXPECT_FALSE(fs::exists(partialPath + ".aria2"));
  }
  // A stand-in helper: a shell script in the test folder.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  HttpsServer server;
  TempDir dir;
  Recorder recorder;
  std::string data = RandomBytes(3'000'000, 7);
  std::string url;
  std::string savePath;
  std::string partialPath;  // the helper's partial file, in the private folder
};

TEST_F(Aria2DownloadTest, CompletesRenamesAndDropsAStaleTemporaryFile) {
  server.Get("/file.bin", server.Bytes({.data = data, .bytesPerSecond = 1'000'000}));
  // A partial file without its control file cannot be continued: it must not end up in
  // the result.
  fs::create_directory(fs::path(partialPath).parent_path());
  fs::permissions(fs::path(partialPath).parent_path(), fs::perms::owner_all);
  WriteFile(partialPath, std::string(1'000'000, 'x'));
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), "ignored");
  ASSERT_TRUE(recorder.WaitForEnds(1));
  ExpectComplete();
  EXPECT_EQ(engine->ConnectionCount(), 1);
  const auto progress = recorder.Read(&Recorder::progress);
  ASSERT_FALSE(progress.empty()) << "no summary line was read from the helper";
  for (const auto& p : progress) {
    EXPECT_EQ(p.path, savePath);
    EXPECT_LE(p.percent, 100);
  }
  ASSERT_FALSE(Gets().empty());
  EXPECT_EQ(Gets()[0].Header("User-Agent").rfind("aria2/", 0), 0u) << "not fetched by aria2c";
}

TEST_F(Aria2DownloadTest, StopThenResumeContinuesFromTheControlFile) {
  server.Get("/file.bin", server.Bytes({.data = data, .bytesPerSecond = 600'000}));
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitFor(
      [&] { return !recorder.progress.empty() && recorder.progress.back().percent >= 10; }));
  engine->Stop();
  ASSERT_TRUE(recorder.WaitForEnds(1));
  EXPECT_EQ(recorder.Read(&Recorder::errors).size(), 1u) << "a stopped run with a control file";
  EXPECT_TRUE(fs::exists(partialPath + ".aria2"));
  EXPECT_EQ(engine->ConnectionCount(), 0);

  const size_t before = Gets().size();
  server.Get("/file.bin", server.Bytes({.data = data}));
  engine->Resume(false);  // nothing
  engine->Resume(true);
  ASSERT_TRUE(recorder.WaitForEnds(2));
  ExpectComplete();
  // aria2c opens a resumed download with one request without a range (it reads the
  // headers only); the data then comes from where the control file says.
  const auto gets = Gets();
  size_t pastZero = 0;
  for (size_t i = before; i < gets.size(); ++i) {
    const std::string range = gets[i].Header("Range");
    if (range.empty()) continue;
    EXPECT_NE(range.rfind("bytes=0-", 0), 0u) << "resumed from byte 0";
    pastZero += range.rfind("bytes=", 0) == 0 && std::stoull(range.substr(6)) > 0;
  }
  EXPECT_GT(pastZero, 0u) << "no request continued past byte 0";
}

TEST_F(Aria2DownloadTest, ServerFailingForGoodLeavesTheControlFileAndReportsAnError) {
  // The first answer breaks off after 1 MB; every later one is a server error.
  auto partial = server.Bytes({.data = data, .dropAfter = 1'000'000});
  auto count = std::make_shared<std::atomic<int>>(0);
  server.Get("/file.bin",
             [partial, count](const httplib::Request& request, httplib::Response& response) {
               if (request.method == "GET" && (*count)++ == 0) return partial(request, response);
               response.status = 500;
             });
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), "");
  ASSERT_TRUE(recorder.WaitForEnds(1));
  EXPECT_EQ(recorder.Read(&Recorder::errors).size(), 1u);
  EXPECT_EQ(recorder.Read(&Recorder::switches), 0u);
  EXPECT_TRUE(fs::exists(partialPath + ".aria2"));
  EXPECT_FALSE(fs::exists(savePath));
}

TEST_F(Aria2DownloadTest, NothingDownloadedOrNoHelperSwitchesEngine) {
  server.Get("/file.bin", HttpsServer::Status(404, "missing"));
  WriteFile(dir / "InstallerHelper.exe", "not a program");  // not executable
  for (const std::string& helper :
       {Aria2c(), (dir / "InstallerHelper.exe").string(), (dir / "missing.exe").string()}) {
    Recorder fresh;
    CAria2Download engine(&fresh, &fresh, {.helperPath = helper});
    engine.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1)) << helper;
    EXPECT_EQ(fresh.Read(&Recorder::switches), 1u) << helper;
    EXPECT_FALSE(fs::exists(partialPath + ".aria2"));
  }
}

// In a games folder that others can write (group-writable, not sticky), another user
// plants links at every name the helper could open there, again and again while it runs:
// the helper works in the private folder only, so the victim is untouched and the
// download still arrives under its name.
TEST_F(Aria2DownloadTest, InASharedFolderPlantedLinksNeverReachTheHelper) {
  server.Get("/file.bin", server.Bytes({.data = data, .bytesPerSecond = 3'000'000}));
  const fs::path games = dir / "games";
  fs::create_directories(games);
  fs::permissions(games, fs::perms(0777));
  const fs::path victim = dir / "victim.txt";
  WriteFile(victim, "precious");
  fs::create_directories(dir / "victim-folder");
  savePath = (games / "file.bin").string();
  const std::string uid = std::to_string(::geteuid());
  fs::create_symlink(dir / "victim-folder", games / (".vellarena-" + uid));
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    while (!stop) {
      for (const char* name : {".downloading", ".downloading.aria2"}) {
        std::error_code ec;
        fs::create_symlink(victim, savePath + name, ec);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), "");
  const bool ended = recorder.WaitForEnds(1);
  stop = true;
  planter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
  EXPECT_TRUE(ReadFile(savePath) == data);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_empty(dir / "victim-folder"));

  // What the helper is told: its folder is this user's and closed to everyone else.
  const std::string helper =
      Script("helper.sh",
             "prev=\nfor a in \"$@\"; do [ \"$prev\" = -d ] && d=$a; prev=$a; done\n"
             "stat -c '%u %a' \"$d\" > \"$0.folder\"\n");
  Recorder fresh;
  CAria2Download other(&fresh, &fresh, {.helperPath = helper});
  other.Start(url, savePath, data.size(), "");
  ASSERT_TRUE(fresh.WaitForEnds(1));
  EXPECT_EQ(ReadFile(helper + ".folder"), uid + " 700\n");
}

// A URL the installer refuses never reaches the helper (it speaks ftp and more).
TEST_F(Aria2DownloadTest, RefusedSchemesNeverReachTheHelper) {
  const fs::path victim = dir / "victim.txt";
  const std::string marker = (dir / "helper-ran").string();
  const std::string helper = Script("helper.sh", "touch " + marker + "\n");
  for (const std::string& refused : {std::string("ftp://127.0.0.1/file.bin"),
                                     "file://" + victim.string(), std::string("http://a.test/x")}) {
    Recorder fresh;
    CAria2Download other(&fresh, &fresh, {.helperPath = helper});
    other.Start(refused, savePath, data.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1)) << refused;
    EXPECT_EQ(fresh.Read(&Recorder::switches), 1u) << refused;
  }
  EXPECT_FALSE(fs::exists(marker)) << "the helper was started for a refused URL";
}

// A loopback listener for the clear-text protocols a redirect can name: it counts the
// connections it accepts and greets each as an FTP server does, so a client that got
// this far would go on to log in.
class ClearTextListener {
 public:
  ClearTextListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd poll{fd_, POLLIN, 0};
        if (::poll(&poll, 1, 20) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        (void)!::write(client, "220 ready\r\n", 11);
        ::close(client);
      }
    });
  }
  ~ClearTextListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A download host that redirects to plain HTTP or FTP: nothing reaches that address
// (not even with the address in no_proxy), and the run ends by handing over to the next
// engine, which refuses such redirects itself.
TEST_F(Aria2DownloadTest, RedirectsToClearTextNeverLeaveTheMachine) {
  ClearTextListener listener;
  const testing::ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  for (const std::string scheme : {"http", "ftp"}) {
    const std::string target =
        scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/file.bin";
    server.Get("/file.bin", [target](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", target);
    });
    Recorder fresh;
    CAria2Download engine(&fresh, &fresh, {.helperPath = Aria2c()});
    engine.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1)) << scheme;
    EXPECT_EQ(fresh.Read(&Recorder::switches), 1u) << scheme;
    EXPECT_FALSE(fs::exists(savePath)) << scheme;
  }
  EXPECT_EQ(listener.connections(), 0) << "a clear-text address was reached";
}

// A Metalink or torrent answer is kept as the download (its checksum then fails) and
// never followed: nothing it names is fetched or written, and no file appears beside it.
TEST_F(Aria2DownloadTest, MetalinkAndTorrentAnswersAreNotFollowed) {
  const std::string evil = server.BaseUrl() + "/evil";
  struct Answer {
    std::string type;
    std::string body;
  };
  const std::vector<Answer> answers = {
      {"application/metalink4+xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metalink xmlns=\"urn:ietf:params:xml:ns:"
       "metalink\"><file name=\"../evil.desktop\"><size>4</size><url>" +
           evil + "</url></file></metalink>"},
      {"application/x-bittorrent",
       "d8:announce" + std::to_string(evil.size()) + ":" + evil +
           "4:infod6:lengthi4e4:name12:evil.desktop12:piece lengthi16384e6:pieces20:" +
           std::string(20, 'x') + "ee"},
  };
  server.Get("/evil", server.Bytes({.data = "evil"}));
  for (const Answer& answer : answers) {
    server.Get("/file.bin", server.Bytes({.data = answer.body, .contentType = answer.type}));
    fs::remove(savePath);
    Recorder fresh;
    CAria2Download engine(&fresh, &fresh, {.helperPath = Aria2c()});
    engine.Start(url, savePath, answer.body.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1)) << answer.type;
    EXPECT_EQ(fresh.Read(&Recorder::finished), std::vector<std::string>{savePath}) << answer.type;
    EXPECT_EQ(ReadFile(savePath), answer.body) << answer.type;
  }
  EXPECT_TRUE(server.RequestsFor("/evil").empty()) << "a file the answer names was fetched";
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
}

// The helper and its folder must be closed to other users' writes; otherwise it is never
// started and the engine hands over to the next one.
TEST_F(Aria2DownloadTest, AHelperOthersCanChangeIsNeverRun) {
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const std::string marker = (dir / "helper-ran").string();
  const std::string body = "#!/bin/sh\ntouch " + marker + "\n";
  WriteFile(shared / "InstallerHelper.exe", body);
  fs::permissions(shared / "InstallerHelper.exe", fs::perms(0755));
  const std::string writable = Script("writable.sh", body);
  fs::permissions(writable, fs::perms(0777));
  fs::create_symlink(shared / "InstallerHelper.exe", dir / "link.exe");
  for (const std::string& helper :
       {(shared / "InstallerHelper.exe").string(), writable, (dir / "link.exe").string()}) {
    Recorder fresh;
    CAria2Download engine(&fresh, &fresh, {.helperPath = helper});
    engine.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1)) << helper;
    EXPECT_EQ(fresh.Read(&Recorder::switches), 1u) << helper;
  }
  EXPECT_FALSE(fs::exists(marker)) << "an untrusted helper was run";
}

// A temporary folder that is missing or relative leaves the helper as it is: its private
// CA file does not go there, and nothing fails on the pool's thread.
TEST_F(Aria2DownloadTest, AMissingOrRelativeTempFolderChangesNothing) {
  server.Get("/file.bin", server.Bytes({.data = data}));
  for (const char* temp : {"/nonexistent/vellarena-tmp", "relative/tmp"}) {
    fs::remove(savePath);
    Recorder fresh;
    {
      const testing::ScopedEnv variable("TMPDIR", temp);
      CAria2Download engine(&fresh, &fresh, {.helperPath = Aria2c()});
      engine.Start(url, savePath, data.size(), "");
      ASSERT_TRUE(fresh.WaitForEnds(1)) << temp;
    }
    EXPECT_EQ(fresh.Read(&Recorder::finished), std::vector<std::string>{savePath}) << temp;
  }
}

// Trust: the helper accepts only one CA file, so the extra CA and the system CAs are
// handed over together; either one alone must still be trusted.
TEST_F(Aria2DownloadTest, TrustsTheSystemStoreAndTheExtraCa) {
  server.Get("/file.bin", server.Bytes({.data = data}));
  const auto other = devcert::Authority::Create("another CA");
  devcert::WriteText(dir / "other.pem", other.pem().certPem);
  const std::string test = HttpsServer::TestCaFile();
  const std::string unrelated = (dir / "other.pem").string();
  struct Case {
    std::string system;
    std::string extra;
    bool trusted;
  };
  for (const Case& c : {Case{test, unrelated, true}, Case{unrelated, test, true},
                        Case{unrelated, unrelated, false}, Case{unrelated, "", false}}) {
    Deployment deployment = DeploymentFor(server);
    deployment.caBundle = c.extra;
    SetDeployment(deployment);
    fs::remove(savePath);
    Recorder fresh;
    CAria2Download engine(&fresh, &fresh, {.helperPath = Aria2c(), .systemCaFile = c.system});
    engine.Start(url, savePath, data.size(), "");
    ASSERT_TRUE(fresh.WaitForEnds(1));
    EXPECT_EQ(fresh.Read(&Recorder::finished).size(), c.trusted ? 1u : 0u)
        << "system " << c.system << " extra " << c.extra;
  }
}

TEST_F(Aria2DownloadTest, SummaryLineSplitAcrossReadsIsParsedOnce) {
  // Also shows the argument vector as the helper receives it, hostile URL included.
  url = "https://127.0.0.1:1/a\"$(id)`id`;.exe";
  const std::string helper =
      Script("helper.sh",
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
             "printf '[#ab 1MiB/2MiB(5'\n"
             "sleep 0.3\n"
             "printf '0%%) CN:1 DL:1MiB ETA:1s]\\n'\n"
             "prev=\n"
             "for a in \"$@\"; do\n"
             "  [ \"$prev\" = -d ] && dir=$a; [ \"$prev\" = -o ] && out=$a\n"
             "  prev=$a\n"
             "done\n"
             "printf done > \"$dir/$out\"\n"
             "printf '(OK):download completed.\\n'\n");
  auto engine = MakeEngine(helper);
  engine->Start(url, savePath, 5, "");
  ASSERT_TRUE(recorder.WaitForEnds(1));
  const auto progress = recorder.Read(&Recorder::progress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].percent, 50);
  EXPECT_EQ(progress[0].speed, 1048576u);
  EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
  EXPECT_EQ(ReadFile(savePath), "done");
  const std::string folder = fs::path(partialPath).parent_path().string();
  std::string expected = "-d\n" + folder + "\n";
  if (FileSystemSupportsFalloc(folder)) expected += "--file-allocation=falloc\n";
  expected += "-x\n5\n-c\n-o\nfile.bin.downloading\n";
  const std::string args = ReadFile(helper + ".args");
  EXPECT_EQ(args.substr(0, expected.size()), expected);
  EXPECT_NE(args.find("--ca-certificate="), std::string::npos);
  EXPECT_EQ(args.substr(args.size() - url.size() - 1), url + "\n");
}

bool ProcessGone(const std::string& pid) {
  // A process ended and not yet collected by its (new) parent counts as gone. The group's
  // last signal is delivered asynchronously, so a member is given a moment to end.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t paren = text.rfind(')');
    if (!stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A Start after a Stop begins only once the earlier helper (with everything it started)
// has ended, and destroying the engine ends its helper and its reports.
TEST_F(Aria2DownloadTest, RunsNeverOverlapAndEndWithTheEngine) {
  const std::string log = (dir / "log").string();
  // The trap comes first, so that a stop at any moment is logged, and once (the engine
  // may signal the group again while the trap runs).
  const std::string script =
      "trap 'trap \"\" TERM; echo \"end $$\" >> LOG; exit 1' TERM\n"
      "echo \"start $$\" >> LOG\n"
      "sleep 1000 &\n"
      "echo \"child $!\" >> LOG\n"
      "while :; do sleep 0.05; done\n";
  const std::string helper =
      Script("helper.sh", std::regex_replace(script, std::regex("LOG"), log));
  auto engine = MakeEngine(helper);
  auto waitForLines = [&](size_t n) {
    for (int i = 0; i < 3000; ++i) {
      std::istringstream text(ReadFile(log));
      size_t lines = 0;
      for (std::string line; std::getline(text, line);) ++lines;
      if (lines >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  engine->Start(url, savePath, 1, "");
  ASSERT_TRUE(waitForLines(2));
  engine->Stop();
  engine->Start(url, savePath, 1, "");  // returns once the first run has ended
  ASSERT_TRUE(waitForLines(5));
  engine.reset();  // returns once the second helper has ended
  recorder.Seal();

  std::istringstream text(ReadFile(log));
  std::vector<std::string> words;
  for (std::string word; text >> word;) words.push_back(word);
  ASSERT_EQ(words.size(), 12u) << ReadFile(log);
  EXPECT_EQ(words[0], "start");
  EXPECT_EQ(words[2], "child");
  EXPECT_EQ(words[4], "end");
  EXPECT_EQ(words[5], words[1]);
  EXPECT_EQ(words[6], "start");
  EXPECT_EQ(words[10], "end");
  for (size_t i : {1, 3, 7, 9}) EXPECT_TRUE(ProcessGone(words[i])) << "left running: " << words[i];
  // The stopped first run reported; the destroyed second one did not.
  EXPECT_EQ(recorder.Read(&Recorder::switches), 1u);
}

TEST_F(Aria2DownloadTest, DestroyedRightAfterStartLeavesNothingBehind) {
  const std::string pids = (dir / "pids").string();
  const std::string helper = Script("helper.sh", "echo $$ >> " + pids + "\nexec sleep 1000\n");
  for (int i = 0; i < 20; ++i) {
    auto engine = MakeEngine(helper);
    engine->Start(url, savePath, 1, "");
    if (i % 2) std::this_thread::sleep_for(20ms);  // sometimes the helper is already running
    engine.reset();
  }
  recorder.Seal();
  // Tasks still queued when their engine went find it gone and start nothing.
  std::this_thread::sleep_for(300ms);
  std::istringstream text(ReadFile(pids));
  for (std::string pid; text >> pid;) EXPECT_TRUE(ProcessGone(pid)) << "left running: " << pid;
}

// The manager's engine switch with real engines: a helper that cannot start reports
// OnSwitchEngine twice, and the retry after the second report replaces it with a new
// ranged downloader (made before the helper engine is deleted), which finishes the file.
TEST_F(Aria2DownloadTest, ManagerMovesFromABrokenHelperToTheRangedDownloader) {
  server.Get("/file.bin", server.Bytes({.data = data}));
  WriteFile(dir / "InstallerHelper.exe", "#!/bin/sh\n");  // not executable
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(logMutex);
    log.push_back(what);
  };
  struct TracedHelper : CAria2Download {
    TracedHelper(IDownloadCallBack* c, IDownloadStateCallBack* s, Options o,
                 std::function<void(const std::string&)> note)
        : CAria2Download(c, s, std::move(o)), note_(std::move(note)) {
      note_("helper made");
    }
    ~TracedHelper() override { note_("helper deleted"); }
    std::function<void(const std::string&)> note_;
  };

  InstallMan::Options options;
  options.arguments = {"prog"};
  options.engineDir = dir.path();
  options.engineFactory = [&](EngineKind kind, IDownloadCallBack* c,
                              IDownloadStateCallBack* s) -> std::unique_ptr<IDownload> {
    if (kind == EngineKind::kHelper) {
      return std::make_unique<TracedHelper>(
          c, s, CAria2Download::Options{.helperPath = (dir / "InstallerHelper.exe").string()},
          note);
    }
    note("ranged made");
    return std::make_unique<Downloader>(c, s);
  };
  options.threadBody = [&](InstallMan& man, const std::string&) {
    uint64_t before;
    {
      std::lock_guard lock(man.downloadMutex);
      before = man.finishedSignals;
    }
    man.engine->Start(url, savePath, data.size(), "");
    std::unique_lock lock(man.downloadMutex);
    man.downloadWake.wait(lock, [&] { return man.finishedSignals > before || man.cancelled; });
    if (man.cancelled) man.engine->Stop();
  };
  InstallMan man(options);
  ASSERT_EQ(man.CurrentEngineKind(), EngineKind::kHelper);

  // The window's part: every error is answered with a retry, on a thread of its own.
  struct Window : IDownloadStateCallBack {
    void OnError(const std::string&) override {
      std::lock_guard lock(mutex);
      ++errors;
      wake.notify_all();
    }
    void OnErrorCleared() override {}
    void OnErrorQuiet() override {}
    std::mutex mutex;
    std::condition_variable wake;
    int errors = 0;
  } window;
  man.SetStateCallback(&window);
  man.StartInstallation(dir.path().string());
  for (int answered = 0; answered < 2; ++answered) {
    std::unique_lock lock(window.mutex);
    ASSERT_TRUE(window.wake.wait_for(lock, kPatience, [&] { return window.errors > answered; }));
    lock.unlock();
    man.RetryDownload(true);
  }
  {
    std::unique_lock lock(man.downloadMutex);
    ASSERT_TRUE(
        man.downloadWake.wait_for(lock, kPatience, [&] { return man.finishedSignals > 0; }));
  }
  man.WaitForInstallation();
  EXPECT_EQ(man.downloadMode.load(), 2);
  EXPECT_EQ(man.CurrentEngineKind(), EngineKind::kRanged);
  EXPECT_TRUE(ReadFile(savePath) == data);
  std::lock_guard lock(logMutex);
  EXPECT_EQ(log, (std::vector<std::string>{"helper made", "ranged made", "helper deleted"}));
  man.SetStateCallback(nullptr);
}

}  // namespace
}  // namespace vellarena
