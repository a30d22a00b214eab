// The fake plot daemon of the client and transport tests: frame helpers, a
// loopback listener running a function per connection, a recording daemon
// answering through a handler, a scripted peer playing a list of replies,
// and the helpers that connect the client to them without real pauses.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shar/pqi.h"
#include "shar/pqt_cpi_c.h"
#include "test_support.h"
#include "wire/frame.h"
#include "wire/protocol.h"

namespace vkpeer {

// ---- Frames and messages ----

// Reads exactly n bytes; false at end of stream or error.
inline bool read_all(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// A frame: the marker, the body length low byte first, the body.
inline std::string frame(const std::string& body) { return pqw::framed(body); }

// Reads one frame's body; false at end of stream or on a bad marker.
inline bool read_frame(int fd, std::string& body) {
  unsigned char head[pqw::kFrameHeader];
  if (!read_all(fd, head, pqw::kFrameHeader) || !pqw::frame_marked(head)) return false;
  body.assign(pqw::frame_length(head), '\0');
  return body.empty() || read_all(fd, body.data(), body.size());
}

inline bool write_frame(int fd, const std::string& body) {
  std::string f = frame(body);
  return write_all(fd, f.data(), f.size());
}

// A request body: the code, 19 zero bytes, the text, 4 zero bytes.
inline std::string request_body(int code, const std::string& text) {
  std::string b(pqw::kTextOffset, '\0');
  b[0] = static_cast<char>(code);
  return b + text + std::string(pqw::kTextTrailer, '\0');
}

// A reply body: 4 bytes, the status word " <status> " NUL-padded to 16
// bytes, then the reply text.
inline std::string reply(int status, const std::string& text = "") {
  std::string word = " " + std::to_string(status) + " ";
  word.resize(pqw::kStatusSize, '\0');
  return std::string(pqw::kStatusOffset, '\0') + word + text;
}

// The request text of a request body (between offset 20 and the 4 trailing
// zero bytes).
inline std::string request_text(const std::string& body) {
  if (body.size() < static_cast<std::size_t>(pqw::kEmptyRequest)) return {};
  return body.substr(pqw::kTextOffset, body.size() - pqw::kEmptyRequest);
}

// Every description PQT_cpi_error hands out for the current failure (at
// most 5), each with its class.
inline std::vector<std::pair<int, std::string>> drain_errors() {
  std::vector<std::pair<int, std::string>> out;
  int cls = -1;
  for (const char* d = PQT_cpi_error(&cls); d != nullptr && out.size() < 5; d = PQT_cpi_error(&cls))
    out.emplace_back(cls, d);
  return out;
}

// ---- Listener ----

// Loopback listener on a free port; each accepted connection runs the
// script on its own thread. The destructor shuts every connection down.
class Listener {
 public:
  using Script = std::function<void(int fd, int connection)>;  // connection: 1 for the first

  explicit Listener(Script script, const char* address = "127.0.0.1", int port = 0)
      : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, lets running scripts finish (up to 2 s: they end when
  // the client closes), then shuts the remaining connections down.
  void stop() {
    if (acceptor_.joinable()) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
      acceptor_.join();
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      finished_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return finished_ >= accepted_.load(); });
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (int& w : wake_) {
      if (w >= 0) ::close(w);
      w = -1;
    }
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The client's node for this peer: "<port string>@127.0.0.1".
  std::string node() const { return vktest::port_string(port_) + "@127.0.0.1"; }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      bool stopping = p[1].revents != 0;
      // On stop, connections already made by the client are still served.
      if (stopping) ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
      int fd = ::accept4(listener_, nullptr, nullptr, 0);
      if (fd < 0 && stopping) return;
      if (fd < 0) continue;
      // Replies go out at once, as the daemon sends them: no delayed-ACK
      // waits behind small frames sent back to back.
      const int nodelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      int number = ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, number] {
        script_(fd, number);
        std::lock_guard<std::mutex> done(mu_);
        ++finished_;
        finished_cv_.notify_all();
      });
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  int finished_ = 0;  // under mu_
  std::mutex mu_;
  std::condition_variable finished_cv_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// ---- Recording daemon ----

// A request as the fake daemon saw it.
struct Request {
  int connection;  // 1 for the first accepted connection
  int code;
  std::string body;
  std::string text() const { return request_text(body); }
};

// Fake daemon answering every request through a handler: the handler gets
// the request and returns the reply body, or nothing for no reply (the
// probe), or hang_up() to end the connection, or twice(body). Requests are recorded in
// order.
class FakeDaemon {
 public:
  using Handler = std::function<std::optional<std::string>(const Request&)>;

  // The default handler: status 0 to everything (login with an empty reply
  // block), nothing for the probe.
  static std::optional<std::string> accept_all(const Request& r) {
    if (r.code == PQ_REQ_PROBE) return std::nullopt;
    if (r.code == PQ_REQ_LOGIN) return reply(0, " 0  ");
    return reply(0);
  }

  explicit FakeDaemon(Handler handler = accept_all, const char* address = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)), peer_([this](int fd, int n) { serve(fd, n); }, address, port) {}

  // A handler's answer that ends the connection instead of replying.
  static std::string hang_up() { return std::string("\0hang up", 8); }
  // A handler's answer that sends the reply body twice, in one write (a
  // peer out of step with its requests).
  static std::string twice(const std::string& body) { return std::string("\0twice", 6) + body; }

  bool ok() const { return peer_.ok(); }
  int port() const { return peer_.port(); }
  std::string node() const { return peer_.node(); }
  int connections() const { return peer_.accepted(); }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  std::vector<int> codes() {
    std::vector<int> c;
    for (const Request& r : requests()) c.push_back(r.code);
    return c;
  }
  void stop() { peer_.stop(); }
  // Waits (at most 10 s) until connection id has ended.
  void wait_done(int id) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return done_.size() > static_cast<std::size_t>(id) && done_[static_cast<std::size_t>(id)];
    });
  }

 private:
  void serve(int fd, int id) {
    std::string body;
    while (read_frame(fd, body)) {
      Request r{id, body.empty() ? -1 : static_cast<unsigned char>(body[0]), body};
      {
        std::lock_guard<std::mutex> lock(mu_);
        log_.push_back(r);
      }
      std::optional<std::string> answer = handler_(r);
      if (answer && *answer == hang_up()) {
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      if (answer && answer->compare(0, 6, twice("")) == 0) {
        const std::string f = frame(answer->substr(6));
        const std::string both = f + f;
        if (!write_all(fd, both.data(), both.size())) break;
        continue;
      }
      if (answer && !write_frame(fd, *answer)) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.size() <= static_cast<std::size_t>(id)) done_.resize(static_cast<std::size_t>(id) + 1);
    done_[static_cast<std::size_t>(id)] = true;
    done_cv_.notify_all();
  }

  Handler handler_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<bool> done_;
  std::vector<Request> log_;
  Listener peer_;
};

// ---- Scripted peer ----

// One scripted answer: a reply of a status and text, a whole raw body, or
// the end of the connection.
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

// Serves the first connection: answers each request with the next scripted
// reply; the request after the script is recorded and then the connection
// ends (the client sees it lost). Later connections are left unanswered.
class FakePeer {
 public:
  explicit FakePeer(std::vector<Reply> script)
      : script_(std::move(script)), daemon_([this](const Request& r) { return answer(r); }) {}

  int port() const { return daemon_.port(); }
  std::string node() const { return daemon_.node(); }
  // Waits until the first connection has ended (the client hung up, or the
  // script was played out).
  void join() { daemon_.wait_done(1); }

  // Whole frames received (marker, length, body), of the first connection.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (const std::string& b : bodies()) out.push_back(frame(b));
    return out;
  }
  // Request bodies received.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const Request& r : daemon_.requests())
      if (r.connection == 1) out.push_back(r.body);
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
    for (const auto& b : bodies()) out.push_back(request_text(b));
    return out;
  }

 private:
  std::optional<std::string> answer(const Request& r) {
    if (r.connection != 1) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ >= script_.size() || script_[next_].kind == Reply::kClose) {
      next_ = script_.size();
      return FakeDaemon::hang_up();
    }
    const Reply& a = script_[next_++];
    return a.kind == Reply::kRaw ? a.text : reply(a.status, a.text);
  }

  std::vector<Reply> script_;
  std::size_t next_ = 0;
  std::mutex mu_;
  FakeDaemon daemon_;
};

// ---- Client side ----

// Connects the client's message exchange to a peer, with the retry pauses
// skipped; disconnects on exit.
class Connection {
 public:
  template <class Peer>
  explicit Connection(const Peer& peer) {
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

// Replaces the retry pauses for the life of the object: no sleeping, the
// pauses are counted and summed.
class NoPauses {
 public:
  NoPauses() {
    total_ms() = 0;
    count() = 0;
    old_ = xvPQD_set_delay(&pause);
  }
  ~NoPauses() { xvPQD_set_delay(old_); }
  NoPauses(const NoPauses&) = delete;
  NoPauses& operator=(const NoPauses&) = delete;
  static int& total_ms() {
    static int t = 0;
    return t;
  }
  static int& count() {
    static int c = 0;
    return c;
  }

 private:
  static void pause(int ms) {
    total_ms() += ms;
    ++count();
  }
  PQD_delay_fn old_;
};

// Brings the loopback interface of a fresh network namespace up.
inline bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// In a forked child: moves the process into a network and host-name
// namespace of its own with the loopback interface up and the given host
// name, so that local-node paths (default port 2365, the host name) meet
// nobody else. False when the system does not allow it (not root).
inline bool enter_private_network(const char* hostname) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) return false;
  return loopback_up() && ::sethostname(hostname, std::strlen(hostname)) == 0;
}

// Exit status of a child that could not enter its own namespace.
inline constexpr int kNoNamespace = 77;

}  // namespace vkpeer
