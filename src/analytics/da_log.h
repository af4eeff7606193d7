// The analytics component's own diagnostic log, "winda_<key>.log": one line per message
// with local time, process and thread, appended under a lock that is waited for at most
// two seconds. The file is cut to its newer half (at a start banner, else at a line
// start) when it grows past 128 KiB, and to at most its last MiB. Only a regular file is
// read or written; a link, FIFO or device there leaves the run without a log. Never pass
// a secret to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "analytics/clock.h"

namespace vellarena {

class CDaLog {
 public:
  static constexpr std::size_t kCutSize = 131071;
  // What a cut keeps at most, however big the file (only this much of it is read).
  static constexpr std::size_t kMaxKept = 1 << 20;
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

  // The part of `text` that a cut keeps: CutPoint from half its length.
  static std::string CutText(const std::string& text);
  // Where a cut keeping the part at or after `from` begins: the first line there that
  // holds the start banner, else the first line beginning there, else the end.
  static std::size_t CutPoint(std::string_view text, std::size_t from);

  // Held by tests to make writers wait for it.
  WaitEvent& LockForTesting() { return m_lock; }

 private:
  void Append(const std::string& text);

  AnalyticsClock& m_clock;
  WaitEvent m_lock{false, true};  // auto-reset: set means free
  std::string m_strPath;
};

}  // namespace vellarena
