// The WebKitGTK window view: a GTK window holding a WebKit view of the archive, the GLib
// main loop as the message loop. Built apart from the core library (it needs GTK): the
// installer loads it as the module "vellarena-window.so" beside the program only when the
// window is wanted, so that console runs and the browser view never map GTK and WebKit.
#pragma once

#include <memory>
#include <string>

#include "ui/engine.h"

namespace vellarena::ui {

std::unique_ptr<IUiEngine> CreateWebKitEngine();

// Saves what the X server shows of `window` (made by the WebKitGTK engine) as a PNG and
// returns how many distinct colours it holds; -1 when there is nothing to capture.
int CaptureWindow(IWindow* window, const std::string& pngPath);

// A native folder chooser outside the WebKitGTK window (the browser view's picker): a
// file:// URL, or "" when cancelled. False when GTK cannot start (no display).
bool PickFolderNatively(std::string& url);

// What the module hands the program, through its one exported C symbol.
struct WindowModuleApi {
  std::unique_ptr<IUiEngine> (*createEngine)();
  bool (*pickFolder)(std::string& url);
};
inline constexpr char kWindowModuleFile[] = "vellarena-window.so";
inline constexpr char kWindowModuleSymbol[] = "vellarena_window_module";

}  // namespace vellarena::ui
