// The daemon's read-only HTTP listener: the status page, the JSON API and
// the metrics, on a port of its own with its own threads, so that the plot
// port never waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_view.h"
#include "store.h"

namespace vd {

struct HttpConfig {
  std::string address;  // numeric IPv4 or IPv6 address to bind
  int port = 0;         // 0: any free port
  std::vector<std::string> allow;
  std::vector<std::string> allow_operator;  // admitted as well (the view changes nothing)
  // Threads answering complete requests; 0: the machine's hardware threads,
  // 4 to 16. Connections still sending their heads never hold one.
  int workers = 0;
  int queue_limit = 32;          // complete requests waiting for a worker; more are answered 503
  int head_timeout_ms = 5000;    // a request's head must be complete this long after accept (else 408)
  int idle_timeout_ms = 2000;    // and none of its waits for more bytes may last longer (else 408)
  int write_timeout_ms = 10000;  // an answer must be taken within this
  // Connections of one address at once. A newcomer beyond it closes that
  // address's connection waiting longest for its head (408); when all are
  // being answered, the newcomer is answered 503.
  int per_address = 16;
  // Connections still sending their heads, in all; beyond it the one
  // waiting longest of the address holding the most is closed (408).
  int max_waiting = 256;
  std::size_t max_head = 8192;    // request line and headers, bytes
  std::size_t max_target = 2048;  // request target, bytes
  bool verbose = false;           // log every request
  // Reads accounting records for /api/accounting (Node::accounting's
  // arguments); null: the path answers 404.
  std::function<bool(std::time_t since, const std::string& queue, std::int64_t after, int limit,
                     std::vector<AccountingRecord>& out)>
      accounting;
};

// Parses "ADDR:PORT" ("127.0.0.1:8080", "[::1]:0", ":8080" for every
// address) into cfg.address and cfg.port. false with err set.
bool parse_http_address(std::string_view text, HttpConfig& cfg, std::string& err);

class HttpServer {
 public:
  // snapshot is called from the listener's threads for every request that
  // shows the node; it copies the model under the model's own lock.
  using SnapshotFn = std::function<NodeSnapshot()>;
  HttpServer(HttpConfig cfg, SnapshotFn snapshot);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the port and starts serving: one thread accepts and reads the
  // request heads of every connection, the workers answer the complete
  // ones. false with err set (bad --allow entry, address in use).
  bool start(std::string& err);
  // The bound port (the chosen one when configured with 0).
  int port() const;
  // Stops accepting, ends the connections in progress and joins the threads.
  void stop();

  HttpCounters counters() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vd
