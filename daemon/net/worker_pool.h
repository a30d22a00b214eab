// A pool of reusable worker threads for the daemon's connections. A task
// goes to an idle worker; when none is idle and the pool is under its limit
// a new worker starts, so below the limit no task waits for a worker. A
// worker without work waits for the next task for the linger time, then
// exits unless it is one of the few kept warm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "settings.h"

namespace vd {

class WorkerPool {
 public:
  struct Limits {
    int max_workers = kDefaultMaxClients;  // at least the connection limit, so that no connection waits
    int warm = 4;                          // idle workers kept past the linger time
    std::chrono::milliseconds linger{std::chrono::seconds(30)};
  };
  explicit WorkerPool(Limits limits) : limits_(limits) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands task to a worker. At the limit it waits in line for the first
  // worker that finishes. false (task dropped, why set) when it needs a new
  // worker that cannot be started, or the pool is stopping.
  bool run(std::function<void()> task, std::string& why);

  // Waits for every queued and running task to end and joins every worker.
  // The pool takes no task afterwards.
  void stop();

  // Workers alive and idle, for tests.
  int workers() const;
  int idle() const;

 private:
  using Workers = std::list<std::thread>;
  void work(Workers::iterator self);
  void reap(std::unique_lock<std::mutex>& lk);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task arrived, or stop
  std::condition_variable gone_cv_;  // a worker exited
  std::deque<std::function<void()>> tasks_;
  Workers workers_;   // alive
  Workers finished_;  // exited, not yet joined
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vd
