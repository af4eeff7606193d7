// The loopback browser view: the window is a page in the user's browser, served over HTTP
// on 127.0.0.1. Archive items under /<token>/app/, the shim's calls as POST /<token>/call
// (JSON), the native side's script calls as server-sent events on /<token>/events. Every
// request needs the per-run random token; Host must name the loopback address and port,
// and POSTs must come from that origin. Closing the page ends the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/engine.h"

namespace vellarena::ui {

struct BrowserViewOptions {
  int port = 0;      // 0: any free port
  bool open = true;  // open the page with xdg-open when the window is shown
  // A native folder chooser; empty when there is no display (the page then shows its own
  // folder browser). Runs on the UI thread; returns a file:// URL or "".
  std::function<std::string()> folderPicker;
  // How long the page may be gone (no event stream) before that counts as closing it;
  // a reload reconnects well within it.
  int closeGraceMs = 3000;
};

std::unique_ptr<IUiEngine> CreateBrowserEngine(BrowserViewOptions options);

// Test hook of both views: when VELLARENA_UI_FOLDER_ANSWER is set, the folder picker
// answers with that folder ("" when it is empty: cancelled) and shows nothing.
bool FolderAnswerFromEnvironment(std::string& url);

// "file://" and the path with everything but unreserved characters and "/" escaped.
std::string FileUrl(const std::string& path);

}  // namespace vellarena::ui
