// The daemon's network side: the listener, peer admission, each connection
// served on a worker of a pool (listener.cpp, worker_pool.h), the request table (server.cpp) and the request
// handlers that answer the client's requests (handlers_*.cpp).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "connection_slots.h"
#include "histogram.h"
#include "log.h"
#include "node.h"
#include "output_rules.h"
#include "peer_cred.h"
#include "settings.h"
#include "wire.h"
#include "worker_pool.h"

namespace vd {

struct UserSnapshot;
struct PlotRequestCounters;

// The network side's settings (settings.h) and what start-up adds to them.
struct ServerConfig : ServerSettings {
  int port = kDefaultPort;
  std::string host_name;
  uid_t daemon_user = OperatorRules::kProcessUser;  // the user the daemon serves as (an operator)
  OutputPolicy output_policy;                       // what queue profiles may name
  // Who a connection from this machine belongs to; null: the kernel's
  // answer (local_peer_user). Tests put other users here.
  std::function<std::optional<PeerCred>(int fd, std::string& why)> peer_lookup;
};

class Server {
 public:
  Server(Node& node, ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the listening socket. false with err set.
  bool listen(std::string& err);
  int port() const { return port_; }

  // Accepts and serves until stop_flag is set or a terminate request was
  // accepted; then closes every connection and joins every worker.
  void run(const volatile int& stop_flag);

  // Looks the operator group up again (it may have been created with the
  // daemon's user) and logs who the operators are. Call before run().
  void log_operators();

  // True once a client's terminate request was accepted.
  bool terminated() const { return terminate_; }

  // The logged-in connections as the users list shows them: claimed host,
  // kind and activity (http_source.cpp).
  std::vector<UserSnapshot> users();
  // The requests answered since start, by code, and their handling times
  // (http_source.cpp).
  PlotRequestCounters request_counters() const;

 private:
  struct Conn;
  // kPending: a submission prepared and held in the connection's pipeline;
  // its reply goes out once its commit has ended (serve).
  enum class After { kReply, kNoReply, kPending, kClose, kTerminate };
  using Handler = After (Server::*)(Conn&, Request&, Reply&);
  // What an operator's request answers a client that is not one, beyond the
  // refusal status (nullptr: nothing).
  using RefusalText = void (Server::*)(Reply&) const;
  struct HandlerRow {
    int code;  // its row in pqw::kRequests gives the name and who may send it
    Handler fn;
    // The requests that carry on this one's transfer or walk: while one of
    // them has already arrived whole, the client sent it without waiting,
    // so this reply waits to go out with the next ones (0: none).
    std::array<int, 3> continued_by{};
    RefusalText refusal_text = nullptr;
  };
  static const HandlerRow kHandlers[];
  // The row of a request code; nullptr for a code without a handler.
  static const HandlerRow* handler_row(int code);
  // True when the reply to a request of code waits for the one to the
  // request already received after it (code ahead; -1 none): ahead is among
  // the row's continued_by.
  static bool reply_waits(int code, int ahead);
  // START refused to a client that is not an operator: the console shows
  // this explanation.
  void start_refusal_text(Reply& rep) const;

  void serve(Conn* c);
  // The connection's next request, read whole and split into req; false
  // (logged) when the connection ends: closed, idle before a login, or a
  // bad frame.
  bool next_request(Conn& c, FrameReader& reader, std::array<char, kMaxBody + 1>& body, Request& req,
                    const char* ctx);
  // Counts an answered request and its handling time (started: steady_ns).
  void count_request(int code, std::int64_t started);
  // True while c's held submissions may wait for the next request (code
  // ahead, -1 when it has not arrived whole): it is one of the next job's
  // transfer requests, and the group and the replies held behind it are
  // within their bounds. Anything else (a request of another kind, the end
  // of the buffered input) commits them first.
  static bool continues_pipeline(const Conn& c, int ahead);
  // Commits the connection's held submissions together and appends their
  // replies, each followed by the replies that came after it, to out.
  void commit_pipeline(Conn& c, std::string& out);
  After dispatch(Conn& c, Request& req, Reply& rep, const char* ctx);
  After dispatch_one(Conn& c, Request& req, Reply& rep, const char* ctx);
  static After refuse(Reply& rep);
  bool decode(Conn& c, Request& r, const char* fmt, ...);
  // Logs the refusal of one of c's requests, folded with the refusals of
  // the same kind from the same peer (log_folded), and counts it against
  // the connection's budget (--max-refusals in 10 s).
  void log_refusal(Conn& c, LogLevel level, const char* kind, const char* ctx, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  // True once c has spent its budget of refusals; then dispatch closes it.
  bool over_refusal_budget(const Conn& c) const;
  // False (logged) when a decoder reported faults (STREAM_FAULT_*).
  bool matched(Conn& c, const Request& r, int faults);
  // decode with the request's encode format; the destinations are checked
  // against the format when compiled.
  template <int Code, class... A>
  bool decode_as(Conn& c, Request& r, A... args) {
    static_assert(pqw::args_match<A...>(pqw::request<Code>().encode, false),
                  "destinations do not match the request's encode format");
    return decode(c, r, pqw::request<Code>().encode, args...);
  }
  // Ends the connection's job file transfer: an upload not submitted is
  // removed, a download closed.
  void drop_transfer(Conn& c);

  After on_login(Conn&, Request&, Reply&);
  After on_logout(Conn&, Request&, Reply&);
  After on_start(Conn&, Request&, Reply&);
  After on_stop(Conn&, Request&, Reply&);
  After on_reset(Conn&, Request&, Reply&);
  After on_restart(Conn&, Request&, Reply&);
  After on_create(Conn&, Request&, Reply&);
  After on_open(Conn&, Request&, Reply&);
  After on_read(Conn&, Request&, Reply&);
  After on_write(Conn&, Request&, Reply&);
  After on_close(Conn&, Request&, Reply&);
  After on_submit(Conn&, Request&, Reply&);
  After on_first_job(Conn&, Request&, Reply&);
  After on_next_job(Conn&, Request&, Reply&);
  After on_mod_job(Conn&, Request&, Reply&);
  After on_move_job(Conn&, Request&, Reply&);
  After on_del_job(Conn&, Request&, Reply&);
  After on_purge(Conn&, Request&, Reply&);
  After on_add_queue(Conn&, Request&, Reply&);
  After on_del_queue(Conn&, Request&, Reply&);
  After on_get_queue(Conn&, Request&, Reply&);
  After on_first_queue(Conn&, Request&, Reply&);
  After on_next_queue(Conn&, Request&, Reply&);
  After on_mod_queue(Conn&, Request&, Reply&);
  After on_set_njt(Conn&, Request&, Reply&);
  After on_set_closed(Conn&, Request&, Reply&);
  After on_action(Conn&, Request&, Reply&);
  After on_users_first(Conn&, Request&, Reply&);
  After on_users_next(Conn&, Request&, Reply&);
  After on_set_dir(Conn&, Request&, Reply&);
  After on_set_mcl(Conn&, Request&, Reply&);
  After on_terminate(Conn&, Request&, Reply&);
  After on_version(Conn&, Request&, Reply&);
  After on_probe(Conn&, Request&, Reply&);

  void queue_reply(Reply& rep, Status status, const QueueView& v);
  void job_reply(Reply& rep, Status status, const JobView& v);
  bool decode_profile(Conn& c, Request& r, QueueProfile& p);
  bool path_refused(Conn& c, const char* what, std::string_view path);
  // Who the peer of a new connection is: local or not, its user, whether it
  // is an operator, its key among the slots.
  void identify(Conn& c, const sockaddr_storage& peer);
  // Finds the new connection's slot under conns_mu_; false when refused.
  bool take_slot(Conn& c);
  std::string users_list();
  // The connection's peer as the job rights and the owner of its jobs see it.
  static Requester requester(const Conn& c);

  Node& node_;
  ServerConfig cfg_;
  AccessList access_;
  OperatorRules operators_;
  SlotLimits slots_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> terminate_{false};

  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::map<int, Conn*> conns_;  // by connection number
  int next_conn_ = 1;
  // Requests by code (the code byte) and the time from a request read to
  // its answer made, for the metrics.
  std::array<std::atomic<std::uint64_t>, 256> request_counts_{};
  Histogram request_latency_;
  // Serves the connections; last, so that its workers are joined before the
  // members they use go.
  WorkerPool pool_;
};

}  // namespace vd
