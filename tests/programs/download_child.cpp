// Downloads one file with the ranged downloader and answers every error with a retry,
// as an unattended installer would. The crash test kills and restarts it.
//   download_child <url> <save path> <size>
// Trust comes from VELLARENA_CA_BUNDLE. Prints "progress <bytes>" for every report,
// "error <reason>" for every error and "finished" at the end; exit status 0 when the
// file is complete. A local file error prints "local error <reason>" and ends with 3.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "download/downloader.h"

namespace {

using namespace vellarena;

class Reporter : public IDownloadCallBack, public IDownloadStateCallBack {
 public:
  void OnPieceStarted(const Piece*) override {}
  void OnProgressPercent(int32_t, uint32_t, const std::string&) override {}
  void OnProgressBytes(uint64_t bytes, const std::string&) override {
    std::printf("progress %llu\n", static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
  }
  void OnFinished(const std::string&) override {
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
  }
  void OnError(const std::string& reason) override {
    std::printf("error %s\n", reason.c_str());
    std::fflush(stdout);
    std::lock_guard lock(mutex);
    ++errors;
    wake.notify_all();
  }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override {}
  // Not retried, as the installer does not: printed, then exit status 3.
  void OnLocalError(const std::string& reason) override {
    std::printf("local error %s\n", reason.c_str());
    std::fflush(stdout);
    std::_Exit(3);
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false;
  int errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_child <url> <save path> <size>\n");
    return 2;
  }
  Reporter reporter;
  Downloader downloader(&reporter, &reporter);
  downloader.Start(argv[1], argv[2], std::stoull(argv[3]), "");
  std::unique_lock lock(reporter.mutex);
  int answered = 0;
  while (!reporter.finished) {
    reporter.wake.wait(lock, [&] { return reporter.finished || reporter.errors > answered; });
    if (reporter.errors > answered) {
      answered = reporter.errors;
      lock.unlock();
      downloader.Resume(true);
      lock.lock();
    }
  }
  std::printf("finished\n");
  return 0;
}
