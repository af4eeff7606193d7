// The UI engine layer: the operations the installer's window uses, in the order of use,
// over two views (a WebKitGTK window and a loopback HTTP view in the user's browser).
// Everything here runs on the UI thread except IUiEngine::Post and IUiEngine::Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/archive.h"
#include "ui/value.h"

namespace vellarena::ui {

class IWindow;

// The host callback's answer to one load request.
enum class LoadResult {
  kServed,     // the callback handed the data over with IWindow::DataReady
  kDiscarded,  // a location of ours whose item is missing: the load fails
  kDefault,    // not ours: left to the engine
};

// Host callback: asked for every document, style sheet, script and image the page loads.
class IHostCallback {
 public:
  virtual ~IHostCallback() = default;
  virtual LoadResult OnLoadData(IWindow& window, const std::string& uri) = 0;
};

// The page's `nativeInterface` object. Members run on the UI thread; an unknown member or
// a failure answers with Value::Error, which rejects the page's promise with its text.
class INativeObject {
 public:
  virtual ~INativeObject() = default;
  virtual Value Invoke(const std::string& member, const std::vector<Value>& args) = 0;
};

// Window delegate: what the view reports about its window.
class IWindowDelegate {
 public:
  virtual ~IWindowDelegate() = default;
  virtual void OnDocumentReady() {}
  virtual void OnFocusChanged(bool /*focused*/) {}
  // The size of the screen that shows the window, in pixels.
  virtual void OnScreenSize(int /*width*/, int /*height*/) {}
  // The user or the page closed the window; the loop stops after this.
  virtual void OnClosed() {}
};

class IWindow {
 public:
  virtual ~IWindow() = default;
  virtual void SetMediaType(const std::string& mediaType) = 0;
  virtual void SetHostCallback(IHostCallback* host) = 0;
  virtual void AttachNativeObject(INativeObject* object) = 0;
  // Starts loading `uri` ("this://app/index.htm"). Script calls made before the document is
  // ready are kept and run, in order, once it is.
  virtual bool LoadFile(const std::string& uri) = 0;
  // Answers the load request for `uri` that the host callback is handling.
  virtual void DataReady(const std::string& uri, std::string data) = 0;
  // Calls the page's global function `name`; its result and any error are not reported.
  virtual void CallFunction(const std::string& name, std::vector<Value> args) = 0;
  virtual void Show() = 0;
  // Closes the window as the user would.
  virtual void Close() = 0;
};

class IUiEngine {
 public:
  virtual ~IUiEngine() = default;

  // Application init with the process's arguments. False, with a one-line reason, when the
  // view cannot start here (no display, no WebKitGTK, no free port).
  virtual bool AppInit(const std::vector<std::string>& arguments, std::string* error) = 0;
  // Script runtime features (bit 3: eval). The views apply what applies to them.
  void SetScriptRuntimeFeatures(unsigned features) { runtimeFeatures_ = features; }

  // The one interface archive of the process: the block must outlive the engine.
  bool OpenArchive(std::span<const uint8_t> block, std::string* error);
  void CloseArchive() { archive_.reset(); }
  const UiArchive* archive() const { return archive_.get(); }

  // The main window; no frame rectangle: the document decides size and position. The
  // engine owns it; at most one.
  virtual IWindow* CreateMainWindow(IWindowDelegate* delegate) = 0;

  // The message loop: runs tasks and window events until Stop; returns Stop's result.
  virtual int Run() = 0;
  // From any thread.
  virtual void Stop(int result) = 0;
  // Runs `task` on the UI thread, in order of posting; from any thread.
  virtual void Post(std::function<void()> task) = 0;
  virtual void Shutdown() = 0;

 protected:
  unsigned runtimeFeatures_ = 0;

 private:
  std::unique_ptr<UiArchive> archive_;
};

inline constexpr unsigned kRuntimeFeaturesAll = 15;  // file, socket, eval, system information
inline constexpr unsigned kRuntimeFeatureEval = 4;
inline constexpr char kStartPage[] = "this://app/index.htm";
inline constexpr char kMediaTypeDesktop[] = "desktop";

// Where a load request points.
struct LoadRoute {
  enum Kind { kArchive, kResource, kOther } kind = kOther;
  std::string path;  // archive item name, or resource name
};
// "this://app/<item>" (a further leading "//" skipped) is an archive item, "res:<name>"
// (a further "res:" and "//" skipped) a program resource; query and fragment are dropped
// and percent escapes decoded. Anything else is left to the engine.
LoadRoute RouteLoadRequest(std::string_view uri);

// The usual host callback: archive items are served from `archive`, missing ones and
// program resources (this build has none) are discarded, other URIs left to the engine.
LoadResult ServeLoadRequest(const UiArchive* archive, IWindow& window, const std::string& uri);

// Content type by the name's extension.
std::string MimeTypeForPath(std::string_view path);

// The in-page folder browser's listing of `path` (home when empty): JSON {path, parent,
// folders[]}, or {error}.
std::string ListFolderJson(const std::string& path);

}  // namespace vellarena::ui
