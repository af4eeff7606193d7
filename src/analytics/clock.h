// Time and waiting for the analytics threads. Every wait and every timestamp of the
// component goes through an AnalyticsClock, so tests can drive two-minute timeouts with a
// clock of their own instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vellarena {

// A settable event, manual-reset (stays set until Reset) or auto-reset (a successful
// wait clears it again, so it hands over to exactly one waiter).
class WaitEvent {
 public:
  explicit WaitEvent(bool manualReset, bool initiallySet = false)
      : manual_(manualReset), set_(initiallySet) {}
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Blocks until the event is set (true) or the steady clock reaches `deadline` (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Blocks until the event is set (true) or `expired` holds (false). `expired` is checked
  // at least every `recheck` and after every Notify.
  bool WaitUntil(const std::function<bool()>& expired, std::chrono::milliseconds recheck);
  // Wakes waiters so that they check `expired` again.
  void Notify();

 private:
  bool Consume();  // under mutex_

  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_;
};

class AnalyticsClock {
 public:
  virtual ~AnalyticsClock() = default;
  // Whole seconds since 1970.
  virtual int64_t Now() = 0;
  // Waits until `event` is set (true) or `timeout` has passed on this clock (false).
  virtual bool Wait(WaitEvent& event, std::chrono::milliseconds timeout) = 0;
};

// The real clock: time(), and waits measured on the steady clock.
class SystemClock : public AnalyticsClock {
 public:
  int64_t Now() override;
  bool Wait(WaitEvent& event, std::chrono::milliseconds timeout) override;
};

}  // namespace vellarena
