// Whole installations: manifests, downloads by the ranged downloader, the setup
// stand-in, the game package and the desktop integration, against the HTTPS test server.
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "analytics/analytics.h"
#include "config/deployment.h"
#include "download/orbit_download.h"
#include "install/install_man.h"
#include "install/task_recorder.h"
#include "net/fetch.h"
#include "server/md5.h"
#include "support/https_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "system/icon.h"
#include "system/registry.h"
#include "system/registry_store.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsServer;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunPython;
using testing::ScopedHome;
using testing::TaskRecorder;
using testing::WriteFile;

// The setup program's path on the test server; its last component is the name the downloads'
// folder holds, which later tests plant or check.
const char kSetupPath[] = "/4/pf/files/vellarena-2.0.51.23078.exe";
const char kPackagePath[] = "/packages/game_release.zip";

// Passes every call to the real engine and counts starts per URL and stops.
class CountingEngine : public IDownload {
 public:
  // Shared by every engine a test's managers make, so counts add up across engine replacements and
  // across managers; the mutex guards them between engine calls and the test's reads.
  struct Counts {
    std::mutex mutex;
    std::map<std::string, int> starts;
    int stops = 0;
  };
  CountingEngine(std::unique_ptr<IDownload> real, Counts& counts)
      : real_(std::move(real)), counts_(counts) {}
  void Start(const std::string& url, const std::string& path, uint64_t size,
             const std::string& md5) override {
    {
      std::lock_guard lock(counts_.mutex);
      // Keyed by the full URL, so Starts() builds the key with Url().
      ++counts_.starts[url];
    }
    real_->Start(url, path, size, md5);
  }
  void Stop() override {
    {
      std::lock_guard lock(counts_.mutex);
      ++counts_.stops;
    }
    real_->Stop();
  }
  void Resume(bool retry) override { real_->Resume(retry); }
  int32_t ConnectionCount() override { return real_->ConnectionCount(); }

 private:
  std::unique_ptr<IDownload> real_;
  Counts& counts_;
};

// Passes every report on, and lets `touch` change the first finished download before
// the manager hears of it, as anyone who can write the downloads' folder might.
class TouchingCallback : public IDownloadCallBack {
 public:
  TouchingCallback(IDownloadCallBack* real, std::function<void(const std::string&)> touch)
      : real_(real), touch_(std::move(touch)) {}
  void OnPieceStarted(const Piece* piece) override { real_->OnPieceStarted(piece); }
  void OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) override {
    real_->OnProgressPercent(percent, speed, path);
  }
  void OnProgressBytes(uint64_t bytes, const std::string& path) override {
    real_->OnProgressBytes(bytes, path);
  }
  void OnFinished(const std::string& path) override {
    // std::exchange empties touch_ before calling it, so only the first finished download is
    // changed, and the manager hears of it afterwards.
    if (touch_) std::exchange(touch_, nullptr)(path);
    real_->OnFinished(path);
  }
  void OnDigest(const std::string& path, const FileDigest& digest) override {
    real_->OnDigest(path, digest);
  }
  bool CancelRequested() override { return real_->CancelRequested(); }

 private:
  IDownloadCallBack* const real_;
  std::function<void(const std::string&)> touch_;
};

// The false argument turns off line breaks, so the result fits on the single Exec line of a
// desktop entry.
std::string Base64(const std::string& text) {
  std::string out;
  CryptoPP::StringSource source(text, true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::vector<std::string> EventNames() {
  std::vector<std::string> names;
  for (const auto& e : RecordedEvents()) names.push_back(e.name);
  return names;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the deployment at the local HTTPS server and clears analytics and DNS state, so every
    // test starts with no recorded events.
    saved_ = GetDeployment();
    SetDeployment(testing::DeploymentFor(server_));
    ResetAnalyticsForTesting();
    ResetHttpDnsStateForTesting();
    setenv("VELLARENA_STANDIN_STEP_MS", "0", 1);
    fs::create_directories(home_.home() / "Desktop");
    downloads_ = home_.home() / "Games";
    // The installation folder's name holds a space, so every run exercises paths with spaces.
    dir_ = (downloads_ / "vell arena").string();

    setup_ = ReadFile(SETUP_STANDIN_PATH);
    server_.Get(kSetupPath, server_.Bytes({.data = setup_}));
    // Any path not registered above is answered with 404.
    server_.Get("*", HttpsServer::Status(404, "missing"));
    ServePlatformManifest(setup_);
    // The default package's entries sit under torvex/, which the installed layout drops (see
    // DzWithTheGamePackage).
    ServePackage(MakePackage({"torvex/Editor.exe", "torvex/launcher.exe", "torvex/data/a.txt"}));
  }
  void TearDown() override {
    // Cancelling first ends any installation thread still running before the manager is destroyed
    // and the deployment put back.
    if (man_) man_->CancelInstallation();
    man_.reset();
    unsetenv("VELLARENA_STANDIN_STEP_MS");
    unsetenv("VELLARENA_STANDIN_EXIT");
    SetDeployment(saved_);
    ResetAnalyticsForTesting();
  }

  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

  void ServePlatformManifest(const std::string& setup) {
    const std::string file = (home_.home() / "setup.bin").string();
    // The MD5 is taken from a written copy because FileMd5 reads a path.
    WriteFile(file, setup);
    const json manifest{{"version", "2.0.51.23078"},
                        {"platform", Url(kSetupPath)},
                        {"md5", FileMd5(file)},
                        {"size", setup.size()}};
    // Served under both paths, so whichever one the channel requests finds it.
    for (const char* path :
         {"/4/pf/ver/latest_platform_installer.json", "/pl/platform_latest_installer_edu.txt"}) {
      server_.Get(path, HttpsServer::Text(manifest.dump()));
    }
  }

  // A zip made by Python's zipfile with the given entries (each holds its own name);
  // made once per list of names.
  std::string MakePackage(const std::vector<std::string>& names) {
    // Static, so the cache outlives each fixture: a later test whose home lacks package.zip still
    // gets the bytes, and Python runs once per list of names.
    static std::map<std::vector<std::string>, std::string> made;
    if (auto it = made.find(names); it != made.end()) return it->second;
    const std::string zip = (home_.home() / "package.zip").string();
    std::vector<std::string> args{zip};
    args.insert(args.end(), names.begin(), names.end());
    RunPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]: z.writestr(name, 'content of ' + name)
)PY",
              args);
    return made[names] = ReadFile(zip);
  }

  // Serves `package` as the game package of both big versions.
  void ServePackage(const std::string& package) {
    package_ = package;
    const std::string file = (home_.home() / "package.bin").string();
    WriteFile(file, package);
    server_.Get(kPackagePath, server_.Bytes({.data = package}));
    json list;
    // One entry per big version, so runs that want 1.0 and runs that want 2.0 both find the
    // package.
    for (const char* version : {"1.0", "2.0"}) {
      list[version] = {{"game_url", Url(kPackagePath)},
                       {"md5", FileMd5(file)},
                       {"big_version", version},
                       {"size", package.size()}};
    }
    for (const char* path : {"/pl/up1_patchlist_produp5", "/pl/up1_patchlist_edu"}) {
      server_.Get(path, HttpsServer::Text(list.dump()));
    }
  }

  void ServeMapIcon() {
    IconImage image;
    // A 1×1 32-bit image is enough to make a valid PNG for the shortcut icon.
    image.width = image.height = 1;
    image.bitsPerPixel = 32;
    image.pixels = {9, 8, 7, 255};
    image.transparent = {0};
    server_.Get("/icons/map.png", HttpsServer::Text(*EncodePng(image), "image/png"));
  }

  InstallMan& Manager(const std::string& channel, std::vector<std::string> arguments) {
    InstallMan::Options options;
    options.channel = channel;
    arguments.insert(arguments.begin(), "vellarena-setup");
    options.arguments = arguments;
    options.engineDir = home_.home();
    options.engineFactory = [this](EngineKind kind, IDownloadCallBack* cb,
                                   IDownloadStateCallBack* state) {
      // Only the first engine made after touchFinished_ was set wraps its callback; exchange
      // clears the function, so later engines get the real one.
      if (touchFinished_) {
        // Kept in touching_ because the engine holds only a raw pointer to the wrapper; touching_
        // is declared before man_, so it is destroyed after the manager and its engines.
        touching_.push_back(
            std::make_unique<TouchingCallback>(cb, std::exchange(touchFinished_, nullptr)));
        cb = touching_.back().get();
      }
      // A custom SDK library is loaded only when a test set sdkLibrary_; otherwise CreateEngine
      // builds the engine for the kind.
      std::unique_ptr<IDownload> engine =
          kind == EngineKind::kSdk && !sdkLibrary_.empty()
              ? std::make_unique<COrbitDownload>(cb, state,
                                                 COrbitDownload::Options{.library = sdkLibrary_})
              : CreateEngine(kind, cb, state);
      // Every engine goes through the counter, replacements included.
      return std::make_unique<CountingEngine>(std::move(engine), counts_);
    };
    // Replacing man_ destroys any earlier manager, so a loop in a test gets a fresh run each time.
    man_ = std::make_unique<InstallMan>(options);
    return *man_;
  }

  // The window's steps up to the start of the installation.
  void Start(InstallMan& man, bool withGame, bool withCallback = true) {
    fs::create_directories(dir_);  // the window creates the chosen folder
    man.LookupMap();
    man.PrepareDownloadList();
    ASSERT_TRUE(man.ValidateConfig());
    if (withGame) man.SetGamePackageSelected(true);
    // Completes the entries against dir_; it fails on an unusable download list (see
    // UnusableDownloadListsAreRefused).
    ASSERT_TRUE(man.CompleteEntries(dir_));
    // Leaving the task callback out runs the installation with no task receiver.
    if (withCallback) man.SetTaskCallback(&recorder_);
    man.SetStateCallback(&recorder_);
    man.StartInstallation(dir_);
  }

  void RunToTheEnd(InstallMan& man, bool withGame) {
    Start(man, withGame);
    // The failure message lists what the recorder saw, because a stall shows only as a timeout.
    ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.finished > 0; }))
        << "errors: " << ::testing::PrintToString(recorder_.errors)
        << " progress: " << ::testing::PrintToString(recorder_.download)
        << " checks: " << ::testing::PrintToString(recorder_.checkErrors);
    // Joins the installation thread, so the files and events checked next are final.
    man.WaitForInstallation();
    ExpectOrderlyEnd();
  }

  // Progress 90 to 100 never going back, one finish, no download or record left.
  void ExpectOrderlyEnd() {
    EXPECT_EQ(recorder_.finished, 1);
    EXPECT_TRUE(recorder_.errors.empty());
    ASSERT_FALSE(recorder_.install.empty());
    // The install phase starts at 90, where the download phase stops.
    EXPECT_EQ(recorder_.install.front(), 90);
    EXPECT_EQ(recorder_.install.back(), 100);
    EXPECT_TRUE(std::is_sorted(recorder_.install.begin(), recorder_.install.end()));
    ASSERT_FALSE(recorder_.download.empty());
    // The last download report is 90 at zero speed, and no download report goes above 90.
    EXPECT_EQ(recorder_.download.back(), (std::pair<int32_t, uint32_t>{90, 0}));
    for (const auto& [percent, speed] : recorder_.download) EXPECT_LE(percent, 90);
    // Anything else here is a leftover download, record or private folder; "victim" and the names
    // in planted_ were put there by tests.
    for (const auto& e : fs::directory_iterator(downloads_)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "vell arena" || name == "victim" || planted_.count(name) > 0)
          << "left behind: " << name;
    }
  }

  int Starts(const std::string& path) {
    std::lock_guard lock(counts_.mutex);
    // operator[] inserts a zero for a URL that was never started.
    return counts_.starts[Url(path)];
  }

  std::string Desktop(const std::string& name) {
    return ReadFile(home_.home() / "Desktop" / (name + ".desktop"));
  }

  // Declared first, so it is destroyed after every member that uses paths under this home.
  ScopedHome home_;
  HttpsServer server_;
  Deployment saved_;
  TaskRecorder recorder_;
  CountingEngine::Counts counts_;
  // Changes the first download the next manager's engine finishes.
  std::function<void(const std::string&)> touchFinished_;
  std::vector<std::unique_ptr<TouchingCallback>> touching_;
  std::unique_ptr<InstallMan> man_;
  // The SDK library the SDK engine loads (empty: the shipped program's choice).
  std::string sdkLibrary_;
  // Names in the downloads' folder that the test planted and that stay.
  std::set<std::string> planted_;
  fs::path downloads_;
  std::string dir_, setup_, package_;
};

TEST_F(InstallationTest, DzPlatformOnlyWithMapAndChannel) {
  ServeMapIcon();
  // The --setup argument below carries 4711 after '@', the same id this answer returns; its logo
  // becomes the shortcut's icon.
  server_.Get("/message/v1/installer/background",
              HttpsServer::Text(json{{"status", 200},
                                     {"data",
                                      {{"gameEngineVersion", "2.0"},
                                       {"mapId", 4711},
                                       {"mapName", "Arena"},
                                       {"logo", Url("/icons/map.png")},
                                       {"imageUrl", Url("/bg.png")}}}}
                                    .dump()));
  InstallMan& man = Manager("dz", {"--channel=abc", "--setup=/dl/vellarena_setup@4711.exe"});
  RunToTheEnd(man, false);

  EXPECT_EQ(ReadFile(dir_ + "/setup-switches.txt"),
            "/S\n/NCRC\n/L=1033\n/NRUN=1\n/MLNK=1\n/MARN=1\n/D=" + dir_ + "\n");
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  // The --channel value is written unchanged.
  EXPECT_EQ(ReadFile(dir_ + "/config/platform/channel.dat"), "abc");
  EXPECT_FALSE(fs::exists(dir_ + "/Games"));
  EXPECT_EQ(Starts(kPackagePath), 0);
  // The shortcut's argument is the scheme URL with its query Base64-encoded.
  const std::string request =
      "vellarena://viewmap?" + Base64("gametype=zor3iro&download=1&mapid=4711");
  EXPECT_EQ(Desktop("Arena"), "[Desktop Entry]\nType=Application\nName=Arena\nExec=\"" + dir_ +
                                  "/Platform.exe\" \"" + request + "\"\nIcon=" + dir_ +
                                  "/temp/ico/4711.ico\n");
  std::vector<std::string> desktop;
  for (const auto& e : fs::directory_iterator(home_.home() / "Desktop")) {
    desktop.push_back(e.path().filename());
  }
  // Only the map shortcut is made in this run.
  EXPECT_EQ(desktop, std::vector<std::string>{"Arena.desktop"});
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"da_launch", "install_platform",
                                                    "install_platform_success"}));
  EXPECT_EQ(FindUninstallFolder("vellarena"), dir_);
}

TEST_F(InstallationTest, DzWithTheGamePackage) {
  InstallMan& man = Manager("dz", {});
  man.wantedBigVersion = "2.0";
  RunToTheEnd(man, true);

  // The archive's torvex/ prefix becomes game/ under Games/q7/<big version>; the next check
  // confirms that no torvex folder remains.
  const std::string editor = dir_ + "/Games/q7/2.0/game/Editor.exe";
  EXPECT_EQ(ReadFile(editor), "content of torvex/Editor.exe");
  EXPECT_FALSE(fs::exists(dir_ + "/Games/q7/2.0/torvex"));
  EXPECT_EQ(Desktop("Q7编辑器 2.0"),
            "[Desktop Entry]\nType=Application\nName=Q7编辑器 2.0\nExec=\"" + editor + "\"\n");
  // The editor's URL scheme is registered as the desktop's default handler.
  EXPECT_EQ(RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/q7editor"}).output,
            "q7editor-handler.desktop\n");
  // Without --channel no channel file is written.
  EXPECT_FALSE(fs::exists(dir_ + "/config/platform/channel.dat"));
  const auto events = EventNames();
  for (const char* e : {"install_platform_success", "unzip_game", "unzip_game_success"}) {
    EXPECT_TRUE(Has(events, e)) << e;
  }
  EXPECT_FALSE(man.setupFailed);
  EXPECT_FALSE(man.unpackFailed);
  // The unpacking reported from 95 towards 100.
  EXPECT_GT(std::count_if(recorder_.install.begin(), recorder_.install.end(),
                          [](int p) { return p >= 95 && p < 100; }),
            1);
}

TEST_F(InstallationTest, EduPostInstall) {
  ServeMapIcon();
  server_.Get("/api/vaza/map/search_by_file_name",
              HttpsServer::Text(json{{"data",
                                      {{"gamePlayId", "g-9"},
                                       {"downloadName", "My Map"},
                                       {"gameIcon", Url("/icons/map.png")},
                                       {"logo", Url("/bg.png")}}}}
                                    .dump()));
  InstallMan& man = Manager("edu", {"--setup=/dl/MyMap_Setup.exe"});
  RunToTheEnd(man, false);  // selected by default in this variant

  EXPECT_EQ(ReadFile(dir_ + "/setup-switches.txt"), "/S\n/NCRC\n/L=2052\n/D=" + dir_ + "\n");
  // This variant uses lower-case games/<version>/game, and its editor shortcut runs the package's
  // launcher.
  EXPECT_TRUE(fs::exists(dir_ + "/games/2.0/game/launcher.exe"));
  EXPECT_EQ(
      Desktop("Torvex教育版"),
      "[Desktop Entry]\nType=Application\nName=Torvex教育版\nExec=\"" + dir_ + "/Launcher.exe\"\n");
  EXPECT_EQ(Desktop("Torvex Editor"),
            "[Desktop Entry]\nType=Application\nName=Torvex Editor\nExec=\"" + dir_ +
                "/games/2.0/game/launcher.exe\"\n");
  EXPECT_EQ(Desktop("My Map"), "[Desktop Entry]\nType=Application\nName=My Map\nExec=\"" + dir_ +
                                   "/Launcher.exe\" --customgame=g-9\nIcon=" + dir_ +
                                   "/temp/ico/g-9.ico\n");
  // This variant registers no scheme handler.
  EXPECT_FALSE(fs::exists(home_.home() / ".local/share/applications/q7editor-handler.desktop"));
}

TEST_F(InstallationTest, Q7PostInstall) {
  // An editor shortcut of an earlier installation goes to the Trash first.
  WriteFile(home_.home() / "Desktop/Q7编辑器 1.0.desktop", "old");
  InstallMan& man = Manager("q7", {});
  man.createPlatformShortcut = true;
  man.autoRun = true;
  RunToTheEnd(man, false);

  const std::string editor = dir_ + "/games/1.0/game/Editor.exe";
  EXPECT_TRUE(fs::exists(editor));
  EXPECT_EQ(Starts(kSetupPath), 0);  // this variant has no platform setup
  // The editor's location is the installation folder with a trailing slash.
  EXPECT_EQ(FindEditorLocation("1.0"), dir_ + "/");
  EXPECT_EQ(ReadFile(home_.home() / ".local/share/Trash/files/Q7编辑器 1.0.desktop"), "old");
  EXPECT_EQ(Desktop("Q7编辑器 1.0"),
            "[Desktop Entry]\nType=Application\nName=Q7编辑器 1.0\nExec=\"" + editor + "\"\n");
  // The autostart entry comes from autoRun; only its Exec line is checked.
  EXPECT_NE(ReadFile(home_.home() / ".config/autostart/Q7Editor1.0.desktop")
                .find("Exec=\"" + editor + "\"\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home_.home() / ".local/share/applications/q7editor-handler.desktop"));
  // No platform events, since this variant sets nothing up.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"da_launch", "unzip_game", "unzip_game_success"}));
}

TEST_F(InstallationTest, APresentCorrectFileIsNotDownloadedAgain) {
  // A file already in place, with the right bytes and this user's ownership, is accepted: no
  // engine start and no server request.
  fs::create_directories(downloads_);
  WriteFile(downloads_ / "vellarena-2.0.51.23078.exe", setup_);
  InstallMan& man = Manager("dz", {});
  RunToTheEnd(man, false);
  EXPECT_EQ(Starts(kSetupPath), 0);
  EXPECT_TRUE(server_.RequestsFor(kSetupPath).empty());
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
}

TEST_F(InstallationTest, AWrongFileIsDeletedReportedAndFetchedAgain) {
  const fs::path file = downloads_ / "vellarena-2.0.51.23078.exe";
  WriteFile(file, "not the setup program");
  // A record beside the wrong file; both are gone once the check fails.
  WriteFile(file.string() + ".cfg", "{}");
  InstallMan& man = Manager("dz", {});
  Start(man, false);
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.checkErrors.empty(); }));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + ".cfg"));
  // Answering yes downloads again; the check error names the URL once.
  man.AnswerFileCheck(true);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.finished > 0; }));
  man.WaitForInstallation();
  EXPECT_EQ(recorder_.checkErrors, std::vector<std::string>{Url(kSetupPath)});
  EXPECT_EQ(Starts(kSetupPath), 1);
  ExpectOrderlyEnd();
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
}

// After a failed check: a negative answer, or a cancellation while the answer is
// awaited, ends the installation and stops the engine; nothing is installed.
class AbandonedCheckTest : public InstallationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbandonedCheckTest, EndsAndStopsTheEngine) {
  WriteFile(downloads_ / "vellarena-2.0.51.23078.exe", "wrong");
  InstallMan& man = Manager("dz", {});
  Start(man, false);
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.checkErrors.empty(); }));
  if (GetParam()) {
    man.CancelInstallation();  // returns after the thread ended
  } else {
    man.AnswerFileCheck(false);
    man.WaitForInstallation();
  }
  EXPECT_FALSE(man.IsInstalling());
  // One Stop on either path: the engine is stopped when the run ends.
  EXPECT_EQ(counts_.stops, 1);
  EXPECT_EQ(recorder_.finished, 0);
  EXPECT_TRUE(recorder_.install.empty());
  EXPECT_FALSE(fs::exists(dir_ + "/Platform.exe"));
  EXPECT_FALSE(Has(EventNames(), "install_platform"));
}

INSTANTIATE_TEST_SUITE_P(Answers, AbandonedCheckTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cancel" : "No"; });

TEST_F(InstallationTest, AnUndeletableFileInTheWayIsALocalErrorThatEndsTheInstallation) {
  // A folder where the download is made and checked: the download cannot be made there,
  // and the folder cannot be deleted. Another pass cannot mend that: the run stops.
  const fs::path checked = downloads_ / (".vellarena-" + std::to_string(::geteuid()));
  WriteFile(checked / "vellarena-2.0.51.23078.exe/inside", "x");
  // Replaces the folder's mode with an owner-only one.
  fs::permissions(checked, fs::perms::owner_all);
  // The second pass starts without a task callback; both passes must end the same way.
  for (bool attended : {true, false}) {
    recorder_.errors.clear();
    InstallMan& man = Manager("dz", {});
    Start(man, false, attended);
    man.WaitForInstallation();
    // The manager cancels the run itself on this local error.
    EXPECT_TRUE(man.cancelled);
    EXPECT_TRUE(recorder_.checkErrors.empty());
    EXPECT_EQ(recorder_.finished, 0);
    EXPECT_EQ(Starts(kSetupPath), 0);  // nothing is fetched that cannot be kept
    ASSERT_EQ(recorder_.errors.size(), 1u);
    EXPECT_NE(recorder_.errors.front().find("Directory not empty"), std::string::npos)
        << recorder_.errors.front();
  }
  // One Stop per manager, two in all, since counts_ is shared by both passes.
  EXPECT_EQ(counts_.stops, 2);
}

// A download is checked by the digest its download computed only while it is certainly
// the file that was hashed; a file changed after its download, or one that merely might
// have been, is read again, and a changed one fails exactly as ever.
struct TouchCase {
  const char* name;
  void (*touch)(const std::string& path);  // null: left alone
  bool fails;                              // the check fails
};

// Lets gtest print a case by its name.
void PrintTo(const TouchCase& c, std::ostream* out) { *out << c.name; }

// Another file of the same size (the download's own permissions) takes the download's
// place with its modification time.
void ReplaceKeepingTime(const std::string& path, bool otherContent) {
  struct stat status {};
  // The original's times, given to the replacement below.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  const std::string copy = path + ".copy";
  // Copying first gives the new file the download's permissions before its content is written.
  fs::copy_file(path, copy);
  std::string content = ReadFile(path);
  // Flips the lowest bit of the first byte, so the size stays the same.
  if (otherContent) content[0] = static_cast<char>(content[0] ^ 1);
  WriteFile(copy, content);
  const timespec times[2] = {status.st_atim, status.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  // rename puts a different inode at the path with the same size and times.
  fs::rename(copy, path);
}

class TouchedDownload : public InstallationTest, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchedDownload, IsCheckedByItsDigestOnlyWhileCertainlyUnchanged) {
  // Set before Manager(), whose factory consumes it for the first engine.
  touchFinished_ = GetParam().touch;
  InstallMan& man = Manager("dz", {});
  Start(man, false);
  if (GetParam().fails) {
    ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.checkErrors.empty(); }));
    // A failed check was not made by the digest.
    EXPECT_EQ(man.checkedByDigest, 0u);
    EXPECT_FALSE(fs::exists(downloads_ / "vellarena-2.0.51.23078.exe"));
    man.AnswerFileCheck(true);  // fetched again, untouched this time
  }
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.finished > 0; }));
  man.WaitForInstallation();
  ExpectOrderlyEnd();
  EXPECT_EQ(recorder_.checkErrors, GetParam().fails ? std::vector<std::string>{Url(kSetupPath)}
                                                    : std::vector<std::string>{});
  EXPECT_EQ(Starts(kSetupPath), GetParam().fails ? 2 : 1);
  // The last check of the setup program was by its digest only where it was left alone.
  EXPECT_EQ(man.checkedByDigest, GetParam().touch && !GetParam().fails ? 0u : 1u);
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TouchedDownload,
    ::testing::Values(
        TouchCase{"untouched", nullptr, false},
        TouchCase{"content_changed_same_size",
                  [](const std::string& path) {
                    std::string content = ReadFile(path);
                    // Inverts the middle byte in place, so the file and its size stay the same.
                    content[content.size() / 2] = static_cast<char>(~content[content.size() / 2]);
                    WriteFile(path, content);  // in place: the same file
                  },
                  true},
        TouchCase{"modification_time_changed",
                  [](const std::string& path) {
                    // Only the time moves; the bytes still match, so the file is read again and
                    // passes.
                    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
                  },
                  false},
        TouchCase{"other_file_same_size_and_time",
                  [](const std::string& path) { ReplaceKeepingTime(path, true); }, true},
        TouchCase{"other_file_same_content",
                  [](const std::string& path) { ReplaceKeepingTime(path, false); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallationTest, SetupExitCodeThreeAndTheRestStillRuns) {
  setenv("VELLARENA_STANDIN_EXIT", "3", 1);
  InstallMan& man = Manager("dz", {"--channel=xyz"});
  man.wantedBigVersion = "2.0";
  RunToTheEnd(man, true);
  const auto events = EventNames();
  EXPECT_TRUE(Has(events, "install_platform_failed"));
  EXPECT_FALSE(Has(events, "install_platform_success"));
  EXPECT_TRUE(Has(events, "unzip_game_success"));
  EXPECT_TRUE(man.setupFailed);
  EXPECT_EQ(ReadFile(dir_ + "/config/platform/channel.dat"), "xyz");
}

TEST_F(InstallationTest, ADamagedArchiveFailsTheUnpackingOnly) {
  std::string damaged = MakePackage({"torvex/Editor.exe", "torvex/big.bin"});
  // ServePackage takes the MD5 of the damaged bytes, so the download passes its check and only the
  // unpacking fails.
  damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x5a);
  ServePackage(damaged);
  InstallMan& man = Manager("dz", {});
  man.wantedBigVersion = "2.0";
  RunToTheEnd(man, true);
  const auto events = EventNames();
  EXPECT_TRUE(Has(events, "unzip_game"));
  EXPECT_FALSE(Has(events, "unzip_game_success"));
  EXPECT_TRUE(man.unpackFailed);
  EXPECT_FALSE(man.unpackError.empty());
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
}

TEST_F(InstallationTest, AVersionThatIsNotAFolderNameIsNotUnpacked) {
  struct Row {
    std::string version;
    fs::path keep;  // what the old game folder's deletion would have reached
  } rows[] = {
      // dir/Games/q7/../../../victim/game would be the old game folder to delete.
      {"../../../victim", downloads_ / "victim/game/keep.txt"},
      // Cut at the NUL where the system reads the path: dir/Games/q7/.. is dir/Games.
      {std::string("..\0", 3), fs::path(dir_) / "Games/keep.txt"},
      {"2.0\n", fs::path(dir_) / "Games/q7/2.0/game/keep.txt"},
  };
  const std::string file = (home_.home() / "package.bin").string();
  for (const Row& row : rows) {
    WriteFile(row.keep, "mine");
    // Published as a single object in place of ServePackage's per-version map.
    server_.Get("/pl/up1_patchlist_produp5", HttpsServer::Text(json{
                                                 {"game_url", Url(kPackagePath)},
                                                 {"md5", FileMd5(file)},
                                                 {"big_version", row.version},
                                                 {"size",
                                                  package_.size()}}.dump()));
    // Clears what the previous row recorded, so each row's checks start empty.
    ResetAnalyticsForTesting();
    recorder_.finished = 0;
    recorder_.install.clear();
    recorder_.download.clear();
    InstallMan& man = Manager("dz", {});
    RunToTheEnd(man, true);
    EXPECT_EQ(ReadFile(row.keep), "mine") << row.version;
    EXPECT_TRUE(man.unpackFailed);
    // The unpacking is refused before it begins: no unzip_game event.
    EXPECT_FALSE(Has(EventNames(), "unzip_game"));
    EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  }
}

// Server data that cannot make a usable download list is refused before anything is
// downloaded: sizes no file can have (their sums would wrap around and pass the space
// check), and two downloads that would land on the same file.
TEST_F(InstallationTest, UnusableDownloadListsAreRefused) {
  const std::string file = (home_.home() / "package.bin").string();
  struct Row {
    const char* label;
    std::string path;  // where the package is published
    uint64_t size;
    std::string problem;
  } rows[] = {
      {"size 2^63", kPackagePath, uint64_t{1} << 63, "impossible"},
      {"same name as the setup program", "/packages/vellarena-2.0.51.23078.exe", package_.size(),
       "same file name vellarena-2.0.51.23078.exe"},
  };
  for (const Row& row : rows) {
    server_.Get("/pl/up1_patchlist_produp5", HttpsServer::Text(json{
                                                 {"game_url", Url(row.path)},
                                                 {"md5", FileMd5(file)},
                                                 {"big_version", "2.0"},
                                                 {"size",
                                                  row.size}}.dump()));
    InstallMan& man = Manager("dz", {});
    man.SetGamePackageSelected(true);
    // The selection is set before and after a first preparation; the second preparation's total is
    // the one checked.
    man.PrepareDownloadList();
    man.SetGamePackageSelected(true);
    const uint64_t required = man.PrepareDownloadList();
    // Only the 2^63 row is larger than the real package; its required space saturates.
    if (row.size > package_.size()) {
      EXPECT_EQ(required, UINT64_MAX) << row.label;  // never less than any one size
    }
    EXPECT_FALSE(man.CompleteEntries(dir_)) << row.label;
    EXPECT_NE(man.configProblem.find(row.problem), std::string::npos)
        << row.label << ": " << man.configProblem;
  }
  // Refused lists leave the setup program unrequested.
  EXPECT_TRUE(server_.RequestsFor(kSetupPath).empty());
}

TEST(DownloadList, Problems) {
  const auto entry = [](std::string name, uint64_t size, bool selected = true) {
    DownloadEntry e;
    e.fileName = std::move(name);
    e.url = "https://h/" + e.fileName;
    e.size = size;
    e.selected = selected;
    return e;
  };
  // big * 2 - 1 is 2^63 - 1, one below the size refused as impossible; three of them sum to more
  // than UINT64_MAX.
  const uint64_t big = uint64_t{1} << 62;
  struct Row {
    std::vector<DownloadEntry> entries;
    std::string problem;  // empty: fine
  } rows[] = {
      {{entry("a.exe", 10), entry("b.zip", 20)}, ""},
      {{entry("a.exe", 10), entry("a.exe", 20, false)}, ""},  // not selected
      {{entry("a.exe", 10), entry("a.exe", 20)}, "same file name a.exe"},
      {{entry("a.exe", uint64_t{1} << 63)}, "impossible"},
      {{entry("a", big * 2 - 1), entry("b", big * 2 - 1), entry("c", big * 2 - 1)},
       "add up to more"},
      {{entry("", 1)}, "no usable file name"},
      {{entry("..", 1)}, "no usable file name"},
      {{entry("a\nb", 1)}, "no usable file name"},
  };
  for (const Row& row : rows) {
    const std::string problem = DownloadListProblem(row.entries);
    if (row.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
  }
  // Sums saturate at UINT64_MAX instead of wrapping.
  EXPECT_EQ(AddSizes(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(AddSizes(3, 4), 7u);
}

TEST_F(InstallationTest, AMapNameBecomesAPlainFileName) {
  server_.Get("/message/v1/installer/background",
              HttpsServer::Text(json{{"status", 200},
                                     {"data",
                                      {{"gameEngineVersion", "2.0"},
                                       {"mapId", 4711},
                                       {"mapName", "..Arena\nExec=evil\u0007"},
                                       {"logo", ""},
                                       {"imageUrl", Url("/bg.png")}}}}
                                    .dump()));
  InstallMan& man = Manager("dz", {"--setup=/dl/vellarena_setup@4711.exe"});
  RunToTheEnd(man, false);
  std::vector<std::string> desktop;
  for (const auto& e : fs::directory_iterator(home_.home() / "Desktop")) {
    desktop.push_back(e.path().filename());
  }
  // The leading dots, the newline and the control character are dropped, leaving a single line
  // that holds no path separator or entry break.
  EXPECT_EQ(desktop, std::vector<std::string>{"ArenaExec=evil.desktop"});
}

// A file at the download path that someone else controls is never taken as downloaded:
// the download runs, and what is installed is what the server sent.
class PresentFileTest : public InstallationTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(PresentFileTest, IsDownloadedAgain) {
  const std::string present = GetParam();
  const fs::path file = downloads_ / "vellarena-2.0.51.23078.exe";
  const fs::path elsewhere = home_.home() / "elsewhere.exe";
  WriteFile(elsewhere, setup_);
  // Four kinds of planted entry: a symlink to correct bytes, a FIFO, a file writable by others,
  // and a file owned by another user.
  if (present == "link to a correct file") {
    fs::create_directories(downloads_);
    fs::create_symlink(elsewhere, file);
  } else if (present == "FIFO") {
    fs::create_directories(downloads_);
    ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
  } else {
    WriteFile(file, setup_);  // the right bytes: they pass the checksum
    if (present == "writable by others") {
      fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
    } else {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
  }
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  // Listed as planted, so ExpectOrderlyEnd accepts it.
  planted_.insert(file.filename());
  InstallMan& man = Manager("dz", {});
  RunToTheEnd(man, false);
  EXPECT_EQ(Starts(kSetupPath), 1);
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  // The symlink's target is not written through.
  EXPECT_EQ(ReadFile(elsewhere), setup_);
  // The download was made elsewhere: what was planted is as it was.
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  // Same inode, mode and owner: the planted entry was neither replaced nor changed.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresentFileTest,
                         ::testing::Values("writable by others", "of another user",
                                           "link to a correct file", "FIFO"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // gtest test names cannot contain spaces.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// In a sticky shared folder another user's file under a download's name neither stops
// the installation nor is touched: nothing passes through the download's name there.
TEST_F(InstallationTest, AnotherUsersFileUnderTheDownloadNameInAStickyFolderIsLeftAlone) {
  fs::create_directories(downloads_);
  // Writable by all, with the sticky bit set.
  ASSERT_EQ(::chmod(downloads_.c_str(), 01777), 0);
  const fs::path foreign = downloads_ / "vellarena-2.0.51.23078.exe";
  WriteFile(foreign, "another user's file");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(foreign.c_str(), &before), 0);
  // Listed as planted, so ExpectOrderlyEnd accepts it.
  planted_.insert(foreign.filename());
  InstallMan& man = Manager("dz", {});
  RunToTheEnd(man, false);
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  struct stat after {};
  ASSERT_EQ(::lstat(foreign.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The file still belongs to the other user.
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(ReadFile(foreign), "another user's file");
}

// A download redirected elsewhere than HTTPS is refused at once; once the front-end has
// cancelled, neither its partial file nor its record nor the private folder is left.
TEST_F(InstallationTest, ARefusedDownloadEndsAtOnceAndLeavesNothing) {
  server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("ftp://127.0.0.1:1/vellarena-2.0.51.23078.exe");
  });
  const json manifest{{"version", "2.0.51.23078"},
                      {"platform", Url("/to-ftp")},
                      {"md5", "0123456789abcdef0123456789abcdef"},
                      {"size", setup_.size()}};
  server_.Get("/4/pf/ver/latest_platform_installer.json", HttpsServer::Text(manifest.dump()));
  InstallMan& man = Manager("dz", {});
  Start(man, false);
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.errors.empty(); }));
  // Cancelling removes the partial file, its record and the private folder.
  man.CancelInstallation();
  EXPECT_EQ(recorder_.errors.size(), 1u);
  // The error names the refused scheme in quotes.
  EXPECT_NE(recorder_.errors.front().find("\"ftp\""), std::string::npos)
      << recorder_.errors.front();
  // Started once, with no retry after the refusal.
  EXPECT_EQ(Starts("/to-ftp"), 1);
  for (const auto& e : fs::directory_iterator(downloads_)) {
    EXPECT_EQ(e.path().filename(), "vell arena") << "left behind";
  }
}

// In a folder that others can write (group-writable, not sticky), every name an engine
// might open beside a download holds a link to the victim's file: each engine downloads
// in the private folder only, so neither the victim nor the links change.
class SharedFolderEngine : public InstallationTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(SharedFolderEngine, WritesNothingBesideTheDownload) {
  const std::string engine = GetParam();
  fs::create_directories(downloads_);
  // Group-writable and not sticky.
  ASSERT_EQ(::chmod(downloads_.c_str(), 0775), 0);
  const fs::path victim = home_.home() / "victim profile";
  WriteFile(victim, "the victim's profile");
  const std::string name = "vellarena-2.0.51.23078.exe";
  // Links under the download's name and under each suffix an engine may open beside it.
  for (const char* suffix : {"", ".cfg", ".downloading", ".orbit", ".orbit.new", ".orbit.part"}) {
    fs::create_symlink(victim, downloads_ / (name + suffix));
    planted_.insert(name + suffix);
  }
  if (engine == "sdk") {
    // The SDK run is given the test server's CA file.
    setenv("VELLARENA_CA_BUNDLE", HttpsServer::TestCaFile().c_str(), 1);
    sdkLibrary_ = ORBIT_SDK_PATH;
    // The link in engineDir makes the SDK library present, so --engine sdk can choose it.
    fs::create_symlink(sdkLibrary_, home_.home() / "libOrbitSdk.so");
  }
  InstallMan& man = Manager("dz", {"--engine", engine});
  // Checked both before and after the run, so a fallback to another engine fails the test.
  ASSERT_EQ(man.CurrentEngineKind(), engine == "sdk" ? EngineKind::kSdk : EngineKind::kRanged);
  RunToTheEnd(man, false);
  unsetenv("VELLARENA_CA_BUNDLE");
  EXPECT_EQ(man.CurrentEngineKind(), engine == "sdk" ? EngineKind::kSdk : EngineKind::kRanged)
      << "the engine gave up";
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  EXPECT_EQ(ReadFile(victim), "the victim's profile");
  for (const std::string& planted : planted_) {
    EXPECT_EQ(fs::read_symlink(downloads_ / planted), victim) << planted;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedFolderEngine, ::testing::Values("ranged", "sdk"),
                         [](const auto& info) { return std::string(info.param); });

// Calls `atNinety` on the installation thread when it reports 90 percent: after the
// checksums, before the setup run.
class SwappingRecorder : public TaskRecorder {
 public:
  void OnInstallProgress(int32_t percent) override {
    // The hook is exchanged out before it runs, so it runs only once.
    if (percent == 90 && atNinety) std::exchange(atNinety, nullptr)();
    TaskRecorder::OnInstallProgress(percent);
  }
  std::function<void()> atNinety;
};

TEST_F(InstallationTest, WhatWasCheckedIsWhatRuns) {
  const fs::path file = downloads_ / "vellarena-2.0.51.23078.exe";
  const fs::path marker = home_.home() / "swapped program ran";
  SwappingRecorder recorder;
  // Someone who can write the downloads' folder swaps the checked file.
  recorder.atNinety = [&] {
    fs::remove(file);
    WriteFile(file, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    // Executable by its owner, so it would run if the setup step used this path.
    fs::permissions(file, fs::perms::owner_all);
  };
  InstallMan& man = Manager("dz", {});
  fs::create_directories(dir_);
  man.LookupMap();
  man.PrepareDownloadList();
  ASSERT_TRUE(man.CompleteEntries(dir_));
  man.SetTaskCallback(&recorder);
  man.SetStateCallback(&recorder);
  man.StartInstallation(dir_);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.finished > 0; }));
  man.WaitForInstallation();
  // The recorder is local while man_ lives on until TearDown, so the task callback is detached
  // before the recorder goes out of scope.
  man.SetTaskCallback(nullptr);
  EXPECT_FALSE(fs::exists(marker)) << "the swapped program ran";
  EXPECT_TRUE(fs::exists(dir_ + "/Platform.exe"));
  EXPECT_TRUE(recorder.install.empty() || recorder.install.back() == 100);
  // The checked copy and its private folder are gone; the swapped file is not ours.
  for (const auto& e : fs::directory_iterator(downloads_)) {
    // Only the swapped-in file and the installation folder may remain.
    EXPECT_TRUE(e.path() == file || e.path().filename() == "vell arena") << e.path();
  }
}

}  // namespace
}  // namespace vellarena
