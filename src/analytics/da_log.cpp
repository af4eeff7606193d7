#include "analytics/da_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "util/debug_log.h"
#include "util/file_util.h"

namespace vellarena {

CDaLog::~CDaLog() {
  if (!IsOpen()) return;
  Write("%s\n", kEndBanner);
}

void CDaLog::Open(const std::string& path) {
  if (IsOpen() || path.empty()) return;
  m_strPath = path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) > kCutSize) {
    fd = UniqueFd();
    if (const auto text = ReadFileText(path)) {
      const std::string cut = CutText(*text);
      if (cut.size() != text->size()) WriteFileAtomically(path, cut, 0600);
    }
  }
  Write("%s", kStartBanner);
}

std::string CDaLog::CutText(const std::string& text) {
  // The banner line is written after the "<time>[pid-tid]\t" prefix, so the line that
  // holds it starts at the line break before it.
  for (std::size_t at = text.find(kStartBanner, text.size() / 2); at != std::string::npos;
       at = text.find(kStartBanner, at + 1)) {
    const std::size_t lineStart = text.rfind('\n', at);
    const std::size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
    if (begin >= text.size() / 2) return text.substr(begin);
  }
  return text;
}

void CDaLog::Write(const char* format, ...) {
  if (!IsOpen()) return;
  char buffer[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const std::string message = n < 0 || static_cast<std::size_t>(n) > kMaxMessage
                                  ? std::string(kTooLong)
                                  : std::string(buffer, static_cast<std::size_t>(n));

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02d-%02d %02d:%02d:%02d.%03d:", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  const std::string line = std::string(prefix) + "[" + std::to_string(::getpid()) + "-" +
                           std::to_string(::syscall(SYS_gettid)) + "]\t" + message + "\n";
  if (!m_clock.Wait(m_lock, std::chrono::milliseconds(2000))) {
    DebugLog("!!!!!WriteLogTimeOut!!!!!");
    return;
  }
  Append(line);
  m_lock.Set();
}

void CDaLog::Append(const std::string& text) {
  UniqueFd fd(
      ::open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vellarena
