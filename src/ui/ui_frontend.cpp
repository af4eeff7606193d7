/*
 * Picks a UI engine from the command line and runs the installer window on it. ParseUiOptions
 * reads the view and port options. StartEngine tries the window engine when asked, or when a
 * display and a window factory are both present, and otherwise falls back to the browser view.
 * RunUi ties these steps together in a fixed order: the single-instance check, the engine, the
 * archive, the window's start-up steps, the loop, then teardown.
 */
#include "ui/ui_frontend.h"

#include <cstdlib>
#include <iostream>

#include "analytics/analytics.h"
#include "ui/browser_view.h"
#include "ui/installer_window.h"
#include "util/single_instance.h"

namespace vellarena::ui {

// Argument 0 is skipped. A later option overrides an earlier one. A missing value stops parsing,
// but any other bad value only sets error and parsing goes on, so the last error wins. Unknown
// arguments are ignored.
UiOptions ParseUiOptions(const std::vector<std::string>& arguments) {
  UiOptions options;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    std::string value;
    if (a == "--ui" || a == "--ui-port") {
      if (i + 1 >= arguments.size()) {
        options.error = a + " needs a value";
        break;
      }
      value = arguments[++i];
    } else if (a.rfind("--ui=", 0) == 0 || a.rfind("--ui-port=", 0) == 0) {
      value = a.substr(a.find('=') + 1);
    } else {
      if (a == "--no-open") options.open = false;
      continue;
    }
    // Both "--ui-port" forms share this prefix, while "--ui" and "--ui=..." do not.
    if (a.rfind("--ui-port", 0) == 0) {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // A leftover character makes *end nonzero, so "80x" is refused, as are "" and "0".
      if (value.empty() || *end || port < 1 || port > 65535) {
        options.error = "--ui-port needs a port number from 1 to 65535";
      } else {
        options.port = static_cast<int>(port);
      }
    } else if (value == "window") {
      options.view = UiView::kWindow;
    } else if (value == "browser") {
      options.view = UiView::kBrowser;
    } else {
      options.error = "--ui takes window or browser";
    }
  }
  return options;
}

bool DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::unique_ptr<IUiEngine> StartEngine(const UiOptions& options, const UiParts& parts,
                                       const std::vector<std::string>& arguments,
                                       std::string* error) {
  std::string reason;
  // With kAuto, a window engine that fails to start falls through to the browser view. Only an
  // explicit kWindow turns that failure into an error.
  if (options.view == UiView::kWindow ||
      (options.view == UiView::kAuto && DisplayPresent() && parts.createWindowEngine)) {
    if (!parts.createWindowEngine) {
      reason = "this build has no WebKitGTK window";
    } else {
      auto engine = parts.createWindowEngine(&reason);
      if (engine && engine->AppInit(arguments, &reason)) return engine;
    }
    if (options.view == UiView::kWindow) {
      if (error) *error = "the window cannot start: " + reason + " (try --ui=browser)";
      return nullptr;
    }
  }
  BrowserViewOptions browser;
  browser.port = options.port;
  browser.open = options.open;
  if (parts.pickFolder && DisplayPresent()) {
    // The picker returns the chosen text, or "@in-page" when pick fails.
    browser.folderPicker = [pick = parts.pickFolder] {
      std::string url;
      return pick(url) ? url : std::string("@in-page");
    };
  }
  auto engine = CreateBrowserEngine(std::move(browser));
  if (!engine->AppInit(arguments, &reason)) {
    if (error) *error = "the browser view cannot start: " + reason;
    return nullptr;
  }
  return engine;
}

int RunUi(const std::vector<std::string>& arguments, const UiParts& parts) {
  return RunUi(arguments, parts, InstallMan::Instance());
}

int RunUi(const std::vector<std::string>& arguments, const UiParts& parts, InstallMan& man) {
  const UiOptions options = ParseUiOptions(arguments);
  // Exit status 2 stands for bad options or a failed start-up. A second copy exits with 0.
  if (!options.error.empty()) {
    std::cerr << "vellarena-setup: " << options.error << std::endl;
    return 2;
  }
  SingleInstance instance(kSingleInstanceName);
  if (!instance.acquired()) return 0;  // another copy runs: nothing shown, nothing recorded

  std::string error;
  auto engine = StartEngine(options, parts, arguments, &error);
  if (!engine) {
    std::cerr << "vellarena-setup: " << error << std::endl;
    return 2;
  }
  engine->SetScriptRuntimeFeatures(kRuntimeFeaturesAll);
  engine->CloseArchive();
  if (!engine->OpenArchive(parts.archive, &error)) {
    std::cerr << "vellarena-setup: " << error << std::endl;
    return 2;
  }
  auto window = std::make_unique<CMainWnd>(*engine, man);
  window->Create();
  window->ApplyLanguageAndBackground();
  window->RunStartupChecks();
  // Blocks until the loop ends, and its result becomes the exit status.
  const int result = engine->Run();
  window->Shutdown();  // an installation still running is cancelled and joined first
  AppExit();
  engine->Shutdown();
  engine.reset();  // drops tasks still queued for the window before the window goes
  return result;
}

}  // namespace vellarena::ui
