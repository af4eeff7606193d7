#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "ui/guarded_http_server.h"

namespace vellarena::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `until` passes, in short steps so that a
// stopped server is noticed. True when ready.
bool WaitFor(int fd, short events, Clock::time_point until, const httplib::Server& server) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !server.is_running()) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// The connection as the library's request reader sees it: first the bytes the guard has
// read already, then the socket, read only until the request's deadline.
class GuardedStream : public httplib::Stream {
 public:
  enum class Head { kReady, kTooLarge, kGone };

  GuardedStream(int fd, const httplib::Server& server, std::chrono::seconds writeTimeout)
      : fd_(fd), server_(server), writeTimeout_(writeTimeout) {}

  // Reads the next request's line and headers: the first byte within `idle`, the rest
  // (and later the body) within kRequestDeadline of it.
  Head ReadHead(std::chrono::seconds idle) {
    buffer_.erase(0, offset_);
    offset_ = 0;
    if (buffer_.empty()) {
      if (!WaitFor(fd_, POLLIN, Clock::now() + idle, server_)) return Head::kGone;
    }
    deadline_ = Clock::now() + GuardedHttpServer::kRequestDeadline;
    for (;;) {
      if (buffer_.find("\r\n\r\n") != std::string::npos) return Head::kReady;
      if (buffer_.size() >= GuardedHttpServer::kMaxHeadBytes) return Head::kTooLarge;
      char chunk[2048];
      const size_t want = std::min(sizeof chunk, GuardedHttpServer::kMaxHeadBytes - buffer_.size());
      const ssize_t n = Receive(chunk, want);
      if (n <= 0) return Head::kGone;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Refuses a head that is too long, lets the client see the answer, and reads (and drops)
  // a little of what it still sends so that closing does not reset the connection first.
  void RefuseTooLarge() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n";
    write(kAnswer.data(), kAnswer.size());
    ::shutdown(fd_, SHUT_WR);
    deadline_ = Clock::now() + std::chrono::seconds(1);
    char chunk[4096];
    for (size_t dropped = 0; dropped < 64 * 1024;) {
      const ssize_t n = Receive(chunk, sizeof chunk);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override {
    return !buffer_.empty() || WaitFor(fd_, POLLIN, deadline_, server_);
  }
  bool is_writable() const override {
    return WaitFor(fd_, POLLOUT, Clock::now() + writeTimeout_, server_);
  }
  ssize_t read(char* data, size_t size) override {
    if (!buffer_.empty()) {
      const size_t n = std::min(size, buffer_.size() - offset_);
      buffer_.copy(data, n, offset_);
      offset_ += n;
      if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    return Receive(data, size);
  }
  ssize_t write(const char* data, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // One receive from the socket, or -1 once the request's deadline has passed.
  ssize_t Receive(char* data, size_t size) {
    if (!WaitFor(fd_, POLLIN, deadline_, server_)) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int fd_;
  const httplib::Server& server_;
  std::chrono::seconds writeTimeout_;
  std::string buffer_;  // read by the guard, not yet by the library (from offset_ on)
  size_t offset_ = 0;
  Clock::time_point deadline_ = Clock::now();
};

}  // namespace

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, *this, std::chrono::seconds(write_timeout_sec_));
  bool keep = true;
  for (size_t count = 0; keep && count < keep_alive_max_count_; ++count) {
    // A new connection gets the read timeout for its first request, an open one the
    // keep-alive timeout for its next.
    const auto idle =
        std::chrono::seconds(count == 0 ? read_timeout_sec_ : keep_alive_timeout_sec_);
    const GuardedStream::Head head = stream.ReadHead(idle);
    if (head == GuardedStream::Head::kTooLarge) stream.RefuseTooLarge();
    if (head != GuardedStream::Head::kReady) break;
    bool closed = false;
    const bool last = count + 1 == keep_alive_max_count_ || !is_running();
    keep = process_request(stream, last, closed, nullptr) && !closed;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return keep;
}

}  // namespace vellarena::ui
