// Counts of durations by bucket.
#include "histogram.h"

namespace vd {

// Puts each duration in the first bucket whose bound is not below it, so 0.003 s lands under
// 0.005, and adds it to a nanosecond sum; counts() totals the buckets it has just read.
void Histogram::observe(double seconds) {
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  double ns = seconds > 0 ? seconds * 1e9 : 0;
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    c.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    c.count += c.buckets[i];
  }
  c.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return c;
}

}  // namespace vd
