// Waiting for the request to stop (Ctrl+C, a service manager's stop).
#pragma once

namespace vellarena::mirror {

// Construct before starting any thread: the stop signals are then held back from every
// thread and delivered to Wait() alone. Broken connections do not end the process.
class StopSignals {
 public:
  StopSignals();
  // Blocks until a stop is requested; returns the signal number.
  int Wait();
};

}  // namespace vellarena::mirror
