#include "download/aria2_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "config/command_line.h"
#include "config/deployment.h"
#include "net/curl_util.h"
#include "util/debug_log.h"
#include "util/file_util.h"
#include "util/thread_pool.h"

namespace vellarena {
namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// True for a regular file of this user's that nobody else can write (a link is not).
bool IsPrivateFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && IsPrivateRegularFile(status);
}

// Removes a file at the end of its scope.
struct RemoveAtEnd {
  std::string path;
  ~RemoveAtEnd() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::optional<HelperProgress> ParseSummaryLine(std::string_view line) {
  static const std::regex pattern(
      R"(\[#\w+ [\w\.]+/[\w\.]+\((\d+)%\) \w+:\d+ DL:([\d\.]+)(\w+) ETA:\w+\])",
      std::regex::ECMAScript | std::regex::optimize);
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(line.begin(), line.end(), match, pattern)) return std::nullopt;
  HelperProgress progress;
  const auto percent = match[1];
  if (std::from_chars(&*percent.first, &*percent.first + percent.length(), progress.percent).ec !=
      std::errc()) {
    return std::nullopt;
  }
  double speed = 0;
  const auto amount = match[2];
  if (std::from_chars(&*amount.first, &*amount.first + amount.length(), speed).ec != std::errc()) {
    return std::nullopt;
  }
  const std::string unit = match[3].str();
  speed *= unit == "MiB" ? 1048576.0 : unit == "GiB" ? 1073741824.0 : 1024.0;
  constexpr double kMax = std::numeric_limits<uint32_t>::max();
  progress.speed = static_cast<uint32_t>(speed < kMax ? speed : kMax);
  return progress;
}

std::string WithoutTerminalCodes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

bool IsCompletionLine(std::string_view line) {
  return line.find("(OK):download completed.") != std::string_view::npos;
}

void LineSplitter::Feed(std::string_view chunk,
                        const std::function<void(const std::string&)>& onLine) {
  size_t begin = 0;
  while (true) {
    const size_t end = chunk.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) break;
    std::string line = std::move(pending_);
    pending_.clear();
    line.append(chunk.substr(begin, end - begin));
    if (!line.empty()) onLine(line);
    begin = end + 1;
  }
  pending_.append(chunk.substr(begin));
}

std::vector<std::string> BuildHelperArguments(const HelperCommand& command) {
  const fs::path save(command.savePath);
  std::string folder = command.folder.empty() ? save.parent_path().string() : command.folder;
  if (folder.empty()) folder = ".";
  std::vector<std::string> argv{command.helperPath, "-d", folder};
  if (command.preallocate) argv.emplace_back("--file-allocation=falloc");
  argv.insert(argv.end(), {"-x", "5", "-c", "-o", save.filename().string() + ".downloading"});
  if (!command.caFile.empty()) argv.push_back("--ca-certificate=" + command.caFile);
  // No user configuration (it can turn certificate checks off) and no netrc passwords;
  // an answer that is a Metalink or torrent file is kept as the download (and then fails
  // its checksum) instead of being followed; nothing listens.
  argv.insert(argv.end(), {"--no-conf", "--no-netrc", "--follow-metalink=false",
                           "--follow-torrent=false", "--enable-dht=false", "--enable-dht6=false",
                           "--bt-enable-lpd=false", "--enable-rpc=false"});
  // aria2c follows a redirect to any scheme it speaks and has no switch against that. The
  // proxies below refuse what it would send in clear text; --no-proxy= keeps a no_proxy
  // in the environment from letting a host bypass them.
  if (command.refusingPort > 0) {
    const std::string refusing = "http://127.0.0.1:" + std::to_string(command.refusingPort);
    if (command.url.rfind("http:", 0) != 0) argv.push_back("--http-proxy=" + refusing);
    argv.insert(argv.end(), {"--ftp-proxy=" + refusing, "--no-proxy="});
  }
  argv.push_back(command.url);
  return argv;
}

std::string RedirectTarget(std::string_view line) {
  constexpr std::string_view kMarker = " - Redirecting to ";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view target = line.substr(at + kMarker.size());
  return std::string(target.substr(0, target.find_first_of(" \t")));
}

// What the engine and its pool tasks share. Pool tasks hold their own reference, so a
// task that runs after the engine is gone still finds it and does nothing.
struct CAria2Download::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  uint64_t generation = 0;  // the newest Start; older queued tasks do nothing
  int tasksRunning = 0;
  std::thread::id taskThread;  // the thread of the task that began last
  ProcessId pid = 0;           // the running helper, while it can be signalled
  bool stopRequested = false;
  bool engineGone = false;

  // Waits until no task runs, not counting the caller's own (a report's callback that
  // starts the engine again must not wait for itself).
  void WaitIdle(std::unique_lock<std::mutex>& lock) {
    const auto self = std::this_thread::get_id();
    idle.wait(lock, [&] { return tasksRunning == 0 || (tasksRunning == 1 && taskThread == self); });
  }
};

CAria2Download::CAria2Download(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback)
    : CAria2Download(callback, stateCallback, Options{}) {}

CAria2Download::CAria2Download(IDownloadCallBack* callback, IDownloadStateCallBack* stateCallback,
                               Options options)
    : callback_(callback),
      stateCallback_(stateCallback),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  if (options_.helperPath.empty()) {
    options_.helperPath = (EngineFolder(GetArgumentList()) / "InstallerHelper.exe").string();
  }
  if (options_.systemCaFile.empty()) options_.systemCaFile = SystemCaFile();
}

CAria2Download::~CAria2Download() {
  running_.exchange(false);
  std::unique_lock lock(shared_->mutex);
  shared_->engineGone = true;
  shared_->stopRequested = true;
  if (shared_->pid) SignalHelperGroup(shared_->pid);
  shared_->WaitIdle(lock);
}

void CAria2Download::Start(const std::string& url, const std::string& savePath, uint64_t size,
                           const std::string&) {
  Stop();
  uint64_t generation;
  {
    // The earlier helper and its task end before the next run begins.
    std::unique_lock lock(shared_->mutex);
    shared_->WaitIdle(lock);
    generation = ++shared_->generation;
    shared_->stopRequested = false;
  }
  url_ = url;
  savePath_ = savePath;
  size_ = size;
  completed_.exchange(false);
  splitter_ = LineSplitter();
  ThreadPool::Instance().Submit([this, shared = shared_, generation](void*) -> int32_t {
    {
      std::lock_guard lock(shared->mutex);
      if (generation != shared->generation || shared->engineGone || shared->stopRequested) {
        return 0;
      }
      ++shared->tasksRunning;
      shared->taskThread = std::this_thread::get_id();
    }
    RunHelper(generation);
    // From here on only the shared part is touched: the engine may be gone.
    std::lock_guard lock(shared->mutex);
    --shared->tasksRunning;
    shared->idle.notify_all();
    return 0;
  });
}

void CAria2Download::Stop() {
  running_.exchange(false);
  std::lock_guard lock(shared_->mutex);
  shared_->stopRequested = true;
  if (shared_->pid) SignalHelperGroup(shared_->pid);
}

void CAria2Download::Resume(bool retry) {
  if (!retry) return;
  const std::string url = url_;
  const std::string savePath = savePath_;
  Start(url, savePath, size_, "");
}

int32_t CAria2Download::ConnectionCount() { return running_.load() ? 1 : 0; }

void CAria2Download::ParseLine(const std::string& output) {
  const std::string line = WithoutTerminalCodes(output);
  if (line.find_first_not_of(' ') != std::string::npos) DebugLog(line);
  if (const auto progress = ParseSummaryLine(line)) {
    if (callback_) callback_->OnProgressPercent(progress->percent, progress->speed, savePath_);
    return;
  }
  if (IsCompletionLine(line)) completed_.exchange(true);
  // A redirect to an address the installer refuses (plain HTTP, FTP, SFTP...) ends the
  // run; the proxies have already kept plain HTTP and FTP from leaving.
  if (const std::string target = RedirectTarget(line);
      !target.empty() && !UrlRefusal(target).empty()) {
    DebugLog("helper: refused redirect to " + target);
    refusedRedirect_.exchange(true);
    running_.exchange(false);
  }
}

void CAria2Download::ParseOutput(std::string_view chunk) {
  splitter_.Feed(chunk, [this](const std::string& line) { ParseLine(line); });
}

int32_t CAria2Download::RunHelper(uint64_t) {
  refusedRedirect_.exchange(false);
  // The helper opens its partial file, its control file and the CA file by name, so they
  // live in this user's private folder, never in a folder that others can write; only the
  // finished file is moved out.
  const std::string parent = fs::path(savePath_).parent_path().string();
  const std::string folder = MakePrivateFolder(parent.empty() ? "." : parent);
  const int folderError = errno;
  const std::string temporary =
      folder + "/" + fs::path(savePath_).filename().string() + ".downloading";
  const std::string control = temporary + ".aria2";
  if (!folder.empty()) {
    try {
      RunHelperProcess(folder, temporary);
    } catch (const std::exception& error) {
      DebugLog(std::string("helper: ") + error.what());
    }
  }

  if (!callback_ || !stateCallback_) return 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->engineGone) return 0;  // a dying engine reports nothing more
  }
  // Each branch ends with its callback: a callback may start this engine again, so
  // nothing of the engine is read after it.
  const std::string savePath = savePath_;
  if (folder.empty()) {
    stateCallback_->OnLocalError("cannot make a private folder beside " + savePath + ": " +
                                 ErrorText(folderError));
  } else if (refusedRedirect_.load()) {
    stateCallback_->OnSwitchEngine();
  } else if (completed_.load()) {
    std::error_code ec;
    fs::rename(temporary, savePath, ec);
    if (ec) DebugLog("helper: cannot rename " + temporary + ": " + ec.message());
    callback_->OnFinished(savePath);
  } else if (Exists(control)) {
    stateCallback_->OnError("the download helper stopped before the download was complete");
  } else {
    stateCallback_->OnSwitchEngine();
  }
  return 0;
}

void CAria2Download::RunHelperProcess(const std::string& folder, const std::string& temporary) {
  const std::string control = temporary + ".aria2";
  // Without its control file the helper cannot continue a partial file; only files that
  // are this user's own are continued, anything else is removed (a link as a link).
  if (!IsPrivateFile(temporary) || !IsPrivateFile(control)) {
    std::error_code ec;
    fs::remove(temporary, ec);
    fs::remove(control, ec);
  }
  // The helper speaks more protocols than the installer allows; a refused URL never
  // reaches it, and without a control file the engine hands over to the next one.
  if (const std::string refusal = UrlRefusal(url_); !refusal.empty()) {
    DebugLog("helper: " + refusal);
    return;
  }

  HelperCommand command;
  command.helperPath = options_.helperPath;
  command.savePath = savePath_;
  command.url = url_;
  command.folder = folder;
  command.preallocate = FileSystemSupportsFalloc(folder);
  // Held until the helper has ended: the port refuses connections only while it is.
  const UniqueFd refusing = ReserveRefusingPort(&command.refusingPort);
  if (!refusing.valid()) {
    DebugLog("helper: no loopback port to refuse redirects with: " + ErrorText(errno));
    return;
  }
  // The helper trusts only the one CA file it is given, so an extra CA comes together
  // with the system's.
  RemoveAtEnd caFile;
  if (const std::string extra = GetDeployment().caBundle; !extra.empty()) {
    caFile.path = WriteCombinedCaFile(options_.systemCaFile, extra, folder);
    command.caFile = caFile.path;
  }
  const std::vector<std::string> argv = BuildHelperArguments(command);
  std::string commandLine;
  for (const auto& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + arg;
  DebugLog("helper: " + commandLine);

  std::string error;
  auto helper = StartHelperProcess(argv, &error);
  if (!helper) {
    DebugLog("helper: cannot start " + command.helperPath + ": " + error);
    return;
  }
  bool stopNow;
  {
    std::lock_guard lock(shared_->mutex);
    stopNow = shared_->stopRequested;
    shared_->pid = helper->pid;
    if (!stopNow) running_.exchange(true);
  }
  char buffer[512];
  while (!stopNow && running_.load()) {
    const long n = ReadHelperChunk(helper->output.get(), buffer, 511, 500);
    if (n < 0) break;  // the helper closed its output: it has ended
    if (n > 0) ParseOutput(std::string_view(buffer, static_cast<size_t>(n)));
  }
  stopNow = stopNow || !running_.load();
  // The helper is not collected before its id is withdrawn from Stop, so a signal can
  // never reach a reused process group.
  if (!stopNow) WaitForHelperEnd(helper->pid);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pid = 0;
  }
  EndHelperGroup(helper->pid, stopNow);
}

}  // namespace vellarena
