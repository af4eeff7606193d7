// The window face of vellarena-setup: chooses the view, then brings the window up in the
// start-up order (single instance, engine options, archive, window, start page, loop).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "install/install_man.h"
#include "ui/engine.h"

namespace vellarena::ui {

enum class UiView { kAuto, kWindow, kBrowser };

struct UiOptions {
  UiView view = UiView::kAuto;
  int port = 0;       // --ui-port
  bool open = true;   // --no-open clears it
  std::string error;  // a usage error, when not empty
};

// Reads --ui=window|browser, --ui-port N and --no-open; other arguments are ignored.
UiOptions ParseUiOptions(const std::vector<std::string>& arguments);

// What the program links in: its archive block and, when built with WebKitGTK, the window
// view and a native folder chooser.
struct UiParts {
  std::span<const uint8_t> archive;
  // Nothing, with the reason, when the window view is not available.
  std::function<std::unique_ptr<IUiEngine>(std::string* reason)> createWindowEngine;
  std::function<bool(std::string& url)> pickFolder;
};

// The engine of the chosen view after its application init: the window when asked for,
// or by default when a display is present and WebKitGTK starts; else the browser view.
// Nothing, with a one-line reason, when the chosen view cannot start.
std::unique_ptr<IUiEngine> StartEngine(const UiOptions& options, const UiParts& parts,
                                       const std::vector<std::string>& arguments,
                                       std::string* error);

// True when a display server is named in the environment.
bool DisplayPresent();

// Runs the window face with the process's installation manager, or with `man` (whose
// variant may differ from the build's); returns the process exit code (2 when the view
// cannot start).
int RunUi(const std::vector<std::string>& arguments, const UiParts& parts);
int RunUi(const std::vector<std::string>& arguments, const UiParts& parts, InstallMan& man);

}  // namespace vellarena::ui
