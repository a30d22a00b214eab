// A latency histogram with fixed bucket bounds, observed from any thread
// without a lock; the metrics render it in the Prometheus histogram form.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vd {

class Histogram {
 public:
  // Upper bounds in seconds of every bucket but the last (+Inf).
  static constexpr std::array<double, 12> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                  0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
  void observe(double seconds);

  struct Counts {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // not cumulative; last is +Inf
    std::uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Counts counts() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace vd
