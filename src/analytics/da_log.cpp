#include "analytics/da_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  struct stat info {};
  const UniqueFd fd = OpenRegularFile(path, O_RDONLY, false, &info);
  const auto size = static_cast<std::size_t>(info.st_size);
  if (fd.valid() && size > kCutSize) {
    // The newer half, or only the last kMaxKept bytes of a bigger file, read from one
    // byte before it, which tells whether the part begins a line.
    const std::size_t from = std::max(size / 2, size > kMaxKept ? size - kMaxKept : 0);
    const auto offset = static_cast<off_t>(from - 1);
    if (::lseek(fd.get(), offset, SEEK_SET) == offset) {
      if (const auto text = ReadAtMost(fd.get(), size - (from - 1))) {
        WriteFileAtomically(path, text->substr(CutPoint(*text, 1)), 0600);
      }
    }
  }
  Write("%s", kStartBanner);
}

std::string CDaLog::CutText(const std::string& text) {
  return text.substr(CutPoint(text, text.size() / 2));
}

std::size_t CDaLog::CutPoint(std::string_view text, std::size_t from) {
  // The banner line is written after the "<time>[pid-tid]\t" prefix, so the line that
  // holds it starts at the line break before it.
  for (std::size_t at = text.find(kStartBanner, from); at != std::string_view::npos;
       at = text.find(kStartBanner, at + 1)) {
    const std::size_t lineStart = text.rfind('\n', at);
    const std::size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    if (begin >= from) return begin;
  }
  // Without a banner: from the first line that begins there, or nothing when none does.
  if (from == 0) return 0;
  const std::size_t lineBreak = text.find('\n', from - 1);
  return lineBreak == std::string_view::npos ? text.size() : lineBreak + 1;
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
  // Never through a link, never into anything but a regular file, and never waiting
  // for a reader of a FIFO.
  UniqueFd fd(::open(m_strPath.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vellarena
