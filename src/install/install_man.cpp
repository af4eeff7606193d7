/*
 * Owns one download engine, chosen from the download mode, and runs at most one installation
 * thread. It turns engine callbacks into entry-list updates, overall progress and forwarded state
 * events. Front-end calls stop the thread by setting cancelled, waking the waits on downloadWake
 * and answerWake, then joining. Engine threads mark finished files by base name under listMutex
 * and count them under downloadMutex. Both progress callbacks share one throttle under
 * throttleMutex_, and state events reach the state callback only while no cancellation is set.
 */
#include "install/install_man.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "analytics/analytics.h"

namespace vellarena {

// steady_clock cannot go back when the wall clock is changed, so progress throttling is not upset
// by clock adjustments.
uint64_t MonotonicMilliseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

InstallMan& InstallMan::Instance() {
  // A function-local static is built on the first call, and C++ makes that construction
  // thread-safe.
  static InstallMan instance;
  return instance;
}

InstallMan::InstallMan() : InstallMan(Options{}) {}

// variant_ is declared after options_, so it is initialized from the channel already moved into
// options_.
InstallMan::InstallMan(Options options)
    : options_(std::move(options)), variant_(Variant::FromChannel(options_.channel)) {
  channel = options_.channel;
  // This must run before SelectEngine at the end of the constructor, which searches engineDir.
  if (options_.engineDir.empty()) options_.engineDir = EngineFolder(options_.arguments);
  // "--engine" sets the engine preference that the first selection starts from.
  const CommandLineOptions given = ParseOptions(options_.arguments);
  // An unknown engine name falls back to mode 0.
  if (given.engine) downloadMode = EngineModeFromName(*given.engine).value_or(0);
  // A count outside 1 to 16 is refused by the front-end; here it leaves the plan alone.
  if (given.connections) connections = ConnectionsFromText(*given.connections).value_or(0);
  if (!options_.threadBody) {
    options_.threadBody = [](InstallMan& man, const std::string& dir) {
      man.InstallationThread(dir);
    };
  }
  // Runs last because the choice reads downloadMode and connections, which were set just above.
  SelectEngine();
}

InstallMan::~InstallMan() {
  // An installation still running must not outlive the engine and the list it uses.
  CancelInstallation();
  engine.reset();
}

void InstallMan::SetTaskCallback(ITaskCallback* callback) { taskCallback.exchange(callback); }

void InstallMan::SetStateCallback(IDownloadStateCallBack* callback) {
  stateCallback.exchange(callback);
}

// stage and unpackStop are reset before the thread exists, so a front-end polling them never sees
// the previous run's values. std::ref makes the thread work on this manager itself rather than on
// a copy.
void InstallMan::StartThread(const std::string& dir) {
  installDir = dir;
  unpackStop.exchange(false);
  stage.exchange(Stage::kDownloading);
  installThread = std::make_unique<std::thread>(options_.threadBody, std::ref(*this), dir);
}

// stage returns to kIdle even when there was no thread to join.
void InstallMan::JoinThread() {
  if (installThread) {
    if (installThread->joinable()) installThread->join();
    installThread.reset();
  }
  stage.exchange(Stage::kIdle);
}

void InstallMan::StartInstallation(const std::string& dir) {
  // The pointer stays set after the thread ends until JoinThread resets it, so a new run needs
  // WaitForInstallation or CancelInstallation first.
  if (installThread) return;  // at most one installation thread
  cancelled.exchange(false);
  StartThread(dir);
}

void InstallMan::CancelInstallation() {
  // cancelled is set before any wake, so a woken waiter sees it. Each notify is sent while holding
  // the waiter's mutex.
  cancelled.exchange(true);
  {
    std::lock_guard lock(downloadMutex);
    downloadWake.notify_all();
  }
  {
    std::lock_guard lock(answerMutex);
    answerWake.notify_all();
  }
  JoinThread();
}

void InstallMan::RetryDownload(bool retry) {
  // Modes 0 and 1, or a ranged engine, resume in place. For example, mode 2 on a helper engine
  // stops the thread, picks a new engine and restarts in the same installDir.
  if (downloadMode.load() <= 1 || engineKind == EngineKind::kRanged) {
    engine->Resume(retry);
    return;
  }
  // The helper or SDK engine gave up for good: restart the installation on the
  // engine the selection rule now names.
  cancelled.exchange(true);
  {
    std::lock_guard lock(downloadMutex);
    downloadWake.notify_all();
  }
  JoinThread();
  SelectEngine();
  // Cleared only after the join, so the old thread still sees the cancellation and the new one
  // starts uncancelled.
  cancelled.exchange(false);
  StartThread(installDir);
}

void InstallMan::AnswerFileCheck(bool continueInstall) {
  // A refusal marks the run cancelled before the signal, so the waiting thread sees it once woken.
  // The counter keeps a signal sent before the wait from being lost.
  if (!continueInstall) cancelled.exchange(true);
  std::lock_guard lock(answerMutex);
  ++answerSignals;
  answerWake.notify_all();
}

void InstallMan::SetGamePackageSelected(bool on) {
  std::lock_guard lock(listMutex);
  for (auto& entry : entries) {
    // Platform entries keep their selection whatever the game package choice is.
    if (!entry.isPlatform) entry.selected = on;
  }
}

uint64_t InstallMan::DownloadedBytes() {
  std::lock_guard lock(listMutex);
  uint64_t sum = 0;
  for (const auto& entry : entries) {
    if (entry.downloaded) sum = AddSizes(sum, entry.size);
  }
  return sum;
}

// For example, a = UINT64_MAX - 5 and b = 10 give UINT64_MAX instead of wrapping to 4.
uint64_t AddSizes(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string DownloadListProblem(const std::vector<DownloadEntry>& entries) {
  std::set<std::string> names;
  uint64_t total = 0;
  for (const DownloadEntry& entry : entries) {
    if (!entry.selected) continue;
    const std::string& name = entry.fileName;
    // Any size above INT64_MAX is refused before it is summed.
    if (entry.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return "the size of " + name + " (" + std::to_string(entry.size) + " bytes) is impossible";
    }
    total = AddSizes(total, entry.size);
    // The sum is checked after each entry; an exact sum of UINT64_MAX is refused too.
    if (total == UINT64_MAX) return "the download sizes add up to more than can be stored";
    if (name.empty() || name == "." || name == ".." ||
        std::any_of(name.begin(), name.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '/'; })) {
      return "the download " + entry.url + " has no usable file name";
    }
    // Only selected entries reach this set, so unselected duplicates pass.
    if (!names.insert(name).second) {
      return "two downloads have the same file name " + name;
    }
  }
  // An empty string means the list is usable.
  return {};
}

int32_t InstallMan::EngineConnectionCount() { return engine ? engine->ConnectionCount() : 0; }

void InstallMan::SelectEngine() {
  const EngineKind kind = ChooseEngineKind(downloadMode.load(), options_.engineDir);
  std::unique_ptr<IDownload> fresh = options_.engineFactory(kind, this, this);
  // With 0 the new engine keeps its own connection plan.
  if (connections > 0) fresh->SetConnections(connections);
  // The new engine is in place before the old one goes.
  std::unique_ptr<IDownload> old = std::exchange(engine, std::move(fresh));
  engineKind = kind;
  // The old engine is destroyed only after engine and engineKind already describe the new one.
  old.reset();
}

void InstallMan::ParseCommandLine() {
  // Later calls return at once, so AppLaunch is reported at most once per manager.
  if (commandLineParsed_) return;
  commandLineParsed_ = true;
  commandLine = ParseOptions(options_.arguments);
  if (commandLine.setup) ParseOwnFileName(variant_, *commandLine.setup, mapId, downloadName);
  if (commandLine.channel) channelData = *commandLine.channel;
  AppLaunch(GetDeployment().analyticsKey, kStatisticsVersion,
            channelData.empty() ? std::string(kDefaultStatisticsChannel) : channelData);
}

std::string InstallMan::GetLaunchRequest() const {
  return BuildLaunchRequest(variant_, mapId, isIndependent, isEditorMap);
}

uint32_t InstallMan::OverallPercent(uint64_t done) const {
  if (totalBytes == 0) return 0;
  // Double arithmetic keeps done * 100 from overflowing. For example, done 500 of totalBytes 1000
  // gives 50 * 0.9 = 45.
  return static_cast<uint32_t>(static_cast<double>(done) * 100.0 / static_cast<double>(totalBytes) *
                               0.9);
}

namespace {

// The last component of an engine's path.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void InstallMan::OnPieceStarted(const Piece*) {}

// Reports at most one update per 300 ms. With lastTick 1000, a reading of 1299 is dropped and 1300
// is reported.
void InstallMan::OnProgressPercent(int32_t percent, uint32_t speed, const std::string& path) {
  if (percent > 0) bytesReceived.exchange(true);
  uint64_t done;
  {
    std::lock_guard throttle(throttleMutex_);
    const uint64_t now = options_.clock();
    // A clock that went backwards counts as enough time.
    if (now >= lastTick && now - lastTick <= 299) return;
    lastTick = now;
  }
  done = DownloadedBytes();
  {
    // Engines download in the private folder: the file name tells the entry.
    const std::string name = BaseName(path);
    std::lock_guard lock(listMutex);
    for (const auto& entry : entries) {
      if (entry.fileName == name) {
        // Adds the unfinished file's share: 40 percent of a 1000-byte entry adds 400. A path
        // matching no entry adds nothing.
        done += static_cast<uint64_t>(percent) * entry.size / 100;
        break;
      }
    }
  }
  if (ITaskCallback* cb = taskCallback.load()) {
    cb->OnDownloadProgress(static_cast<int32_t>(OverallPercent(done)), speed);
  }
}

void InstallMan::OnProgressBytes(uint64_t bytes, const std::string&) {
  if (bytes > 0) bytesReceived.exchange(true);
  // bytes counts the file still in progress, on top of the finished entries.
  const uint64_t current = DownloadedBytes() + bytes;
  const uint32_t pct = OverallPercent(current);
  uint64_t speed;
  {
    std::lock_guard throttle(throttleMutex_);
    const uint64_t now = options_.clock();
    // The first report, while lastTick is still 0, only records the baseline. This throttle state
    // is shared with OnProgressPercent.
    if (lastTick == 0) {
      lastBytes = current;
      lastTick = now;
      return;
    }
    if (now >= lastTick && now - lastTick < 300) return;
    const uint64_t elapsed = now > lastTick ? now - lastTick : 0;
    // Bytes per second: 600000 more bytes over 300 ms gives 2000000. A shrinking total or zero
    // elapsed time gives 0.
    speed = elapsed && current >= lastBytes ? (current - lastBytes) * 1000 / elapsed : 0;
    lastTick = now;
    lastBytes = current;
  }
  if (ITaskCallback* cb = taskCallback.load()) {
    cb->OnDownloadProgress(static_cast<int32_t>(pct), static_cast<uint32_t>(speed));
  }
}

void InstallMan::OnFinished(const std::string& path) {
  const std::string name = BaseName(path);
  {
    std::lock_guard lock(listMutex);
    for (auto& entry : entries) {
      if (entry.fileName == name) {
        // Only the first entry with this file name is marked.
        entry.downloaded = true;
        break;
      }
    }
  }
  std::lock_guard lock(downloadMutex);
  // A counter rather than a flag, so finishes reported before the thread waits are still counted.
  ++finishedSignals;
  downloadWake.notify_all();
}

void InstallMan::OnDigest(const std::string& path, const FileDigest& digest) {
  std::lock_guard lock(digestMutex_);
  // A later digest for the same path replaces the earlier one.
  digests_[path] = digest;
}

template <typename Fn>
void InstallMan::ForwardState(Fn fn) {
  IDownloadStateCallBack* cb = stateCallback.load();
  // Events are dropped once a cancellation is set, so a cancelled run raises no error dialogs.
  if (cb && !cancelled.load()) fn(*cb);
}

void InstallMan::OnError(const std::string& reason) {
  ForwardState([&](IDownloadStateCallBack& cb) { cb.OnError(reason); });
}

void InstallMan::OnErrorCleared() {
  ForwardState([](IDownloadStateCallBack& cb) { cb.OnErrorCleared(); });
}

void InstallMan::OnLocalError(const std::string& reason) {
  ForwardState([&](IDownloadStateCallBack& cb) { cb.OnLocalError(reason); });
}

void InstallMan::OnRefused(const std::string& reason) {
  ForwardState([&](IDownloadStateCallBack& cb) { cb.OnRefused(reason); });
}

void InstallMan::OnErrorQuiet() {
  ForwardState([](IDownloadStateCallBack& cb) { cb.OnErrorQuiet(); });
}

void InstallMan::OnSwitchEngine() {
  // Each switch moves the mode one step. Above 1, RetryDownload rebuilds the engine instead of
  // resuming it.
  downloadMode.fetch_add(1);
  OnError("the download engine gave up; switching to the next one");
}

}  // namespace vellarena
