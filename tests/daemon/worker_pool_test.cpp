// The connections' worker pool: workers are reused, the pool grows so that
// no task waits while it is under its limit, idle workers linger and then
// go down to the warm ones, and stop joins every worker.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool await_waiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(WorkerPool, ReusesAnIdleWorkerAndGrowsWhenAllAreBusy) {
  vd::WorkerPool pool({8, 2, 10s});
  std::string why;
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  auto note = [&] {
    std::lock_guard lk(mu);
    ids.insert(std::this_thread::get_id());
    ++done;
  };
  // One after another: the same worker serves them all.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.run(note, why)) << why;
    ASSERT_TRUE(eventually([&] { return done == i + 1 && pool.idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.workers(), 1);

  // Tasks that all wait at once: each gets a worker of its own up to the
  // limit; the ones past it wait in line and run once a worker is free.
  Gate gate;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.run([&] { gate.pass(); }, why)) << why;
  ASSERT_TRUE(gate.await_waiting(8)) << "below the limit no task waits for a worker";
  EXPECT_EQ(pool.workers(), 8);
  gate.release();
  ASSERT_TRUE(gate.await_waiting(10));
  ASSERT_TRUE(eventually([&] { return pool.idle() == 8; }));
}

TEST(WorkerPool, IdleWorkersLingerThenOnlyTheWarmOnesStay) {
  vd::WorkerPool pool({16, 2, 50ms});
  std::string why;
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.run([&] { gate.pass(); }, why)) << why;
  ASSERT_TRUE(gate.await_waiting(6));
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.workers() == 2; })) << pool.workers() << " workers";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.workers(), 2) << "the warm workers stay past the linger time";
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.run([&] { ran = true; }, why));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, StopWaitsForTheTasksAndJoinsEveryWorker) {
  std::atomic<int> ended{0};
  std::string why;
  {
    vd::WorkerPool pool({4, 1, 10s});
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(pool.run(
          [&] {
            std::this_thread::sleep_for(5ms);
            ++ended;
          },
          why));
    pool.stop();
    EXPECT_EQ(ended, 12) << "queued tasks run before the workers go";
    EXPECT_EQ(pool.workers(), 0);
    EXPECT_FALSE(pool.run([] {}, why));
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(ended, 12);
}

}  // namespace
