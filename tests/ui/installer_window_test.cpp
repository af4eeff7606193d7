// The installer window's native side with an engine that records what reaches the page:
// the reconnect bookkeeping, the analytics property rule and the members' results.
#include "ui/installer_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "analytics/analytics.h"
#include "config/deployment.h"
#include "support/https_server.h"
#include "support/null_engine.h"
#include "support/temp_dir.h"

namespace vellarena::ui {
namespace {

struct Call {
  std::string function;
  std::vector<Value> args;
};

class RecordingWindow : public IWindow {
 public:
  void SetMediaType(const std::string&) override {}
  void SetHostCallback(IHostCallback*) override {}
  void AttachNativeObject(INativeObject*) override {}
  bool LoadFile(const std::string&) override { return true; }
  void DataReady(const std::string&, std::string) override {}
  void CallFunction(const std::string& name, std::vector<Value> args) override {
    calls.push_back({name, std::move(args)});
  }
  void Show() override { calls.push_back({"(shown)", {}}); }
  void Close() override {}
  int Count(const std::string& name) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const Call& c) { return c.function == name; }));
  }
  std::vector<Call> calls;
};

// Tasks posted from the window run when the test drains the queue, as the loop would.
class QueueEngine : public IUiEngine {
 public:
  bool AppInit(const std::vector<std::string>&, std::string*) override { return true; }
  IWindow* CreateMainWindow(IWindowDelegate*) override { return &window; }
  int Run() override { return 0; }
  void Stop(int) override { stopped = true; }
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
    posted.notify_all();
  }
  void Shutdown() override {}
  void Drain() {
    std::unique_lock lock(mutex);
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  // Waits until a worker thread has posted a task (false after `limit`).
  bool WaitForTask(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, limit, [this] { return !tasks.empty(); });
  }
  RecordingWindow window;
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;
  bool stopped = false;
};

class TwoPartEngine : public testing::NullEngine {
 public:
  int32_t ConnectionCount() override { return 2; }
};

class InstallerWindowTest : public ::testing::Test {
 protected:
  InstallerWindowTest() : man_(Options()), wnd_(engine_, man_) { wnd_.Create(); }
  static InstallMan::Options Options() {
    InstallMan::Options options = testing::NullEngineOptions();
    options.engineFactory = [](EngineKind, IDownloadCallBack*, IDownloadStateCallBack*) {
      return std::make_unique<TwoPartEngine>();
    };
    return options;
  }
  testing::ScopedHome home_;
  QueueEngine engine_;
  InstallMan man_;
  CMainWnd wnd_;
};

TEST_F(InstallerWindowTest, TwoPartsRetrySevenErrorsSilentlyAndAskOnTheEighth) {
  man_.SelectEngine();
  ASSERT_EQ(man_.EngineConnectionCount(), 2);
  for (int i = 0; i < 7; ++i) wnd_.OnError("timeout");
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("showConfirmReconnect"), 0);
  EXPECT_EQ(engine_.window.Count("showReconnectting"), 1);  // the notice, once

  wnd_.OnError("timeout");
  wnd_.OnError("timeout");  // while the question is open: not counted
  wnd_.OnErrorQuiet();
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("showConfirmReconnect"), 1);

  // "退出": the question is answered, nothing restarts; the next error counts again.
  wnd_.Invoke("responseReconnect", {false});
  wnd_.OnErrorQuiet();
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("showConfirmReconnect"), 2);
}

// A refused download address is never retried: the configuration box once, no
// reconnect notice or question, not the folder box.
TEST_F(InstallerWindowTest, ARefusedDownloadShowsTheConfigurationBoxOnce) {
  man_.SelectEngine();
  wnd_.OnRefused("refused URL scheme \"ftp\"");
  wnd_.OnRefused("refused URL scheme \"ftp\"");
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("configServerInvalid"), 1);
  EXPECT_EQ(engine_.window.Count("pathIsInvalid"), 0);
  EXPECT_EQ(engine_.window.Count("showReconnectting"), 0);
  EXPECT_EQ(engine_.window.Count("showConfirmReconnect"), 0);
}

TEST_F(InstallerWindowTest, TrackExRecordsOnePropertyByTheValuesType) {
  ResetAnalyticsForTesting();
  AppLaunch("key", "1.0", "test");
  struct Case {
    Value value;
    const char* text;
  } cases[] = {{true, "1"}, {false, "0"}, {-12, "-12"}, {"text", ""}, {2.5, ""}, {Value(), ""}};
  for (const Case& c : cases) wnd_.Invoke("trackEx", {"install_shortcut", "checked", c.value});
  wnd_.Invoke("trackEx", {"install_launchonstartup", "", true});
  wnd_.Invoke("track", {"install_now"});
  std::vector<RecordedEvent> events;
  for (const RecordedEvent& e : RecordedEvents()) {
    if (e.name.rfind("install_", 0) == 0) events.push_back(e);  // not the session's own
  }
  ASSERT_EQ(events.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[i].name, "install_shortcut");
    EXPECT_EQ(events[i].attributes, (EventAttributes{{"checked", cases[i].text}})) << i;
  }
  EXPECT_TRUE(events[std::size(cases)].attributes.empty());  // an empty key is dropped
  EXPECT_EQ(events.back().name, "install_now");
  AppExit();
  ResetAnalyticsForTesting();
}

TEST_F(InstallerWindowTest, MembersAnswerAsTheScriptExpects) {
  EXPECT_EQ(wnd_.Invoke("enableAutoRun", {false}), Value(false));
  EXPECT_FALSE(man_.autoRun);
  EXPECT_EQ(wnd_.Invoke("enableCreatePlatformLnk", {false}), Value(false));
  EXPECT_FALSE(man_.createPlatformShortcut);
  EXPECT_EQ(wnd_.Invoke("setInstallGame", {true}), Value(true));
  EXPECT_EQ(wnd_.Invoke("openUrl", {""}), Value(true));
  EXPECT_TRUE(wnd_.Invoke("noSuchMember", {}).isError());

  // Cancelling before any installation changes nothing.
  EXPECT_EQ(wnd_.Invoke("cancelInstall", {}), Value());
  EXPECT_FALSE(man_.cancelled.load());
  EXPECT_FALSE(engine_.stopped);
  wnd_.Invoke("cancelConnect", {});
  EXPECT_TRUE(engine_.stopped);
}

TEST_F(InstallerWindowTest, AnInvalidFolderIsRefusedWithTheErrorBox) {
  for (const char* folder : {"a<b", "x>y", "what?", "star*", "quo\"te"}) {
    const std::string dir = (home_.home() / folder).string();
    EXPECT_EQ(wnd_.Invoke("startInstall", {dir}), Value(false)) << folder;
  }
  engine_.Drain();
  ASSERT_EQ(engine_.window.Count("pathIsInvalid"), 5);
  EXPECT_EQ(engine_.window.calls.back().args, std::vector<Value>{true});
  EXPECT_FALSE(man_.IsInstalling());
}

TEST_F(InstallerWindowTest, SpaceOfAFolderNotMadeYetIsReadFromItsParent) {
  // Manifests are asked only of a closed loopback port: both sizes still arrive.
  const Deployment saved = GetDeployment();
  Deployment dead = saved;
  dead.UseMirror("https://127.0.0.1:9");
  dead.httpDnsAddress = "127.0.0.1:9";
  dead.httpDnsDirectoryHost = "127.0.0.1:9";
  SetDeployment(dead);
  wnd_.Invoke("selectDirectory", {(home_.home() / "not/made/yet").string()});
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("setDiskSpace"), 1);
  EXPECT_EQ(engine_.window.Count("setPackageSpace"), 1);
  EXPECT_EQ(engine_.window.Count("pathIsInvalid"), 0);
  wnd_.Invoke("selectDirectory", {""});
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("pathIsInvalid"), 1);
  SetDeployment(saved);
}

// A local file error reaches the page as one box with the system's reason, and the
// installation stops (not the box of a bad folder).
TEST_F(InstallerWindowTest, ALocalFileErrorShowsTheSystemsReason) {
  wnd_.OnLocalError("cannot create the temporary file /g/x.downloading: No space left on device");
  wnd_.OnLocalError("piece 1: No space left on device");  // the same stop: no second box
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("pathIsInvalid"), 0);
  ASSERT_EQ(engine_.window.Count("onLocalFileError"), 1);
  EXPECT_THAT(engine_.window.calls.back().args.at(0).ToString(),
              ::testing::HasSubstr("x.downloading: No space left on device"));
  EXPECT_FALSE(man_.IsInstalling());
}

// An installed "dz" platform whose editor is found opens on the finish screen; the editor
// is looked for where the game package is unpacked, then in the older layout.
TEST_F(InstallerWindowTest, AnInstalledPlatformIsFinishedWhenItsEditorIsFound) {
  struct Row {
    const char* editor;
    bool finished;
  } rows[] = {
      {"Games/q7/2.0/game/Editor.exe", true},
      {"Games/Q7/game/Editor.exe", true},
      {"Games/q7/2.0/game/Other.exe", false},
  };
  for (const Row& row : rows) {
    testing::ScopedHome home;
    const std::filesystem::path dir = home.home() / "Games/vellarena";
    testing::WriteFile(home.home() / ".config/vellarena/registry.reg",
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\"
                       "CurrentVersion\\Uninstall\\vellarena]\n\"UninstallString\"=\"" +
                           (dir / "uninst.exe").string() + "\"\n");
    testing::WriteFile(dir / "Platform.exe", "");
    testing::WriteFile(dir / row.editor, "");
    InstallMan::Options options = testing::NullEngineOptions();
    options.channel = "dz";
    InstallMan man(options);
    QueueEngine engine;
    CMainWnd wnd(engine, man);
    wnd.Create();
    wnd.RunStartupChecks();
    engine.Drain();
    EXPECT_EQ(engine.window.Count("installFinished"), row.finished ? 1 : 0) << row.editor;
  }
}

TEST_F(InstallerWindowTest, TheWindowShowsAtOnceAndTheMapBackgroundFollowsItsSlowFetch) {
  // The image host answers only when the test lets it (or after 20 s, so that a window
  // that waits for it fails below instead of hanging).
  testing::HttpsServer server;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  server.Get("/bg.png", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    response.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "image", "image/png");
  });
  const nlohmann::json map = {{"status", 200},
                              {"data",
                               {{"gameEngineVersion", "2.0"},
                                {"mapId", 7},
                                {"mapName", "Harbour"},
                                {"logo", ""},
                                {"imageUrl", server.BaseUrl() + "/bg.png"},
                                {"q7Map", true}}}};
  server.Get("*", testing::HttpsServer::Text(map.dump()));
  const Deployment saved = GetDeployment();
  SetDeployment(testing::DeploymentFor(server));

  wnd_.ApplyLanguageAndBackground();
  wnd_.RunStartupChecks();
  engine_.Drain();
  EXPECT_EQ(engine_.window.Count("(shown)"), 1);
  EXPECT_EQ(engine_.window.Count("setbgImage"), 0) << "the background came before the window";
  {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
  ASSERT_TRUE(engine_.WaitForTask(std::chrono::seconds(30))) << "no background after the fetch";
  engine_.Drain();
  ASSERT_EQ(engine_.window.Count("setbgImage"), 1);
  const Call& call = engine_.window.calls.back();
  EXPECT_EQ(call.function, "setbgImage");
  EXPECT_EQ(call.args.at(0).ToString().rfind("data:image/png;base64,", 0), 0u)
      << call.args.at(0).ToString();
  EXPECT_EQ(call.args.at(1), Value("Harbour"));
  EXPECT_EQ(call.args.at(2), Value(true));
  SetDeployment(saved);
}

}  // namespace
}  // namespace vellarena::ui
