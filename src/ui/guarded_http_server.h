// cpp-httplib's server with a guard in front of every request. The library reads a request
// line and headers of any length into memory and waits for each byte with a fresh timeout,
// so a client can hold a worker and memory for ever without being admitted. Here the
// request line and headers must arrive whole within kMaxHeadBytes and kRequestDeadline
// before the library sees them (431 and the connection closed when they are too long;
// closed when they are too slow), and the body must arrive within the same deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace vellarena::ui {

class GuardedHttpServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeadBytes = 8192;
  static constexpr std::chrono::seconds kRequestDeadline{5};

 private:
  // Runs in the library's worker for each accepted connection: the keep-alive loop, each
  // request read through the guard.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace vellarena::ui
