// A scripted stand-in for the plot daemon: a loopback listener that records
// every request frame and answers each with the next scripted reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shar/pqi.h"
#include "test_support.h"

namespace pqtest {

// One scripted answer.
struct Reply {
  enum Kind { kNormal, kRaw, kClose };
  Kind kind = kNormal;
  int status = 0;
  std::string text;  // reply text (offset 20) for kNormal, whole body for kRaw
};

inline Reply ok(std::string text = "") { return {Reply::kNormal, 0, std::move(text)}; }
inline Reply st(int status, std::string text = "") { return {Reply::kNormal, status, std::move(text)}; }
inline Reply raw(std::string body) { return {Reply::kRaw, 0, std::move(body)}; }
inline Reply hang_up() { return {Reply::kClose, 0, {}}; }

// The body of a reply: 4 bytes not interpreted, the status word (" %d "
// padded with NULs to 16 bytes), then the text.
inline std::string reply_body(int status, const std::string& text) {
  std::string b(20, '\0');
  char word[32];
  int n = std::snprintf(word, sizeof word, " %d ", status);
  std::memcpy(&b[4], word, static_cast<std::size_t>(n < 16 ? n : 16));
  return b + text;
}

class FakePeer {
 public:
  explicit FakePeer(std::vector<Reply> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakePeer() {
    join();
    if (listener_ >= 0) ::close(listener_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  std::string node() const { return vktest::port_string(port_) + "@127.0.0.1"; }

  // Waits until the client has gone (or the script has been played out).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whole frames received (marker, length, body).
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  // Request bodies received.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f.substr(3));
    return out;
  }
  // Request codes received, in order.
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& b : bodies()) out.push_back(b.empty() ? -1 : static_cast<unsigned char>(b[0]));
    return out;
  }
  // Request texts (offset 20 up to the 4 trailing bytes) received.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& b : bodies()) out.push_back(b.size() >= 24 ? b.substr(20, b.size() - 24) : "");
    return out;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
  }
  static bool read_all(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (!wait_readable(fd)) return false;
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send_all(int fd, const std::string& s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
      ssize_t r = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) return;
      sent += static_cast<std::size_t>(r);
    }
  }
  void run() {
    if (!wait_readable(listener_)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    bool hung_up = false;
    for (const Reply& reply : script_) {
      char head[3];
      if (!read_all(fd, head, 3)) break;
      std::size_t len = static_cast<unsigned char>(head[1]) + 256u * static_cast<unsigned char>(head[2]);
      std::string body(len, '\0');
      if (!read_all(fd, body.data(), len)) break;
      {
        std::lock_guard<std::mutex> g(mu_);
        frames_.push_back(std::string(head, 3) + body);
      }
      if (reply.kind == Reply::kClose) {
        hung_up = true;
        break;
      }
      std::string out = reply.kind == Reply::kRaw ? reply.text : reply_body(reply.status, reply.text);
      std::string frame(3, '\0');
      frame[0] = 0x1E;
      frame[1] = static_cast<char>(out.size() & 0xFF);
      frame[2] = static_cast<char>((out.size() >> 8) & 0xFF);
      send_all(fd, frame + out);
    }
    // Anything after the script is recorded until the client hangs up.
    while (!hung_up) {
      char head[3];
      if (!read_all(fd, head, 3)) break;
      std::size_t len = static_cast<unsigned char>(head[1]) + 256u * static_cast<unsigned char>(head[2]);
      std::string body(len, '\0');
      if (!read_all(fd, body.data(), len)) break;
      std::lock_guard<std::mutex> g(mu_);
      frames_.push_back(std::string(head, 3) + body);
      break;  // and then hang up: the client sees a lost connection
    }
    ::close(fd);
  }

  std::vector<Reply> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> frames_;
};

// Connects the client's message exchange to a peer; disconnects on exit.
class Connection {
 public:
  explicit Connection(const FakePeer& peer) {
    prev_delay_ = xvPQD_set_delay([](int) {});
    char port[17] = "15625";
    rc_ = PQI__connect(peer.node().c_str(), port, 0);
  }
  ~Connection() {
    PQI__disconnect(0);
    xvPQD_set_delay(prev_delay_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return rc_ == 0; }

 private:
  int rc_ = -1;
  PQD_delay_fn prev_delay_ = nullptr;
};

}  // namespace pqtest
