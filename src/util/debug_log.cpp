/*
 * Writes a diagnostic line to stderr when VELLARENA_DEBUG was set at the first call.
 */
#include "util/debug_log.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace vellarena {

void DebugLog(std::string_view message) {
  static const bool enabled = std::getenv("VELLARENA_DEBUG") != nullptr;
  if (!enabled) return;
  static std::mutex mutex;
  // Only one thread writes a line at a time.
  std::lock_guard lock(mutex);
  std::cerr << "vellarena: " << message << std::endl;
}

}  // namespace vellarena
