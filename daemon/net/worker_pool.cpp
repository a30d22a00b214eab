// The connections' worker pool (worker_pool.h).
#include "worker_pool.h"

#include <system_error>

namespace vd {

bool WorkerPool::run(std::function<void()> task, std::string& why) {
  std::unique_lock lk(mu_);
  reap(lk);
  if (stopping_) {
    why = "the daemon is stopping";
    return false;
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= static_cast<std::size_t>(idle_)) {
    // Woken after the lock is let go, the worker does not block on it at once.
    lk.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (static_cast<int>(workers_.size()) >= limits_.max_workers) return true;  // waits in line
  try {
    workers_.emplace_front();
    // The new worker needs mu_ before it looks at its own entry.
    workers_.front() = std::thread(&WorkerPool::work, this, workers_.begin());
  } catch (const std::system_error& e) {
    why = e.what();
    workers_.pop_front();
    tasks_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::work(Workers::iterator self) {
  std::unique_lock lk(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_cv_.wait_for(lk, limits_.linger, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && idle_ >= limits_.warm) break;  // enough others stay warm
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lk.lock();
  }
  finished_.splice(finished_.end(), workers_, self);
  gone_cv_.notify_all();
}

// Joins the workers that have exited; their threads end without the lock.
void WorkerPool::reap(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return;
  Workers done;
  done.swap(finished_);
  lk.unlock();
  for (auto& t : done) t.join();
  lk.lock();
}

void WorkerPool::stop() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  gone_cv_.wait(lk, [&] { return workers_.empty(); });
  reap(lk);
}

int WorkerPool::workers() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(workers_.size());
}

int WorkerPool::idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

}  // namespace vd
