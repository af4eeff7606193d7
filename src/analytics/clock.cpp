/*
 * Implements WaitEvent as a flag guarded by a mutex and condition variable, and SystemClock on top
 * of it. Now reads wall-clock seconds, while Wait turns the timeout into a steady-clock deadline.
 */
#include "analytics/clock.h"

#include <ctime>

namespace vellarena {

void WaitEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void WaitEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool WaitEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool WaitEvent::Consume() {
  if (!set_) return false;
  // For an auto-reset event, clearing the flag here means one waiter takes each Set.
  if (!manual_) set_ = false;
  return true;
}

bool WaitEvent::WaitUntil(const std::function<bool()>& expired, std::chrono::milliseconds recheck) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Consume()) return true;
    if (expired()) return false;
    changed_.wait_for(lock, recheck);
  }
}

bool WaitEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Consume()) return true;
    // A Set that lands just as the deadline passes is still taken by this final check.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return Consume();
  }
}

void WaitEvent::Notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

int64_t SystemClock::Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool SystemClock::Wait(WaitEvent& event, std::chrono::milliseconds timeout) {
  return event.WaitUntil(std::chrono::steady_clock::now() + timeout);
}

}  // namespace vellarena
