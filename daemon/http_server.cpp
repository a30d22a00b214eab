// The HTTP listener. The library accepts connections and hands them to a
// task queue of our own (bounded: a full queue answers 503 at once). Each
// connection is checked against the admission rule of the plot port, then
// its request head is read here, within a byte limit and a deadline, and
// refused early when oversized or not GET/HEAD; only a bounded head reaches
// the library's parser. One request per connection, so an idle client never
// holds a worker.
#include "http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "access.h"
#include "accounting.h"
#include "http_assets.h"
#include "log.h"

namespace vd {

// The split is at the last colon, so the colons of an IPv6 address stay with the host:
// "[::1]:8080" gives the host "::1", without its brackets, and port 8080. cfg is written only
// after both parts have passed, so a failure leaves it as it was and sets err.
bool parse_http_address(std::string_view text, HttpConfig& cfg, std::string& err) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    err = "--http needs ADDR:PORT";
    return false;
  }
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A text such as ":8080" has an empty host, which stands for the IPv6 wildcard address.
  if (host.empty()) host = "::";
  unsigned char buf[16];
  // inet_pton() takes numeric addresses only, so no name lookup can happen here. The binary result
  // is dropped; 16 bytes hold either family.
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    err = "--http " + std::string(text) + ": not a numeric IPv4 or IPv6 address";
    return false;
  }
  int p = 0;
  // At most five digits keep p at 99999 or below, so it cannot overflow. Once p is -1 it stays -1
  // through the loop, and the range check below reports bad characters and bad lengths with the
  // same message. Port 0 passes, and start() then takes any free port.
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

// Only percent escapes are decoded, and a "+" stays a "+". On false, out holds what was decoded
// before the bad escape, so callers must not use it.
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
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" has
    // size 2 and fails. "%41" then decodes to 4 * 16 + 1 = 65, the letter A.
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

// plain_response() and the library's default headers both draw on this table, so a change here
// reaches the answers of both paths.
constexpr const char* kSecurityHeaders[][2] = {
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

// With local set this describes our own end of the connection, otherwise the peer's. A failed
// lookup, for example because the peer has already gone, gives "?" and not an error.
std::string peer_text(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? AccessList::text(ss) : "?";
}

// The port is stored in network byte order at a place that depends on the address family. A failed
// lookup or any family but IPv4 and IPv6 gives -1.
int port_of(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// A response written without the library: early refusals.
std::string plain_response(int code, std::string_view reason, std::string_view extra_header = "") {
  std::string body = std::to_string(code) + " " + std::string(reason) + "\n";
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& h : kSecurityHeaders) r += std::string(h[0]) + ": " + h[1] + "\r\n";
  r += extra_header;
  r += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// The connection as the library reads and writes it: first the request
// head read ahead by read_head(), then the socket, every wait bounded by
// the deadline and cut short when the listener stops.
class ConnStream final : public httplib::Stream {
 public:
  // The stream neither closes fd nor owns the stop flag. The flag is held by reference and must
  // outlive the stream.
  ConnStream(int fd, Clock::time_point deadline, const std::atomic<bool>& stopping)
      : fd_(fd), deadline_(deadline), stopping_(stopping) {}

  // kClosed also covers a socket error and a stop of the listener; kTimeout is reported only when
  // the deadline has passed.
  enum class Head { kComplete, kClosed, kTimeout, kTooLarge };
  // Reads until the blank line that ends the head, at most max bytes.
  Head read_head(std::size_t max) {
    while (true) {
      // The whole buffer is searched after each read, because the blank line can be split between
      // two reads. Bare line feeds are accepted as well. Bytes that arrived after the head stay in
      // the buffer, and read() hands them out later.
      std::size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) end = buf_.find("\n\n");
      if (end != std::string::npos) return Head::kComplete;
      // The limit is tested after the search, so a head that ends exactly at max bytes is still
      // complete. It also keeps the size asked for below above zero; a recv() of zero bytes would
      // return 0 and look like a closed connection.
      if (buf_.size() >= max) return Head::kTooLarge;
      char tmp[2048];
      ssize_t n = recv_some(tmp, std::min(sizeof tmp, max - buf_.size()));
      if (n == 0) return Head::kClosed;
      if (n < 0) return timed_out_ ? Head::kTimeout : Head::kClosed;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string_view head() const { return buf_; }
  // A new deadline for the rest of the connection (the answer).
  void extend(Clock::time_point deadline) { deadline_ = deadline; }

  // Buffered bytes make the stream readable without touching the socket, even after the deadline
  // or a stop.
  bool is_readable() const override { return pos_ < buf_.size() || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  // The library parses the head from the buffer that read_head() filled. One call returns either
  // buffered or fresh bytes, never both, so it may return less than size while more is to come.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      std::size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    return recv_some(ptr, size);
  }
  // Returns size once everything is sent, or -1, even when part of the data has already gone out.
  // The deadline bounds the whole write and does not start again with each piece.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!wait(POLLOUT)) return -1;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default would
      // raise SIGPIPE, which ends the process unless it is handled.
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_text(fd_, false);
    port = port_of(fd_, false);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_text(fd_, true);
    port = port_of(fd_, true);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for the socket in slices, so a stop is seen within 100 ms.
  bool wait(short events) const {
    while (!stopping_.load()) {
      // The time left is worked out afresh in each round, so interrupted and sliced polls add up
      // to the one deadline. With 250 ms left and a quiet socket, the slices are about 100, 100
      // and 50 ms. A remainder under one millisecond truncates to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        timed_out_ = true;
        return false;
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      // poll() also returns a positive value for a hang-up or an error on the socket. That counts
      // as ready, and the recv() or send() that follows finds out the actual condition.
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // Returns 0 when the peer has closed its side and -1 for a timeout, a stop or an error.
  // read_head() tells the timeout from the others by timed_out_.
  ssize_t recv_some(char* ptr, std::size_t size) {
    if (!wait(POLLIN)) return -1;
    ssize_t n;
    do n = ::recv(fd_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  int fd_;
  Clock::time_point deadline_;
  const std::atomic<bool>& stopping_;
  // Mutable because wait() is const, as the library's is_readable() and is_writable() require, yet
  // has to record why it gave up.
  mutable bool timed_out_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The status code the library wrote for the request on this thread.
thread_local int t_status = 0;

// The library's connections, served by a fixed set of workers. enqueue()
// runs on the accepting thread: when the queue is full the connection is
// handed back there at once, marked to be shed.
thread_local bool t_shed = false;

class BoundedQueue final : public httplib::TaskQueue {
 public:
  // The limit applies to connections waiting in jobs_, not to those being served: with 4 workers
  // and a limit of 2, four can be in service while two more wait.
  BoundedQueue(int workers, int limit) : limit_(static_cast<std::size_t>(limit)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (jobs_.size() < limit_) {
        // fn is moved only when there is room, so it is still intact for the direct call below
        // when the queue is full.
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    // The flag is per thread and set only around this call, so serve() sees it for this connection
    // alone and the workers never do. It must be cleared again, because the accepting thread goes
    // on to later connections.
    t_shed = true;
    fn();
    t_shed = false;
  }
  // Jobs already queued still run: a worker leaves only when done_ is set and jobs_ is empty, so
  // each accepted socket is still served and closed. The join waits for all of that.
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs after the lock is released; otherwise the workers would serve one at a time
      // and enqueue() would block the accepting thread.
      fn();
    }
  }
  std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// Deriving from the library's server gives access to what its public interface does not offer: the
// hook that receives each accepted socket, the listening socket and process_request().
class HttpServer::Impl final : public httplib::Server {
 public:
  Impl(HttpConfig cfg, SnapshotFn snapshot) : cfg_(std::move(cfg)), snapshot_(std::move(snapshot)) {
    new_task_queue = [this] { return new BoundedQueue(cfg_.workers, cfg_.queue_limit); };
    httplib::Headers h;
    for (const auto& [k, v] : kSecurityHeaders) h.emplace(k, v);
    set_default_headers(h);
    set_payload_max_length(0);
    // Each request that gets this far is answered by route(), and returning Handled keeps the
    // library from looking for a route or file of its own.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      route(req, res);
      return HandlerResponse::Handled;
    });
    set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Bodies set by text() and json() are kept. Only an error without a body gets its status
      // code as text, such as "400\n".
      if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    });
    // The logger runs on the thread that handles the request, so serve() can read the status from
    // t_status right after process_request() returns.
    set_logger([](const httplib::Request&, const httplib::Response& res) { t_status = res.status; });
  }

  // Binding happens on the caller's thread, so on true the port is known and port() can be used at
  // once; only the accept loop runs on thread_. On false no thread was started, and finish() has
  // nothing to do.
  bool start(std::string& err) {
    for (const auto& n : cfg_.allow)
      if (!access_.add(n)) {
        err = "--allow " + n + " is not an address or network";
        return false;
      }
    if (cfg_.port == 0) {
      port_ = bind_to_any_port(cfg_.address);
      // The library reports failure with a negative port. It becomes 0 here, so a single test
      // below catches both ways of binding.
      if (port_ <= 0) port_ = 0;
    } else if (bind_to_port(cfg_.address, cfg_.port)) {
      port_ = cfg_.port;
    }
    if (port_ <= 0) {
      err = "cannot listen for HTTP on " + cfg_.address + " port " + std::to_string(cfg_.port) + ": " +
            strerror(errno);
      return false;
    }
    // The library listens with a backlog of 5; bursts of connections would
    // be dropped by the kernel and retried out of order.
    ::listen(svr_sock_, 128);
    thread_ = std::thread([this] { listen_after_bind(); });
    return true;
  }

  // stopping_ is set first, so streams in the middle of a wait give up and the workers get through
  // their remaining connections quickly. The joinable() test makes a second call, or one without a
  // successful start(), harmless.
  void finish() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    httplib::Server::stop();
    thread_.join();
  }

  int port() const { return port_; }

  // Only the map needs the lock. The three parts are read one after another, so under load they
  // may differ by the requests that finish in between. The map's order gives ascending codes.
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
  // Replaces the library's own handling of a connection. The socket is shut down and closed here
  // whatever serve() did, so serve() may return at any point and must not close it itself.
  bool process_and_close_socket(socket_t sock) override {
    serve(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // The checks run from cheap to costly: the peer's address, then the full queue, then the head,
  // and only then the library. The first two never wait for the client, which matters because a
  // shed connection is handled on the accepting thread.
  void serve(int fd) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;
    const std::string who = AccessList::text(peer);
    // A peer that is not admitted gets no answer at all, just a closed connection. It raises
    // refused_ but no count by status code.
    if (!access_.admits(peer)) {
      ++refused_;
      VD_WARN("http", "refused connection from %s: not this machine and not allowed", who.c_str());
      return;
    }
    // A shed connection counts twice, in refused_ and as a 503. The answer goes out with
    // MSG_DONTWAIT and without a ConnStream, because waiting here would hold up all further
    // accepts.
    if (t_shed) {
      ++refused_;
      VD_WARN("http", "refused connection from %s: %d connections waiting already", who.c_str(),
              cfg_.queue_limit);
      std::string r = plain_response(503, "Service Unavailable", "Retry-After: 1\r\n");
      (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      count(503);
      return;
    }
    // The read deadline covers the whole head and not each read, so a client that sends one byte
    // at a time cannot stretch it.
    ConnStream strm(fd, Clock::now() + std::chrono::milliseconds(cfg_.read_timeout_ms), stopping_);
    switch (strm.read_head(cfg_.max_head)) {
      case ConnStream::Head::kClosed:
        return;
      case ConnStream::Head::kTimeout:
        refuse(strm, who, 408, "Request Timeout", "request head not complete in time");
        return;
      case ConnStream::Head::kTooLarge: {
        bool line_done = strm.head().find('\n') != std::string_view::npos;
        if (line_done)
          refuse(strm, who, 431, "Request Header Fields Too Large", "request head over the limit");
        else
          refuse(strm, who, 414, "URI Too Long", "request line over the limit");
        return;
      }
      case ConnStream::Head::kComplete:
        break;
    }
    // line, method and target are views into the stream's buffer. They stay valid through the log
    // call at the end, because after read_head() the buffer no longer changes and read() only
    // moves a position in it.
    std::string_view line = strm.head().substr(0, strm.head().find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view method = line.substr(0, line.find(' '));
    if (method != "GET" && method != "HEAD") {
      refuse(strm, who, 405, "Method Not Allowed", "method not GET or HEAD", "Allow: GET, HEAD\r\n");
      return;
    }
    std::string_view rest = line.substr(std::min(line.size(), method.size() + 1));
    // For "GET /metrics HTTP/1.1" the method ends at 3, rest starts at 4 and target is "/metrics".
    // Without a second space the target runs to the end of the line.
    std::string_view target = rest.substr(0, rest.find(' '));
    if (target.size() > cfg_.max_target) {
      refuse(strm, who, 414, "URI Too Long", "request target over the limit");
      return;
    }
    // Taken after the head has arrived, so the latency measures the answer and not how slowly the
    // client sent its request.
    const auto t0 = Clock::now();
    // The answer, the whole page at worst, gets a deadline of its own.
    strm.extend(t0 + std::chrono::milliseconds(cfg_.write_timeout_ms));
    // A worker thread serves many connections. Without this reset, a request that ends before the
    // logger runs would be counted with the status of the one before it.
    t_status = 0;
    bool closed = false;
    // The first flag tells the library to close after this answer, which keeps it to one request
    // per connection.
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

  // Used for answers given before the library is involved. They are counted by code but not timed,
  // so the latency covers only requests the library handled.
  void refuse(ConnStream& strm, const std::string& who, int code, const char* reason, const char* why,
              std::string_view extra = "") {
    std::string r = plain_response(code, reason, extra);
    strm.write(r.data(), r.size());
    count(code);
    VD_WARN("http", "%s: %d, %s", who.c_str(), code, why);
  }

  // The lock is needed because workers and, for shed connections, the accepting thread all write
  // the map. A code seen for the first time starts from 0.
  void count(int code) {
    std::lock_guard lk(mu_);
    ++by_code_[code];
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    // Any Transfer-Encoding counts as a body, and so does any Content-Length whose text is not
    // exactly "0". The check comes before all paths, so it holds for assets as well.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      text(res, 413, "GET and HEAD take no request body\n");
      return;
    }
    std::string_view target = req.target;
    std::string path;
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path and does
    // not start a query.
    if (!percent_decode(target.substr(0, target.find('?')), path)) {
      text(res, 400, "malformed percent escape in the path\n");
      return;
    }
    // Assets are looked up first, so an asset with the same path as one of the routes below would
    // take precedence.
    if (const HttpAsset* a = find_asset(path)) {
      res.set_content(a->body.data(), a->body.size(), std::string(a->content_type));
      // The assets change only with the program; the page is never cached.
      res.set_header("Cache-Control", "max-age=300");
      return;
    }
    if (path == "/" || path == "/index.html") {
      NodeSnapshot s = take();
      res.set_content(render_page(s), "text/html; charset=utf-8");
    } else if (path == "/metrics") {
      NodeSnapshot s = snapshot_();
      res.set_content(render_metrics(s, counters()), "text/plain; version=0.0.4; charset=utf-8");
    } else if (path == "/api/node") {
      json(res, 200, render_node_json(snapshot_()));
    } else if (path == "/api/queues") {
      json(res, 200, render_queues_json(snapshot_()));
    } else if (path == "/api/users") {
      json(res, 200, render_users_json(snapshot_()));
    } else if (path == "/api/accounting" && cfg_.accounting) {
      accounting(target, res);
    } else if (constexpr std::string_view pre = "/api/queues/", post = "/jobs";
               path.size() > pre.size() + post.size() && path.starts_with(pre) && path.ends_with(post)) {
      // The prefix has 12 characters and the suffix 5, so "/api/queues/plot/jobs" with 21 leaves
      // the 4 of "plot". The strict size test rules out an empty name and also "/api/queues/jobs",
      // where prefix and suffix would share a slash. The path is already decoded, so a name may
      // contain a "/" that was sent as "%2F".
      std::string name = path.substr(pre.size(), path.size() - pre.size() - post.size());
      std::string out;
      if (render_jobs_json(take(), name, out))
        json(res, 200, out);
      else
        json(res, 404, "{\"error\":\"no such queue\"}\n");
    } else if (path.starts_with("/api/")) {
      json(res, 404, "{\"error\":\"no such resource\"}\n");
    } else {
      text(res, 404, "404 Not Found\n");
    }
  }

  // /api/accounting: the records the checked parameters select, one more
  // than asked read to tell whether others follow.
  void accounting(std::string_view target, httplib::Response& res) {
    const std::size_t qm = target.find('?');
    AccountingQuery q;
    std::string err;
    if (!parse_accounting_query(qm == std::string_view::npos ? "" : target.substr(qm + 1), q, err)) {
      // The message goes through the JSON library, which quotes and escapes it, so whatever
      // characters it holds cannot break the object.
      json(res, 400, "{\"error\":" + nlohmann::json(err).dump() + "}\n");
      return;
    }
    std::vector<AccountingRecord> rs;
    if (!cfg_.accounting(q.since, q.queue, q.after, q.limit + 1, rs)) {
      json(res, 503, "{\"error\":\"the store cannot be read\"}\n");
      return;
    }
    // With a limit of 100, 101 records are asked for. If all 101 come back, more is true and the
    // extra last one is dropped; with 100 or fewer nothing is dropped. Only the JSON form passes
    // more on to the client.
    const bool more = rs.size() > static_cast<std::size_t>(q.limit);
    if (more) rs.pop_back();
    if (q.csv)
      res.set_content(render_accounting_csv(rs), "text/csv; charset=utf-8; header=present");
    else
      json(res, 200, render_accounting_json(rs, more, q.after));
  }

  // Used for the page and the job list only. The other routes call snapshot_() directly and so
  // skip the step over the job files, which works on this request's own copy.
  NodeSnapshot take() {
    NodeSnapshot s = snapshot_();
    stat_job_files(s);
    return s;
  }
  // Callers pass a body with their error codes, which is what keeps the error handler from putting
  // its plain text in place of the JSON.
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
  int port_ = 0;
  std::thread thread_;
  // Set once by finish() and read by the waits of every stream, on any thread; it is never
  // cleared, so a stopped listener stays stopped.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> by_code_;
  Histogram latency_;
  std::atomic<std::uint64_t> refused_{0};
};

HttpServer::HttpServer(HttpConfig cfg, SnapshotFn snapshot)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(snapshot))) {}
// Stopping here ends the accept thread before the members it uses go away. Destroying a
// std::thread that is still joinable would terminate the program.
HttpServer::~HttpServer() { stop(); }
bool HttpServer::start(std::string& err) { return impl_->start(err); }
int HttpServer::port() const { return impl_->port(); }
void HttpServer::stop() { impl_->finish(); }
HttpCounters HttpServer::counters() const { return impl_->counters(); }

}  // namespace vd
