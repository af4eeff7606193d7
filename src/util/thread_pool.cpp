#include "util/thread_pool.h"

#include <exception>
#include <string>
#include <system_error>

#include "util/debug_log.h"

namespace vellarena {

ThreadPool::ThreadPool() {
  threads_.reserve(kWorkerCount);
  for (int i = 0; i < kWorkerCount; ++i) {
    try {
      threads_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      // A worker that cannot start is not retried; the others serve the queue.
    }
  }
}

ThreadPool::~ThreadPool() {
  stopping_.exchange(true);
  {
    std::lock_guard lock(lock_);
    wake_.notify_all();
  }
  for (auto& thread : threads_) thread.join();
  queue_.clear();  // queued tasks are dropped without running
}

void ThreadPool::Submit(std::function<int32_t(void*)> callable, void* argument) {
  auto task = std::make_unique<PoolTask>(PoolTask{std::move(callable), argument});
  {
    std::lock_guard lock(lock_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::WorkerLoop() {
  while (!stopping_.load()) {
    std::unique_ptr<PoolTask> task;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task's exception ends the task, never the worker or the process.
    try {
      task->callable(task->argument);
    } catch (const std::exception& error) {
      DebugLog(std::string("a background task failed: ") + error.what());
    } catch (...) {
      DebugLog("a background task failed");
    }
  }
}

}  // namespace vellarena
