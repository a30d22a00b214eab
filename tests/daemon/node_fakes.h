// A clock the test advances and outputs that record what a despooler
// writes, so the node's despoolers run in process without real time,
// devices or programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "output.h"

namespace vdtest {

class FakeClock final : public vd::Clock {
 public:
  TimePoint now() override {
    std::lock_guard g(m_);
    return now_;
  }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                  const std::function<bool()>& done) override;
  // Lets time run: every wait ends at once, its due time taken as now.
  void run_free();
  // Waits (at most 10 s) until a despooler waits on this clock.
  bool await_sleeper();

 private:
  std::mutex m_;
  std::condition_variable changed_;
  TimePoint now_{};
  bool free_ = false;
  int sleepers_ = 0;
  std::mutex* waiter_mu_ = nullptr;  // the lock and condition of the waiting despooler
  std::condition_variable* waiter_cv_ = nullptr;
};

// One copy as it reached the fake output.
struct FakeCopy {
  enum class End { kOpen, kComplete, kKept, kDropped };
  int id = 0, copy = 0;
  bool fresh = false;
  std::int64_t first_offset = -1;
  std::string bytes;
  End end = End::kOpen;
};

class FakeOutputs final : public vd::Outputs {
 public:
  bool spooler_available() override { return true; }
  bool hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                       std::string& why) override;
  std::unique_ptr<vd::CopySink> open_copy(const vd::OutputTarget& t, int id, int copy, bool fresh,
                                          std::string& why) override;
  void discard_part(const vd::OutputTarget& t, int id, int copy) override;
  void message(const std::string& path, const std::string& text) override;

  // Faults to inject: opening a copy fails; writes fail once this many
  // bytes of a copy are written (-1: never).
  void fail_open(bool on);
  void fail_after(std::int64_t bytes);

  std::vector<FakeCopy> copies();
  std::vector<std::string> messages();
  std::vector<std::string> spooled();  // "queue copies file" of each hand-over
  std::vector<int> discarded();        // copy numbers whose part was removed

 private:
  friend class FakeSink;
  std::mutex m_;
  std::vector<FakeCopy> copies_;
  std::vector<std::string> messages_, spooled_;
  std::vector<int> discarded_;
  bool fail_open_ = false;
  std::int64_t fail_after_ = -1;
};

}  // namespace vdtest
