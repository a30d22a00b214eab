// The HTTP listener's connections below the library: the stream it reads
// and writes (the request head read first, then the socket, every wait
// bounded), the security headers of every answer and the early answers
// written without the library.
#pragma once

#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace vd {

using HttpClock = std::chrono::steady_clock;

// The headers every answer carries.
inline constexpr const char* kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

// A response written without the library: early refusals.
std::string plain_response(int code, std::string_view reason, std::string_view extra_header = "");

// True when bytes hold the blank line that ends a request head.
bool head_complete(std::string_view bytes);

// The connection as the library reads and writes it: first the request
// head read by the accepting thread, then the socket, every wait bounded by
// the deadline and cut short when the listener stops.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string head, HttpClock::time_point deadline, const std::atomic<bool>& stopping)
      : fd_(fd), deadline_(deadline), stopping_(stopping), buf_(std::move(head)) {}

  std::string_view head() const { return buf_; }

  bool is_readable() const override { return pos_ < buf_.size() || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Waits for the socket in slices, so a stop is seen within 100 ms.
  bool wait(short events) const;
  ssize_t recv_some(char* ptr, std::size_t size);

  int fd_;
  HttpClock::time_point deadline_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vd
