// The despooler's time: the emulated plotter speed paces output against a
// clock, which tests replace by one they advance themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vd {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Waits on cv, with lk held on entry and on return, until due has come
  // or done() holds; done() is checked with lk held, at every wake.
  virtual void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                          const std::function<bool()>& done) = 0;
};

// Real time.
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                  const std::function<bool()>& done) override {
    cv.wait_until(lk, due, done);
  }
};

}  // namespace vd
