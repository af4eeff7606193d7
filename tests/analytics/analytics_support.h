// Test support for the analytics component: a clock that tests move by hand, a raw
// loopback receiver that records requests exactly as sent and answers as told, and
// helpers to read uploads back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/clock.h"
#include "mirror/receiver.h"

namespace vellarena::testing {

// Time stands still until Advance; waits end when the event is set or the clock has
// been moved past their deadline.
class FakeClock : public AnalyticsClock {
 public:
  explicit FakeClock(int64_t seconds = 1'700'000'000) : ms_(seconds * 1000) {}

  int64_t Now() override { return ms_.load() / 1000; }

  bool Wait(WaitEvent& event, std::chrono::milliseconds timeout) override {
    std::multimap<WaitEvent*, int64_t>::iterator entry;
    int64_t deadline;
    {
      std::lock_guard lock(mutex_);
      deadline = ms_.load() + timeout.count();
      entry = waiting_.emplace(&event, deadline);
    }
    changed_.notify_all();
    const bool set =
        event.WaitUntil([&] { return ms_.load() >= deadline; }, std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mutex_);
      waiting_.erase(entry);
    }
    return set;
  }

  void Advance(std::chrono::milliseconds by) {
    ms_ += by.count();
    std::lock_guard lock(mutex_);
    for (auto& [event, deadline] : waiting_) event->Notify();
  }

  // Blocks until at least `count` threads wait on this clock for a time still ahead (at
  // most a minute).
  void AwaitWaiters(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      int ahead = 0;
      for (const auto& [event, deadline] : waiting_) ahead += deadline > ms_.load();
      return ahead >= count;
    })) << "nobody waits on the clock";
  }

 private:
  std::atomic<int64_t> ms_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<WaitEvent*, int64_t> waiting_;  // with each wait's deadline
};

// Polls `condition` (real time, at most a minute) while nothing else can be waited for.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A plain-HTTP receiver on 127.0.0.1 that keeps each request as received (header lines
// in order, body as sent) and answers with a fixed raw response, or never answers.
class RawReceiver {
 public:
  struct Request {
    std::vector<std::string> headerLines;  // after the request line, in order
    std::string requestLine;
    std::string body;
  };

  explicit RawReceiver(std::string response = Answer(200, "application/json", R"({"code":200})"))
      : RawReceiver(std::vector<std::string>{std::move(response)}) {}

  // Answers the requests in turn; the last answer repeats.
  explicit RawReceiver(std::vector<std::string> responses) : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~RawReceiver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (const int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  static std::string Answer(int status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
  static std::string Hang() { return ""; }

  // Answers wait until Release (or the end of the receiver).
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      client_ = client;
      Request request;
      std::string data;
      char buffer[65536];
      std::size_t headerEnd = std::string::npos, need = 0;
      while (headerEnd == std::string::npos || data.size() < headerEnd + 4 + need) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos &&
            (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
          std::istringstream lines(data.substr(0, headerEnd));
          std::string line;
          std::getline(lines, request.requestLine);
          while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            request.headerLines.push_back(line);
            if (line.rfind("Content-Length:", 0) == 0) need = std::stoul(line.substr(15));
          }
        }
      }
      if (headerEnd != std::string::npos) request.body = data.substr(headerEnd + 4);
      std::string response;
      {
        std::lock_guard lock(mutex_);
        response = responses_[std::min(requests_.size(), responses_.size() - 1)];
        requests_.push_back(request);
      }
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_ || stopping_; });
      }
      if (response.empty()) {  // hold the connection until the client goes away
        while (!stopping_ && ::read(client, buffer, sizeof buffer) > 0) {
        }
      } else {
        (void)!::write(client, response.data(), response.size());
      }
      client_ = -1;
      ::close(client);
    }
  }

  std::vector<std::string> responses_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  bool held_ = false;
  std::condition_variable released_;
};

// The lines of a batch text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vellarena::testing
