// Whole-program download benchmark helper.
//   download_bench get <url> <output path> <size>
//       downloads with the ranged downloader (trust: VELLARENA_CA_BUNDLE), answering
//       errors with up to 3 retries; exit status 0 when the file is complete.
//   download_bench measure <program> [arguments...]
//       runs a program (no shell) and prints on standard error
//       "wall_seconds <s> peak_rss_kib <k> status <n> cpu_seconds <s>", so every tool is
//       measured the same way.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "download/downloader.h"

extern char** environ;

namespace {

using namespace vellarena;

class Waiter : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  void OnPieceStarted(const Piece*) override {}
  void OnProgressPercent(int32_t, uint32_t, const std::string&) override {}
  void OnProgressBytes(uint64_t, const std::string&) override {}
  void OnFinished(const std::string&) override { Note(finished); }
  void OnError(const std::string& reason) override {
    std::fprintf(stderr, "download_bench: %s\n", reason.c_str());
    Note(errors);
  }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override {}

  void Note(int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  int finished = 0;
  int errors = 0;
};

int Get(const char* url, const char* output, const char* size, int connections) {
  Waiter waiter;
  Downloader downloader(&waiter, &waiter);
  downloader.SetConnections(connections);
  downloader.Start(url, output, std::stoull(size), "");
  std::unique_lock lock(waiter.mutex);
  int answered = 0;
  while (waiter.finished == 0) {
    waiter.wake.wait(lock, [&] { return waiter.finished > 0 || waiter.errors > answered; });
    if (waiter.finished == 0 && waiter.errors > answered) {
      if (waiter.errors > 3) return 1;
      answered = waiter.errors;
      lock.unlock();
      downloader.Resume(true);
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

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "get") == 0) {
    return Get(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return Measure(argv + 2);
  std::fprintf(stderr,
               "usage: download_bench get <url> <output> <size>\n"
               "       download_bench measure <program> [arguments...]\n");
  return 2;
}
