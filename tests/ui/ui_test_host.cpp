// The UI engine tests' host: the engine of one view with the test page and a native object
// of test members, brought up in the program's start-up order.
//   ui_test_host [--ui=window|browser] [--ui-port N] [--no-open] [--selftest [--close]]
//                [--shot FILE.png] [--probe URL] [--folder-answer PATH] [--bench T0_NS [--stay]]
//   ui_test_host --installer CHANNEL [--ui=window|browser] [--no-open] [installer options]
// --selftest runs the page's self-test and exits 0 when every check passed (printing the
// checks; with --close the page then presses its close button); --shot saves the window as
// shown (window view); --bench prints the time from T0_NS (CLOCK_REALTIME, ns) to the
// page's first paint and exits (with --stay, runs on). --installer runs the installer's own
// window (as vellarena-setup does) in the variant of CHANNEL, so that one build can show
// every variant's start.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/command_line.h"
#include "ui/ui_frontend.h"
#include "ui/webkit_view.h"

namespace vellarena::ui {
extern const unsigned char kTestArchive[];
extern const std::size_t kTestArchiveSize;
}  // namespace vellarena::ui

using namespace vellarena::ui;

namespace {

struct HostOptions {
  bool selfTest = false;
  std::string shot, probe;
  long long benchT0 = 0;
  bool stay = false;   // keep running after the first paint, for memory measurements
  bool close = false;  // the self-test ends by pressing the page's close button
};

class TestHost : public INativeObject, public IWindowDelegate {
 public:
  TestHost(IUiEngine& engine, HostOptions options)
      : engine_(engine), options_(std::move(options)) {}
  ~TestHost() override {
    for (auto& t : workers_) t.join();
  }
  void SetWindow(IWindow* window) { window_ = window; }
  int exitCode() const { return exitCode_; }

  Value Invoke(const std::string& member, const std::vector<Value>& args) override {
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : Value(); };
    if (member == "add") {
      int64_t a = 0, b = 0;
      const bool integers =
          arg(0).type() == Value::Type::kInt && arg(1).type() == Value::Type::kInt;
      if (integers && arg(0).ToInt(a) && arg(1).ToInt(b)) return Value(a + b);
      return Value(arg(0).ToDouble() + arg(1).ToDouble());
    }
    if (member == "echo") return arg(0);
    if (member == "nothing") return {};
    if (member == "fail") return Value::Error(arg(0).ToString());
    if (member == "pushToPage") {
      // A worker thread never touches the window: it posts to the loop.
      workers_.emplace_back([this, text = arg(0).ToString()] {
        engine_.Post([this, text] {
          window_->CallFunction("showFromNative",
                                {Value(text), Value(42), Value(true), Value(1.5)});
        });
      });
      return Value(true);
    }
    if (member == "focusReports") {
      std::string list;
      for (bool f : focus_)
        list += list.empty() ? (f ? "focus" : "blur") : (f ? ",focus" : ",blur");
      return Value(list);
    }
    if (member == "answered") {
      std::cout << "answered " << arg(0).ToString() << std::endl;
      return {};
    }
    if (member == "painted") {
      if (options_.benchT0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long ns = now.tv_sec * 1000000000LL + now.tv_nsec;
        std::cout << "first-paint-ms " << (ns - options_.benchT0) / 1000000 << std::endl;
        if (!options_.stay) engine_.Stop(0);
      }
      return {};
    }
    if (member == "report") return Report(arg(0).ToString());
    return Value::Error("no member " + member);
  }

  void OnDocumentReady() override { std::cout << "ready" << std::endl; }
  void OnFocusChanged(bool focused) override {
    focus_.push_back(focused);
    std::cout << (focused ? "focus" : "blur") << std::endl;
  }
  void OnClosed() override { std::cout << "closed" << std::endl; }

 private:
  Value Report(const std::string& json) {
    const auto checks = nlohmann::json::parse(json, nullptr, false);
    bool ok = checks.is_array() && !checks.empty();
    for (const auto& c : checks.is_array() ? checks : nlohmann::json::array()) {
      const bool passed = c.value("ok", false);
      ok = ok && passed;
      std::cout << (passed ? "PASS " : "FAIL ") << c.dump() << std::endl;
    }
    if (!options_.shot.empty()) {
      const int colours = CaptureWindow(window_, options_.shot);
      std::cout << "screenshot " << options_.shot << " colours " << colours << std::endl;
      // A blank or single-colour window means nothing was painted.
      ok = ok && colours > 16;
    }
    if (options_.selfTest) {
      exitCode_ = ok ? 0 : 1;
      // With --close the page closes the window itself next.
      if (!options_.close || !ok) engine_.Stop(exitCode_);
    }
    return Value(ok);
  }

  IUiEngine& engine_;
  HostOptions options_;
  IWindow* window_ = nullptr;
  std::vector<std::thread> workers_;
  std::vector<bool> focus_;
  int exitCode_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  HostOptions host;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (a == "--selftest") host.selfTest = true;
    if (a == "--stay") host.stay = true;
    if (a == "--close") host.close = true;
    if (a == "--shot" && hasValue) host.shot = arguments[i + 1];
    if (a == "--probe" && hasValue) host.probe = arguments[i + 1];
    if (a == "--bench" && hasValue) host.benchT0 = std::atoll(arguments[i + 1].c_str());
    if (a == "--folder-answer" && hasValue)
      setenv("VELLARENA_UI_FOLDER_ANSWER", arguments[i + 1].c_str(), 1);
  }
  if (const char* lang = std::getenv("LANG"); !lang || !*lang) setenv("LANG", "C.UTF-8", 1);

  const UiOptions options = ParseUiOptions(arguments);
  if (!options.error.empty()) {
    std::cerr << "ui_test_host: " << options.error << std::endl;
    return 2;
  }
  UiParts parts{
      {kTestArchive, kTestArchiveSize}, [](std::string*) { return CreateWebKitEngine(); }, nullptr};
  if (const auto at = std::find(arguments.begin(), arguments.end(), "--installer");
      at != arguments.end() && at + 1 != arguments.end()) {
    vellarena::SetArgumentList(argc, argv);
    vellarena::InstallMan::Options installer;
    installer.channel = *(at + 1);
    vellarena::InstallMan man(installer);
    return RunUi(arguments, parts, man);
  }
  std::string error;
  auto engine = StartEngine(options, parts, arguments, &error);
  if (!engine) {
    std::cerr << "ui_test_host: " << error << std::endl;
    return 2;
  }
  engine->SetScriptRuntimeFeatures(kRuntimeFeaturesAll);
  if (!engine->OpenArchive(parts.archive, &error)) {
    std::cerr << "ui_test_host: " << error << std::endl;
    return 2;
  }
  int code;
  {
    TestHost test(*engine, host);
    IWindow* window = engine->CreateMainWindow(&test);
    test.SetWindow(window);
    window->SetMediaType(kMediaTypeDesktop);
    window->AttachNativeObject(&test);
    window->LoadFile("this://app/test.htm");
    // Called before the document is ready: the view keeps it until then.
    if (host.selfTest) {
      window->CallFunction("selfTest", {Value(host.probe), Value(host.close)});
    }
    window->Show();
    code = engine->Run();
    if (host.selfTest && code == 0) code = test.exitCode();
    engine->Shutdown();
  }
  return code;
}
