// Listener, connection threads and the request handlers of the plot daemon.
// Each request is decoded with its encode format from the client's request
// table and answered with its decode format, through the stream codec.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "log.h"
#include "shar/pqi_p.h"
#include "shar/pqi_stream.h"
#include "spool.h"

namespace vd {
namespace {

// Serves the plot protocol over TCP, one detached thread for each admitted connection. listen()
// must succeed before run(), which accepts connections and starts serve() on them; serve() reads a
// frame, finds the request code in kHandlers, calls the handler and sends its reply. Handlers keep
// what must last between requests, such as the current queue, the job selection and a file
// transfer, in their Conn, and leave queue and job work to the shared Node. conns_mu_ guards the
// connection table and the login fields that other threads read. run() returns only after the last
// connection thread has removed itself.
constexpr int kBodyTimeoutMs = 30000;     // the rest of a frame, once begun
constexpr int kBlock = 512;               // job file block
constexpr int kMaxBlockNumber = 1 << 21;  // a job file stays under 1 GiB
constexpr std::size_t kUsersPacket = 3800;
constexpr int kServerVersion = 13;  // a plot server that is not Windows NT
constexpr int kNtServerVersion = 14;

// Reads at most max bytes, so a field without a terminating NUL is safe to pass; null gives an
// empty string.
std::string cstr(const char* p, std::size_t max) {
  return p ? std::string(p, strnlen(p, max)) : std::string();
}

// A queue name as the client sends it ("%S"), cut like the client cuts it.
std::string queue_arg(const char* p) {
  // The name ends at the first blank, control or non-ASCII byte: "PLOT1 X" gives "PLOT1". A
  // leading blank gives an empty name.
  std::string s = cstr(p, 131);
  std::size_t n = 0;
  while (n < s.size() && static_cast<unsigned char>(s[n]) > 0x20 && static_cast<unsigned char>(s[n]) < 0x7f)
    ++n;
  return s.substr(0, n);
}

// A job name or comment block: up to its first NUL, trailing blanks dropped.
std::string text_arg(const char* p, std::size_t width) { return field_text(p, width); }

}  // namespace

// Per-connection state.
struct Server::Conn {
  int fd = -1;
  int number = 0;
  std::string peer;
  bool logged_in = false;
  int kind = 0;
  std::string host;  // the client's claim
  std::string activity;
  std::int64_t current_qid = 0;  // the queue fetched last
  Selection selection;           // of the last first-job request
  std::string users;             // users list being handed out
  // Offset in users of the first byte not yet sent.
  std::size_t users_sent = 0;
  bool users_pending = false;
  // Job file transfer: one upload or one download at a time.
  int upload_fd = -1;
  // While this is set, the file on disk belongs to the connection and drop_transfer() deletes it.
  // on_submit() clears it once the node has taken the job.
  std::string upload_path;
  // Set when on_close() has synced and closed the upload. From then until the submit, upload_fd is
  // -1 but upload_path still names the file, and further writes are refused.
  bool upload_complete = false;
  int download_fd = -1;
};

// Each row gives the request code, the name used in the log, whether a login is required, and the
// handler. serve() scans the whole table, so the order of rows is free, but codes must be unique:
// with duplicates the last row would win.
const Server::HandlerRow Server::kHandlers[] = {
    {PQ_REQ_LOGIN, "login", false, &Server::on_login},
    {PQ_REQ_LOGOUT, "logout", false, &Server::on_logout},
    {PQ_REQ_START, "start despooler", true, &Server::on_start},
    {PQ_REQ_STOP, "stop despooler", true, &Server::on_stop},
    {PQ_REQ_RESET_STOPS, "reset stops", true, &Server::on_reset},
    {PQ_REQ_RESTART, "restart job", true, &Server::on_restart},
    {PQ_REQ_CREATE, "create job file", true, &Server::on_create},
    {PQ_REQ_OPEN, "open job file", true, &Server::on_open},
    {PQ_REQ_READ, "read block", true, &Server::on_read},
    {PQ_REQ_WRITE, "write block", true, &Server::on_write},
    {PQ_REQ_CLOSE, "close job file", true, &Server::on_close},
    {PQ_REQ_SUBMIT, "submit job", true, &Server::on_submit},
    {PQ_REQ_FIRST_JOB, "first job", true, &Server::on_first_job},
    {PQ_REQ_NEXT_JOB, "next job", true, &Server::on_next_job},
    {PQ_REQ_MOD_JOB, "modify job", true, &Server::on_mod_job},
    {PQ_REQ_MOVE_JOB, "move job", true, &Server::on_move_job},
    {PQ_REQ_DEL_JOB, "delete job", true, &Server::on_del_job},
    {PQ_REQ_PURGE, "purge queue", true, &Server::on_purge},
    {PQ_REQ_ADD_QUEUE, "add queue", true, &Server::on_add_queue},
    {PQ_REQ_DEL_QUEUE, "delete queue", true, &Server::on_del_queue},
    {PQ_REQ_GET_QUEUE, "get queue", true, &Server::on_get_queue},
    {PQ_REQ_FIRST_QUEUE, "first queue", true, &Server::on_first_queue},
    {PQ_REQ_NEXT_QUEUE, "next queue", true, &Server::on_next_queue},
    {PQ_REQ_MOD_QUEUE, "modify queue", true, &Server::on_mod_queue},
    {PQ_REQ_SET_NJT, "set next job template", true, &Server::on_set_njt},
    {PQ_REQ_SET_CLOSED, "set closed", true, &Server::on_set_closed},
    {PQ_REQ_ACTION, "activity", true, &Server::on_action},
    {PQ_REQ_USERS_FIRST, "users list", true, &Server::on_users_first},
    {PQ_REQ_USERS_NEXT, "users list packet", true, &Server::on_users_next},
    {PQ_REQ_SET_DIR, "set all directories", true, &Server::on_set_dir},
    {PQ_REQ_SET_MCL, "set all message lines", true, &Server::on_set_mcl},
    {PQ_REQ_TERMINATE, "terminate", true, &Server::on_terminate},
    {PQ_REQ_VERSION, "version", true, &Server::on_version},
    {PQ_REQ_PROBE, "probe", false, &Server::on_probe},
};

Server::Server(Node& node, ServerConfig cfg) : node_(node), cfg_(std::move(cfg)) {}

Server::~Server() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Builds the access list, then binds and listens. On failure err says why, and listen_fd_ and
// port_ are left as they were.
bool Server::listen(std::string& err) {
  for (const auto& n : cfg_.allow) {
    if (!access_.add(n)) {
      err = "--allow " + n + " is not an address or network";
      return false;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (cfg_.listen.empty()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    // The IPv6 wildcard address also serves IPv4 peers, because IPV6_V6ONLY is switched off
    // further down.
    s6->sin6_addr = in6addr_any;
    s6->sin6_port = htons(static_cast<std::uint16_t>(cfg_.port));
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // IPv4 is tried first. For an IPv6 address family keeps its initial AF_INET6, so that branch
    // does not set it.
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
  // Only the wildcard case may fall back. An address named by --listen has to work as given or
  // fail.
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
  // Lets a restarted daemon bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    err = "cannot listen on port " + std::to_string(cfg_.port) + ": " + strerror(errno);
    close(fd);
    return false;
  }
  // With port 0 the kernel picks a free port, so the real number has to be read back from the
  // socket.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listen_fd_ = fd;
  return true;
}

// Runs until stop_flag is set or a terminate request is accepted. It then shuts the connections
// down and blocks until their threads are gone.
void Server::run(const volatile int& stop_flag) {
  while (!stop_flag && !terminate_) {
    pollfd pf{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long a change of stop_flag or terminate_ can go unnoticed when
    // nobody connects.
    int r = poll(&pf, 1, 100);
    if (r <= 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        VD_WARN("listen", "accept failed: %s", strerror(errno));
        // An error such as running out of descriptors leaves the connection queued, and poll would
        // report it again at once. The 10 ms pause keeps the loop from spinning.
        usleep(10000);
      }
      continue;
    }
    std::string who = AccessList::text(peer);
    if (!access_.admits(peer)) {
      VD_WARN("access", "refused connection from %s: not this machine and not allowed", who.c_str());
      close(fd);
      continue;
    }
    int one = 1;
    // Replies are small and the client waits for each one, so they should not be held back to be
    // merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Once its thread has started, the Conn belongs to serve(), which deletes it. Until then,
    // run() must free it on every failure path.
    auto* c = new Conn;
    c->fd = fd;
    c->peer = who;
    {
      std::lock_guard lk(conns_mu_);
      // The count and the insertion share one lock, so connection threads removing themselves
      // cannot disturb the table in between.
      if (static_cast<int>(conns_.size()) >= cfg_.max_clients) {
        VD_WARN("access", "refused connection from %s: %d connections already", who.c_str(),
                cfg_.max_clients);
        close(fd);
        delete c;
        continue;
      }
      c->number = next_conn_++;
      conns_[c->number] = c;
    }
    if (cfg_.verbose) VD_DEBUG("conn", "connection %d from %s", c->number, who.c_str());
    try {
      std::thread([this, c] { serve(c); }).detach();
    } catch (const std::system_error& e) {
      VD_ERROR("conn", "cannot start a thread for %s: %s", who.c_str(), e.what());
      // No thread exists to clean up, so the entry is taken back here. Left in the table, it would
      // make the final wait of run() last forever.
      std::lock_guard lk(conns_mu_);
      conns_.erase(c->number);
      close(c->fd);
      delete c;
    }
  }
  // Wake every connection thread and wait until all have finished.
  std::unique_lock lk(conns_mu_);
  // shutdown makes blocked reads return, so each serve() loop ends and does its own cleanup.
  // Closing and freeing stay with the connection threads.
  for (auto& [n, c] : conns_) shutdown(c->fd, SHUT_RDWR);
  // The wait releases conns_mu_, which the threads need to erase their entries.
  conns_cv_.wait(lk, [&] { return conns_.empty(); });
}

// Ends the upload and the download and resets their fields, so calling it twice does no harm. An
// upload file still named in upload_path is deleted, whether or not it was complete.
void Server::drop_transfer(Conn& c) {
  if (c.upload_fd >= 0) close(c.upload_fd);
  if (!c.upload_path.empty()) unlink(c.upload_path.c_str());
  c.upload_fd = -1;
  c.upload_path.clear();
  c.upload_complete = false;
  if (c.download_fd >= 0) close(c.download_fd);
  c.download_fd = -1;
}

// Body of a connection thread. It owns c and frees it at the end; leaving the loop for any reason
// leads to the same cleanup.
void Server::serve(Conn* c) {
  std::array<char, kMaxBody + 1> body{};
  FrameReader reader(c->fd, kBodyTimeoutMs);
  Reply rep;
  char ctx[32];
  snprintf(ctx, sizeof ctx, "conn %d", c->number);
  while (true) {
    std::size_t len = 0;
    // A connection that is not logged in (not yet, or no longer) may not
    // hold its place without limit.
    reader.set_idle_timeout(c->logged_in ? 0 : cfg_.login_timeout_s * 1000);
    FrameStatus fs = reader.next(body, len);
    if (fs == FrameStatus::kClosed || fs == FrameStatus::kError) break;
    if (fs == FrameStatus::kIdle) {
      VD_WARN(ctx, "closing connection from %s: no login within %d s", c->peer.c_str(), cfg_.login_timeout_s);
      break;
    }
    // After a bad marker or length the start of the next frame is unknown, so the connection
    // cannot be continued.
    if (fs != FrameStatus::kOk) {
      const char* why = fs == FrameStatus::kBadMarker ? "wrong frame marker"
                        : fs == FrameStatus::kTooLong ? "frame length over 4096"
                                                      : "truncated frame";
      VD_WARN(ctx, "closing connection from %s: %s", c->peer.c_str(), why);
      break;
    }
    Request req;
    if (!split_request(body.data(), len, req)) {
      VD_WARN(ctx, "closing connection from %s: message of %zu bytes is shorter than a request",
              c->peer.c_str(), len);
      break;
    }
    const HandlerRow* row = nullptr;
    for (const auto& h : kHandlers)
      if (h.code == req.code) row = &h;
    // Failure is the default answer. A handler that returns kReply without touching rep, an
    // unknown code and a request before login all send status -1.
    rep.reset(-1);
    After after = After::kReply;
    if (!row) {
      VD_WARN(ctx, "unknown request code %d", req.code);
    } else if (row->needs_login && !c->logged_in) {
      VD_WARN(ctx, "%s refused: not logged in", row->name);
    } else {
      if (cfg_.verbose) VD_DEBUG(ctx, "request %d (%s)", req.code, row->name);
      after = (this->*(row->fn))(*c, req, rep);
    }
    if (after == After::kClose) break;
    if (after != After::kNoReply) {
      auto f = rep.frame();
      if (!write_all(c->fd, f.data(), f.size())) break;
    }
    // The flag is raised only after the reply has been written; otherwise run() could shut the
    // socket down before the client has its answer.
    if (after == After::kTerminate) {
      terminate_ = true;
      break;
    }
  }
  drop_transfer(*c);
  if (c->logged_in) VD_INFO(ctx, "client %s (%s) gone", log_safe(c->host).c_str(), c->peer.c_str());
  close(c->fd);
  std::lock_guard lk(conns_mu_);
  conns_.erase(c->number);
  delete c;
  // Notified while the lock is still held, so run() cannot see the empty table and return before
  // this thread has finished with conns_cv_.
  conns_cv_.notify_all();
}

// Decodes the request text under fmt; false (logged) when the text does not
// match the format.
bool Server::decode(Conn& c, Request& r, const char* fmt, ...) {
  int faults = 0;
  va_list ap;
  va_start(ap, fmt);
  xiDeStreamCheckedV(r.text, r.text_len, &faults, fmt, ap);
  va_end(ap);
  // One fault rejects the whole request. Handlers then return at once, so partly filled variables
  // are not used and status -1 goes out.
  if (faults) {
    VD_WARN("request", "conn %d: request %d does not match its format (faults %d)", c.number, r.code, faults);
    return false;
  }
  return true;
}

// The version must equal one of the accepted strings exactly; there is no prefix or range match.
// The connection stays open after a refusal, so the client may try again.
Server::After Server::on_login(Conn& c, Request& r, Reply& rep) {
  int a = 0, kind = 0, block_len = 0;
  char version[65] = {}, host[257] = {}, activity[257] = {};
  char block[257] = {};
  if (!decode(c, r, psCmd[PQ_REQ_LOGIN].encode, &a, &kind, version, 65, host, 257, activity, 257, &block_len,
              block, 257))
    return After::kReply;
  std::string v = version;
  bool accepted =
      std::find(cfg_.accept_versions.begin(), cfg_.accept_versions.end(), v) != cfg_.accept_versions.end();
  if (!accepted) {
    VD_WARN("login", "conn %d from %s: client version %s refused", c.number, c.peer.c_str(),
            log_safe(v).c_str());
    std::lock_guard lk(conns_mu_);
    // A refused login also ends an earlier one on the same connection, and the login timeout
    // applies again.
    c.logged_in = false;
    rep.reset(-4);
    rep.add(psCmd[PQ_REQ_LOGIN].decode, 0, "");
    return After::kReply;
  }
  {
    // Other connections' threads read these for the users list.
    std::lock_guard lk(conns_mu_);
    c.logged_in = true;
    c.kind = kind;
    c.host = cstr(host, 64);
    c.activity = cstr(activity, 131);
  }
  VD_INFO("login", "conn %d: %s (kind %d) from %s: %s", c.number, log_safe(c.host).c_str(), kind,
          c.peer.c_str(), log_safe(c.activity).c_str());
  rep.reset(0);
  rep.add(psCmd[PQ_REQ_LOGIN].decode, 0, "");
  return After::kReply;
}

// Ends the login but not the connection. An unfinished or unsubmitted upload is deleted, while
// current_qid and the selection stay as they were.
Server::After Server::on_logout(Conn& c, Request&, Reply& rep) {
  {
    std::lock_guard lk(conns_mu_);
    c.logged_in = false;
  }
  drop_transfer(c);
  rep.reset(0);
  return After::kReply;
}

// Sends nothing at all, so a client must not wait for an answer to this request.
Server::After Server::on_probe(Conn&, Request&, Reply&) { return After::kNoReply; }

Server::After Server::on_version(Conn&, Request&, Reply& rep) {
  rep.reset(0);
  rep.add(psCmd[PQ_REQ_VERSION].decode, cfg_.nt_server ? kNtServerVersion : kServerVersion, 0);
  return After::kReply;
}

Server::After Server::on_action(Conn& c, Request& r, Reply& rep) {
  char text[257] = {};
  if (!decode(c, r, psCmd[PQ_REQ_ACTION].encode, text, 257)) return After::kReply;
  {
    std::lock_guard lk(conns_mu_);
    c.activity = cstr(text, 131);
  }
  rep.reset(0);
  return After::kReply;
}

// Refused while more than one client is logged in, not counting kind 3, the kind users_list()
// gives to despoolers. The sender counts too: a lone ordinary client gives 1 and is accepted,
// while a second one gives 2, which is returned as the status.
Server::After Server::on_terminate(Conn& c, Request&, Reply& rep) {
  int clients = 0;
  {
    std::lock_guard lk(conns_mu_);
    for (auto& [n, other] : conns_)
      if (other->logged_in && other->kind != 3) ++clients;
  }
  if (clients > 1) {
    VD_INFO("terminate", "conn %d: terminate refused, %d clients connected", c.number, clients);
    rep.reset(clients);
    return After::kReply;
  }
  VD_INFO("terminate", "conn %d: terminate accepted", c.number);
  rep.reset(0);
  return After::kTerminate;
}

// Common answer of the get, first and next queue requests. A failure sends only the status, with
// no queue data.
void Server::queue_reply(Reply& rep, int status, const QueueView& v) {
  rep.reset(status);
  if (status != 0) return;
  const QueueProfile& p = v.profile;
  const QueueStatus& s = v.status;
  // The arguments must follow the decode format one by one, with each text's width before its
  // pointer. The order is not that of decode_profile(): here njt_id comes before njt_name.
  rep.add(psCmd[PQ_REQ_GET_QUEUE].decode,  //
          132, p.queue_name.data(), 132, p.reserved.data(), 132, p.despooler_name.data(), 132,
          p.vendor.data(), 132, p.plotter_type.data(), 132, p.controller_id.data(), 132,
          p.plotter_model.data(), 132, p.plotter_switches.data(), 132, p.media_control.data(), 4,
          p.output_mode.data(), 132, p.plotter_line.data(), 132, p.system_queue.data(), 132,
          p.directory.data(), 4, p.message_interval.data(), 132, p.message_line.data(), 4, p.njt_id.data(),
          16, p.njt_name.data(),  //
          p.pens, p.distance, p.density, p.horizontal_max, p.vertical_max, p.steps_per_inch, p.optimization,
          p.njt_media, p.njt_priority, p.spare, v.index,  //
          s.despooler_up, s.despooler_running, s.job_stopped, s.word4, s.closed, s.stop_requested, s.autorun);
}

Server::After Server::on_get_queue(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_GET_QUEUE].encode, &name)) return After::kReply;
  QueueView v;
  std::int64_t qid = 0;
  int st = node_.get_queue(queue_arg(name), v, qid);
  // Changed only on success, so a failed lookup leaves the previously fetched queue as the target
  // of on_mod_queue() and on_next_job().
  if (st == 0) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_first_queue(Conn& c, Request&, Reply& rep) {
  QueueView v;
  std::int64_t qid = 0;
  int st = node_.first_queue(v, qid);
  if (st == 0) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

// The position in the walk comes from the client as a cursor; the connection only remembers the id
// of the queue found.
Server::After Server::on_next_queue(Conn& c, Request& r, Reply& rep) {
  int cursor = 0;
  if (!decode(c, r, psCmd[PQ_REQ_NEXT_QUEUE].encode, &cursor)) return After::kReply;
  QueueView v;
  std::int64_t qid = 0;
  int st = node_.next_queue(cursor, v, qid);
  if (st == 0) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

// Shared by add and modify, which send the same profile layout. Here the width follows each
// pointer, the reverse of queue_reply().
bool Server::decode_profile(Conn& c, Request& r, QueueProfile& p) {
  // Cleared first, so fields the request does not carry, such as spare, have their default values.
  p = QueueProfile{};
  return decode(c, r, psCmd[PQ_REQ_ADD_QUEUE].encode,  //
                p.queue_name.data(), 132, p.reserved.data(), 132, p.despooler_name.data(), 132,
                p.vendor.data(), 132, p.plotter_type.data(), 132, p.controller_id.data(), 132,
                p.plotter_model.data(), 132, p.plotter_switches.data(), 132, p.media_control.data(), 132,
                p.output_mode.data(), 4, p.plotter_line.data(), 132, p.system_queue.data(), 132,
                p.directory.data(), 132, p.message_interval.data(), 4, p.message_line.data(), 132,
                p.njt_name.data(), 16, p.njt_id.data(), 4, &p.pens, &p.distance, &p.density,
                &p.horizontal_max, &p.vertical_max, &p.steps_per_inch, &p.optimization, &p.njt_media,
                &p.njt_priority);
}

Server::After Server::on_add_queue(Conn& c, Request& r, Reply& rep) {
  QueueProfile p;
  if (!decode_profile(c, r, p)) return After::kReply;
  rep.reset(node_.add_queue(p));
  return After::kReply;
}

Server::After Server::on_mod_queue(Conn& c, Request& r, Reply& rep) {
  QueueProfile p;
  if (!decode_profile(c, r, p)) return After::kReply;
  // The queue to change is the one this connection fetched last, not the one named in the profile.
  // An id of 0 means none was fetched yet and gives -1.
  rep.reset(c.current_qid ? node_.modify_queue(c.current_qid, p) : -1);
  return After::kReply;
}

Server::After Server::on_del_queue(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_DEL_QUEUE].encode, &name)) return After::kReply;
  rep.reset(node_.delete_queue(queue_arg(name)));
  return After::kReply;
}

Server::After Server::on_purge(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_PURGE].encode, &name)) return After::kReply;
  rep.reset(node_.purge_queue(queue_arg(name)));
  return After::kReply;
}

Server::After Server::on_set_njt(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char njt_name[PQ_NAME_WIDTH] = {}, njt_id[PQ_SHORT_WIDTH] = {};
  int media = 0, priority = 0;
  if (!decode(c, r, psCmd[PQ_REQ_SET_NJT].encode, &name, njt_name, 16, njt_id, 4, &media, &priority))
    return After::kReply;
  rep.reset(node_.set_njt(queue_arg(name), njt_name, njt_id, media, priority));
  return After::kReply;
}

Server::After Server::on_set_closed(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int closed = 0;
  if (!decode(c, r, psCmd[PQ_REQ_SET_CLOSED].encode, &name, &closed)) return After::kReply;
  rep.reset(node_.set_closed(queue_arg(name), closed));
  return After::kReply;
}

Server::After Server::on_set_dir(Conn& c, Request& r, Reply& rep) {
  char* text = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_SET_DIR].encode, &text)) return After::kReply;
  // A null text arrives at the node as an empty string, and a longer one is cut at 132 characters.
  rep.reset(node_.set_all_directories(cstr(text, 132)));
  return After::kReply;
}

Server::After Server::on_set_mcl(Conn& c, Request& r, Reply& rep) {
  char* text = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_SET_MCL].encode, &text)) return After::kReply;
  rep.reset(node_.set_all_message_lines(cstr(text, 132)));
  return After::kReply;
}

// The message and the status words are sent for every result of raise(), so the client also gets
// them when the start fails.
Server::After Server::on_start(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_START].encode, &name)) return After::kReply;
  std::string msg;
  QueueStatus qs{};
  int st = node_.raise(queue_arg(name), msg, qs);
  // 131 characters and the closing NUL make up the 132-byte text width used in this protocol.
  if (msg.size() > 131) msg.resize(131);
  rep.reset(st);
  rep.add(psCmd[PQ_REQ_START].decode, msg.c_str(), qs.despooler_up, qs.despooler_running, qs.job_stopped,
          qs.word4, qs.closed, qs.stop_requested);
  return After::kReply;
}

Server::After Server::on_stop(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int word = 0;
  if (!decode(c, r, psCmd[PQ_REQ_STOP].encode, &name, &word)) return After::kReply;
  rep.reset(node_.stop(queue_arg(name), word));
  return After::kReply;
}

Server::After Server::on_reset(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_RESET_STOPS].encode, &name)) return After::kReply;
  rep.reset(node_.reset_stops(queue_arg(name)));
  return After::kReply;
}

Server::After Server::on_restart(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int choice = 0;
  if (!decode(c, r, psCmd[PQ_REQ_RESTART].encode, &name, &choice)) return After::kReply;
  int st = node_.restart(queue_arg(name), choice);
  rep.reset(st);
  // The choice is echoed after the node's status, whether the restart worked or not.
  rep.add(psCmd[PQ_REQ_RESTART].decode, choice);
  return After::kReply;
}

// Common answer of the first and next job requests. On a nonzero status only the job count
// follows, so the client still learns it when no job is returned.
void Server::job_reply(Reply& rep, int status, const JobView& v) {
  rep.reset(status);
  if (status != 0) {
    rep.add(" %d ", v.count);
    return;
  }
  const JobRecord& j = v.record;
  char id[8];
  // The id travels as text, right-aligned in four characters: job 7 becomes "   7".
  snprintf(id, sizeof id, "%4d", j.job_id);
  rep.add(psCmd[PQ_REQ_FIRST_JOB].decode, 132, j.job_file.data(), 16, j.job_name.data(), 4, id, 44,
          j.comment.data(), j.media, j.priority, j.copies, j.released, j.active, v.count, v.match, v.cursor);
}

Server::After Server::on_first_job(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char tname[PQ_NAME_WIDTH] = {}, tid[PQ_SHORT_WIDTH] = {};
  int media = 0, priority = 0;
  if (!decode(c, r, psCmd[PQ_REQ_FIRST_JOB].encode, &name, tname, 16, tid, 4, &media, &priority))
    return After::kReply;
  Selection sel;
  sel.name = text_arg(tname, sizeof tname);
  sel.id = id_text(tid, sizeof tid);
  sel.media = media;
  sel.priority = priority;
  // Kept for on_next_job(), whose request carries only a cursor. It is stored even if the search
  // then finds nothing.
  c.selection = sel;
  JobView v;
  std::int64_t qid = c.current_qid;
  int st = node_.first_job(qid, queue_arg(name), sel, v);
  // first_job() works on a copy of the id, which is kept for every status except kNoQueues. Later
  // next-job requests then continue in that queue.
  if (st != kNoQueues) c.current_qid = qid;
  job_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_next_job(Conn& c, Request& r, Reply& rep) {
  int cursor = 0;
  if (!decode(c, r, psCmd[PQ_REQ_NEXT_JOB].encode, &cursor)) return After::kReply;
  JobView v;
  int st = node_.next_job(c.current_qid, c.selection, cursor, v);
  job_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_mod_job(Conn& c, Request& r, Reply& rep) {
  char *name = nullptr, *new_name = nullptr;
  int id = 0, media = 0, copies = 0, released = 0, priority = 0;
  if (!decode(c, r, psCmd[PQ_REQ_MOD_JOB].encode, &name, &new_name, &id, &media, &copies, &released,
              &priority))
    return After::kReply;
  rep.reset(node_.modify_job(queue_arg(name), id, field_text(new_name ? new_name : "", 16), media, copies,
                             released, priority));
  return After::kReply;
}

Server::After Server::on_move_job(Conn& c, Request& r, Reply& rep) {
  char *from = nullptr, *to = nullptr;
  int id = 0;
  if (!decode(c, r, psCmd[PQ_REQ_MOVE_JOB].encode, &from, &to, &id)) return After::kReply;
  rep.reset(node_.move_job(queue_arg(from), queue_arg(to), id));
  return After::kReply;
}

Server::After Server::on_del_job(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char id[PQ_SHORT_WIDTH] = {};
  if (!decode(c, r, psCmd[PQ_REQ_DEL_JOB].encode, &name, id, 4)) return After::kReply;
  // The id arrives as a short text field. Anything that does not give a positive number is
  // answered with -1 without asking the node.
  int n = id_text(id, sizeof id);
  rep.reset(n > 0 ? node_.delete_job(queue_arg(name), n) : -1);
  return After::kReply;
}

// Starts an upload: create, then write blocks, close without discard, and submit. The target queue
// must exist already, though the file is tied to a queue only by the submit.
Server::After Server::on_create(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int code1 = 0, code2 = 0;
  if (!decode(c, r, psCmd[PQ_REQ_CREATE].encode, &name, &code1, &code2)) return After::kReply;
  // A new transfer replaces the old one, so an earlier upload that was not submitted is deleted
  // even if this create fails.
  drop_transfer(c);
  QueueView v;
  std::int64_t qid = 0;
  if (node_.get_queue(queue_arg(name), v, qid) != 0) return After::kReply;
  char file[64];
  // Connection number and running counter make the name distinct, and O_EXCL below makes the open
  // fail rather than reuse an existing file.
  snprintf(file, sizeof file, "/u%d-%llu.tmp", c.number, static_cast<unsigned long long>(upload_seq_++));
  std::string path = cfg_.upload_dir + file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    VD_ERROR("upload", "cannot create %s: %s", path.c_str(), strerror(errno));
    return After::kReply;
  }
  c.upload_fd = fd;
  c.upload_path = path;
  rep.reset(0);
  rep.add(psCmd[PQ_REQ_CREATE].decode, path.c_str());
  return After::kReply;
}

Server::After Server::on_write(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0, n = 0;
  char* data = nullptr;
  if (!decode(c, r, psCmd[PQ_REQ_WRITE].encode, &block, &count, &n, &data)) return After::kReply;
  // The byte count comes twice and both must agree. A block holds 1 to 512 bytes, and writing
  // needs an upload that is open and not yet closed.
  if (c.upload_fd < 0 || c.upload_complete || block < 0 || block >= kMaxBlockNumber || n <= 0 || n > kBlock ||
      count != n || !data)
    return After::kReply;
  // Blocks are placed by number, so they may come in any order or be sent again: block 3 starts at
  // byte 1536. Skipped blocks read as zeros.
  off_t off = static_cast<off_t>(block) * kBlock;
  // A short write, as on a full disk, counts as a failure too; the upload stays open.
  if (pwrite(c.upload_fd, data, static_cast<std::size_t>(n), off) != n) {
    VD_ERROR("upload", "conn %d: write failed: %s", c.number, strerror(errno));
    return After::kReply;
  }
  rep.reset(0);
  return After::kReply;
}

// Closes whichever transfer is open. With none open, or with an upload closed before, it still
// answers 0.
Server::After Server::on_close(Conn& c, Request& r, Reply& rep) {
  int discard = 0;
  if (!decode(c, r, psCmd[PQ_REQ_CLOSE].encode, &discard)) return After::kReply;
  if (c.download_fd >= 0) {
    close(c.download_fd);
    c.download_fd = -1;
  }
  if (c.upload_fd >= 0 || !c.upload_path.empty()) {
    if (discard) {
      drop_transfer(c);
    } else if (!c.upload_complete) {
      bool ok = fsync(c.upload_fd) == 0;
      // close stands first in the expression so that it runs even when fsync failed.
      ok = close(c.upload_fd) == 0 && ok;
      // Reset before drop_transfer() can run, which would otherwise close the same number again,
      // possibly after another thread had been given it.
      c.upload_fd = -1;
      if (!ok) {
        VD_ERROR("upload", "conn %d: cannot keep the job file: %s", c.number, strerror(errno));
        drop_transfer(c);
        return After::kReply;
      }
      c.upload_complete = true;
    }
  }
  rep.reset(0);
  return After::kReply;
}

Server::After Server::on_submit(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char jname[PQ_NAME_WIDTH] = {}, comment[PQ_COMMENT_WIDTH] = {};
  JobAttrs a;
  if (!decode(c, r, psCmd[PQ_REQ_SUBMIT].encode, &name, jname, 16, comment, 44, &a.media, &a.priority,
              &a.copies, &a.released))
    return After::kReply;
  // Only an upload that on_close() has finished can become a job; otherwise the client gets -1 and
  // keeps its transfer.
  if (!c.upload_complete) return After::kReply;
  a.name = text_arg(jname, sizeof jname);
  a.comment = cstr(comment, sizeof comment);
  int id = node_.submit(queue_arg(name), c.upload_path, a);
  // With the path cleared, drop_transfer() leaves the accepted file alone. After a refusal the
  // path is still set, so the file is deleted and the client has to upload it again.
  if (id > 0) c.upload_path.clear();
  drop_transfer(c);
  rep.reset(id);
  rep.add(psCmd[PQ_REQ_SUBMIT].decode, id);
  return After::kReply;
}

Server::After Server::on_open(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int id = 0, code1 = 0, code2 = 0;
  if (!decode(c, r, psCmd[PQ_REQ_OPEN].encode, &name, &id, &code1, &code2)) return After::kReply;
  // Opening a job file also discards an upload that was not submitted, because a connection has
  // one transfer at a time.
  drop_transfer(c);
  std::string path = node_.job_file(queue_arg(name), id);
  if (path.empty()) return After::kReply;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return After::kReply;
  c.download_fd = fd;
  rep.reset(0);
  return After::kReply;
}

Server::After Server::on_read(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0;
  if (!decode(c, r, psCmd[PQ_REQ_READ].encode, &block, &count)) return After::kReply;
  if (c.download_fd < 0 || block < 0 || block >= kMaxBlockNumber || count <= 0 || count > kBlock)
    return After::kReply;
  // Zeroed because the reply sends count bytes even when fewer were read. In a 700-byte file,
  // block 1 yields 188 bytes followed by 324 zeros, and block 2 gives kEndOfFile.
  char data[kBlock] = {};
  ssize_t got =
      pread(c.download_fd, data, static_cast<std::size_t>(count), static_cast<off_t>(block) * kBlock);
  if (got < 0) return After::kReply;
  if (got == 0) {
    rep.reset(kEndOfFile);
    return After::kReply;
  }
  rep.reset(0);
  rep.add(psCmd[PQ_REQ_READ].decode, count, data);
  return After::kReply;
}

// The users list: " %2d " (entries, offset of the first), then per entry
// " %2d %2S %d " (connection number, kind, node, activity, next offset).
std::string Server::users_list() {
  struct Entry {
    int number, kind;
    std::string node, activity;
  };
  std::vector<Entry> entries;
  {
    // Entries are copied under the lock and encoded after it is released, so other connections are
    // held up only briefly.
    std::lock_guard lk(conns_mu_);
    for (auto& [n, c] : conns_)
      if (c->logged_in) entries.push_back({n, c->kind, c->host, c->activity});
  }
  // Despoolers have no connection, so they are listed with number 0, kind 3 and this machine's
  // host name.
  for (auto& d : node_.despoolers()) entries.push_back({0, 3, cfg_.host_name, d.activity});
  auto encoded_len = [](const char* fmt, auto... args) {
    char tmp[1024];
    return xiEnStream(tmp, fmt, args...);
  };
  int off = 0;
  // The header contains its own length, and a longer number can lengthen it. The loop repeats
  // until the offset written equals the length it produces.
  for (int guess = 0; guess < 8; ++guess) {
    int h = encoded_len(" %2d ", static_cast<int>(entries.size()), off);
    if (h == off) break;
    off = h;
  }
  std::string out(1024, '\0');
  out.resize(
      static_cast<std::size_t>(xiEnStream(out.data(), " %2d ", static_cast<int>(entries.size()), off)));
  for (auto& e : entries) {
    // These cuts keep an encoded entry well within the 1024-byte buffers. Connection texts were
    // cut at login, but despooler activities and the host name were not.
    if (e.node.size() > 64) e.node.resize(64);
    if (e.activity.size() > 131) e.activity.resize(131);
    int start = static_cast<int>(out.size());
    int next = start;
    // The entry states where it ends. With start 90 and length 10, next becomes 100; if that extra
    // digit makes the length 11, next becomes 101, and another round confirms it.
    for (int guess = 0; guess < 8; ++guess) {
      int l = encoded_len(" %2d %2S %d ", e.number, e.kind, e.node.c_str(), e.activity.c_str(), next);
      if (start + l == next) break;
      next = start + l;
    }
    char tmp[1024];
    int l = xiEnStream(tmp, " %2d %2S %d ", e.number, e.kind, e.node.c_str(), e.activity.c_str(), next);
    out.append(tmp, static_cast<std::size_t>(l));
  }
  return out;
}

// Takes a snapshot of the list and sends its first packet. Later packets come from the same
// snapshot, so offsets stay valid while clients come and go.
Server::After Server::on_users_first(Conn& c, Request&, Reply& rep) {
  c.users = users_list();
  std::size_t n = std::min(c.users.size(), kUsersPacket);
  c.users_sent = n;
  c.users_pending = c.users_sent < c.users.size();
  // The first status is the full length, while on_users_next() reports what remains after its
  // packet. A list of 9000 bytes goes out as 3800, 3800 and 1400 bytes with statuses 9000, 1400
  // and 0.
  rep.reset(static_cast<int>(c.users.size()));
  rep.add(psCmd[PQ_REQ_USERS_FIRST].decode, static_cast<int>(n), c.users.data());
  return After::kReply;
}

Server::After Server::on_users_next(Conn& c, Request&, Reply& rep) {
  // Without a started list, or after its last packet, the answer is -1.
  if (!c.users_pending) return After::kReply;
  std::size_t n = std::min(c.users.size() - c.users_sent, kUsersPacket);
  const char* p = c.users.data() + c.users_sent;
  c.users_sent += n;
  c.users_pending = c.users_sent < c.users.size();
  rep.reset(static_cast<int>(c.users.size() - c.users_sent));
  rep.add(psCmd[PQ_REQ_USERS_NEXT].decode, static_cast<int>(n), p);
  return After::kReply;
}

}  // namespace vd
