// The despoolers: one thread per raised queue, in one of three states
// (running, stopped, down), taking jobs in despooler order and writing them
// through the output seam without holding the node's lock. Requests change
// the state with raise, stop, reset and restart; a stop request takes effect
// at its timing with its action.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "io.h"
#include "log.h"
#include "node.h"
#include "node_model.h"
#include "spool.h"

namespace vd {
namespace {

int parse_mode(const PqShort& f) {
  std::string t = field_text(f.data(), f.size());
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  int v = 0;
  bool any = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    any = true;
    if (v > 99) break;
  }
  return any ? v : 0;
}

// A file descriptor closed at scope exit.
struct Fd {
  int fd = -1;
  ~Fd() { io::close_fd(fd); }
};

}  // namespace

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

std::vector<DespoolerInfo> Node::despoolers() {
  std::lock_guard lk(mu_);
  std::vector<DespoolerInfo> out;
  for (auto& q : queues_)
    if (q->desp.up()) out.push_back({q->desp.activity});
  return out;
}

bool Node::await_rest(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return false;
  const std::int64_t qid = q->s.qid;
  return despooler_cv_.wait_for(lk, limit, [&] {
    Queue* x = find_queue(qid);
    return !x || !x->desp.up() || (x->desp.waiting && !x->desp.stop.pending());
  });
}

void Node::join_exited(Queue* q) {
  // Called with the lock held: the thread clears live as its last locked
  // step, so joining it cannot wait for the lock.
  if (!q->desp.up() && !q->desp.live && q->desp.thread.joinable()) q->desp.thread.join();
}

// The queue of that name as settled_queue finds it, once a despooler that a
// stop brought down while it waited for work has ended its thread (it only
// needs the lock for that). After about 2 s the queue is returned with the
// thread still live.
Node::Queue* Node::settled_down(std::unique_lock<std::mutex>& lk, const std::string& name, bool with_jobs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool late = false;
  while (true) {
    Queue* q = settled_queue(lk, name, with_jobs);
    if (!q || q->desp.up() || !q->desp.live || late) return q;
    late = despooler_cv_.wait_until(lk, until) == std::cv_status::timeout;
  }
}

// After a change that may let an idle, running despooler take a job (a
// raise, a reset, a restart choice, a new or released job): waits, at most
// about 2 s, until it has taken one or found none, so that what the client
// fetches after the reply shows it. A despooler busy with a job is not waited
// for. The caller holds lk.
void Node::await_despooler(Queue* q, std::unique_lock<std::mutex>& lk) {
  Despooler& d = q->desp;
  if (!d.running() || d.current_job != 0) return;
  const std::uint64_t target = ++d.wakes;
  const std::int64_t qid = q->s.qid;
  d.cv.notify_all();
  despooler_cv_.wait_for(lk, std::chrono::seconds(2), [&] {
    Queue* x = find_queue(qid);
    return !x || !x->desp.up() || x->desp.decided >= target;
  });
}

// The despooler has decided: it took a job or is about to wait.
void Node::settled(Queue* q) {
  q->desp.decided = q->desp.wakes;
  despooler_cv_.notify_all();
}

// Checks the profile's outputs for a raise and resolves them into t.
// Returns "" when they are usable, else the reason.
std::string Node::check_output(const Queue* q, OutputTarget& t) {
  const std::string name = q->name();
  const QueueProfile& p = q->s.profile;
  int mode = parse_mode(p.output_mode);
  std::string line_text = field_text(p.plotter_line.data(), p.plotter_line.size());
  if (mode == 0 && !line_text.empty()) mode = PQ_MODE_DIRECT;
  if (mode < 1 || mode > 7) return "Output mode of queue " + name + " is not valid";
  t.mode = mode;
  if (pq_mode_needs_line(mode)) {
    t.line = resolve_profile_path(std::string_view(p.plotter_line.data(), p.plotter_line.size()));
    if (t.line.empty())
      return (mode >= 6 ? "Tape device " : "Plotter com line ") + log_safe(line_text, 64) +
             " cannot be opened";
  }
  if (pq_mode_needs_directory(mode)) {
    std::string dir_text = field_text(p.directory.data(), p.directory.size());
    t.dir = resolve_profile_path(std::string_view(p.directory.data(), p.directory.size()));
    struct stat st {};
    if (t.dir.empty() || stat(t.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "Directory pathname " + log_safe(dir_text, 80) + " does not exist";
  }
  if (pq_mode_needs_queue(mode)) {
    t.sysq = field_text(p.system_queue.data(), p.system_queue.size());
    while (!t.sysq.empty() && t.sysq.front() == ' ') t.sysq.erase(t.sysq.begin());
    if (t.sysq.empty()) return "System queue name of queue " + name + " is not set";
    if (!outputs_->spooler_available()) return "The system print spooler command lp was not found";
  }
  std::string mcl_text = field_text(p.message_line.data(), p.message_line.size());
  if (!mcl_text.empty()) {
    t.mcl = resolve_profile_path(std::string_view(p.message_line.data(), p.message_line.size()));
    if (t.mcl.empty())
      VD_WARN("despooler", "queue %s: message line %s cannot be opened; messages go to the log only",
              log_safe(name).c_str(), log_safe(mcl_text).c_str());
  }
  return "";
}

// Down -> running (or stopped, when a job stopped part-way waits for a
// restart choice).
Status Node::raise(const std::string& name, std::string& message, QueueStatus& qs) {
  std::unique_lock lk(mu_);
  Queue* q = settled_down(lk, name, false);  // raised with its profile as committed
  if (!q) {
    message = "Queue " + name + " is not defined on the plot node";
    return Status::kRefused;
  }
  Despooler& d = q->desp;
  if (d.up()) {
    fill_status(q, qs);
    message = "The despooler of queue " + name + " is already started";
    return Status::kBusy;
  }
  if (shutdown_) {
    message = "The plot daemon is shutting down";
    return Status::kRefused;
  }
  OutputTarget target;
  message = check_output(q, target);
  if (!message.empty()) return Status::kRefused;
  join_exited(q);
  if (d.thread.joinable()) {
    message = "The despooler of queue " + name + " is still coming down";
    return Status::kRefused;
  }
  d.target = target;
  d.failure.clear();
  d.failure_time = 0;
  d.state = d.stopped_job == 0 ? DespoolerState::kRunning : DespoolerState::kStopped;
  d.stop = {};
  d.waiting = false;
  d.activity = name + ": Starting";
  d.live = true;
  try {
    d.thread = std::thread([this, q] { despooler_main(q); });
  } catch (const std::system_error& e) {
    d.state = DespoolerState::kDown;
    d.live = false;
    message = "The despooler of queue " + name + " cannot be started: " + e.what();
    return Status::kRefused;
  }
  VD_INFO("despooler", "queue %s: despooler raised (output mode %d)", log_safe(name).c_str(), target.mode);
  const std::int64_t qid = q->s.qid;
  await_despooler(q, lk);
  if (!(q = find_queue(qid))) {
    message = "Queue " + name + " was deleted";  // it came down and went meanwhile
    return Status::kRefused;
  }
  fill_status(q, qs);
  message.clear();
  return Status::kOk;
}

Status Node::stop(const std::string& name, int word) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  Despooler& d = q->desp;
  if (!d.up()) return Status::kNotUp;
  StopRequest r;
  if (!StopRequest::from_word(word, r)) return Status::kInvalid;
  d.stop.merge(r);
  VD_INFO("despooler", "queue %s: stop request %d (timing %d, action %d)", log_safe(name).c_str(), word,
          static_cast<int>(r.timing), static_cast<int>(r.action));
  if (d.waiting && d.current_job == 0 && !shutdown_) {
    // The despooler waits for work: the request applies the stop as the
    // despooler would on waking, without waiting for it to wake and answer.
    stop_waiting(q);
    return Status::kOk;
  }
  d.cv.notify_all();
  if (r.at_once() || d.current_job == 0) {
    // The despooler applies it at its next block, or at once when no job is
    // in progress; waiting for that keeps a listing that follows the reply
    // from showing the queue still running.
    // The queue is found again by id: it may be gone once it is down.
    const std::int64_t qid = q->s.qid;
    despooler_cv_.wait_for(lk, std::chrono::seconds(2), [&] {
      Queue* x = find_queue(qid);
      return !x || !x->desp.up() || !x->desp.stop.pending();
    });
  }
  return Status::kOk;
}

// Clears a pending stop; stopped -> running unless a job stopped part-way
// waits for its restart choice.
Status Node::reset_stops(const std::string& name) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  Despooler& d = q->desp;
  d.stop = {};
  if (d.state == DespoolerState::kStopped && !d.stopped_job) d.state = DespoolerState::kRunning;
  d.cv.notify_all();
  despooler_cv_.notify_all();
  await_despooler(q, lk);
  return Status::kOk;
}

// The choice for the job stopped part-way: 1 continue, 2 start over,
// 3 delete, 4 retain held. The despooler runs again.
Status Node::restart(const std::string& name, int choice) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  if (choice < 1 || choice > 4) return Status::kInvalid;
  Despooler& d = q->desp;
  if (!d.up() || !d.stopped_job) return Status::kNotUp;
  Job* j = jobs_[static_cast<std::size_t>(d.stopped_job)].get();
  d.stopped_job = 0;
  d.stop = {};
  despooler_cv_.notify_all();
  d.state = DespoolerState::kRunning;
  if (j && choice == 3) {
    VD_INFO("despooler", "queue %s: stopped job %d deleted", log_safe(name).c_str(), j->id);
    if (!remove_job(j, JobOutcome::kDeleted, "deleted at the restart choice")) {
      // The job stays stopped, and the despooler with it, as before the request.
      d.stopped_job = j->id;
      d.state = DespoolerState::kStopped;
      return Status::kStoreFailed;
    }
  } else if (j && choice == 4) {
    hold_job(q, j, "retained for later by a restart choice");
    VD_INFO("despooler", "queue %s: stopped job %d restart choice %d", log_safe(name).c_str(), j->id, choice);
  } else if (j) {
    Job m = *j;
    m.stopped = 0;
    if (choice == 2) reset_progress(m);
    d.resume_job = j->id;
    persist_job(m);
    *j = m;
    VD_INFO("despooler", "queue %s: stopped job %d restart choice %d", log_safe(name).c_str(), j->id, choice);
  }
  touch(q);
  await_despooler(q, lk);
  return Status::kOk;
}

void Node::set_activity(Queue* q, std::string text) {
  std::lock_guard lk(mu_);
  q->desp.activity = std::move(text);
}

void Node::notify_line(const Queue* q, const std::string& text, bool warn) {
  if (warn)
    VD_WARN("despooler", "queue %s: %s", log_safe(q->name()).c_str(), log_safe(text, 200).c_str());
  else
    VD_INFO("despooler", "queue %s: %s", log_safe(q->name()).c_str(), log_safe(text, 200).c_str());
  if (!q->desp.target.mcl.empty()) outputs_->message(q->desp.target.mcl, text);
}

// Applies a pending stop while no job is being plotted. Returns true when
// the despooler is to come down.
bool Node::apply_idle_stop(Queue* q) {
  Despooler& d = q->desp;
  const StopAction action = d.stop.action;
  d.stop = {};
  despooler_cv_.notify_all();
  if (action == StopAction::kKill && d.stopped_job) {
    if (Job* j = jobs_[static_cast<std::size_t>(d.stopped_job)].get()) {
      outputs_->discard_part(d.target, j->id, j->copies_done + 1);
      hold_job(q, j, "killed by a stop request");
      notify_line(q, "Job " + std::to_string(j->id) + " " + j->name + " killed, held");
    }
    d.stopped_job = 0;
    touch(q);
  }
  if (action == StopAction::kStop) {
    d.state = DespoolerState::kStopped;
    return false;
  }
  return true;  // down and kill bring the despooler down
}

// Applies the pending stop of a despooler that waits for work, for it: the
// state is then what the despooler would have made it. A despooler stopped
// waits on as it is; one brought down is woken to end its thread.
void Node::stop_waiting(Queue* q) {
  if (apply_idle_stop(q)) {
    come_down(q);
    q->desp.cv.notify_all();
  } else {
    q->desp.activity = stopped_activity(q);
  }
}

std::string Node::stopped_activity(const Queue* q) const {
  const int job = q->desp.stopped_job;
  return q->name() + (job ? ": Stopped, job " + std::to_string(job) + " stopped part-way" : ": Stopped");
}

// The despooler is down; its thread, if still live, only ends.
void Node::come_down(Queue* q) {
  Despooler& d = q->desp;
  d.state = DespoolerState::kDown;
  d.stop = {};
  d.waiting = false;
  d.activity = q->name() + ": Down";
  VD_INFO("despooler", "queue %s: despooler down", log_safe(q->name()).c_str());
  despooler_cv_.notify_all();
}

Node::Job* Node::pick_job(Queue* q) {
  Despooler& d = q->desp;
  if (d.resume_job) {
    Job* j = jobs_[static_cast<std::size_t>(d.resume_job)].get();
    d.resume_job = 0;
    if (j && j->qid == q->s.qid) return j;
  }
  for (int id : order(q)) {
    Job* j = jobs_[static_cast<std::size_t>(id)].get();
    if (j->released && !j->active && !j->deleting && !j->changing) return j;
  }
  return nullptr;
}

// Waits until a request or a job wakes the despooler; lk is held.
void Node::wait_for_work(Queue* q, std::unique_lock<std::mutex>& lk) {
  Despooler& d = q->desp;
  d.waiting = true;
  settled(q);
  d.cv.wait(lk);
  d.waiting = false;
}

void Node::despooler_main(Queue* q) {
  std::unique_lock lk(mu_);
  Despooler& d = q->desp;
  const std::string qname = q->name();
  // A stop applied by a request while the despooler waited may have brought
  // it down already (stop_waiting).
  while (!shutdown_ && d.up()) {
    if (d.stop.pending()) {
      if (apply_idle_stop(q)) break;
      continue;
    }
    if (d.state == DespoolerState::kStopped) {
      d.activity = stopped_activity(q);
      wait_for_work(q, lk);
      continue;
    }
    Job* j = pick_job(q);
    if (!j) {
      d.activity = qname + ": Idle, waiting for jobs";
      wait_for_work(q, lk);
      continue;
    }
    const PlotStart s = begin_job(q, j);
    std::string why;
    lk.unlock();
    const Outcome o = plot_job(q, j, s, why);
    lk.lock();
    if (end_job(q, j, o, why)) break;
  }
  if (d.up()) come_down(q);
  d.live = false;
  despooler_cv_.notify_all();
}

// Marks the job taken; the caller holds the lock.
Node::PlotStart Node::begin_job(Queue* q, Job* j) {
  j->active = true;
  q->desp.current_job = j->id;
  if (j->copies_done == 0 && j->offset == 0) j->started = std::time(nullptr);
  ++stats_.jobs_started;
  touch(q);
  settled(q);
  const bool resumed = j->copies_done > 0 || j->offset > 0;
  notify_line(q, "Job " + std::to_string(j->id) + " " + j->name + (resumed ? " continued" : " started") +
                     " on queue " + q->name());
  return PlotStart{q->name(), j->id, j->file, j->copies, j->copies_done, j->offset};
}

// Settles the job after plot_job; the caller holds the lock. Returns true
// when the despooler is to come down.
bool Node::end_job(Queue* q, Job* j, Outcome o, const std::string& why) {
  q->desp.current_job = 0;
  const std::string head = "Job " + std::to_string(j->id) + " " + j->name;
  switch (o) {
    case Outcome::kDone:
      ++stats_.jobs_finished;
      q->desp.failure.clear();
      q->desp.failure_time = 0;
      notify_line(q, head + " ended on queue " + q->name());
      remove_job(j, JobOutcome::kPlotted, "", true);
      return false;
    case Outcome::kFailed: {
      // A failure is what an operator must see: the queue shows it as
      // failing, the job keeps the reason, the log has it at WARN.
      ++stats_.jobs_failed;
      const std::string reason = why.empty() ? "the output failed" : why;
      q->desp.failure = reason;
      q->desp.failure_time = time(nullptr);
      notify_line(q, head + " failed, held: " + reason, true);
      {
        AccountingRecord rec = accounting_record(q, *j, JobOutcome::kFailed, reason);
        hold_job(q, j, reason, q->desp.failure_time, &rec);
      }
      return false;
    }
    case Outcome::kShutdown:
      // The job stays queued as it was; it is plotted again from the start.
      j->active = false;
      reset_progress(*j);
      touch(q);
      return false;
    case Outcome::kStopped:
      return job_stopped(q, j);
  }
  return false;
}

// A stop came into force during the job: a kill holds it, any other action
// keeps it stopped part-way. Stopped -> stopped state; down and kill ->
// down (returns true).
bool Node::job_stopped(Queue* q, Job* j) {
  Despooler& d = q->desp;
  const StopAction action = d.stop.action;
  d.stop = {};
  despooler_cv_.notify_all();
  const std::string head = "Job " + std::to_string(j->id) + " " + j->name;
  if (action == StopAction::kKill) {
    outputs_->discard_part(d.target, j->id, j->copies_done + 1);
    notify_line(q, head + " killed, held");
    hold_job(q, j, "killed by a stop request");
  } else {
    Job m = *j;
    m.stopped = 1;
    d.stopped_job = j->id;
    notify_line(q, head + " stopped at copy " + std::to_string(j->copies_done + 1) + ", byte " +
                       std::to_string(j->offset));
    persist_job(m);
    *j = m;
    touch(q);
  }
  if (action == StopAction::kStop) {
    d.state = DespoolerState::kStopped;
    return false;
  }
  return true;
}

// Writes the job out; runs without the node's lock, taking it only briefly
// to publish progress and read stop requests.
Node::Outcome Node::plot_job(Queue* q, Job* j, const PlotStart& s, std::string& why) {
  const OutputTarget& t = q->desp.target;  // fixed while the thread runs
  if (!t.mcl.empty() && !outputs_->message_line_usable(t.mcl, why)) return Outcome::kFailed;
  if (pq_mode_needs_queue(t.mode) && s.copies_done == 0 && s.offset == 0) {
    set_activity(q, s.queue + ": Handing job " + std::to_string(s.id) + " to system queue " + t.sysq);
    if (!outputs_->hand_to_spooler(t.sysq, s.copies, s.file, why)) return Outcome::kFailed;
    if (!pq_mode_needs_directory(t.mode)) return Outcome::kDone;
  }
  if (!pq_mode_needs_line(t.mode) && !pq_mode_needs_directory(t.mode)) return Outcome::kDone;
  Fd in{::open(s.file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || fstat(in.fd, &st) != 0) {
    why = "cannot read job file " + s.file + ": " + strerror(errno);
    return Outcome::kFailed;
  }
  return plot_copies(q, j, s, in.fd, st.st_size, why);
}

// Takes the next copy to write, with the lock: false when every copy is
// written. copy is its number, fresh whether it starts at byte 0.
bool Node::next_copy(Queue* q, Job* j, int& copy, bool& fresh) {
  std::lock_guard lk(mu_);
  if (j->copies_done >= j->copies) return false;
  copy = j->copies_done + 1;
  fresh = j->offset == 0;
  q->desp.activity = q->name() + ": Plotting job " + std::to_string(j->id) + " " + j->name + ", copy " +
                     std::to_string(copy) + " of " + std::to_string(j->copies);
  return true;
}

// After a block: publishes the position and, when paced, waits until due.
// What interrupts the copy: a shutdown, or a stop at once (one that comes
// during the wait after the last block lets the copy end).
Node::Interrupt Node::after_block(Queue* q, Job* j, std::int64_t offset, std::int64_t size, bool paced,
                                  Clock::TimePoint due) {
  std::unique_lock lk(mu_);
  Despooler& d = q->desp;
  if (offset > j->offset) stats_.bytes_plotted += static_cast<std::uint64_t>(offset - j->offset);
  j->offset = offset;
  if (shutdown_) return Interrupt::kShutdown;
  if (d.stop.at_once()) return Interrupt::kStop;
  if (!paced) return Interrupt::kNone;
  clock_->wait_until(lk, d.cv, due, [&] { return shutdown_ || d.stop.at_once(); });
  if (shutdown_) return Interrupt::kShutdown;
  if (d.stop.at_once() && offset < size) return Interrupt::kStop;
  return Interrupt::kNone;
}

// A copy has been written whole. true when a stop at once or at the end of
// the plot now stops the job before its next copy.
bool Node::copy_ended(Queue* q, Job* j, int copy) {
  std::lock_guard lk(mu_);
  j->copies_done = copy;
  j->offset = 0;
  const StopTiming timing = q->desp.stop.timing;
  return j->copies_done < j->copies && (timing == StopTiming::kAtOnce || timing == StopTiming::kEndOfPlot);
}

Node::Outcome Node::plot_copies(Queue* q, Job* j, const PlotStart& s, int in, std::int64_t size,
                                std::string& why) {
  const OutputTarget& t = q->desp.target;
  const long bps = cfg_.throttle;
  const std::size_t chunk = bps > 0 ? static_cast<std::size_t>(std::clamp<long>(bps / 20, 64, 65536)) : 65536;
  std::vector<char> buf(chunk);
  std::int64_t offset = s.offset;
  int copy = 0;
  bool fresh = false;
  while (next_copy(q, j, copy, fresh)) {
    std::unique_ptr<CopySink> sink = outputs_->open_copy(t, s.id, copy, fresh, why);
    if (!sink) return Outcome::kFailed;
    const auto start = clock_->now();
    std::int64_t sent = 0;
    Outcome result = Outcome::kDone;
    bool copy_done = false;
    while (true) {
      if (offset >= size) {
        copy_done = true;
        break;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(chunk)));
      const ssize_t got = io::pread_some(in, buf.data(), n, offset);
      std::string err;
      if (got <= 0 || !sink->write(buf.data(), static_cast<std::size_t>(got), offset, err)) {
        why = "output failed: " + (got <= 0 ? std::string("job file ended early") : err);
        result = Outcome::kFailed;
        break;
      }
      offset += got;
      sent += got;
      const auto due = start + std::chrono::nanoseconds(bps > 0 ? sent * 1000000000LL / bps : 0);
      const Interrupt i = after_block(q, j, offset, size, bps > 0, due);
      if (i != Interrupt::kNone) {
        result = i == Interrupt::kStop ? Outcome::kStopped : Outcome::kShutdown;
        break;
      }
    }
    std::string finish_error;
    const bool kept = sink->finish(copy_done, result == Outcome::kStopped, finish_error);
    if (!copy_done) return result;
    if (!kept) {
      why = finish_error;
      return Outcome::kFailed;
    }
    offset = 0;
    if (copy_ended(q, j, copy)) return Outcome::kStopped;
  }
  return Outcome::kDone;
}

}  // namespace vd
