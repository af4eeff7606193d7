#include "util/thread_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "util/process.h"

namespace vellarena {
namespace {

TEST(ThreadPool, TwentyRunAtOnceAndTheTwentyFirstWaitsForAFreeWorker) {
  ThreadPool pool;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::atomic<bool> lastStarted{false};
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&](void*) {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return 0;
    });
  }
  std::promise<void> lastRan;
  pool.Submit([&](void*) {
    lastStarted = true;
    lastRan.set_value();
    return 0;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running == 20; });
  }
  // All twenty workers are busy: the last task is still queued.
  EXPECT_FALSE(lastStarted.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  lastRan.get_future().wait();
  EXPECT_TRUE(lastStarted.load());
}

// A task that throws ends on its own; the process and the worker go on with the queue.
TEST(ThreadPool, ATaskThatThrowsEndsAloneAndTheWorkersGoOn) {
  ThreadPool pool;
  std::vector<std::promise<void>> ran(ThreadPool::kWorkerCount + 1);
  for (int i = 0; i < ThreadPool::kWorkerCount; ++i) {
    pool.Submit([&, i](void*) -> int32_t {
      ran[i].set_value();
      if (i % 2) throw std::runtime_error("a task failed");
      throw 42;
    });
  }
  pool.Submit([&](void*) {
    ran.back().set_value();
    return 0;
  });
  for (auto& one : ran) {
    EXPECT_EQ(one.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST(ThreadPool, TasksRunInQueueOrderAndMaySubmitMore) {
  ThreadPool& pool = ThreadPool::Instance();
  std::promise<int> done;
  int argument = 7;
  pool.Submit(
      [&](void* arg) {
        const int value = *static_cast<int*>(arg);
        pool.Submit([&, value](void*) {
          done.set_value(value + 1);
          return 0;
        });
        return 0;
      },
      &argument);
  EXPECT_EQ(done.get_future().get(), 8);
}

TEST(ThreadPool, ARunningTaskNeverDelaysTheProcessExit) {
  const ProcessId pid = SpawnProcess({TEST_PROGRAM_DIR "/pool_exit_child"});
  ASSERT_NE(pid, 0);
  // The child's task never returns: a pool that waited for it would keep the child alive.
  std::optional<int> code = WaitForExit(pid, std::chrono::seconds(60));
  if (!code) {
    ::kill(pid, SIGKILL);
    WaitForExit(pid, std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vellarena
