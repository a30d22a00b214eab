// Connection admission and the request-head reader of the HTTP listener:
// every head within a byte limit, a deadline for the whole head and one for
// every wait (408 when missed); only a complete head goes to a worker, so
// an idle or slow client never holds one.
#include "http_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log.h"

namespace vd {
namespace {

// Sends a short answer without waiting (it fits the socket's buffer) and
// closes the connection.
void answer_and_close(int fd, const std::string& response) {
  (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

bool RequestQueue::push(PendingRequest& r) {
  std::lock_guard lk(mu_);
  if (static_cast<int>(ready_.size()) >= limit_) return false;
  ready_.push_back(std::move(r));
  cv_.notify_one();
  return true;
}

bool RequestQueue::pop(PendingRequest& r) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ || !ready_.empty(); });
  if (ready_.empty()) return false;
  r = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

void RequestQueue::close() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void RequestQueue::close_left() {
  std::lock_guard lk(mu_);
  for (PendingRequest& r : ready_) ::close(r.fd);
  ready_.clear();
}

void RequestQueue::add(const std::string& who) {
  std::lock_guard lk(mu_);
  ++by_address_[who];
}

int RequestQueue::held_by(const std::string& who) {
  std::lock_guard lk(mu_);
  auto it = by_address_.find(who);
  return it == by_address_.end() ? 0 : it->second;
}

void RequestQueue::forget(const std::string& who) {
  std::lock_guard lk(mu_);
  auto it = by_address_.find(who);
  if (it != by_address_.end() && --it->second <= 0) by_address_.erase(it);
}

HttpAdmission::~HttpAdmission() { close(); }

bool HttpAdmission::open(std::string& err) {
  for (const auto& n : cfg_.allow)
    if (!access_.add(n)) {
      err = "--allow " + n + " is not an address or network";
      return false;
    }
  for (const auto& n : cfg_.allow_operator)
    if (!access_.add(n)) {
      err = "--allow-operator " + n + " is not an address or network";
      return false;
    }
  return bind_listener(err);
}

void HttpAdmission::start() {
  thread_ = std::thread([this] { accept_and_read_heads(); });
}

void HttpAdmission::join() {
  if (thread_.joinable()) thread_.join();
}

void HttpAdmission::close() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

bool HttpAdmission::bind_listener(std::string& err) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  const auto port = htons(static_cast<std::uint16_t>(cfg_.port));
  if (inet_pton(AF_INET, cfg_.address.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = port;
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, cfg_.address.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = port;
    len = sizeof *s6;
  } else {
    err = "cannot listen for HTTP on " + cfg_.address + ": not a numeric address";
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1, zero = 0;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    err = "cannot listen for HTTP on " + cfg_.address + " port " + std::to_string(cfg_.port) + ": " +
          strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return true;
}

// The accepting thread: new connections, and the heads of those that have
// not sent theirs whole, until the listener stops.
void HttpAdmission::accept_and_read_heads() {
  Waiting waiting;
  std::vector<pollfd> fds;
  std::vector<Waiting::iterator> of_fd;
  while (!stopping_) {
    fds.assign(1, pollfd{HttpClock::now() < accept_rest_until_ ? -1 : listen_fd_, POLLIN, 0});
    of_fd.clear();
    auto next = HttpClock::now() + std::chrono::milliseconds(100);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      fds.push_back(pollfd{it->fd, POLLIN, 0});
      of_fd.push_back(it);
      next = std::min(next, deadline(*it));
    }
    const auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - HttpClock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms + 1, 0, 100))) < 0 &&
        errno != EINTR)
      break;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) read_head(waiting, of_fd[i - 1]);
    if (fds[0].revents & POLLIN) accept_new(waiting);
    const auto now = HttpClock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto cur = it++;
      if (now >= deadline(*cur)) {
        const bool idle = now >= cur->last_byte + std::chrono::milliseconds(cfg_.idle_timeout_ms);
        time_out(waiting, cur,
                 idle ? "no bytes of the request head for too long" : "request head not complete in time");
      }
    }
  }
  for (PendingRequest& w : waiting) {
    ::close(w.fd);
  }
}

HttpClock::time_point HttpAdmission::deadline(const PendingRequest& w) const {
  return std::min(w.accepted + std::chrono::milliseconds(cfg_.head_timeout_ms),
                  w.last_byte + std::chrono::milliseconds(cfg_.idle_timeout_ms));
}

void HttpAdmission::accept_new(Waiting& waiting) {
  // A bounded number per round, so that the heads already arriving are
  // read between bursts.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: the listener rests a moment instead
      // of polling it again at once.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        accept_rest_until_ = HttpClock::now() + std::chrono::milliseconds(50);
      return;
    }
    std::string who = AccessList::text(peer);
    if (!access_.admits(peer)) {
      tally_.refuse();
      VD_WARN("http", "refused connection from %s: not this machine and not allowed", who.c_str());
      ::close(fd);
      continue;
    }
    if (!make_room(waiting, who)) {
      tally_.refuse();
      VD_WARN("http", "refused connection from %s: its %d connections are all being answered", who.c_str(),
              cfg_.per_address);
      answer_and_close(fd, plain_response(503, "Service Unavailable", "Retry-After: 1\r\n"));
      tally_.count(503);
      continue;
    }
    const auto now = HttpClock::now();
    waiting.push_back(PendingRequest{fd, who, {}, now, now});
    queue_.add(who);
  }
}

// Room for one more connection of who: within its share, else its
// connection waiting longest for its head is closed; and within the
// connections waiting in all, else the one waiting longest of the address
// holding the most. false when who's connections are all being answered.
bool HttpAdmission::make_room(Waiting& waiting, const std::string& who) {
  if (queue_.held_by(who) >= cfg_.per_address) {
    auto oldest =
        std::find_if(waiting.begin(), waiting.end(), [&](const PendingRequest& w) { return w.who == who; });
    if (oldest == waiting.end()) return false;
    time_out(waiting, oldest, "closed for a newer connection of the same address");
  }
  if (static_cast<int>(waiting.size()) >= cfg_.max_waiting) {
    std::map<std::string_view, int> per;
    for (const PendingRequest& w : waiting) ++per[w.who];
    auto most = std::max_element(per.begin(), per.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string victim(most->first);
    auto oldest = std::find_if(waiting.begin(), waiting.end(),
                               [&](const PendingRequest& w) { return w.who == victim; });
    time_out(waiting, oldest, "closed for a newer connection: too many connections wait for their heads");
  }
  return true;
}

// Reads what has arrived of w's head; a complete (or oversized) head goes
// to the workers, a closed connection is dropped.
void HttpAdmission::read_head(Waiting& waiting, Waiting::iterator w) {
  char tmp[4096];
  while (w->head.size() < cfg_.max_head) {
    ssize_t n = ::recv(w->fd, tmp, std::min(sizeof tmp, cfg_.max_head - w->head.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      drop(waiting, w);
      return;
    }
    w->head.append(tmp, static_cast<std::size_t>(n));
    w->last_byte = HttpClock::now();
    if (head_complete(w->head)) break;
  }
  if (!head_complete(w->head) && w->head.size() < cfg_.max_head) return;
  PendingRequest ready = std::move(*w);
  waiting.erase(w);
  if (queue_.push(ready)) return;
  tally_.refuse();
  VD_WARN("http", "refused a request from %s: %d requests waiting already", ready.who.c_str(),
          cfg_.queue_limit);
  queue_.forget(ready.who);
  answer_and_close(ready.fd, plain_response(503, "Service Unavailable", "Retry-After: 1\r\n"));
  tally_.count(503);
}

void HttpAdmission::time_out(Waiting& waiting, Waiting::iterator w, const char* why) {
  VD_WARN("http", "%s: 408, %s", w->who.c_str(), why);
  queue_.forget(w->who);
  answer_and_close(w->fd, plain_response(408, "Request Timeout"));
  tally_.count(408);
  waiting.erase(w);
}

void HttpAdmission::drop(Waiting& waiting, Waiting::iterator w) {
  queue_.forget(w->who);
  ::close(w->fd);
  waiting.erase(w);
}

}  // namespace vd
