// The analytics component's own diagnostic log, "winda_<key>.log": one line per message
// with local time, process and thread, appended under a lock that is waited for at most
// two seconds. The file is cut to its newer half (at a start banner) when it grows past
// 128 KiB. Never pass a secret to it.
#pragma once

#include <cstddef>
#include <string>

#include "analytics/clock.h"

namespace vellarena {

class CDaLog {
 public:
  static constexpr std::size_t kCutSize = 131071;
  static constexpr std::size_t kMaxMessage = 2048;
  static constexpr char kStartBanner[] =
      "**********************************InitLogFile**********************************";
  static constexpr char kEndBanner[] =
      "**********************************EndLogFile***********************************";
  static constexpr char kTooLong[] = "Input va_list too long, won't show the values!!!!!!!!";

  explicit CDaLog(AnalyticsClock& clock) : m_clock(clock) {}
  ~CDaLog();  // writes the end banner when the log was opened
  CDaLog(const CDaLog&) = delete;
  CDaLog& operator=(const CDaLog&) = delete;

  // Opens the log once: cuts an oversized file, then writes the start banner. Later
  // calls do nothing. Before it, messages are dropped.
  void Open(const std::string& path);
  bool IsOpen() const { return !m_strPath.empty(); }

  // Formats and appends one message (printf rules).
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Keeps only the part of `text` from the first start banner that begins a line at or
  // after half its length; the text unchanged when there is none.
  static std::string CutText(const std::string& text);

  // Held by tests to make writers wait for it.
  WaitEvent& LockForTesting() { return m_lock; }

 private:
  void Append(const std::string& text);

  AnalyticsClock& m_clock;
  WaitEvent m_lock{false, true};  // auto-reset: set means free
  std::string m_strPath;
};

}  // namespace vellarena
