// The daemon's listener: the listening socket, peer admission, and the
// connections, each served by a worker of the pool reading its frames and
// sending the answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "peer_cred.h"
#include "server.h"
#include "server_conn.h"

namespace vd {
namespace {

// Workers beyond the connection limit, for connections closed to make room
// that are still ending: no admitted connection waits for a worker.
constexpr int kSpareWorkers = 32;

WorkerPool::Limits pool_limits(int max_clients) {
  WorkerPool::Limits l;
  l.max_workers = max_clients + kSpareWorkers;
  return l;
}

}  // namespace

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Server::Server(Node& node, ServerConfig cfg)
    : node_(node),
      cfg_(std::move(cfg)),
      operators_(cfg_.daemon_user, cfg_.operator_group),
      slots_(slot_limits(cfg_.max_clients, cfg_.max_clients_per_peer)),
      pool_(pool_limits(cfg_.max_clients)) {}

Server::~Server() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::listen(std::string& err) {
  for (const auto& n : cfg_.allow) {
    if (!access_.add(n)) {
      err = "--allow " + n + " is not an address or network";
      return false;
    }
  }
  for (const auto& n : cfg_.allow_operator) {
    if (!access_.add_operator(n)) {
      err = "--allow-operator " + n + " is not an address or network";
      return false;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (cfg_.listen.empty()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    s6->sin6_port = htons(static_cast<std::uint16_t>(cfg_.port));
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, cfg_.listen.c_str(), &s4->sin_addr) == 1) {
      family = AF_INET;
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
      len = sizeof *s4;
    } else if (inet_pton(AF_INET6, cfg_.listen.c_str(), &s6->sin6_addr) == 1) {
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<std::uint16_t>(cfg_.port));
      len = sizeof *s6;
    } else {
      err = "--listen " + cfg_.listen + " is not an IPv4 or IPv6 address";
      return false;
    }
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && cfg_.listen.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    family = AF_INET;
    ss = {};
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    s4->sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
    len = sizeof *s4;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    err = std::string("cannot create socket: ") + strerror(errno);
    return false;
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    err = "cannot listen on port " + std::to_string(cfg_.port) + ": " + strerror(errno);
    close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listen_fd_ = fd;
  const std::string others = access_.describe(false), ops = access_.describe(true);
  VD_INFO("access", "admitted: this machine's addresses; remote networks: %s; remote operator networks: %s",
          others.empty() ? "none" : others.c_str(), ops.empty() ? "none" : ops.c_str());
  return true;
}

void Server::log_operators() {
  operators_ = OperatorRules(cfg_.daemon_user, cfg_.operator_group);
  VD_INFO("access", "operators: root, %s and members of group %s%s; other peers may not change the node",
          user_text(operators_.daemon_user()).c_str(), cfg_.operator_group.c_str(),
          operators_.group_exists() ? "" : " (no such group)");
}

void Server::identify(Conn& c, const sockaddr_storage& peer) {
  c.local = AccessList::is_local(peer);
  if (!c.local) {
    c.is_operator = access_.operator_network(peer);
    c.slot_key = c.peer;
    c.owner_key = "addr " + c.peer;
    return;
  }
  std::string why;
  auto cred = cfg_.peer_lookup ? cfg_.peer_lookup(c.fd, why) : local_peer_user(c.fd, why);
  if (cred) {
    c.user = user_text(cred->uid);
    c.is_operator = operators_.local_user(cred->uid);
    c.slot_key = "uid " + std::to_string(cred->uid);
    c.owner_key = c.slot_key;
    // An id without an account is shown in decimal (account names are
    // never all digits).
    c.owner_name = account_name(cred->uid);
    if (c.owner_name.empty()) c.owner_name = std::to_string(cred->uid);
  } else {
    VD_WARN("access", "connection from %s: its user cannot be found (%s); treated as not an operator",
            c.peer.c_str(), why.c_str());
    c.user = "an unknown user";
    c.slot_key = "uid ?";
  }
}

bool Server::take_slot(Conn& c) {
  std::vector<SlotHolder> holders;
  holders.reserve(conns_.size());
  for (auto& [n, o] : conns_)
    if (!o->evicted) {
      const bool in = o->logged_in;
      holders.push_back({n, o->slot_key, o->local, in, in ? o->last_request.load() : o->unlogged_since.load(),
                         o->is_operator});
    }
  const SlotDecision d = place_connection(slots_, holders, c.slot_key, c.local, c.is_operator);
  const char* whose = c.user.empty() ? c.peer.c_str() : c.user.c_str();
  if (!d.admit) {
    log_folded(LogLevel::kInfo, c.slot_key, "connections refused for room", "access",
               "refused connection from %s (%s): %s", c.peer.c_str(), whose, d.why);
    return false;
  }
  if (d.evict) {
    Conn* v = conns_.at(d.evict);
    v->evicted = true;
    shutdown(v->fd, SHUT_RDWR);
    if (v->logged_in)
      VD_INFO("access", "closing connection %d (%s, %s), idle the longest, for one from %s: %s", v->number,
              v->peer.c_str(), log_safe(v->host).c_str(), whose, d.why);
    else
      VD_INFO("access", "closing connection %d (%s), not logged in for the longest, for one from %s: %s",
              v->number, v->user.empty() ? v->peer.c_str() : v->user.c_str(), whose, d.why);
  }
  return true;
}

void Server::run(const volatile int& stop_flag) {
  while (!stop_flag && !terminate_) {
    log_flush_folds();  // the counts of folded log lines, once their 10 s have passed
    pollfd pf{listen_fd_, POLLIN, 0};
    int r = poll(&pf, 1, 100);
    if (r <= 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        VD_WARN("listen", "accept failed: %s", strerror(errno));
        usleep(10000);
      }
      continue;
    }
    std::string who = AccessList::text(peer);
    if (!access_.admits(peer)) {
      log_folded(LogLevel::kInfo, who, "connections refused", "access",
                 "refused connection from %s: not this machine and not allowed", who.c_str());
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn;
    c->fd = fd;
    c->peer = who;
    c->last_request = steady_ns();
    c->unlogged_since = c->last_request.load();
    identify(*c, peer);
    {
      std::lock_guard lk(conns_mu_);
      if (!take_slot(*c)) {
        close(fd);
        delete c;
        continue;
      }
      c->number = next_conn_++;
      conns_[c->number] = c;
    }
    if (cfg_.verbose) VD_DEBUG("conn", "connection %d from %s", c->number, who.c_str());
    std::string why;
    if (!pool_.run([this, c] { serve(c); }, why)) {
      VD_ERROR("conn", "cannot start a thread for %s: %s", who.c_str(), why.c_str());
      std::lock_guard lk(conns_mu_);
      conns_.erase(c->number);
      close(c->fd);
      delete c;
    }
  }
  // Wake every connection and wait until all have ended, then join the
  // workers.
  {
    std::unique_lock lk(conns_mu_);
    for (auto& [n, c] : conns_) shutdown(c->fd, SHUT_RDWR);
    conns_cv_.wait(lk, [&] { return conns_.empty(); });
  }
  pool_.stop();
}

void Server::commit_pipeline(Conn& c, std::string& out) {
  if (c.held.empty()) return;
  std::vector<Node::PreparedSubmission*> batch;
  batch.reserve(c.held.size());
  for (HeldSubmission& h : c.held) batch.push_back(&h.prepared);
  node_.commit_submissions(batch);
  Reply rep;
  for (HeldSubmission& h : c.held) {
    const Node::PreparedSubmission& p = h.prepared;
    submit_reply(rep, p.status == Status::kOk ? p.id : code(p.status));
    const auto f = rep.frame();
    out.append(f.data(), f.size());
    out += h.replies_after;
  }
  c.held.clear();
}

bool Server::continues_pipeline(const Conn& c, int ahead) {
  if (ahead != PQ_REQ_CREATE && ahead != PQ_REQ_WRITE && ahead != PQ_REQ_CLOSE && ahead != PQ_REQ_SUBMIT)
    return false;
  if (c.held.size() >= kMaxHeldSubmissions) return false;
  std::size_t replies = 0;
  for (const HeldSubmission& h : c.held) replies += h.replies_after.size();
  return replies < kReplyBatch;
}

bool Server::next_request(Conn& c, FrameReader& reader, std::array<char, kMaxBody + 1>& body, Request& req,
                          const char* ctx) {
  std::size_t len = 0;
  // A connection that is not logged in (not yet, or no longer) may not
  // hold its place without limit.
  reader.set_idle_timeout(c.logged_in ? 0 : cfg_.login_timeout_s * 1000);
  const FrameStatus fs = reader.next(body, len);
  if (fs == FrameStatus::kClosed || fs == FrameStatus::kError) return false;
  if (fs == FrameStatus::kIdle) {
    VD_WARN(ctx, "closing connection from %s: no login within %d s", c.peer.c_str(), cfg_.login_timeout_s);
    return false;
  }
  if (fs != FrameStatus::kOk) {
    const char* why = fs == FrameStatus::kBadMarker ? "wrong frame marker"
                      : fs == FrameStatus::kTooLong ? "frame length over 4096"
                                                    : "truncated frame";
    log_folded(LogLevel::kWarn, c.slot_key, "connections closed for bad frames", ctx,
               "closing connection from %s: %s", c.peer.c_str(), why);
    return false;
  }
  if (!split_request(body.data(), len, req)) {
    log_folded(LogLevel::kWarn, c.slot_key, "connections closed for bad frames", ctx,
               "closing connection from %s: message of %zu bytes is shorter than a request", c.peer.c_str(),
               len);
    return false;
  }
  return true;
}

void Server::count_request(int code, std::int64_t started) {
  if (code >= 0 && static_cast<std::size_t>(code) < request_counts_.size())
    request_counts_[static_cast<std::size_t>(code)].fetch_add(1, std::memory_order_relaxed);
  request_latency_.observe(static_cast<double>(steady_ns() - started) / 1e9);
}

void Server::serve(Conn* c) {
  std::array<char, kMaxBody + 1> body{};
  FrameReader reader(c->fd, kBodyTimeoutMs);
  Reply rep;
  // Replies not yet sent. Only the answers inside a job file transfer
  // (create, block reads and writes, the close before a submit) and to
  // next-job requests wait, and only while the transfer's or walk's next
  // request has already arrived whole (the handler table's continued_by,
  // reply_waits): the client sent it without waiting, so it waits for none
  // of them yet.
  // Submissions are held (c->held) while the next job's transfer requests
  // have already arrived, so that the submissions of a pipeline share one
  // commit; the replies after a held one wait behind it, and every reply
  // goes out in request order once what precedes it is durable.
  std::string out;
  bool sent_ok = true;
  auto send_replies = [&] {
    if (!out.empty() && sent_ok) sent_ok = write_all(c->fd, out.data(), out.size());
    out.clear();
    return sent_ok;
  };
  char ctx[32];
  snprintf(ctx, sizeof ctx, "conn %d", c->number);
  Request req;
  while (next_request(*c, reader, body, req, ctx)) {
    c->last_request = steady_ns();
    const bool was_logged_in = c->logged_in;
    const After after = dispatch(*c, req, rep, ctx);
    // A logout puts the connection back among those waiting for a login.
    if (was_logged_in && !c->logged_in) c->unlogged_since = steady_ns();
    count_request(req.code, c->last_request);
    if (after == After::kClose) break;
    if (after != After::kNoReply && after != After::kPending) {
      auto f = rep.frame();
      (c->held.empty() ? out : c->held.back().replies_after).append(f.data(), f.size());
    }
    const int ahead = reader.buffered_code();
    if (!c->held.empty() && !continues_pipeline(*c, ahead)) commit_pipeline(*c, out);
    const bool waits = reply_waits(req.code, ahead);
    if ((!waits || out.size() >= kReplyBatch) && !send_replies()) break;
    if (after == After::kTerminate) {
      terminate_ = true;
      break;
    }
    req = Request{};
  }
  // Submissions received whole are committed and answered, as if they had
  // been answered one by one before the connection ended.
  commit_pipeline(*c, out);
  send_replies();
  drop_transfer(*c);
  if (c->logged_in) VD_DEBUG(ctx, "client %s (%s) gone", log_safe(c->host).c_str(), c->peer.c_str());
  close(c->fd);
  std::lock_guard lk(conns_mu_);
  conns_.erase(c->number);
  delete c;
  conns_cv_.notify_all();
}

}  // namespace vd
