/*
 * Installs without the window: it parses and checks the options, takes the single-instance lock,
 * installs the SIGINT and SIGTERM handlers, then lets ConsoleInstaller drive InstallMan through
 * map lookup, folder check, manifests, a free-space check and the start of the installation.
 * Worker-thread callbacks only push Messages onto a queue guarded by a mutex and a condition
 * variable. Loop consumes them on the calling thread, printing progress, retrying, reconnecting
 * with a growing pause or ending with an exit code. Signals only increase a counter, which Loop
 * checks at least every 200 ms before handing over to Interrupted.
 */
#include "app/console_frontend.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "analytics/analytics.h"
#include "config/deployment.h"
#include "install/install_man.h"
#include "install/install_steps.h"
#include "net/curl_util.h"
#include "system/process_launch.h"
#include "util/file_util.h"
#include "util/single_instance.h"

namespace vellarena {
namespace {

// Signals received so far (SIGINT and SIGTERM).
volatile std::sig_atomic_t g_interrupted = 0;
// The counter lets a second signal be told apart from the first; Interrupted stops the unpacking
// only when it is above 1.
extern "C" void OnInterrupt(int) {
  g_interrupted = g_interrupted + 1;
  CancelTransfers();  // ends the metadata transfers at once
}

// What the worker threads hand to the loop thread.
struct Message {
  // In progress messages, `a` holds the percent and `b` the speed; `text` holds a URL or a reason.
  enum Kind {
    kDownloadProgress,
    kInstallProgress,
    kFinish,
    kCheckFile,
    kError,
    kErrorQuiet,
    kLocalError,
    kRefused
  };
  Kind kind;
  int64_t a = 0;
  int64_t b = 0;
  std::string text;
};

// For example, 1536 gives "1.5 KB" and 1023 gives "1023 B"; the largest unit is TB.
std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return text;
}

class ConsoleInstaller : public ITaskCallback, public IDownloadStateCallBack {
 public:
  // The redrawn progress bar is used only when stderr is a terminal.
  ConsoleInstaller(InstallMan& man, const ConsoleOptions& options)
      : man_(man), options_(options), tty_(::isatty(STDERR_FILENO) == 1) {}

  int Run();

  // ITaskCallback and IDownloadStateCallBack: worker threads only post.
  void OnDownloadProgress(int32_t percent, uint32_t speed) override {
    Post({Message::kDownloadProgress, percent, speed});
  }
  void OnInstallProgress(int32_t percent) override { Post({Message::kInstallProgress, percent}); }
  void OnInstallFinish() override { Post({Message::kFinish}); }
  void OnCheckFileError(const std::string& url) override { Post({Message::kCheckFile, 0, 0, url}); }
  void OnError(const std::string& reason) override { Post({Message::kError, 0, 0, reason}); }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override { Post({Message::kErrorQuiet}); }
  void OnLocalError(const std::string& reason) override {
    Post({Message::kLocalError, 0, 0, reason});
  }
  void OnRefused(const std::string& reason) override { Post({Message::kRefused, 0, 0, reason}); }

 private:
  // Callbacks run on worker threads, so they only queue messages; all output happens on the loop
  // thread.
  void Post(Message message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    wake_.notify_one();
  }
  int Fail(int code, const std::string& text) {
    EndProgressLine();
    std::cerr << "vellarena-setup: " << text << std::endl;
    return code;
  }
  // Fail, after removing the installation folder (and the folders above it) that this
  // run created, as far as they are still empty.
  int FailBeforeStart(int code, const std::string& text) {
    std::error_code ec;
    for (std::filesystem::path p = dir_; !createdTop_.empty(); p = p.parent_path()) {
      if (!std::filesystem::remove(p, ec) || p == createdTop_) break;
    }
    return Fail(code, text);
  }
  bool ValidateFolder();
  bool DownloadsOnDisk();
  bool BeginInstallation();
  int Loop();
  int Interrupted();
  void ShowProgress(int percent, uint32_t speed, const char* phase);
  void EndProgressLine();

  InstallMan& man_;
  const ConsoleOptions& options_;
  const bool tty_;
  std::string dir_;
  std::filesystem::path createdTop_;  // the outermost folder this run created for dir_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  int errorCount_ = 0;
  int reconnects_ = 0;
  std::string lastError_;
  std::set<std::string> failedOnce_;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point lastLine_{};
  bool progressLineOpen_ = false;
};

bool ConsoleInstaller::ValidateFolder() { return ValidateInstallFolder(dir_, &createdTop_); }

// Downloads count as present if any bytes were received or any entry's local file exists.
bool ConsoleInstaller::DownloadsOnDisk() {
  if (man_.bytesReceived.load()) return true;
  std::lock_guard lock(man_.listMutex);
  for (const DownloadEntry& entry : man_.entries) {
    std::error_code ec;
    if (!entry.localPath.empty() && std::filesystem::exists(entry.localPath, ec)) return true;
  }
  return false;
}

bool ConsoleInstaller::BeginInstallation() {
  return vellarena::BeginInstallation(man_, dir_, this, this);
}

// PrepareDownloadList runs twice: the first call fetches the manifests so that ValidateConfig has
// something to check, and the second gives the required size after the game-package choice has
// been applied.
int ConsoleInstaller::Run() {
  // The map lookup also parses the command line and starts analytics, as at window start.
  man_.LookupMap();
  if (g_interrupted) return Interrupted();

  dir_ = InstallFolderFor(options_.dir.empty() ? DefaultInstallFolder() : options_.dir,
                          man_.variant());
  if (!ValidateFolder()) return Fail(kExitInvalidFolder, "invalid folder: " + dir_);

  // Fetch the manifests, apply the choices, then compare the space the chosen items
  // need with what the folder's file system has free.
  man_.PrepareDownloadList();
  if (g_interrupted) return Interrupted();  // a cancelled fetch is no configuration fault
  if (!man_.ValidateConfig()) {
    return FailBeforeStart(kExitConfigUnavailable,
                           "the installation configuration is unavailable or invalid");
  }
  if (options_.withGame) man_.SetGamePackageSelected(true);
  man_.createPlatformShortcut = !options_.noShortcut;
  man_.autoRun = !options_.noAutorun;
  const uint64_t required = man_.PrepareDownloadList();
  uint64_t free = 0;
  // A free-space figure that cannot be read is reported as an invalid folder.
  if (!FreeBytes(dir_, free)) {
    return FailBeforeStart(kExitInvalidFolder, "cannot read free space of " + dir_);
  }
  if (free < required) {
    return FailBeforeStart(kExitNoSpace, "not enough free space in " + dir_ + ": " +
                                             HumanBytes(required) + " needed, " + HumanBytes(free) +
                                             " free");
  }
  if (g_interrupted) return Interrupted();
  if (!BeginInstallation()) {
    return FailBeforeStart(
        kExitConfigUnavailable,
        "the download list could not be completed: " +
            (man_.configProblem.empty() ? std::string("unknown sizes") : man_.configProblem));
  }
  std::cerr << "Installing into " << dir_ << std::endl;
  return Loop();
}

// The installation ends at its next safe point: at once while downloading; once the
// platform's setup program has ended (stopping it would leave a half-installed
// platform), after which nothing more starts; after the unpacking and the steps that
// follow it, unless a second signal stops the unpacking, which leaves the old game
// folder as it was. The message says what is true of the state left behind.
int ConsoleInstaller::Interrupted() {
  using Stage = InstallMan::Stage;
  // CancelInstallation can block until the next safe point, so it runs on a helper thread.
  // Meanwhile this thread checks the stage every 20 ms, prints a message once for each new setup
  // or unpacking stage, and passes a second signal on to StopUnpacking.
  std::atomic<bool> ended{false};
  std::thread canceller([&] {
    man_.CancelInstallation();
    ended.exchange(true);
  });
  Stage told = Stage::kIdle;
  bool setupRan = false;
  while (!ended.load()) {
    const Stage stage = man_.stage.load();
    setupRan |= stage == Stage::kSetup;
    if (stage != told && (stage == Stage::kSetup || stage == Stage::kUnpacking)) {
      EndProgressLine();
      std::cerr << (stage == Stage::kSetup
                        ? "interrupted: waiting for the platform's setup program to finish "
                          "(stopping it would leave a half-installed platform)"
                        : "interrupted: finishing the unpacking of the game package; interrupt "
                          "again to stop it (the old game folder then stays as it was)")
                << std::endl;
      told = stage;
    }
    if (stage == Stage::kUnpacking && g_interrupted > 1) man_.StopUnpacking();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  canceller.join();
  // A kFinish that is still in the queue shows that the installation completed before the cancel
  // took effect.
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    for (const Message& message : queue_) finished |= message.kind == Message::kFinish;
  }
  std::string text = "interrupted";
  if (finished) {
    text += " after the installation had finished";
  } else {
    if (setupRan) text += "; the platform's setup program was allowed to finish";
    if (man_.unpackStop.load()) text += "; unpacking stopped, the old game folder is as it was";
    text += DownloadsOnDisk() ? "; downloads so far are kept for the next run"
                              : "; nothing had been downloaded yet";
  }
  // Even after a finished installation the exit code is kExitInterrupted; only empty folders this
  // run created are removed, so kept downloads survive.
  return FailBeforeStart(kExitInterrupted, text);
}

// The wait has a 200 ms limit because the signal handler never notifies the condition variable;
// the limit makes an interruption noticed within that time.
int ConsoleInstaller::Loop() {
  while (true) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(200),
                     [&] { return !queue_.empty() || g_interrupted; });
      if (g_interrupted) {
        lock.unlock();
        return Interrupted();
      }
      if (queue_.empty()) continue;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    switch (message.kind) {
      case Message::kDownloadProgress:
        ShowProgress(static_cast<int>(message.a), static_cast<uint32_t>(message.b),
                     man_.packagePhase ? "downloading game package" : "downloading platform");
        break;
      case Message::kInstallProgress:
        ShowProgress(static_cast<int>(message.a), 0,
                     man_.packagePhase ? "unpacking game package" : "running setup");
        break;
      case Message::kCheckFile:
        // The first mismatch for a URL triggers a new download; a second mismatch for the same URL
        // stops the installation with kExitVerifyFailed.
        if (!failedOnce_.insert(message.text).second) {
          man_.AnswerFileCheck(false);
          man_.CancelInstallation();
          return Fail(kExitVerifyFailed, "verification failed twice: " + message.text);
        }
        EndProgressLine();
        std::cerr << "checksum mismatch, downloading again: " << message.text << std::endl;
        man_.AnswerFileCheck(true);
        break;
      case Message::kLocalError:
        return Fail(kExitLocalFileError, StopForLocalError(man_, message.text));
      case Message::kRefused:
        // The address itself is refused: retrying or reconnecting fetches nothing.
        man_.CancelInstallation();
        return Fail(kExitDownloadFailed, "download refused: " + message.text);
      case Message::kError:
      case Message::kErrorQuiet: {
        if (!message.text.empty()) lastError_ = message.text;
        // The window's rule: 3 x connections + 1 silent retries, then reconnect.
        if (RetriesSilently(errorCount_++, man_.EngineConnectionCount())) {
          man_.RetryDownload(true);
          break;
        }
        man_.CancelInstallation();
        // With a retries value of 0, the first failure that silent retries cannot cover ends the
        // run.
        if (reconnects_ >= options_.retries) {
          return Fail(kExitDownloadFailed,
                      "download failed: " + (lastError_.empty() ? "unknown error" : lastError_));
        }
        ++reconnects_;
        // The pause doubles with each attempt: 2, 4 and then 8 seconds for the first three
        // reconnects.
        const int pause = 1 << reconnects_;
        EndProgressLine();
        std::cerr << "download interrupted (" << lastError_ << "); reconnecting in " << pause
                  << " s (" << reconnects_ << "/" << options_.retries << ")" << std::endl;
        // The pause is slept in 200 ms steps so that a signal is noticed during it.
        for (int i = 0; i < pause * 5 && !g_interrupted; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (g_interrupted) return Interrupted();
        {
          std::lock_guard lock(mutex_);
          queue_.clear();  // reports of the cancelled attempt
        }
        // A new attempt starts with a fresh allowance of silent retries.
        errorCount_ = 0;
        if (!BeginInstallation()) {
          return Fail(kExitConfigUnavailable, "the download list could not be completed");
        }
        break;
      }
      case Message::kFinish: {
        // The platform is launched, if asked for, even when the setup or the unpacking failed; the
        // exit code then reports that failure.
        man_.WaitForInstallation();
        EndProgressLine();
        std::cout << "Installed into " << dir_ << std::endl;
        if (options_.launch) {
          // As the finish button does: the variant's program with the launch request.
          LaunchPlatform(man_.variant(), dir_, man_.GetLaunchRequest(), !options_.noAutorun,
                         !options_.noShortcut, "");
        }
        if (man_.setupFailed) return Fail(kExitSetupFailed, "the platform's setup program failed");
        if (man_.unpackFailed) {
          return Fail(kExitUnpackFailed,
                      "the game package could not be unpacked: " + man_.unpackError);
        }
        return kExitInstalled;
      }
    }
  }
}

// On a terminal the bar is redrawn in place with "\r"; for example, 45% fills 45*30/100 = 13 of
// the 30 cells. Otherwise a line is printed only when the percent has changed and at least one
// second has passed, and a speed of 0 is left out.
void ConsoleInstaller::ShowProgress(int percent, uint32_t speed, const char* phase) {
  if (tty_) {
    const int width = 30;
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %10s/s  %-26s", bar.c_str(), percent,
                 HumanBytes(speed).c_str(), phase);
    std::fflush(stderr);
    progressLineOpen_ = true;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (percent == lastPercent_ || now - lastLine_ < std::chrono::seconds(1)) return;
  lastPercent_ = percent;
  lastLine_ = now;
  std::cerr << percent << "% " << phase;
  if (speed) std::cerr << " " << HumanBytes(speed) << "/s";
  std::cerr << std::endl;
}

// Ends the open bar line so that the next message starts on its own line instead of overwriting
// the bar.
void ConsoleInstaller::EndProgressLine() {
  if (!progressLineOpen_) return;
  std::fputc('\n', stderr);
  progressLineOpen_ = false;
}

// Extends the shared MakeOptionTable with this front-end's options; the "window" group is added
// only so that --help lists it.
cxxopts::Options ConsoleOptionTable() {
  cxxopts::Options table = MakeOptionTable();
  table.custom_help("--unattended --accept-terms [OPTION...]");
  table.add_options("unattended")("unattended", "install without the window")(
      "accept-terms", "accept the user agreement (required; the window asks for it)")(
      "dir", "installation folder (default ~/Games/vellarena)", cxxopts::value<std::string>())(
      "with-game", "install the game package too")("no-shortcut", "create no desktop shortcut")(
      "no-autorun", "do not start the platform at login")(
      "launch", "start the installed platform at the end")(
      "retries", "reconnects after download errors (default 3)", cxxopts::value<int>())(
      "no-analytics", "record and send no usage analytics (as DO_NOT_TRACK=1)")("h,help",
                                                                                "show this help");
  // Read by the window face itself; listed here so that --help shows them.
  table.add_options("window")("ui",
                              "the window's view: window (WebKitGTK, the default with a "
                              "display) or browser (a page on 127.0.0.1)",
                              cxxopts::value<std::string>())(
      "ui-port", "the browser view's port (default: any free port)", cxxopts::value<std::string>())(
      "no-open", "the browser view prints the page that opens it but opens no browser");
  return table;
}

}  // namespace

// Parsing errors never throw out of this function; they end up in options.error, and a later check
// overwrites an earlier one. An argument list that is empty gets a program name, because cxxopts
// treats the first element as the program name.
ConsoleOptions ParseConsoleOptions(const std::vector<std::string>& arguments) {
  ConsoleOptions options;
  std::vector<std::string> args = arguments;
  if (args.empty()) args.emplace_back("vellarena-setup");
  static const std::set<std::string> kInstallerOptions = {
      "-c", "--cfg", "-j", "--json", "-a", "--api", "-l", "--channel", "-s", "--setup"};
  try {
    cxxopts::Options table = ConsoleOptionTable();
    std::optional<cxxopts::ParseResult> parsed;
    // Parsing is repeated after each trailing installer option without a value is dropped; any
    // other missing value is rethrown and caught below as a usage error.
    while (!parsed) {
      std::vector<const char*> argv;
      for (const auto& a : args) argv.push_back(a.c_str());
      try {
        parsed = table.parse(static_cast<int>(argv.size()), argv.data());
      } catch (const cxxopts::exceptions::missing_argument&) {
        // One of the installer's five options without its value (it can only be the last
        // argument) counts as absent, as for the installer's own parse; this front-end's
        // options need theirs.
        if (args.size() < 2 || !kInstallerOptions.contains(args.back())) throw;
        args.pop_back();
      }
    }
    const cxxopts::ParseResult& result = *parsed;
    options.help = result.count("help") > 0;
    options.unattended = result.count("unattended") > 0;
    options.acceptTerms = result.count("accept-terms") > 0;
    if (result.count("dir")) {
      // Made absolute now, before anything can change the current folder: the downloads
      // and every path derived from the folder must not depend on it.
      std::error_code ec;
      const std::filesystem::path dir = result["dir"].as<std::string>();
      if (dir.empty()) {
        options.error = "--dir needs a folder";
      } else if (const auto absolute = std::filesystem::absolute(dir, ec); ec) {
        options.error = "cannot make --dir absolute: " + ec.message();
      } else {
        options.dir = absolute.lexically_normal().string();
      }
    }
    options.withGame = result.count("with-game") > 0;
    options.noShortcut = result.count("no-shortcut") > 0;
    options.noAutorun = result.count("no-autorun") > 0;
    options.launch = result.count("launch") > 0;
    options.noAnalytics = result.count("no-analytics") > 0;
    if (result.count("retries")) options.retries = result["retries"].as<int>();
    if (options.retries < 0) options.error = "--retries must not be negative";
    if (result.count("engine") && !EngineModeFromName(result["engine"].as<std::string>())) {
      options.error = "--engine must be helper, sdk or ranged";
    }
    if (result.count("connections") &&
        !ConnectionsFromText(result["connections"].as<std::string>())) {
      options.error = "--connections must be a number from 1 to 16";
    }
  } catch (const cxxopts::exceptions::exception& e) {
    options.error = e.what();
  }
  return options;
}

std::string ConsoleHelp() {
  std::ostringstream text;
  text << ConsoleOptionTable().help({"", "window", "unattended"})
       << "\nExit codes: 0 installed; 2 usage (also a missing --accept-terms); 3 configuration\n"
          "unavailable; 4 invalid folder; 5 not enough free space; 6 download failed;\n"
          "7 verification failed twice; 8 the setup program failed (everything else was done);\n"
          "9 the game package could not be unpacked (everything else was done); 130 interrupted\n"
          "(SIGINT or SIGTERM: a running setup program is waited for, and nothing starts after\n"
          "it; a running unpacking is finished unless a second signal stops it, which keeps\n"
          "the old game folder as it was).\n";
  return text.str();
}

// The checks run in order: help, then parse error, then --unattended, then --accept-terms. A
// second running instance prints a message and exits with kExitInstalled.
int RunConsole(const std::vector<std::string>& arguments) {
  const ConsoleOptions options = ParseConsoleOptions(arguments);
  if (options.help) {
    std::cout << ConsoleHelp();
    return kExitInstalled;
  }
  if (!options.error.empty()) {
    std::cerr << "vellarena-setup: " << options.error << " (see --help)" << std::endl;
    return kExitUsage;
  }
  if (!options.unattended) {
    std::cerr << "vellarena-setup: the console installs only with --unattended --accept-terms "
                 "(see --help)"
              << std::endl;
    return kExitUsage;
  }
  if (!options.acceptTerms) {
    std::cerr << "vellarena-setup: --accept-terms is required: installing means accepting "
                 "the user agreement, which the window asks for"
              << std::endl;
    return kExitUsage;
  }
  SingleInstance instance(kSingleInstanceName);
  if (!instance.acquired()) {
    std::cout << "vellarena-setup is already running." << std::endl;
    return kExitInstalled;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Analytics are disabled in the deployment before Run, because the map lookup is what starts
  // analytics.
  if (options.noAnalytics) {
    Deployment deployment = GetDeployment();
    deployment.analyticsEnabled = false;
    SetDeployment(deployment);
  }
  int code;
  {
    InstallMan& man = InstallMan::Instance();
    ConsoleInstaller installer(man, options);
    code = installer.Run();
    // InstallMan is a singleton that outlives the installer, so both callbacks are cleared before
    // the installer that they point to is destroyed.
    man.SetTaskCallback(nullptr);
    man.SetStateCallback(nullptr);
  }
  AppExit();
  return code;
}

}  // namespace vellarena
