// Whole-program download benchmark helper.
//   download_bench get <url> <output path> <size> [connections [md5]]
//       downloads with the ranged downloader (trust: VELLARENA_CA_BUNDLE), answering
//       errors with up to 3 retries; exit status 0 when the file is complete. With `md5`
//       (connections 0: the plan decides) the file is then checked as the installation
//       checks it, by the download's digest while the file is unchanged, else by reading
//       it; exit status 3 when it does not match.
//   download_bench get-helper <url> <output path> <size>
//       the same with the helper-program engine (the program in $HELPER, default
//       /usr/bin/aria2c).
//   download_bench measure <program> [arguments...]
//       runs a program (no shell) and prints on standard error
//       "wall_seconds <s> peak_rss_kib <k> status <n> cpu_seconds <s>", so every tool is
//       measured the same way.
//   download_bench measure-tree <program> [arguments...]
//       the same with "tree_peak_rss_kib <k>": the peak of the summed resident memory of
//       the program and all its descendants, sampled every 10 ms (for programs that start
//       helpers).
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/aria2_download.h"
#include "download/downloader.h"
#include "download/file_hasher.h"
#include "server/md5.h"

extern char** environ;

namespace {

using namespace vellarena;

class Waiter : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  void OnPieceStarted(const Piece*) override {}
  void OnProgressPercent(int32_t, uint32_t, const std::string&) override {}
  void OnProgressBytes(uint64_t, const std::string&) override {}
  void OnFinished(const std::string&) override { Note(finished); }
  void OnDigest(const std::string&, const FileDigest& given) override {
    std::lock_guard lock(mutex);
    digest = given;
  }
  void OnError(const std::string& reason) override {
    std::fprintf(stderr, "download_bench: %s\n", reason.c_str());
    Note(errors);
  }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override {}
  void OnSwitchEngine() override {
    std::fprintf(stderr, "download_bench: the engine gave up\n");
    Note(errors);
  }

  void Note(int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  int finished = 0;
  int errors = 0;
  std::optional<FileDigest> digest;
};

int Check(Waiter& waiter, const std::string& path, const std::string& md5) {
  const bool byDigest = waiter.digest && StampOfPath(path) == waiter.digest->stamp;
  const bool good = byDigest ? Md5Matches(waiter.digest->md5, md5) : VerifyFileMd5(path, md5);
  std::fprintf(stderr, "download_bench: checked by %s: %s\n",
               byDigest ? "the download's digest" : "reading the file", good ? "good" : "BAD");
  return good ? 0 : 3;
}

int Get(Waiter& waiter, IDownload& engine, const char* url, const char* output, const char* size) {
  engine.Start(url, output, std::stoull(size), "");
  std::unique_lock lock(waiter.mutex);
  int answered = 0;
  while (waiter.finished == 0) {
    waiter.wake.wait(lock, [&] { return waiter.finished > 0 || waiter.errors > answered; });
    if (waiter.finished == 0 && waiter.errors > answered) {
      if (waiter.errors > 3) return 1;
      answered = waiter.errors;
      lock.unlock();
      engine.Resume(true);
      lock.lock();
    }
  }
  return 0;
}

int Measure(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "download_bench: cannot start %s\n", argv[0]);
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(stderr, "wall_seconds %.3f peak_rss_kib %ld status %d cpu_seconds %.3f\n",
               wall.count(), usage.ru_maxrss, code,
               seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return code;
}

// Resident kibibytes of `pid` and every descendant of it.
long TreeRssKib(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, long> rss;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return 0;
  while (dirent* entry = readdir(proc.get())) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    pid_t parent = 0;
    long kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
    }
    children[parent].push_back(pid);
    rss[pid] = kib;
  }
  long sum = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    sum += rss[pid];
    for (pid_t child : children[pid]) pending.push_back(child);
  }
  return sum;
}

int MeasureTree(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "download_bench: cannot start %s\n", argv[0]);
    return 127;
  }
  long peak = 0;
  int status = 0;
  while (true) {
    // Sample before collecting: the ended child stays a zombie until waitpid.
    siginfo_t info{};
    info.si_pid = 0;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (info.si_pid == pid) break;
    peak = std::max(peak, TreeRssKib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (waitpid(pid, &status, 0) < 0) {
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "wall_seconds %.3f tree_peak_rss_kib %ld status %d\n", wall.count(), peak,
               code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Waiter waiter;
  if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "get") == 0) {
    Downloader downloader(&waiter, &waiter);
    downloader.SetConnections(argc >= 6 ? std::atoi(argv[5]) : 0);
    const int status = Get(waiter, downloader, argv[2], argv[3], argv[4]);
    return status != 0 || argc < 7 ? status : Check(waiter, argv[3], argv[6]);
  }
  if (argc == 5 && std::strcmp(argv[1], "get-helper") == 0) {
    const char* helper = std::getenv("HELPER");
    CAria2Download engine(&waiter, &waiter, {.helperPath = helper ? helper : "/usr/bin/aria2c"});
    return Get(waiter, engine, argv[2], argv[3], argv[4]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return Measure(argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "measure-tree") == 0) return MeasureTree(argv + 2);
  std::fprintf(stderr,
               "usage: download_bench get <url> <output> <size> [connections [md5]]\n"
               "       download_bench get-helper <url> <output> <size>\n"
               "       download_bench measure|measure-tree <program> [arguments...]\n");
  return 2;
}
