#include "ui/installer_window.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <ini.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "analytics/analytics.h"
#include "config/deployment.h"
#include "install/install_steps.h"
#include "net/fetch.h"
#include "system/process_launch.h"
#include "system/registry.h"
#include "system/shortcuts.h"
#include "util/debug_log.h"
#include "util/file_util.h"
#include "util/thread_pool.h"

namespace vellarena::ui {
namespace {

const Value& Arg(const std::vector<Value>& args, size_t i) {
  static const Value kUndefined;
  return i < args.size() ? args[i] : kUndefined;
}
std::string TextArg(const std::vector<Value>& args, size_t i) { return Arg(args, i).ToString(); }
bool FlagArg(const std::vector<Value>& args, size_t i) { return Arg(args, i).ToFlag(); }

// The property text of a trackEx value: "1"/"0" for a boolean, decimal digits for an
// integer, empty for anything else.
std::string PropertyText(const Value& value) {
  if (value.type() == Value::Type::kBool) return value.ToFlag() ? "1" : "0";
  int64_t number = 0;
  if (value.type() == Value::Type::kInt && value.ToInt(number)) return std::to_string(number);
  return {};
}

// [Q7Game] ExePath of an INI file; empty when the file or the key is missing.
std::string ReadQ7GamePath(const std::string& iniPath) {
  std::string path;
  ini_parse(
      iniPath.c_str(),
      [](void* user, const char* section, const char* name, const char* value) -> int {
        if (std::string_view(section) == "Q7Game" && std::string_view(name) == "ExePath") {
          *static_cast<std::string*>(user) = value;
        }
        return 1;
      },
      &path);
  return path;
}

// The media type of an image by its first bytes; empty for anything else.
std::string ImageMediaType(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return {};
}

// The map's background for the page: the image fetched here, under the installer's
// transfer policy, as a data: URL, since the document itself reaches no network. The
// address as it is when no image could be had.
std::string BackgroundForPage(const std::string& url) {
  const std::optional<std::string> image = FetchImage(url);
  const std::string type = image ? ImageMediaType(*image) : std::string();
  if (type.empty()) return url;
  std::string encoded;
  CryptoPP::StringSource source(
      *image, true,
      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), /*insertLineBreaks=*/false));
  return "data:" + type + ";base64," + encoded;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

// What a background fetch hands over: the page's argument, and the window to tell (null
// once the window has shut down).
struct CMainWnd::PendingBackground {
  std::mutex mutex;
  CMainWnd* window = nullptr;
  std::string forPage;
};

CMainWnd::CMainWnd(IUiEngine& engine, InstallMan& man) : engine_(engine), man_(man) {}

CMainWnd::~CMainWnd() { Shutdown(); }

void CMainWnd::Create() {
  window_ = engine_.CreateMainWindow(this);
  if (!window_) return;
  window_->SetMediaType(kMediaTypeDesktop);
  AttachCallbacks();
  window_->LoadFile(kStartPage);
}

void CMainWnd::AttachCallbacks() {
  if (!window_ || callbacksAttached_) return;
  callbacksAttached_ = true;
  window_->SetHostCallback(this);
  window_->AttachNativeObject(this);
}

void CMainWnd::Shutdown() {
  if (pendingBackground_) {
    std::lock_guard lock(pendingBackground_->mutex);
    pendingBackground_->window = nullptr;
  }
  if (installing_ && man_.IsInstalling()) {
    cancelled_ = true;
    man_.CancelInstallation();
  }
  man_.SetTaskCallback(nullptr);
  man_.SetStateCallback(nullptr);
}

// --- Start-up steps ---

void CMainWnd::ApplyLanguageAndBackground() {
  man_.LookupMap();
  Call("setLang", {man_.variant().UiLanguage()});
  // The user agreement's address is a deployment setting, not a text of the page.
  Call("setAgreementUrl", {GetDeployment().agreementUrl});
  if (man_.backgroundImageUrl.empty()) return;
  // The page shows backgrounds of editor maps and independent games only: no other
  // image is fetched.
  if (!(man_.isEditorMap || man_.isIndependent)) {
    Call("setbgImage",
         {man_.backgroundImageUrl, man_.downloadName, man_.isEditorMap, man_.isIndependent});
    return;
  }
  // The window does not wait for the image host: the page keeps its own background until
  // the fetch has ended.
  pendingBackground_ = std::make_shared<PendingBackground>();
  pendingBackground_->window = this;
  ThreadPool::Instance().Submit(
      [pending = pendingBackground_, url = man_.backgroundImageUrl](void*) -> int32_t {
        std::string forPage = BackgroundForPage(url);
        std::lock_guard lock(pending->mutex);
        pending->forPage = std::move(forPage);
        if (pending->window) pending->window->PostMessage(kMsgBackground);
        return 0;
      });
}

void CMainWnd::RunStartupChecks() {
  const Variant& variant = man_.variant();
  const std::string name = variant.ProductName();
  if (variant.isQ7) {
    if (const auto editor = FindEditorLocation("1.0")) Call("showOverlay", {"1.0", *editor});
  } else if (const auto folder = FindUninstallFolder(name)) {
    installDir_ = *folder;
    const std::string program =
        JoinPath(installDir_, variant.isDz ? "Platform.exe" : "Launcher.exe");
    bool ready = FileExists(program);
    if (ready && variant.isDz) {
      // Where the game package is unpacked, then the older layout, then the platform's own
      // record of its editor.
      ready = FindUnpackedEditor(installDir_).has_value() ||
              FileExists(JoinPath(installDir_, "Games/Q7/game/Editor.exe")) ||
              FileExists(ReadQ7GamePath(JoinPath(installDir_, "config/custom/platform.ini")));
    }
    if (ready && variant.isDz) {
      man_.CreateMapShortcut(installDir_);
      Call("installFinished", {installDir_});
    } else if (ready && LaunchProcess(program, man_.GetLaunchRequest()) != 0) {
      CreateShortcut(program, DesktopLinkPath(name));
      man_.CreateMapShortcut(installDir_);
      // The installed platform runs: the page says so briefly and closes the window, which
      // ends the program the usual way.
      Call("showNoticeMessage");
      Call("centerWindow");
      if (window_) window_->Show();
      return;
    }
  }
  // The field starts with the installed folder, else with the usual default folder.
  Call("updateSelectDirectory", {installDir_.empty() ? DefaultInstallFolder() : installDir_});
  Call("centerWindow");
  AttachCallbacks();
  if (window_) window_->Show();
}

// --- Installation steps ---

bool CMainWnd::StartInstall(const std::string& folder) {
  chosenDir_ = folder;
  return BeginInstallation();
}

bool CMainWnd::BeginInstallation() {
  const std::string dir = InstallFolderFor(chosenDir_, man_.variant());
  if (!ValidateInstallFolder(dir)) {
    PostMessage(kMsgPathInvalid, 1);
    return false;
  }
  cancelled_ = false;
  installing_ = true;
  if (!vellarena::BeginInstallation(man_, dir, this, this)) {
    installing_ = man_.IsInstalling();
    PostMessage(kMsgConfigInvalid);
    return false;
  }
  installDir_ = dir;
  return true;
}

void CMainWnd::SelectDirectory(const std::string& folder) {
  try {
    uint64_t free = 0;
    if (!FreeBytes(folder, free)) {
      PostMessage(kMsgPathInvalid, 0);
      return;
    }
    if (!window_) return;
    PostMessage(kMsgDiskSpace, free >> 32, free & 0xFFFFFFFFu);
    requiredSpace_ = man_.PrepareDownloadList();
    PostMessage(kMsgPackageSpace, requiredSpace_ >> 32, requiredSpace_ & 0xFFFFFFFFu);
    if (!man_.ValidateConfig()) {
      requiredSpace_ = 0;
      PostMessage(kMsgConfigInvalid);
    }
  } catch (const std::exception&) {
    PostMessage(kMsgPathInvalid, 0);
  }
}

void CMainWnd::CancelInstall() {
  if (!installing_) return;
  cancelled_ = true;
  man_.CancelInstallation();
}

void CMainWnd::ResponseReconnect(bool retry) {
  {
    std::lock_guard lock(reconnectMutex_);
    confirmPending_ = false;
    confirmShown_ = false;
  }
  if (!retry) return;
  errorCount_ = 0;
  BeginInstallation();
  PostMessage(kMsgReconnecting, 1);
  std::lock_guard lock(reconnectMutex_);
  reconnectingShown_ = true;
}

// --- The page's native object ---

Value CMainWnd::Invoke(const std::string& member, const std::vector<Value>& args) {
  try {
    if (member == "startInstall") return StartInstall(TextArg(args, 0));
    if (member == "cancelInstall") {
      CancelInstall();
      return {};
    }
    if (member == "selectDirectory") {
      SelectDirectory(TextArg(args, 0));
      return {};
    }
    if (member == "lanuchPlatform") {
      return LaunchPlatform(man_.variant(), installDir_, man_.GetLaunchRequest(), FlagArg(args, 0),
                            FlagArg(args, 1), TextArg(args, 2));
    }
    if (member == "responseReconnect") {
      ResponseReconnect(FlagArg(args, 0));
      return {};
    }
    if (member == "cancelConnect") {
      CancelInstall();
      engine_.Stop(0);
      return {};
    }
    if (member == "reStartInstall") {
      man_.AnswerFileCheck(FlagArg(args, 0));
      return {};
    }
    if (member == "closeInstaller") {
      if (FlagArg(args, 0)) {
        CreateShortcut(JoinPath(installDir_, "Launcher.exe"), DesktopLinkPath(TextArg(args, 1)));
      }
      return true;
    }
    if (member == "createCustomShortcut") {
      man_.CreateMapShortcut(installDir_);
      return {};
    }
    if (member == "isInstalled") {
      const auto folder = FindUninstallFolder(TextArg(args, 0));
      if (folder) installDir_ = *folder;
      return folder.has_value();
    }
    if (member == "setInstallGame") {
      man_.SetGamePackageSelected(FlagArg(args, 0));
      return true;
    }
    if (member == "enableCreatePlatformLnk") {
      man_.createPlatformShortcut = FlagArg(args, 0);
      return false;
    }
    if (member == "enableAutoRun") {
      man_.autoRun = FlagArg(args, 0);
      return false;
    }
    if (member == "track") {
      TrackEvent(TextArg(args, 0));
      return {};
    }
    if (member == "trackEx") {
      EventAttributes attributes;
      const std::string key = TextArg(args, 1);
      if (!key.empty()) attributes.emplace_back(key, PropertyText(Arg(args, 2)));
      TrackEvent(TextArg(args, 0), {}, {}, attributes);
      return {};
    }
    if (member == "openUrl") {
      OpenUrl(TextArg(args, 0));  // the script always gets true, as it expects
      return true;
    }
    if (member == "windowHandle") return window_ ? 1 : 0;  // an opaque id, not an address
    return Value::Error("no such member: " + member);
  } catch (const std::exception& e) {
    return Value::Error(e.what());
  }
}

LoadResult CMainWnd::OnLoadData(IWindow& window, const std::string& uri) {
  return ServeLoadRequest(engine_.archive(), window, uri);
}

void CMainWnd::OnFocusChanged(bool focused) {
  DebugLog(focused ? "window focus: gained" : "window focus: lost");
  SetAnalyticsForeground(focused);
}
void CMainWnd::OnScreenSize(int width, int height) { SetAnalyticsScreenSize(width, height); }

void CMainWnd::OnClosed() {
  man_.SetTaskCallback(nullptr);
  man_.SetStateCallback(nullptr);
  std::lock_guard lock(guardMutex_);
  window_ = nullptr;
}

// --- Reports from the installation manager's threads ---

void CMainWnd::OnDownloadProgress(int32_t percent, uint32_t bytesPerSecond) {
  if (!cancelled_)
    PostMessage(kMsgDownloadProgress, static_cast<uint32_t>(percent), bytesPerSecond);
}
void CMainWnd::OnInstallProgress(int32_t percent) {
  if (!cancelled_) PostMessage(kMsgInstallProgress, static_cast<uint32_t>(percent));
}
void CMainWnd::OnInstallFinish() {
  if (!cancelled_) PostMessage(kMsgInstallFinish);
}
void CMainWnd::OnCheckFileError(const std::string& url) {
  {
    std::lock_guard lock(checkFileMutex_);
    checkFileError_ = url;
  }
  PostMessage(kMsgCheckFileError);
}

void CMainWnd::CountErrorLocked() {
  if (confirmPending_) return;
  if (RetriesSilently(errorCount_++, man_.EngineConnectionCount())) {
    PostMessage(kMsgRetryDownload);
    return;
  }
  confirmPending_ = true;
  PostMessage(kMsgConfirmReconnect);
}

void CMainWnd::OnError(const std::string&) {
  std::lock_guard lock(reconnectMutex_);
  const bool wasPending = confirmPending_;
  CountErrorLocked();
  if (!wasPending && confirmPending_) confirmShown_ = true;
  if (!confirmShown_ && !reconnectingShown_) {
    PostMessage(kMsgReconnecting, 1);
    reconnectingShown_ = true;
  }
}

void CMainWnd::OnErrorCleared() {
  PostMessage(kMsgReconnecting, 0);
  std::lock_guard lock(reconnectMutex_);
  reconnectingShown_ = false;
}

void CMainWnd::OnErrorQuiet() {
  std::lock_guard lock(reconnectMutex_);
  CountErrorLocked();
}

// A local file error (the disk, not the network) is not retried: the installation stops
// and the user is told the system's reason.
void CMainWnd::OnLocalError(const std::string& reason) {
  std::lock_guard lock(reconnectMutex_);
  if (confirmPending_) return;
  confirmPending_ = true;
  {
    std::lock_guard textLock(checkFileMutex_);
    localError_ = reason;
  }
  PostMessage(kMsgLocalError);
}

// A refused download address is the configuration's fault: the installation stops and
// the user gets the configuration box (exit, or fetch the configuration again).
void CMainWnd::OnRefused(const std::string&) {
  std::lock_guard lock(reconnectMutex_);
  if (confirmPending_) return;
  confirmPending_ = true;
  PostMessage(kMsgConfigInvalid, 1);
}

// --- Private messages ---

void CMainWnd::PostMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  engine_.Post([this, message, wParam, lParam] { HandleMessage(message, wParam, lParam); });
}

void CMainWnd::Call(const std::string& function, std::vector<Value> args) {
  if (window_) window_->CallFunction(function, std::move(args));
}

void CMainWnd::HandleMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  const auto size = [&] {
    return static_cast<double>(static_cast<int64_t>((wParam << 32) | lParam));
  };
  switch (message) {
    case kMsgDownloadProgress:
      Call("updateDownloadProgress",
           {static_cast<int32_t>(wParam), static_cast<int64_t>(lParam), man_.packagePhase.load()});
      break;
    case kMsgInstallProgress:
      Call("updateInstallProgress", {static_cast<int32_t>(wParam), man_.packagePhase.load()});
      break;
    case kMsgConfirmReconnect:
      man_.CancelInstallation();
      Call("showConfirmReconnect");
      break;
    case kMsgReconnecting:
      if (wParam == 1) {
        Call("showReconnectting", {0, 0});
      } else {
        Call("closeReconnectDlg");
      }
      break;
    case kMsgPackageSpace:
      Call("setPackageSpace", {size()});
      break;
    case kMsgDiskSpace:
      Call("setDiskSpace", {size(), ((wParam << 32) | lParam) >= requiredSpace_});
      break;
    case kMsgInstallFinish:
      man_.WaitForInstallation();
      installing_ = false;
      Call("onInstallFinish");
      break;
    case kMsgCheckFileError: {
      std::string text;
      {
        std::lock_guard lock(checkFileMutex_);
        text = checkFileError_;
      }
      Call("onCheckFileErr", {text});
      break;
    }
    case kMsgPathInvalid:
      Call("pathIsInvalid", {wParam != 0});
      break;
    case kMsgLocalError: {
      std::string reason;
      {
        std::lock_guard lock(checkFileMutex_);
        reason = localError_;
      }
      const std::string text = StopForLocalError(man_, reason);
      installing_ = false;
      {
        std::lock_guard lock(reconnectMutex_);
        confirmPending_ = false;
      }
      Call("onLocalFileError", {text});
      break;
    }
    case kMsgConfigInvalid:
      if (wParam == 1) {  // a refused download: stop, then the configuration box
        man_.CancelInstallation();
        installing_ = false;
        std::lock_guard lock(reconnectMutex_);
        confirmPending_ = false;
      }
      Call("configServerInvalid");
      break;
    case kMsgRetryDownload:
      man_.RetryDownload(true);
      break;
    case kMsgBackground: {
      std::string forPage;
      {
        std::lock_guard lock(pendingBackground_->mutex);
        forPage = pendingBackground_->forPage;
      }
      Call("setbgImage", {forPage, man_.downloadName, man_.isEditorMap, man_.isIndependent});
      break;
    }
    default:
      break;
  }
}

}  // namespace vellarena::ui
