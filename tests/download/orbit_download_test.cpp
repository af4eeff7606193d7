// The outside-SDK engine: its request, its reading of notifications, and whole downloads
// through our SDK library (tools/orbit-sdk) against a loopback HTTPS server.
#include "download/orbit_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/downloader.h"
#include "install/install_man.h"
#include "server/md5.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace vellarena {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks the outside-SDK download engine at three levels: BuildOrbitRequest's JSON text for each
// channel and size, COrbitListener's mapping of event and progress notifications onto the
// manager's callbacks, and full downloads through the SDK library from a loopback HTTPS server.
// Recorder stands in for the installation manager: each expected callback appends under its mutex
// and wakes waiters, while unexpected callbacks fail the test. The OrbitDownloadTest fixture sets
// the CA environment variable and the deployment for each test and restores both afterwards. It
// fills a 2,000,000-byte body from a fixed seed, so every run serves the same bytes. The last test
// drives InstallMan from the SDK engine over to the ranged Downloader after a server error.
constexpr auto kPatience = 60s;  // generous: only a broken run waits this long

// The request is compared as exact text, so member order sorted by name, every value being a
// string, and the defaults for channel dz are all fixed here. The size passed in is 10, yet "size"
// is sent as "0", and an empty md5 goes out as NotMD5.
TEST(OrbitRequest, AsSent) {
  EXPECT_EQ(
      BuildOrbitRequest("dz", "https://h/a.zip", "/g/a.zip", 10, "", 42),
      R"({"callback_interval":"1500","connect_timeout":"60000","downfile":[{"filepath":"/g/a.zip",)"
      R"("first":"","last":"","md5":"NotMD5","size":"0","targeturl":"https://h/a.zip"}],)"
      R"("downloadid":"42","isrenew":"false","logopen":"true","methodId":"download",)"
      R"("netlimit":"0","oversea":"0","priority":"0","priority_task":"false","projectid":"up1",)"
      R"("ramlimit":"33554432","rammode":"false","retry":"5","threadnum":"3","type":"patch",)"
      R"("wifionly":"false"})");
}

// Parses the request back, so each case checks only the fields that vary. Channels set oversea and
// projectid, sizes above 1073741824 raise threadnum from 3 to 5, and an empty md5 is sent as
// NotMD5.
TEST(OrbitRequest, VariantsSizesAndMd5) {
  struct Case {
    std::string channel;
    uint64_t size;
    std::string md5;
    std::string oversea, projectid, threadnum, sentMd5;
  };
  const std::vector<Case> cases = {
      {"dz", 1, "ab", "0", "up1", "3", "ab"},
      {"edu", 1, "", "0", "up3", "3", "NotMD5"},
      {"prod", 1, "", "0", "up1", "3", "NotMD5"},
      {"prodna", 1, "", "1", "up1na", "3", "NotMD5"},
      {"prodnauat", 1, "", "1", "up1na", "3", "NotMD5"},
      {"q7", 1, "", "0", "up1", "3", "NotMD5"},
      {"q7uat", 1, "", "0", "up1", "3", "NotMD5"},
      {"dz", 1073741824, "", "0", "up1", "3", "NotMD5"},
      {"dz", 1073741825, "", "0", "up1", "5", "NotMD5"},
  };
  for (const auto& c : cases) {
    const Json request = Json::parse(BuildOrbitRequest(c.channel, "u", "p", c.size, c.md5, 7));
    EXPECT_EQ(request["oversea"], c.oversea) << c.channel;
    EXPECT_EQ(request["projectid"], c.projectid) << c.channel;
    EXPECT_EQ(request["threadnum"], c.threadnum) << c.size;
    EXPECT_EQ(request["downfile"][0]["md5"], c.sentMd5);
    // Every top-level value except the downfile array, and every downfile member, must be a JSON
    // string, numbers included.
    for (const auto& [name, value] : request.items()) {
      EXPECT_TRUE(name == "downfile" || value.is_string()) << name;
    }
    for (const auto& [name, value] : request["downfile"][0].items()) {
      EXPECT_TRUE(value.is_string()) << name;
    }
  }
}

// Plays the installation manager.
class Recorder : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  // Piece starts are accepted and ignored; only the reports below are recorded.
  void OnPieceStarted(const Piece*) override {}
  // Keeps percent and speed pairs in arrival order; the text argument is not kept.
  void OnProgressPercent(int32_t percent, uint32_t speed, const std::string&) override {
    Add([&] { progress.push_back({percent, speed}); });
  }
  // The SDK engine is expected to report progress only as percent, so a byte count fails the
  // running test, as does any error-state callback below.
  void OnProgressBytes(uint64_t, const std::string&) override { ADD_FAILURE() << "bytes"; }
  void OnFinished(const std::string& path) override {
    Add([&] { finished.push_back(path); });
  }
  void OnError(const std::string&) override { ADD_FAILURE() << "error"; }
  void OnErrorCleared() override { ADD_FAILURE() << "cleared"; }
  void OnErrorQuiet() override { ADD_FAILURE() << "quiet"; }
  // A switch request counts as an end of the download in WaitForEnds, alongside OnFinished.
  void OnSwitchEngine() override {
    Add([&] { ++switches; });
  }

  // The predicate runs with mutex held, so it may read the public fields directly. Returns false
  // after kPatience, so callers can ASSERT_TRUE it.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, kPatience, done);
  }
  bool WaitForEnds(size_t ends) {
    return WaitFor([&] { return finished.size() + switches >= ends; });
  }
  // Sum of every kind of report. A test compares two readings to show that nothing arrived in
  // between.
  size_t Reports() {
    std::lock_guard lock(mutex);
    return progress.size() + finished.size() + switches;
  }
  // Copies a field under the mutex through a member pointer, so a test gets a consistent snapshot
  // while engine threads may still be reporting.
  template <typename T>
  T Read(T Recorder::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }

  // Public so that WaitFor predicates, which already hold the lock, can read the fields; other
  // readers go through Read.
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::pair<int32_t, uint32_t>> progress;
  std::vector<std::string> finished;
  size_t switches = 0;

 private:
  // Applies the change under the lock and notifies only after releasing it, so woken waiters do
  // not at once block on the mutex again.
  void Add(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    wake.notify_all();
  }
};

// Feeds one notification per case straight to a COrbitListener with no SDK loaded, then checks
// which callbacks fired and whether the engine counts as completed.
TEST(OrbitListener, Notifications) {
  struct Case {
    bool event;
    const char* text;
    size_t finished, switches;
    std::vector<std::pair<int32_t, uint32_t>> progress;
  };
  // Code 0 or -1 with a real file name finishes. END and RETRY markers with code 0 report nothing.
  // A missing or non-numeric code, or code 104 with END, asks for a switch. An empty downloadid is
  // ignored. Progress is truncated to percent (0.257 gives 25) and speed to a whole number (12.9
  // gives 12). A true speed reads as 1, and text or negative values read as 0.
  const std::vector<Case> cases = {
      {true, R"({"downloadid":"abc","code":0,"filename":"a.zip"})", 1, 0, {}},
      {true, R"({"downloadid":"abc","code":-1,"filename":"a.zip"})", 1, 0, {}},
      {true, R"({"downloadid":"abc","code":0,"filename":"__DOWNLOAD_END__"})", 0, 0, {}},
      {true, R"({"downloadid":"abc","code":0,"filename":"__DOWNLOAD_RETRY__"})", 0, 0, {}},
      {true, R"({"downloadid":"abc","filename":"a.zip"})", 0, 1, {}},  // no code
      {true, R"({"downloadid":"abc","code":104,"filename":"__DOWNLOAD_END__"})", 0, 1, {}},
      {true, R"({"downloadid":"","code":104})", 0, 0, {}},
      {false, R"({"downloadid":"abc","progress":0.257,"speed":1048576})", 0, 0, {{25, 1048576}}},
      {false, R"({"downloadid":"abc","progress":1,"speed":12.9})", 0, 0, {{100, 12}}},
      {false, R"({"downloadid":"abc","speed":true})", 0, 0, {{0, 1}}},
      {false, R"({"progress":0.5,"speed":1})", 0, 0, {}},
      // Not JSON, not an object, wrong types (taken as absent), nothing at all.
      {true, "{\"downloadid\":", 0, 0, {}},
      {true, R"(["downloadid","abc"])", 0, 0, {}},
      {true, nullptr, 0, 0, {}},
      {true, R"({"downloadid":7,"code":0,"filename":"a.zip"})", 0, 0, {}},
      {true, R"({"downloadid":"abc","code":"0","filename":"a.zip"})", 0, 1, {}},
      {false, "not json", 0, 0, {}},
      {false, R"({"downloadid":"abc","progress":"0.5","speed":"9"})", 0, 0, {{0, 0}}},
      {false, R"({"downloadid":"abc","progress":-3,"speed":-5})", 0, 0, {{0, 0}}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    // The nonexistent library path lets the engine be built without the SDK; the listener needs
    // the engine only to forward callbacks and set completed().
    COrbitDownload engine(&recorder, &recorder, {.library = "/nonexistent/libOrbitSdk.so"});
    COrbitListener listener(&engine);
    if (c.event) {
      listener.OnEvent(c.text, nullptr);
    } else {
      listener.OnProgress(c.text);
    }
    // A null pointer cannot be streamed into a failure message, so it is shown as (null).
    const std::string text = c.text ? c.text : "(null)";
    EXPECT_EQ(recorder.Read(&Recorder::finished).size(), c.finished) << text;
    EXPECT_EQ(recorder.Read(&Recorder::switches), c.switches) << text;
    EXPECT_EQ(recorder.Read(&Recorder::progress), c.progress) << text;
    // completed() must turn true exactly when a finish was reported, so it follows the finished
    // count.
    EXPECT_EQ(engine.completed(), c.finished > 0) << text;
  }
}

// A library that cannot be loaded makes Start ask for the next engine once; a later Resume(false)
// must not ask a second time.
TEST(OrbitEngine, WithoutTheLibrarySwitchesEngine) {
  Recorder recorder;
  COrbitDownload engine(&recorder, &recorder, {.library = "/nonexistent/libOrbitSdk.so"});
  engine.Start("https://127.0.0.1:1/a", "/tmp/a", 1, "");
  EXPECT_EQ(recorder.Read(&Recorder::switches), 1u);
  engine.Resume(false);
  EXPECT_EQ(recorder.Read(&Recorder::switches), 1u);
}

class OrbitDownloadTest : public ::testing::Test {
 protected:
  // Points the deployment at the loopback server, builds the file URL and the save path inside the
  // temp dir, and fills data from seed 11.
  OrbitDownloadTest() {
    // The library reads the extra CA from the environment, as in the shipped program.
    setenv("VELLARENA_CA_BUNDLE", HttpsServer::TestCaFile().c_str(), 1);
    SetDeployment(testing::DeploymentFor(server));
    url = server.BaseUrl() + "/file.bin";
    savePath = (dir / "file.bin").string();
    std::mt19937 random(11);
    for (char& c : data) c = static_cast<char>(random());
  }
  // Restores the environment and the compiled deployment, so tests that run later see the normal
  // settings.
  ~OrbitDownloadTest() override {
    unsetenv("VELLARENA_CA_BUNDLE");
    SetDeployment(Deployment::Compiled());
  }
  // Uses the real SDK library at ORBIT_SDK_PATH and reports to the fixture's recorder.
  std::unique_ptr<COrbitDownload> MakeEngine() {
    return std::make_unique<COrbitDownload>(&recorder, &recorder,
                                            COrbitDownload::Options{.library = ORBIT_SDK_PATH});
  }
  // Range headers of the GETs on the file, in request order; other methods are skipped.
  std::vector<std::string> GetRanges() {
    std::vector<std::string> ranges;
    for (auto& request : server.RequestsFor("/file.bin")) {
      if (request.method == "GET") ranges.push_back(request.Header("Range"));
    }
    return ranges;
  }
  // The checksum the manifest would carry.
  std::string Md5() {
    // Hashes data by writing it to a scratch file for FileMd5, then removes the file so it does
    // not linger in dir.
    const fs::path file = dir / "md5-source";
    testing::WriteFile(file, data);
    const std::string digest = FileMd5(file.string());
    fs::remove(file);
    return digest;
  }

  HttpsServer server;
  TempDir dir;
  Recorder recorder;
  // Holds 2,000,000 zero bytes until the constructor overwrites them with the seeded random bytes.
  std::string data = std::string(2'000'000, '\0');
  std::string url;
  std::string savePath;
};

// The file appears under its own name, both .orbit state files are gone, and the three Range GETs
// match threadnum 3 below 1 GiB. The last progress report is 100 percent.
TEST_F(OrbitDownloadTest, CompletesWithTheChecksum) {
  server.Get("/file.bin", server.Bytes({.data = data}));
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), Md5());
  ASSERT_TRUE(recorder.WaitForEnds(1));
  EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
  EXPECT_TRUE(ReadFile(savePath) == data);
  EXPECT_FALSE(fs::exists(savePath + ".orbit"));
  EXPECT_FALSE(fs::exists(savePath + ".orbit.part"));
  EXPECT_EQ(GetRanges().size(), 3u) << "three ranged connections below 1 GiB";
  const auto progress = recorder.Read(&Recorder::progress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, 100);
}

// A wrong checksum, a server that ignores ranges, a missing file: the SDK reports an
// error code and the engine asks for the next one; no file appears under the final name.
TEST_F(OrbitDownloadTest, FailuresSwitchEngine) {
  struct Case {
    const char* name;
    HttpsServer::Handler handler;
    std::string md5;
  };
  // The handler is replaced in each case, and each case gets a fresh Recorder and engine on the
  // same save path. No case may leave a file at savePath, so a leftover would fail the next case
  // too.
  const std::vector<Case> cases = {
      {"wrong md5", server.Bytes({.data = data}), "00000000000000000000000000000000"},
      {"no ranges", server.Bytes({.data = data, .ranges = false}), ""},
      {"missing", HttpsServer::Status(404, "missing"), ""},
  };
  for (const auto& c : cases) {
    server.Get("/file.bin", c.handler);
    Recorder fresh;
    COrbitDownload engine(&fresh, &fresh, {.library = ORBIT_SDK_PATH});
    engine.Start(url, savePath, data.size(), c.md5);
    // WaitForEnds also counts a finish, so the next check is what tells a switch apart from a
    // finish.
    ASSERT_TRUE(fresh.WaitForEnds(1)) << c.name;
    EXPECT_EQ(fresh.Read(&Recorder::switches), 1u) << c.name;
    EXPECT_FALSE(fs::exists(savePath)) << c.name;
  }
}

// Stop ends the download before it returns: nothing is reported afterwards. Resume(true)
// sends a fresh request, which continues from the SDK's resume state.
TEST_F(OrbitDownloadTest, StopEndsAtOnceAndResumeContinues) {
  // At 400,000 bytes per second the 2,000,000-byte body takes several seconds. That leaves time to
  // stop after the first progress report.
  server.Get("/file.bin", server.Bytes({.data = data, .bytesPerSecond = 400'000}));
  auto engine = MakeEngine();
  engine->Start(url, savePath, data.size(), "");
  const uint32_t firstId = engine->downloadId();
  // The predicate reads progress directly, which is allowed because WaitFor holds the mutex while
  // checking it.
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.progress.empty(); }));
  engine->Stop();
  // Counted right after Stop returns. A report during the next 500 ms would come from work that
  // Stop left running.
  const size_t reports = recorder.Reports();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder.Reports(), reports) << "a report after Stop returned";
  // The .orbit state must survive Stop, since the resumed download continues from it.
  EXPECT_TRUE(fs::exists(savePath + ".orbit"));

  // Ranges sent before the resume, so the loop below checks only the new requests.
  const size_t before = GetRanges().size();
  // Swaps in an unthrottled handler, so the rest of the file arrives quickly.
  server.Get("/file.bin", server.Bytes({.data = data}));
  engine->Resume(true);
  EXPECT_NE(engine->downloadId(), firstId);
  ASSERT_TRUE(recorder.WaitForEnds(1));
  EXPECT_EQ(recorder.Read(&Recorder::finished), std::vector<std::string>{savePath});
  EXPECT_TRUE(ReadFile(savePath) == data);
  const auto ranges = GetRanges();
  ASSERT_GT(ranges.size(), before);
  // rfind with position 0 is a prefix test: no request after the resume may begin with bytes=0-.
  for (size_t i = before; i < ranges.size(); ++i) {
    // The first part starts at 0; continuing, it asks for more than its first byte.
    EXPECT_NE(ranges[i].rfind("bytes=0-", 0), 0u) << "started over: " << ranges[i];
  }
}

// In a folder that others can write (group-writable, not sticky), the names of the
// library's state files may hold a link to the victim's file, a FIFO or a link to
// /dev/zero: the library never writes through a link, never waits on a FIFO, never reads
// without end, and still finishes the file.
TEST_F(OrbitDownloadTest, PlantedStateFilesAreNeitherFollowedNorWaitedOn) {
  struct Case {
    const char* name;
    const char* suffix;  // after the download's name
    std::function<void(const fs::path&)> plant;
  };
  // The victim lives outside the shared folder, so a write through a planted link would change its
  // content and fail the last check.
  const fs::path victim = dir / "victim";
  const std::vector<Case> cases = {
      {"link to the victim as the new state", ".orbit.new",
       [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"FIFO as the state", ".orbit",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"link to /dev/zero as the state", ".orbit",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  server.Get("/file.bin", server.Bytes({.data = data}));
  for (const Case& c : cases) {
    const fs::path shared = dir / "shared";
    // Each case starts from an empty shared folder, so a name planted or left in one case cannot
    // affect the next.
    fs::remove_all(shared);
    fs::create_directory(shared);
    // Owner and group get full access, others read and search, and no sticky bit is set.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
    // Rewritten in each case, so its content is known before the download starts.
    testing::WriteFile(victim, "the victim's profile");
    const std::string path = (shared / "file.bin").string();
    c.plant(path + c.suffix);
    Recorder fresh;
    {
      // Scoped to this block, so the engine is destroyed before the file and the victim are read.
      COrbitDownload engine(&fresh, &fresh, {.library = ORBIT_SDK_PATH});
      engine.Start(url, path, data.size(), Md5());
      ASSERT_TRUE(fresh.WaitForEnds(1)) << c.name << ": no end";
    }
    EXPECT_EQ(fresh.Read(&Recorder::finished), std::vector<std::string>{path}) << c.name;
    EXPECT_TRUE(ReadFile(path) == data) << c.name;
    EXPECT_EQ(ReadFile(victim), "the victim's profile") << c.name;
  }
}

// A server error ends the SDK's download with a non-zero code; the manager switches to
// the ranged downloader, which finishes the file.
TEST_F(OrbitDownloadTest, ManagerMovesFromTheSdkToTheRangedDownloader) {
  // The flag is shared with the handler copy held by the server, so clearing it repairs the
  // server. Until then every GET gets a 500, while other methods still reach the byte handler.
  auto broken = std::make_shared<std::atomic<bool>>(true);
  auto bytes = server.Bytes({.data = data});
  server.Get("/file.bin",
             [broken, bytes](const httplib::Request& request, httplib::Response& response) {
               if (request.method == "GET" && broken->load()) {
                 response.status = 500;
                 return;
               }
               bytes(request, response);
             });
  // Links the built library into engineDir under the file name that the factory below loads.
  fs::create_symlink(ORBIT_SDK_PATH, dir / "libOrbitSdk.so");
  InstallMan::Options options;
  // --engine sdk makes the SDK the starting engine, which is checked right after construction.
  options.arguments = {"prog", "--engine", "sdk"};
  options.engineDir = dir.path();
  // Builds the SDK engine against the linked library and any other kind as the ranged Downloader.
  options.engineFactory = [&](EngineKind kind, IDownloadCallBack* c,
                              IDownloadStateCallBack* s) -> std::unique_ptr<IDownload> {
    if (kind == EngineKind::kSdk) {
      return std::make_unique<COrbitDownload>(
          c, s, COrbitDownload::Options{.library = (dir / "libOrbitSdk.so").string()});
    }
    return std::make_unique<Downloader>(c, s);
  };
  // Stands in for the install thread. It starts the current engine, then waits for a finish signal
  // or cancellation, and stops the engine when cancelled.
  options.threadBody = [&](InstallMan& man, const std::string&) {
    man.engine->Start(url, savePath, data.size(), "");
    std::unique_lock lock(man.downloadMutex);
    man.downloadWake.wait(lock, [&] { return man.finishedSignals > 0 || man.cancelled; });
    if (man.cancelled) man.engine->Stop();
  };
  InstallMan man(options);
  ASSERT_EQ(man.CurrentEngineKind(), EngineKind::kSdk);

  // Counts errors shown to the user, so the test knows when the manager has reached its error
  // state.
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
  {
    std::unique_lock lock(window.mutex);
    ASSERT_TRUE(window.wake.wait_for(lock, kPatience, [&] { return window.errors > 0; }));
  }
  EXPECT_EQ(man.downloadMode.load(), 2);
  // Repairs the server before the retry, so the download now on the ranged engine can finish.
  broken->store(false);
  man.RetryDownload(true);
  {
    std::unique_lock lock(man.downloadMutex);
    ASSERT_TRUE(
        man.downloadWake.wait_for(lock, kPatience, [&] { return man.finishedSignals > 0; }));
  }
  man.WaitForInstallation();
  EXPECT_EQ(man.CurrentEngineKind(), EngineKind::kRanged);
  EXPECT_TRUE(ReadFile(savePath) == data);
  // window is declared after man and so is destroyed first; detaching it keeps man from holding a
  // pointer to it.
  man.SetStateCallback(nullptr);
}

}  // namespace
}  // namespace vellarena
