// Records what the installation manager reports to its front-end, for the installation
// tests. Reports arrive on the manager's threads; tests wait for them on their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/download.h"
#include "install/task_callback.h"

namespace vellarena::testing {

class TaskRecorder : public ITaskCallback, public IDownloadStateCallBack {
 public:
  void OnDownloadProgress(int32_t percent, uint32_t speed) override {
    Add([&] { download.emplace_back(percent, speed); });
  }
  void OnInstallProgress(int32_t percent) override {
    Add([&] { install.push_back(percent); });
  }
  void OnInstallFinish() override {
    Add([&] { ++finished; });
  }
  void OnCheckFileError(const std::string& url) override {
    Add([&] { checkErrors.push_back(url); });
  }
  void OnError(const std::string& reason) override {
    Add([&] { errors.push_back(reason); });
  }
  void OnErrorCleared() override {}
  void OnErrorQuiet() override {
    Add([&] { errors.push_back("quiet"); });
  }

  // Waits until `done` holds (checked under the lock) or the time is up.
  template <typename Predicate>
  bool WaitFor(Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [&] { return done(); });
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::pair<int32_t, uint32_t>> download;
  std::vector<int32_t> install;
  std::vector<std::string> checkErrors;
  std::vector<std::string> errors;
  int finished = 0;

 private:
  template <typename Fn>
  void Add(Fn fn) {
    std::lock_guard lock(mutex);
    fn();
    wake.notify_all();
  }
};

}  // namespace vellarena::testing
