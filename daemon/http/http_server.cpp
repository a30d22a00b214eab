// The HTTP listener. One thread accepts the connections, checks each
// against the admission rule of the plot port and a per-address cap, and
// reads the request heads of all of them at once (poll), each within a
// byte limit, a deadline for the whole head and one for every wait (408
// when missed). Only a complete head is handed to a worker, which refuses
// it early when oversized or not GET/HEAD and passes it to the library's
// parser and routes. One request per connection, so an idle or slow client
// never holds a worker.
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "access.h"
#include "accounting.h"
#include "http_assets.h"
#include "http_stream.h"
#include "log.h"

namespace vd {

bool parse_http_address(std::string_view text, HttpConfig& cfg, std::string& err) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    err = "--http needs ADDR:PORT";
    return false;
  }
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    err = "--http " + std::string(text) + ": not a numeric IPv4 or IPv6 address";
    return false;
  }
  int p = 0;
  if (port.empty() || port.size() > 5) p = -1;
  for (char c : port) {
    if (c < '0' || c > '9') p = -1;
    if (p >= 0) p = p * 10 + (c - '0');
  }
  if (p < 0 || p > 65535) {
    err = "--http " + std::string(text) + ": the port must be 0 to 65535";
    return false;
  }
  cfg.address = host;
  cfg.port = p;
  return true;
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// The status code the library wrote for the request on this thread.
thread_local int t_status = 0;

// A connection accepted and not yet answered.
struct Waiting {
  int fd = -1;
  std::string who;   // the peer's address as text
  std::string head;  // the bytes of the request head read so far
  Clock::time_point accepted, last_byte;
};

int worker_count(int configured) {
  if (configured > 0) return configured;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 16);
}

// Sends a short answer without waiting (it fits the socket's buffer) and
// closes the connection.
void answer_and_close(int fd, const std::string& response) {
  (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

class HttpServer::Impl final : public httplib::Server {
 public:
  Impl(HttpConfig cfg, SnapshotFn snapshot) : cfg_(std::move(cfg)), snapshot_(std::move(snapshot)) {
    httplib::Headers h;
    for (const auto& [k, v] : kSecurityHeaders) h.emplace(k, v);
    set_default_headers(h);
    set_payload_max_length(0);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      route(req, res);
      return HandlerResponse::Handled;
    });
    set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    });
    set_logger([](const httplib::Request&, const httplib::Response& res) { t_status = res.status; });
  }
  ~Impl() override { finish(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool start(std::string& err) {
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
    if (!bind_listener(err)) return false;
    const int workers = worker_count(cfg_.workers);
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    acceptor_ = std::thread([this] { accept_and_read_heads(); });
    return true;
  }

  void finish() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lk(queue_mu_);
      queue_done_ = true;
    }
    queue_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    for (Waiting& w : ready_) ::close(w.fd);
    ready_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int port() const { return port_; }

  HttpCounters counters() const {
    HttpCounters c;
    {
      std::lock_guard lk(mu_);
      c.by_code.assign(by_code_.begin(), by_code_.end());
    }
    c.latency = latency_.counts();
    c.refused = refused_.load();
    return c;
  }

 private:
  bool bind_listener(std::string& err) {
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
  void accept_and_read_heads() {
    std::list<Waiting> waiting;
    std::vector<pollfd> fds;
    std::vector<std::list<Waiting>::iterator> of_fd;
    while (!stopping_) {
      fds.assign(1, pollfd{Clock::now() < accept_rest_until_ ? -1 : listen_fd_, POLLIN, 0});
      of_fd.clear();
      auto next = Clock::now() + std::chrono::milliseconds(100);
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        fds.push_back(pollfd{it->fd, POLLIN, 0});
        of_fd.push_back(it);
        next = std::min(next, deadline(*it));
      }
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms + 1, 0, 100))) < 0 &&
          errno != EINTR)
        break;
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) read_head(waiting, of_fd[i - 1]);
      if (fds[0].revents & POLLIN) accept_new(waiting);
      const auto now = Clock::now();
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto cur = it++;
        if (now >= deadline(*cur)) {
          const bool idle = now >= cur->last_byte + std::chrono::milliseconds(cfg_.idle_timeout_ms);
          time_out(waiting, cur,
                   idle ? "no bytes of the request head for too long" : "request head not complete in time");
        }
      }
    }
    for (Waiting& w : waiting) {
      ::close(w.fd);
    }
  }

  Clock::time_point deadline(const Waiting& w) const {
    return std::min(w.accepted + std::chrono::milliseconds(cfg_.head_timeout_ms),
                    w.last_byte + std::chrono::milliseconds(cfg_.idle_timeout_ms));
  }

  void accept_new(std::list<Waiting>& waiting) {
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
          accept_rest_until_ = Clock::now() + std::chrono::milliseconds(50);
        return;
      }
      std::string who = AccessList::text(peer);
      if (!access_.admits(peer)) {
        ++refused_;
        VD_WARN("http", "refused connection from %s: not this machine and not allowed", who.c_str());
        ::close(fd);
        continue;
      }
      if (!make_room(waiting, who)) {
        ++refused_;
        VD_WARN("http", "refused connection from %s: its %d connections are all being answered", who.c_str(),
                cfg_.per_address);
        answer_and_close(fd, plain_response(503, "Service Unavailable", "Retry-After: 1\r\n"));
        count(503);
        continue;
      }
      const auto now = Clock::now();
      waiting.push_back(Waiting{fd, who, {}, now, now});
      std::lock_guard lk(queue_mu_);
      ++by_address_[who];
    }
  }

  // Room for one more connection of who: within its share, else its
  // connection waiting longest for its head is closed; and within the
  // connections waiting in all, else the one waiting longest of the address
  // holding the most. false when who's connections are all being answered.
  bool make_room(std::list<Waiting>& waiting, const std::string& who) {
    int mine = 0;
    {
      std::lock_guard lk(queue_mu_);
      auto it = by_address_.find(who);
      mine = it == by_address_.end() ? 0 : it->second;
    }
    if (mine >= cfg_.per_address) {
      auto oldest =
          std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.who == who; });
      if (oldest == waiting.end()) return false;
      time_out(waiting, oldest, "closed for a newer connection of the same address");
    }
    if (static_cast<int>(waiting.size()) >= cfg_.max_waiting) {
      std::map<std::string_view, int> per;
      for (const Waiting& w : waiting) ++per[w.who];
      auto most = std::max_element(per.begin(), per.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      const std::string victim(most->first);
      auto oldest =
          std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.who == victim; });
      time_out(waiting, oldest, "closed for a newer connection: too many connections wait for their heads");
    }
    return true;
  }

  // Reads what has arrived of w's head; a complete (or oversized) head goes
  // to the workers, a closed connection is dropped.
  void read_head(std::list<Waiting>& waiting, std::list<Waiting>::iterator w) {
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
      w->last_byte = Clock::now();
      if (head_complete(w->head)) break;
    }
    if (!head_complete(w->head) && w->head.size() < cfg_.max_head) return;
    Waiting ready = std::move(*w);
    waiting.erase(w);
    {
      std::lock_guard lk(queue_mu_);
      if (static_cast<int>(ready_.size()) < cfg_.queue_limit) {
        ready_.push_back(std::move(ready));
        queue_cv_.notify_one();
        return;
      }
    }
    ++refused_;
    VD_WARN("http", "refused a request from %s: %d requests waiting already", ready.who.c_str(),
            cfg_.queue_limit);
    forget(ready.who);
    answer_and_close(ready.fd, plain_response(503, "Service Unavailable", "Retry-After: 1\r\n"));
    count(503);
  }

  void time_out(std::list<Waiting>& waiting, std::list<Waiting>::iterator w, const char* why) {
    VD_WARN("http", "%s: 408, %s", w->who.c_str(), why);
    forget(w->who);
    answer_and_close(w->fd, plain_response(408, "Request Timeout"));
    count(408);
    waiting.erase(w);
  }

  void drop(std::list<Waiting>& waiting, std::list<Waiting>::iterator w) {
    forget(w->who);
    ::close(w->fd);
    waiting.erase(w);
  }

  // One connection of who fewer; done before the connection is closed, so
  // that a client's next connection finds its place free.
  void forget(const std::string& who) {
    std::lock_guard lk(queue_mu_);
    auto it = by_address_.find(who);
    if (it != by_address_.end() && --it->second <= 0) by_address_.erase(it);
  }

  void work() {
    while (true) {
      Waiting w;
      {
        std::unique_lock lk(queue_mu_);
        queue_cv_.wait(lk, [&] { return queue_done_ || !ready_.empty(); });
        if (ready_.empty()) return;
        w = std::move(ready_.front());
        ready_.pop_front();
      }
      serve(w);
      forget(w.who);
      ::shutdown(w.fd, SHUT_RDWR);
      ::close(w.fd);
    }
  }

  // Answers the request whose head w holds (complete, or over the limit).
  void serve(Waiting& w) {
    const std::string& who = w.who;
    // The answer, the whole page at worst, gets a deadline of its own; the
    // socket blocks again, every wait bounded by the stream.
    fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) & ~O_NONBLOCK);
    const auto t0 = Clock::now();
    ConnStream strm(w.fd, std::move(w.head), t0 + std::chrono::milliseconds(cfg_.write_timeout_ms),
                    stopping_);
    if (!head_complete(strm.head())) {
      bool line_done = strm.head().find('\n') != std::string_view::npos;
      if (line_done)
        refuse(strm, who, 431, "Request Header Fields Too Large", "request head over the limit");
      else
        refuse(strm, who, 414, "URI Too Long", "request line over the limit");
      return;
    }
    std::string_view line = strm.head().substr(0, strm.head().find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view method = line.substr(0, line.find(' '));
    if (method != "GET" && method != "HEAD") {
      refuse(strm, who, 405, "Method Not Allowed", "method not GET or HEAD", "Allow: GET, HEAD\r\n");
      return;
    }
    std::string_view rest = line.substr(std::min(line.size(), method.size() + 1));
    std::string_view target = rest.substr(0, rest.find(' '));
    if (target.size() > cfg_.max_target) {
      refuse(strm, who, 414, "URI Too Long", "request target over the limit");
      return;
    }
    t_status = 0;
    bool closed = false;
    process_request(strm, true, closed, nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (t_status > 0) {
      latency_.observe(secs);
      count(t_status);
      if (cfg_.verbose)
        VD_DEBUG("http", "%s %.*s %.*s -> %d", who.c_str(), static_cast<int>(method.size()), method.data(),
                 static_cast<int>(std::min<std::size_t>(target.size(), 200)), target.data(), t_status);
    }
  }

  void refuse(ConnStream& strm, const std::string& who, int code, const char* reason, const char* why,
              std::string_view extra = "") {
    std::string r = plain_response(code, reason, extra);
    strm.write(r.data(), r.size());
    count(code);
    VD_WARN("http", "%s: %d, %s", who.c_str(), code, why);
  }

  void count(int code) {
    std::lock_guard lk(mu_);
    ++by_code_[code];
  }

  // Answers one request: an asset, else by the routes table.
  void route(const httplib::Request& req, httplib::Response& res);

  // The routes: a path, or the jobs of a queue (/api/queues/NAME/jobs), and
  // the answer. A path not in the table is answered 404.
  enum class Match { kExact, kQueueJobs };
  using Answer = void (Impl::*)(std::string_view target, std::string_view queue, httplib::Response& res);
  struct Route {
    std::string_view path;
    Match match;
    Answer answer;
  };
  static const Route kRoutes[];

  // True for <pre>NAME/jobs with a name of at least one byte, which queue
  // gets.
  static bool queue_jobs(std::string_view path, std::string_view pre, std::string_view& queue) {
    constexpr std::string_view post = "/jobs";
    if (path.size() <= pre.size() + post.size() || !path.starts_with(pre) || !path.ends_with(post))
      return false;
    queue = path.substr(pre.size(), path.size() - pre.size() - post.size());
    return true;
  }

  void page(std::string_view, std::string_view, httplib::Response& res) {
    NodeSnapshot s = take();
    res.set_content(render_page(s), "text/html; charset=utf-8");
  }
  void metrics(std::string_view, std::string_view, httplib::Response& res) {
    NodeSnapshot s = snapshot_();
    res.set_content(render_metrics(s, counters()), "text/plain; version=0.0.4; charset=utf-8");
  }
  void api_node(std::string_view, std::string_view, httplib::Response& res) {
    json(res, 200, render_node_json(snapshot_()));
  }
  void api_queues(std::string_view, std::string_view, httplib::Response& res) {
    json(res, 200, render_queues_json(snapshot_()));
  }
  void api_users(std::string_view, std::string_view, httplib::Response& res) {
    json(res, 200, render_users_json(snapshot_()));
  }
  void api_jobs(std::string_view, std::string_view queue, httplib::Response& res) {
    std::string out;
    if (render_jobs_json(take(), std::string(queue), out))
      json(res, 200, out);
    else
      json(res, 404, "{\"error\":\"no such queue\"}\n");
  }
  void no_resource(std::string_view, std::string_view, httplib::Response& res) {
    json(res, 404, "{\"error\":\"no such resource\"}\n");
  }

  // /api/accounting: the records the checked parameters select, one more
  // than asked read to tell whether others follow.
  // Without an accounting source the path is not a resource.
  void accounting(std::string_view target, std::string_view, httplib::Response& res) {
    if (!cfg_.accounting) return no_resource(target, {}, res);
    const std::size_t qm = target.find('?');
    AccountingQuery q;
    std::string err;
    if (!parse_accounting_query(qm == std::string_view::npos ? "" : target.substr(qm + 1), q, err)) {
      json(res, 400, "{\"error\":" + nlohmann::json(err).dump() + "}\n");
      return;
    }
    std::vector<AccountingRecord> rs;
    if (!cfg_.accounting(q.since, q.queue, q.after, q.limit + 1, rs)) {
      json(res, 503, "{\"error\":\"the store cannot be read\"}\n");
      return;
    }
    const bool more = rs.size() > static_cast<std::size_t>(q.limit);
    if (more) rs.pop_back();
    if (q.csv)
      res.set_content(render_accounting_csv(rs), "text/csv; charset=utf-8; header=present");
    else
      json(res, 200, render_accounting_json(rs, more, q.after));
  }

  NodeSnapshot take() { return snapshot_(); }
  static void json(httplib::Response& res, int code, const std::string& body) {
    res.status = code;
    res.set_content(body, "application/json");
  }
  static void text(httplib::Response& res, int code, const std::string& body) {
    res.status = code;
    res.set_content(body, "text/plain; charset=utf-8");
  }

  HttpConfig cfg_;
  SnapshotFn snapshot_;
  AccessList access_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  // Complete requests for the workers, and every connection accepted and
  // not yet closed, by address.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Waiting> ready_;
  bool queue_done_ = false;
  std::map<std::string, int> by_address_;
  Clock::time_point accept_rest_until_{};  // the accepting thread's own
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> by_code_;
  Histogram latency_;
  std::atomic<std::uint64_t> refused_{0};
};

const HttpServer::Impl::Route HttpServer::Impl::kRoutes[] = {
    {"/", Match::kExact, &Impl::page},
    {"/index.html", Match::kExact, &Impl::page},
    {"/metrics", Match::kExact, &Impl::metrics},
    {"/api/node", Match::kExact, &Impl::api_node},
    {"/api/queues", Match::kExact, &Impl::api_queues},
    {"/api/users", Match::kExact, &Impl::api_users},
    {"/api/accounting", Match::kExact, &Impl::accounting},
    {"/api/queues/", Match::kQueueJobs, &Impl::api_jobs},
};

void HttpServer::Impl::route(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
    text(res, 413, "GET and HEAD take no request body\n");
    return;
  }
  std::string_view target = req.target;
  std::string path;
  if (!percent_decode(target.substr(0, target.find('?')), path)) {
    text(res, 400, "malformed percent escape in the path\n");
    return;
  }
  if (const HttpAsset* a = find_asset(path)) {
    res.set_content(a->body.data(), a->body.size(), std::string(a->content_type));
    // The assets change only with the program; the page is never cached.
    res.set_header("Cache-Control", "max-age=300");
    return;
  }
  for (const Route& r : kRoutes) {
    std::string_view arg;
    if (r.match == Match::kExact ? path == r.path : queue_jobs(path, r.path, arg)) {
      (this->*(r.answer))(target, arg, res);
      return;
    }
  }
  if (path.starts_with("/api/"))
    no_resource(target, {}, res);
  else
    text(res, 404, "404 Not Found\n");
}

HttpServer::HttpServer(HttpConfig cfg, SnapshotFn snapshot)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(snapshot))) {}
HttpServer::~HttpServer() { stop(); }
bool HttpServer::start(std::string& err) { return impl_->start(err); }
int HttpServer::port() const { return impl_->port(); }
void HttpServer::stop() { impl_->finish(); }
HttpCounters HttpServer::counters() const { return impl_->counters(); }

}  // namespace vd
