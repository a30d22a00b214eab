// The HTTP listener put together. One thread accepts the connections and
// reads their request heads (http_admission), the workers answer the
// complete ones (http_workers) through the library's parser and the route
// table (http_routes); one request per connection, so an idle or slow
// client never holds a worker.
#include "http_server.h"

#include <arpa/inet.h>

#include <atomic>

#include "http_admission.h"
#include "http_routes.h"
#include "http_tally.h"
#include "http_workers.h"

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

class HttpServer::Impl {
 public:
  Impl(HttpConfig cfg, SnapshotFn snapshot)
      : cfg_(std::move(cfg)),
        queue_(cfg_.queue_limit),
        routes_(cfg_, std::move(snapshot), tally_),
        admission_(cfg_, queue_, tally_, stopping_),
        workers_(cfg_, queue_, routes_, tally_, stopping_) {}
  ~Impl() { finish(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool start(std::string& err) {
    if (!admission_.open(err)) return false;
    workers_.start();
    admission_.start();
    started_ = true;
    return true;
  }

  // The accepting thread ends first, then the workers answer what it
  // queued and end too.
  void finish() {
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    admission_.join();
    queue_.close();
    workers_.join();
    queue_.close_left();
    admission_.close();
  }

  int port() const { return admission_.port(); }
  HttpCounters counters() const { return tally_.counters(); }

 private:
  HttpConfig cfg_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  HttpTally tally_;
  RequestQueue queue_;
  HttpRoutes routes_;
  HttpAdmission admission_;
  HttpWorkers workers_;
};

HttpServer::HttpServer(HttpConfig cfg, SnapshotFn snapshot)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(snapshot))) {}
HttpServer::~HttpServer() { stop(); }
bool HttpServer::start(std::string& err) { return impl_->start(err); }
int HttpServer::port() const { return impl_->port(); }
void HttpServer::stop() { impl_->finish(); }
HttpCounters HttpServer::counters() const { return impl_->counters(); }

}  // namespace vd
