// The fake clock and outputs of the in-process despooler tests.
#include "node_fakes.h"

namespace vdtest {

// Lets tests steer the time a despooler waits on and keeps its output in memory. A despooler
// waiting on the clock leaves its mutex and condition variable there and sleeps; await_sleeper
// tells a test that this has happened, and run_free then wakes it and moves time on to the due
// time. Each copy opened gets a record in the outputs object, which its sink finds by index. One
// mutex there guards records, lists and injected faults, so a test may read while a despooler
// writes.
void FakeClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                           const std::function<bool()>& done) {
  {
    std::lock_guard g(m_);
    if (free_) {
      // The maximum keeps time from going back when due has already passed.
      now_ = std::max(now_, due);
      return;
    }
    waiter_mu_ = lk.mutex();
    waiter_cv_ = &cv;
    ++sleepers_;
  }
  changed_.notify_all();
  // run_free() takes the waiter's lock before it wakes it, so a wake cannot
  // fall between the check and the wait.
  while (!done() && now() < due) {
    {
      std::lock_guard g(m_);
      if (free_) break;
    }
    cv.wait(lk);
  }
  std::lock_guard g(m_);
  if (free_) now_ = std::max(now_, due);
  --sleepers_;
}

void FakeClock::run_free() {
  std::mutex* mu;
  std::condition_variable* cv;
  {
    std::lock_guard g(m_);
    free_ = true;
    // With no sleeper the stored pointers may belong to a wait that has ended, so they are not
    // used.
    mu = sleepers_ ? waiter_mu_ : nullptr;
    cv = waiter_cv_;
  }
  // m_ is released by now. wait_until locks m_ while holding the waiter's lock, so nesting the two
  // here in the other order could deadlock.
  if (mu) {
    std::lock_guard g(*mu);
    cv->notify_all();
  }
}

bool FakeClock::await_sleeper() {
  std::unique_lock g(m_);
  return changed_.wait_for(g, std::chrono::seconds(10), [&] { return sleepers_ > 0; });
}

class FakeSink final : public vd::CopySink {
 public:
  FakeSink(FakeOutputs& o, std::size_t index) : o_(o), index_(index) {}
  bool write(const char* p, std::size_t n, std::int64_t off, std::string& why) override {
    std::lock_guard g(o_.m_);
    FakeCopy& c = o_.copies_[index_];
    // A block that would pass the limit is refused whole: with a limit of 100 and 80 bytes held,
    // 30 more fail and the copy stays at 80, while 20 more fit.
    if (o_.fail_after_ >= 0 && static_cast<std::int64_t>(c.bytes.size() + n) > o_.fail_after_) {
      why = "No space left on device";
      return false;
    }
    if (c.first_offset < 0) c.first_offset = off;
    c.bytes.append(p, n);
    return true;
  }
  bool finish(bool complete, bool keep_partial, std::string&) override {
    std::lock_guard g(o_.m_);
    o_.copies_[index_].end = complete       ? FakeCopy::End::kComplete
                             : keep_partial ? FakeCopy::End::kKept
                                            : FakeCopy::End::kDropped;
    return true;
  }

 private:
  FakeOutputs& o_;
  // An index stays valid when a later open_copy makes the vector move its records; a pointer would
  // not.
  std::size_t index_;
};

bool FakeOutputs::hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                                  std::string&) {
  std::lock_guard g(m_);
  spooled_.push_back(queue + " " + std::to_string(copies) + " " + file);
  return true;
}

std::unique_ptr<vd::CopySink> FakeOutputs::open_copy(const vd::OutputTarget&, int id, int copy, bool fresh,
                                                     std::string& why) {
  std::lock_guard g(m_);
  if (fail_open_) {
    why = "cannot open the line: Permission denied";
    return nullptr;
  }
  copies_.push_back({id, copy, fresh, -1, "", FakeCopy::End::kOpen});
  return std::make_unique<FakeSink>(*this, copies_.size() - 1);
}

void FakeOutputs::discard_part(const vd::OutputTarget&, int, int copy) {
  std::lock_guard g(m_);
  discarded_.push_back(copy);
}

void FakeOutputs::message(const std::string&, const std::string& text) {
  std::lock_guard g(m_);
  messages_.push_back(text);
}

void FakeOutputs::fail_open(bool on) {
  std::lock_guard g(m_);
  fail_open_ = on;
}

void FakeOutputs::fail_after(std::int64_t bytes) {
  std::lock_guard g(m_);
  fail_after_ = bytes;
}

std::vector<FakeCopy> FakeOutputs::copies() {
  std::lock_guard g(m_);
  return copies_;
}

std::vector<std::string> FakeOutputs::messages() {
  std::lock_guard g(m_);
  return messages_;
}

std::vector<std::string> FakeOutputs::spooled() {
  std::lock_guard g(m_);
  return spooled_;
}

std::vector<int> FakeOutputs::discarded() {
  std::lock_guard g(m_);
  return discarded_;
}

}  // namespace vdtest
