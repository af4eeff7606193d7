// A process-wide pool of 20 worker threads with a first-in, first-out task queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellarena {

// Lazily created process-wide instance of T that lives until the process ends: it is
// never destroyed, so exit never waits for work it is doing.
template <typename T>
class Singleton {
 public:
  virtual ~Singleton() = default;
  static T& Instance() {
    static T* const instance = new T;
    return *instance;
  }
};

struct PoolTask {
  std::function<int32_t(void*)> callable;
  void* argument = nullptr;
};

class ThreadPool : public Singleton<ThreadPool> {
 public:
  static constexpr int kWorkerCount = 20;

  ThreadPool();
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task and returns at once.
  void Submit(std::function<int32_t(void*)> callable, void* argument = nullptr);

 private:
  void WorkerLoop();

  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::deque<std::unique_ptr<PoolTask>> queue_;
};

}  // namespace vellarena
