// The despooler's state machine and its thread: taking jobs through the
// model, writing their copies through the output seam without the lock,
// and every stop applied in one place (apply_stop).
#include "despooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "log.h"
#include "wire/records.h"

namespace vd {
namespace {}  // namespace

bool StopRequest::from_word(int word, StopRequest& out) {
  if ((word & 0x77) == 0 || (word & ~0x77) != 0) return false;
  out.timing = (word & 1)   ? StopTiming::kAtOnce
               : (word & 2) ? StopTiming::kEndOfPlot
               : (word & 4) ? StopTiming::kEndOfJob
                            : StopTiming::kAtOnce;
  out.action = (word & 64) ? StopAction::kKill : (word & 32) ? StopAction::kDown : StopAction::kStop;
  return true;
}

void StopRequest::merge(const StopRequest& r) {
  if (!pending() || r.timing < timing) timing = r.timing;
  action = std::max(action, r.action);
}

Despooler::Despooler(DespoolModel& model, DespoolerEnv env) : model_(model), env_(std::move(env)) {}

Despooler::~Despooler() {
  if (thread_.joinable()) thread_.join();
}

bool Despooler::running() const {
  return state_ == DespoolerState::kDeciding || state_ == DespoolerState::kIdle ||
         state_ == DespoolerState::kPlotting;
}

int Despooler::stopped_job() const {
  return state_ == DespoolerState::kPlotting || state_ == DespoolerState::kDeciding ? 0 : job_;
}

bool Despooler::at_rest() const {
  return !up() ||
         ((state_ == DespoolerState::kIdle || state_ == DespoolerState::kStopped) && !stop_.pending());
}

bool Despooler::ended() {
  // The thread sets kDown as its last locked step, so joining it now
  // cannot wait for the lock the caller holds.
  if (state_ == DespoolerState::kDown && thread_.joinable()) thread_.join();
  return !thread_.joinable();
}

bool Despooler::adopt_stopped_job(int id) {
  if (up() || job_ != 0) return false;
  job_ = id;
  return true;
}

void Despooler::job_gone(int id) {
  if (job_ == id && state_ != DespoolerState::kPlotting) job_ = 0;
}

std::string Despooler::stopped_activity() const {
  return name_ + (job_ ? ": Stopped, job " + std::to_string(job_) + " stopped part-way" : ": Stopped");
}

// A request that let it decide, or a state that came to rest, is seen by
// those who wait.
void Despooler::settled() { env_.changed.notify_all(); }

bool Despooler::start(std::unique_lock<std::mutex>&, const std::string& name, const OutputTarget& target,
                      std::string& message) {
  name_ = name;
  target_ = target;
  failure_.clear();
  failure_time_ = 0;
  stop_ = {};
  state_ = job_ == 0 ? DespoolerState::kDeciding : DespoolerState::kStopped;
  activity_ = state_ == DespoolerState::kStopped ? stopped_activity() : name + ": Starting";
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    state_ = DespoolerState::kDown;
    message = "The despooler of queue " + name + " cannot be started: " + e.what();
    return false;
  }
  VD_INFO("despooler", "queue %s: despooler raised (output mode %d)", log_safe(name).c_str(), target.mode);
  return true;
}

void Despooler::stop(std::unique_lock<std::mutex>& lk, const StopRequest& r) {
  stop_.merge(r);
  if (state_ != DespoolerState::kPlotting) {
    // No job in progress: the request applies it, as the thread would.
    apply_stop(false);
    return;
  }
  wake_.notify_all();
  if (!r.at_once()) return;
  // The thread applies it at its next block; waiting for that keeps a
  // listing that follows the reply from showing the queue still running.
  auto self = shared_from_this();
  env_.changed.wait_for(lk, std::chrono::seconds(2), [&] { return !up() || !stop_.pending(); });
}

void Despooler::reset_stops(std::unique_lock<std::mutex>& lk) {
  stop_ = {};
  if (state_ == DespoolerState::kStopped && job_ == 0) state_ = DespoolerState::kDeciding;
  settled();
  wake(lk);
}

RestartResult Despooler::restart(std::unique_lock<std::mutex>& lk, int choice) {
  if (choice < 1 || choice > 4) return RestartResult::kBadChoice;
  if (state_ != DespoolerState::kStopped || job_ == 0) return RestartResult::kNoStoppedJob;
  const int id = job_;
  job_ = 0;
  stop_ = {};
  if (choice == 3) {
    VD_INFO("despooler", "queue %s: stopped job %d deleted", log_safe(name_).c_str(), id);
    if (!model_.settle(id, JobSettle::kDeleted, "deleted at the restart choice")) {
      job_ = id;  // the job stays stopped, and the despooler with it
      settled();
      return RestartResult::kStoreFailed;
    }
  } else {
    if (choice == 4) {
      model_.settle(id, JobSettle::kRetained, "retained for later by a restart choice");
    } else {
      model_.settle(id, choice == 1 ? JobSettle::kContinued : JobSettle::kStartedOver);
      job_ = id;  // taken first
    }
    VD_INFO("despooler", "queue %s: stopped job %d restart choice %d", log_safe(name_).c_str(), id, choice);
  }
  state_ = DespoolerState::kDeciding;
  settled();
  wake(lk);
  return RestartResult::kDone;
}

void Despooler::wake(std::unique_lock<std::mutex>& lk) {
  if (state_ == DespoolerState::kIdle)
    state_ = DespoolerState::kDeciding;
  else if (state_ != DespoolerState::kDeciding)
    return;
  wake_.notify_all();
  auto self = shared_from_this();
  env_.changed.wait_for(lk, std::chrono::seconds(2), [&] { return state_ != DespoolerState::kDeciding; });
}

void Despooler::shutdown(std::unique_lock<std::mutex>& lk) {
  if (up()) {
    stop_.merge({StopTiming::kAtOnce, StopAction::kShutdown});
    if (state_ == DespoolerState::kPlotting)
      wake_.notify_all();
    else
      apply_stop(false);
  }
  env_.changed.wait(lk, [&] { return state_ == DespoolerState::kDown; });
  if (thread_.joinable()) thread_.join();
}

// The pending stop comes into force: the job the despooler holds settles
// by the stop's action (cut: it was being plotted; a job taken first after
// a restart choice counts as cut, since it has not been taken yet), then
// the state follows it: stop -> stopped, any other -> down.
void Despooler::apply_stop(bool cut) {
  const StopAction action = stop_.action;
  cut = cut || (state_ == DespoolerState::kDeciding && job_ != 0);
  stop_ = {};
  if (job_ != 0) {
    const int id = job_;
    PlotJob j;
    model_.job(id, j);
    if (action == StopAction::kKill) {
      env_.outputs->discard_part(target_, id, j.copies_done + 1);
      model_.message(target_, head(id) + " killed, held", false);
      model_.settle(id, JobSettle::kKilled, "killed by a stop request");
      job_ = 0;
    } else if (action == StopAction::kShutdown) {
      if (cut) {
        model_.settle(id, JobSettle::kRequeued);  // a job stopped part-way stays stopped
        job_ = 0;
      }
    } else if (cut) {
      model_.message(target_,
                     head(id) + " stopped at copy " + std::to_string(j.copies_done + 1) + ", byte " +
                         std::to_string(j.offset),
                     false);
      model_.settle(id, JobSettle::kStopped);
    }
  }
  if (action == StopAction::kStop) {
    state_ = DespoolerState::kStopped;
    activity_ = stopped_activity();
  } else {
    state_ = DespoolerState::kEnding;
    activity_ = name_ + ": Down";
    VD_INFO("despooler", "queue %s: despooler down", log_safe(name_).c_str());
  }
  settled();
  wake_.notify_all();
}

std::string Despooler::head(int id) {
  PlotJob j;
  model_.job(id, j);
  return "Job " + std::to_string(id) + " " + j.name;
}

void Despooler::run() {
  std::unique_lock lk(env_.mu);
  while (state_ != DespoolerState::kEnding) {
    switch (state_) {
      case DespoolerState::kStopped:
        activity_ = stopped_activity();
        wake_.wait(lk);
        break;
      case DespoolerState::kIdle:
        wake_.wait(lk);
        if (state_ == DespoolerState::kIdle) state_ = DespoolerState::kDeciding;
        break;
      case DespoolerState::kDeciding:
        decide();
        break;
      case DespoolerState::kPlotting:
        plot(lk);
        break;
      case DespoolerState::kDown:
      case DespoolerState::kEnding:
        break;
    }
  }
  // The last locked step: from here the thread may be joined.
  state_ = DespoolerState::kDown;
  settled();
}

// Takes the job to start first or the next released one; idle when none.
void Despooler::decide() {
  const int first = job_;
  job_ = 0;
  PlotJob j;
  if (!model_.take_job(first, j)) {
    activity_ = name_ + ": Idle, waiting for jobs";
    state_ = DespoolerState::kIdle;
    settled();
    return;
  }
  job_ = j.id;
  state_ = DespoolerState::kPlotting;
  settled();
  const bool resumed = j.copies_done > 0 || j.offset > 0;
  model_.message(target_, head(j.id) + (resumed ? " continued" : " started") + " on queue " + name_, false);
}

// Plots the job without the lock, then settles it.
void Despooler::plot(std::unique_lock<std::mutex>& lk) {
  PlotJob j;
  model_.job(job_, j);
  std::string why;
  lk.unlock();
  const Outcome o = plot_job(j, why);
  lk.lock();
  end_job(o, why);
}

// Settles the job after plot_job; a stop still pending once it has ended
// comes into force now.
void Despooler::end_job(Outcome o, const std::string& why) {
  const int id = job_;
  if (o == Outcome::kStopped) {
    apply_stop(true);
    return;
  }
  if (o == Outcome::kDone) {
    failure_.clear();
    failure_time_ = 0;
    model_.message(target_, head(id) + " ended on queue " + name_, false);
    model_.settle(id, JobSettle::kPlotted);
  } else {
    // A failure is what an operator must see: the queue shows it as
    // failing, the job keeps the reason, the log has it at WARN.
    const std::string reason = why.empty() ? "the output failed" : why;
    failure_ = reason;
    failure_time_ = std::time(nullptr);
    model_.message(target_, head(id) + " failed, held: " + reason, true);
    model_.settle(id, JobSettle::kFailed, reason, failure_time_);
  }
  job_ = 0;
  state_ = DespoolerState::kDeciding;
  if (stop_.pending()) apply_stop(false);
}

// Writes the job out; runs without the lock, taking it only briefly to
// publish progress and read stop requests.
Despooler::Outcome Despooler::plot_job(const PlotJob& s, std::string& why) {
  const OutputTarget& t = target_;  // fixed while the thread runs
  if (!t.mcl.empty() && !env_.outputs->message_line_usable(t.mcl, why)) return Outcome::kFailed;
  if (pq_mode_needs_queue(t.mode) && s.copies_done == 0 && s.offset == 0) {
    {
      std::lock_guard lk(env_.mu);
      activity_ = name_ + ": Handing job " + std::to_string(s.id) + " to system queue " + t.sysq;
    }
    if (!env_.outputs->hand_to_spooler(t.sysq, s.copies, s.file, why)) return Outcome::kFailed;
    if (!pq_mode_needs_directory(t.mode)) return Outcome::kDone;
  }
  if (!pq_mode_needs_line(t.mode) && !pq_mode_needs_directory(t.mode)) return Outcome::kDone;
  const std::unique_ptr<JobReader> in = env_.files->open_job(s.file);
  if (!in) {
    why = "cannot read job file " + s.file + ": " + strerror(errno);
    return Outcome::kFailed;
  }
  return plot_copies(s, *in, why);
}

// Takes the next copy to write, with the lock: false when every copy is
// written. copy is its number, fresh whether it starts at byte 0.
bool Despooler::next_copy(int id, int& copy, bool& fresh) {
  std::lock_guard lk(env_.mu);
  PlotJob j;
  if (!model_.job(id, j) || j.copies_done >= j.copies) return false;
  copy = j.copies_done + 1;
  fresh = j.offset == 0;
  activity_ = name_ + ": Plotting job " + std::to_string(id) + " " + j.name + ", copy " +
              std::to_string(copy) + " of " + std::to_string(j.copies);
  return true;
}

// After a block: publishes the position and, when paced, waits until due.
// What interrupts the copy: the node's shutdown, or a stop at once (one that
// comes during the wait after the last block lets the copy end).
Despooler::Interrupt Despooler::after_block(int id, int copy, std::int64_t offset, std::int64_t size,
                                            bool paced, Clock::TimePoint due) {
  std::unique_lock lk(env_.mu);
  model_.progress(id, copy - 1, offset);
  const auto interrupt = [&] {
    return stop_.action == StopAction::kShutdown ? Interrupt::kShutdown : Interrupt::kStop;
  };
  if (stop_.at_once()) return interrupt();
  if (!paced) return Interrupt::kNone;
  env_.clock->wait_until(lk, wake_, due, [&] { return stop_.at_once(); });
  if (stop_.at_once() && (offset < size || stop_.action == StopAction::kShutdown)) return interrupt();
  return Interrupt::kNone;
}

// A copy has been written whole. true when a stop now stops the job before
// its next copy: at once, at the end of the plot.
bool Despooler::copy_ended(int id, int copy) {
  std::lock_guard lk(env_.mu);
  model_.progress(id, copy, 0);
  PlotJob j;
  model_.job(id, j);
  const StopTiming timing = stop_.timing;
  return j.copies_done < j.copies && (timing == StopTiming::kAtOnce || timing == StopTiming::kEndOfPlot);
}

Despooler::Outcome Despooler::plot_copies(const PlotJob& s, JobReader& in, std::string& why) {
  std::int64_t offset = s.offset;
  int copy = 0;
  bool fresh = false;
  while (next_copy(s.id, copy, fresh)) {
    const Outcome o = plot_copy(s, copy, fresh, in, offset, why);
    if (o != Outcome::kDone) return o;
    offset = 0;
    if (copy_ended(s.id, copy)) return Outcome::kStopped;
  }
  return Outcome::kDone;
}

// Writes one copy from offset on: kDone once it is whole and kept.
Despooler::Outcome Despooler::plot_copy(const PlotJob& s, int copy, bool fresh, JobReader& in,
                                        std::int64_t& offset, std::string& why) {
  const std::int64_t size = in.size();
  const long bps = env_.throttle;
  const std::size_t chunk = bps > 0 ? static_cast<std::size_t>(std::clamp<long>(bps / 20, 64, 65536)) : 65536;
  std::vector<char> buf(chunk);
  std::unique_ptr<CopySink> sink = env_.outputs->open_copy(target_, s.id, copy, fresh, why);
  if (!sink) return Outcome::kFailed;
  const auto start = env_.clock->now();
  std::int64_t sent = 0;
  Outcome result = Outcome::kDone;
  Interrupt interrupt = Interrupt::kNone;
  bool copy_done = false;
  while (true) {
    if (offset >= size) {
      copy_done = true;
      break;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(chunk)));
    const ssize_t got = in.read_at(buf.data(), n, offset);
    std::string err;
    if (got <= 0 || !sink->write(buf.data(), static_cast<std::size_t>(got), offset, err)) {
      why = "output failed: " + (got <= 0 ? std::string("job file ended early") : err);
      result = Outcome::kFailed;
      break;
    }
    offset += got;
    sent += got;
    const auto due = start + std::chrono::nanoseconds(bps > 0 ? sent * 1000000000LL / bps : 0);
    interrupt = after_block(s.id, copy, offset, size, bps > 0, due);
    if (interrupt != Interrupt::kNone) {
      result = Outcome::kStopped;
      break;
    }
  }
  // A stopped copy keeps its part for a continue; at shutdown the job
  // starts over, so its part goes.
  std::string finish_error;
  const bool kept = sink->finish(copy_done, interrupt == Interrupt::kStop, finish_error);
  if (!copy_done) return result;
  if (!kept) {
    why = finish_error;
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

}  // namespace vd
