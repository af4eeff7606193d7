// Starts a task on the process-wide thread pool that never returns, waits until it runs,
// and ends main: the process must end although the task still runs.
#include <unistd.h>

#include <future>

#include "util/thread_pool.h"

int main() {
  std::promise<void> running;
  vellarena::ThreadPool::Instance().Submit([&running](void*) {
    running.set_value();
    for (;;) ::pause();
    return 0;
  });
  running.get_future().wait();
  return 0;
}
