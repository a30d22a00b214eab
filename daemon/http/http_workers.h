// The HTTP listener's workers: threads that take the complete requests off
// the queue, refuse early what the view never answers (an oversized head,
// a method other than GET or HEAD, a long target) and hand the rest to the
// routes, one request per connection.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_admission.h"
#include "http_routes.h"
#include "http_server.h"
#include "http_tally.h"

namespace vd {

class HttpWorkers {
 public:
  HttpWorkers(const HttpConfig& cfg, RequestQueue& queue, HttpRoutes& routes, HttpTally& tally,
              const std::atomic<bool>& stopping)
      : cfg_(cfg), queue_(queue), routes_(routes), tally_(tally), stopping_(stopping) {}
  HttpWorkers(const HttpWorkers&) = delete;
  HttpWorkers& operator=(const HttpWorkers&) = delete;

  // Starts the configured number of threads (HttpConfig::workers).
  void start();
  // Waits for every thread to end; they end once the queue is closed and
  // empty.
  void join();

 private:
  void work();
  void serve(PendingRequest& w);
  void refuse(ConnStream& strm, const std::string& who, int code, const char* reason, const char* why,
              std::string_view extra = "");

  const HttpConfig& cfg_;
  RequestQueue& queue_;
  HttpRoutes& routes_;
  HttpTally& tally_;
  const std::atomic<bool>& stopping_;
  std::vector<std::thread> threads_;
};

}  // namespace vd
