// The installer's window: owns the engine window that shows the packed interface, answers
// the page's `nativeInterface` calls, and turns the installation manager's reports (made
// on its worker threads) into script calls on the UI thread through private messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "install/install_man.h"
#include "ui/engine.h"

namespace vellarena::ui {

// Private messages, handled on the UI thread in the order posted.
enum MainWndMessage : uint32_t {
  kMsgDownloadProgress = 0x500,
  kMsgInstallProgress = 0x501,
  kMsgConfirmReconnect = 0x502,
  kMsgReconnecting = 0x503,
  kMsgPackageSpace = 0x504,
  kMsgDiskSpace = 0x505,
  kMsgInstallFinish = 0x506,
  kMsgCheckFileError = 0x507,
  kMsgPathInvalid = 0x508,
  kMsgConfigInvalid = 0x509,
  kMsgRetryDownload = 0x50A,
  kMsgLocalError = 0x50B,  // ours: a local file error stopped the installation
  kMsgBackground = 0x50C,  // the map's background has been fetched
};

class CMainWnd : public IHostCallback,
                 public INativeObject,
                 public IWindowDelegate,
                 public IDownloadStateCallBack,
                 public ITaskCallback {
 public:
  CMainWnd(IUiEngine& engine, InstallMan& man);
  ~CMainWnd() override;
  CMainWnd(const CMainWnd&) = delete;
  CMainWnd& operator=(const CMainWnd&) = delete;

  // Creates the (hidden) engine window, attaches the callbacks and loads the start page.
  void Create();
  // Start-up steps, in this order, once the start page is loading.
  void ApplyLanguageAndBackground();
  void RunStartupChecks();
  // After the loop: an installation still running is cancelled and its thread joined, and
  // the manager forgets the window's callbacks.
  void Shutdown();

  // IHostCallback
  LoadResult OnLoadData(IWindow& window, const std::string& uri) override;
  // INativeObject: the members of `nativeInterface`.
  Value Invoke(const std::string& member, const std::vector<Value>& args) override;
  // IWindowDelegate
  void OnFocusChanged(bool focused) override;
  void OnScreenSize(int width, int height) override;
  void OnClosed() override;

  // ITaskCallback (worker threads: post only)
  void OnDownloadProgress(int32_t percent, uint32_t bytesPerSecond) override;
  void OnInstallProgress(int32_t percent) override;
  void OnInstallFinish() override;
  void OnCheckFileError(const std::string& url) override;
  // IDownloadStateCallBack (worker threads: post only)
  void OnError(const std::string& reason) override;
  void OnErrorCleared() override;
  void OnErrorQuiet() override;
  void OnLocalError(const std::string& reason) override;
  void OnRefused(const std::string& reason) override;
  void OnSwitchEngine() override {}

 private:
  void PostMessage(uint32_t message, uint64_t wParam = 0, uint64_t lParam = 0);
  void HandleMessage(uint32_t message, uint64_t wParam, uint64_t lParam);
  void Call(const std::string& function, std::vector<Value> args = {});
  void AttachCallbacks();
  // Counts one download error: a silent retry, or the reconnect question. Under
  // reconnectMutex_.
  void CountErrorLocked();

  bool StartInstall(const std::string& folder);
  bool BeginInstallation();
  void SelectDirectory(const std::string& folder);
  void CancelInstall();
  void ResponseReconnect(bool retry);

  IUiEngine& engine_;
  InstallMan& man_;
  IWindow* window_ = nullptr;
  bool callbacksAttached_ = false;
  std::mutex guardMutex_;
  std::string installDir_;
  bool installing_ = false;
  std::atomic<bool> cancelled_{false};
  uint64_t requiredSpace_ = 0;
  bool confirmPending_ = false;
  bool reconnectingShown_ = false;
  bool confirmShown_ = false;
  std::mutex reconnectMutex_;
  std::atomic<int32_t> errorCount_{0};
  std::string chosenDir_;
  std::mutex checkFileMutex_;  // guards the two texts below
  std::string checkFileError_;
  std::string localError_;
  // The map's background, fetched on a pool thread that may outlive the window.
  struct PendingBackground;
  std::shared_ptr<PendingBackground> pendingBackground_;
};

}  // namespace vellarena::ui
