// The HTTP listener's counters for the metrics: answers by status code, the
// latency of the requests the routes answered, and the connections refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "histogram.h"
#include "http_view.h"

namespace vd {

// Safe to use from any thread.
class HttpTally {
 public:
  // One answer with status code.
  void count(int code) {
    std::lock_guard lk(mu_);
    ++by_code_[code];
  }
  // A request the routes answered, in secs.
  void observe(double secs) { latency_.observe(secs); }
  // A connection not admitted, or shed before its answer.
  void refuse() { ++refused_; }

  // The counters as the metrics render them.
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
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> by_code_;
  Histogram latency_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace vd
