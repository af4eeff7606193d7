// The installation manager: the download list, the launch context, exactly one
// download engine, the installation thread, and the one overall progress figure.
// Front-ends call its operations on their UI thread; engines call its callback
// operations on their own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/command_line.h"
#include "config/variant.h"
#include "download/download.h"
#include "download/download_entry.h"
#include "install/task_callback.h"
#include "server/environment.h"

namespace vellarena {

// Milliseconds of a monotonic clock.
using TickClock = std::function<uint64_t()>;
uint64_t MonotonicMilliseconds();

// a + b, or UINT64_MAX when the sum does not fit: byte counts from servers can be anything,
// and a sum that wraps around would pass every space check.
uint64_t AddSizes(uint64_t a, uint64_t b);

// What makes a download list unusable, or empty when it is fine: a size no file can have,
// a sum of sizes that does not fit, or a final file name that is empty, "." or "..",
// holds a control character, or is the same as another selected entry's (the downloads
// would overwrite each other in one folder).
std::string DownloadListProblem(const std::vector<DownloadEntry>& entries);

class InstallMan : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  struct Options {
    std::string channel = kBuildChannel;  // the build variant's channel name
    EngineFactory engineFactory = CreateEngine;
    TickClock clock = MonotonicMilliseconds;
    // Folder searched for the helper program and the SDK library; empty: the program's
    // folder (EngineFolder of `arguments`).
    std::filesystem::path engineDir;
    // The process's arguments (the first is the program path).
    std::vector<std::string> arguments = GetArgumentList();
    // The installation thread's body; defaults to InstallationThread.
    std::function<void(InstallMan&, const std::string& dir)> threadBody;
  };

  // The process-wide manager, created on first use.
  static InstallMan& Instance();

  InstallMan();
  explicit InstallMan(Options options);
  ~InstallMan() override;
  InstallMan(const InstallMan&) = delete;
  InstallMan& operator=(const InstallMan&) = delete;

  // --- Control (front-end thread) ---
  void SetTaskCallback(ITaskCallback* callback);
  void SetStateCallback(IDownloadStateCallBack* callback);
  void StartInstallation(const std::string& dir);
  // Blocks until the installation thread has ended. A running setup program is waited
  // for (stopping it would leave a half-installed platform) and nothing starts after it;
  // a running unpacking is finished, with the steps after it.
  void CancelInstallation();
  // Stops a running unpacking within a fraction of a second: the unpacked part is
  // removed and the old game folder stays as it was. Any thread.
  void StopUnpacking() { unpackStop.exchange(true); }
  // Waits for a finished installation's thread to end (after OnInstallFinish).
  void WaitForInstallation() { JoinThread(); }
  void RetryDownload(bool retry);
  void AnswerFileCheck(bool continueInstall);
  void SetGamePackageSelected(bool on);
  uint64_t DownloadedBytes();
  int32_t EngineConnectionCount();
  bool IsInstalling() const { return installThread != nullptr; }

  // --- Engine selection ---
  // Creates the engine the selection rule names, stores it, then deletes the old one.
  void SelectEngine();
  EngineKind CurrentEngineKind() const { return engineKind; }

  // --- Command line and launch context ---
  // Parses the arguments once for this manager: fills mapId or downloadName from the
  // "setup" option, channelData from "channel", and starts analytics.
  void ParseCommandLine();
  const CommandLineOptions& commandLineOptions() const { return commandLine; }
  std::string GetLaunchRequest() const;

  // --- Manifests and metadata (the documents are fetched and read by server/) ---
  const EnvironmentRow& GetEnvironmentRow(const std::string& name);
  std::string GetManifestUrl(bool forPlatform);
  uint64_t PrepareDownloadList();
  void LoadPlatformManifest(const std::string& body);
  uint64_t LoadGamePackageManifest();
  bool ValidateConfig();
  bool CompleteEntries(const std::string& installationDir);
  void LookupMap();

  // --- Installation run (install/) ---
  void InstallationThread(const std::string& dir);
  // The second thread: the setup run with the switch items (setup_run.h), the game
  // package and the post-install steps, for the folder `dirWithSep` ("<dir>/").
  void SetupAndUnpack(const std::vector<std::string>& switches, const std::string& dirWithSep);
  // Runs the setup program with its temporary folder pointed at a private folder of ours
  // and follows its progress file there; true when it was started and seen to end. A
  // cancellation still waits for the program to end, then returns without reporting.
  bool RunSetup(const std::string& setupPath, const std::vector<std::string>& switches);
  // Extracts the archive of `archive` into a fresh folder beside the contents of
  // `folder`, then puts its items in place by renaming, its `topFolder` (which must be a
  // real folder) as `newName`; what they replace is deleted only then, so a failed or
  // stopped unpacking leaves the old game as it was. The archive's unpacked size is
  // checked against the free space first. True when everything is in place.
  bool UnpackArchive(const DownloadEntry& archive, const std::string& folder,
                     const std::string& topFolder, const std::string& newName);
  // The desktop shortcut of the looked-up map for the installation in `installationDir`.
  void CreateMapShortcut(const std::string& installationDir);

  // --- IDownloadCallBack (engine threads) ---
  void OnPieceStarted(const Piece* piece) override;
  void OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) override;
  void OnProgressBytes(uint64_t bytes, const std::string& path) override;
  void OnFinished(const std::string& path) override;
  void OnDigest(const std::string& path, const FileDigest& digest) override;
  bool CancelRequested() override { return cancelled.load(); }

  // --- IDownloadStateCallBack (engine threads) ---
  void OnError(const std::string& reason) override;
  void OnErrorCleared() override;
  void OnErrorQuiet() override;
  void OnLocalError(const std::string& reason) override;
  void OnRefused(const std::string& reason) override;
  void OnSwitchEngine() override;

  // Overall percentage of `done` bytes: the downloads fill the first 90 percent.
  uint32_t OverallPercent(uint64_t done) const;

  // --- State. Field names follow the installer's data model. ---
  std::unique_ptr<std::thread> installThread;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<IDownload> engine;
  std::atomic<int32_t> downloadMode{0};
  // "--connections": the connection count every engine made from now on plans with
  // (0: the engine decides).
  int32_t connections = 0;
  std::string installDir;
  std::string platformVersion;
  uint64_t totalBytes = 0;
  uint64_t lastBytes = 0;
  uint64_t lastTick = 0;
  std::atomic<uint64_t> packageBytes{0};
  std::mutex downloadMutex;
  std::condition_variable downloadWake;
  uint64_t finishedSignals = 0;  // OnFinished calls so far, under downloadMutex
  std::mutex answerMutex;
  std::condition_variable answerWake;
  uint64_t answerSignals = 0;  // AnswerFileCheck calls so far, under answerMutex
  std::mutex listMutex;
  std::vector<DownloadEntry> entries;
  std::atomic<IDownloadStateCallBack*> stateCallback{nullptr};
  std::atomic<ITaskCallback*> taskCallback{nullptr};
  std::string installDirWithSep;
  std::string channel;
  std::string channelData;
  std::string mapId;
  std::string backgroundImageUrl;
  std::string iconUrl;
  std::string downloadName;
  std::string wantedBigVersion;
  bool isEditorMap = false;
  bool isIndependent = false;
  bool createPlatformShortcut = true;
  bool autoRun = true;
  std::atomic<bool> packagePhase{false};
  // Outcome of the last run's setup program and unpacking, for front-ends that report
  // them (the installation goes on either way).
  std::atomic<bool> setupFailed{false};
  std::atomic<bool> unpackFailed{false};
  // Why the last unpacking failed, naming the entry at fault; read after the run ended.
  std::string unpackError;
  // Why CompleteEntries refused the download list (DownloadListProblem), when it did.
  std::string configProblem;
  // Files of the last run whose check used the digest their download computed instead of
  // reading them again.
  std::atomic<uint32_t> checkedByDigest{0};
  // Whether an engine has reported any downloaded bytes since this manager was made.
  std::atomic<bool> bytesReceived{false};
  // Set by StopUnpacking; cleared when an installation starts.
  std::atomic<bool> unpackStop{false};
  // What the installation thread is doing, for front-ends that explain a cancellation.
  enum class Stage { kIdle, kDownloading, kSetup, kUnpacking, kFinishing };
  std::atomic<Stage> stage{Stage::kIdle};

  const Variant& variant() const { return variant_; }

 private:
  void StartThread(const std::string& dir);
  // The MD5 check of the download at `placed` (in the private folder): by the digest its
  // download computed while the file is certainly unchanged since (the same file, size
  // and modification time), otherwise by reading it.
  bool CheckDownload(const std::string& placed, const std::string& md5);
  void JoinThread();
  template <typename Fn>
  void ForwardState(Fn fn);

  Options options_;
  Variant variant_;
  EngineKind engineKind = EngineKind::kRanged;
  std::mutex digestMutex_;
  std::map<std::string, FileDigest> digests_;  // by the engine's path, under digestMutex_
  std::mutex throttleMutex_;  // one progress report at a time reads and updates the throttle
  std::optional<std::vector<EnvironmentRow>> environmentTable_;
  bool commandLineParsed_ = false;
  CommandLineOptions commandLine;
};

}  // namespace vellarena
