// The node's side of its despoolers: the requests that raise, stop, reset
// and restart them, the check of a profile's outputs at a raise, and the
// model each despooler works on (its queue's jobs, their rows, the node's
// counters).
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "accounting.h"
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

}  // namespace

Node::Queue::Queue(Node& n) : node(n) {
  desp = std::make_shared<Despooler>(
      model, DespoolerEnv{n.mu_, n.despooler_cv_, n.outputs_, n.clock_, n.cfg_.throttle, n.files_});
}

std::unique_ptr<Node::Queue> Node::new_queue() { return std::make_unique<Queue>(*this); }

std::vector<DespoolerInfo> Node::despoolers() {
  std::lock_guard lk(mu_);
  std::vector<DespoolerInfo> out;
  for (auto& q : queues_)
    if (q->desp->up()) out.push_back({q->desp->activity()});
  return out;
}

bool Node::await_rest(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return false;
  std::shared_ptr<Despooler> d = q->desp;  // outlives a queue deleted meanwhile
  return despooler_cv_.wait_for(lk, limit, [&] { return d->at_rest(); });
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
    if (!q || q->desp->state() != DespoolerState::kEnding || late) return q;
    late = despooler_cv_.wait_until(lk, until) == std::cv_status::timeout;
  }
}

// After a change that may let an idle, running despooler take a job (a
// raise, a reset, a restart choice, a new or released job): waits, at most
// about 2 s, until it has taken one or found none, so that what the client
// fetches after the reply shows it. A despooler busy with a job is not waited
// for. The caller holds lk.
void Node::await_despooler(Queue* q, std::unique_lock<std::mutex>& lk) { q->desp->wake(lk); }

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
  std::shared_ptr<Despooler> d = q->desp;
  if (d->up()) {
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
  if (!d->ended()) {
    message = "The despooler of queue " + name + " is still coming down";
    return Status::kRefused;
  }
  if (!d->start(lk, name, target, message)) return Status::kRefused;
  const std::int64_t qid = q->s.qid;
  d->wake(lk);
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
  std::shared_ptr<Despooler> d = q->desp;
  if (!d->up()) return Status::kNotUp;
  StopRequest r;
  if (!StopRequest::from_word(word, r)) return Status::kInvalid;
  VD_INFO("despooler", "queue %s: stop request %d (timing %d, action %d)", log_safe(name).c_str(), word,
          static_cast<int>(r.timing), static_cast<int>(r.action));
  d->stop(lk, r);
  return Status::kOk;
}

// Clears a pending stop; stopped -> running unless a job stopped part-way
// waits for its restart choice.
Status Node::reset_stops(const std::string& name) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  q->desp->reset_stops(lk);
  return Status::kOk;
}

// The choice for the job stopped part-way: 1 continue, 2 start over,
// 3 delete, 4 retain held. The despooler runs again.
Status Node::restart(const std::string& name, int choice) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  switch (q->desp->restart(lk, choice)) {
    case RestartResult::kDone:
      return Status::kOk;
    case RestartResult::kBadChoice:
      return Status::kInvalid;
    case RestartResult::kNoStoppedJob:
      return Status::kNotUp;
    case RestartResult::kStoreFailed:
      return Status::kStoreFailed;
  }
  return Status::kStoreFailed;
}

// Holds the job (released off) for reason, at when (0: now), with its
// progress reset, no longer active or stopped, with the accounting record
// rec when given; the caller holds the lock.
void Node::hold_job(Queue* q, Job* j, std::string reason, time_t when, AccountingRecord* rec) {
  Job m = *j;
  m.active = false;
  m.stopped = 0;
  mark_held(m, std::move(reason), when ? when : time(nullptr));
  reset_progress(m);
  persist_job(m, rec);
  *j = m;
  touch(q);
}

bool Node::QueueDespoolModel::take_job(int first, PlotJob& out) {
  Job* j = nullptr;
  if (first) {
    j = node_.jobs_[static_cast<std::size_t>(first)].get();
    if (j && j->qid != q_.s.qid) j = nullptr;
  }
  if (!j) {
    for (int id : node_.order(&q_)) {
      Job* x = node_.jobs_[static_cast<std::size_t>(id)].get();
      if (x->released && !x->active && !x->deleting && !x->changing) {
        j = x;
        break;
      }
    }
  }
  if (!j) return false;
  j->active = true;
  if (j->copies_done == 0 && j->offset == 0) j->started = std::time(nullptr);
  ++node_.stats_.jobs_started;
  node_.touch(&q_);
  return job(j->id, out);
}

bool Node::QueueDespoolModel::job(int id, PlotJob& out) {
  const Job* j = id >= 1 && id <= PQ_MAX_JOB_ID ? node_.jobs_[static_cast<std::size_t>(id)].get() : nullptr;
  if (!j || j->qid != q_.s.qid) return false;
  out = PlotJob{j->id, j->name, j->file, j->copies, j->copies_done, j->offset};
  return true;
}

void Node::QueueDespoolModel::progress(int id, int copies_done, std::int64_t offset) {
  Job* j = node_.jobs_[static_cast<std::size_t>(id)].get();
  if (!j) return;
  if (copies_done == j->copies_done && offset > j->offset)
    node_.stats_.bytes_plotted += static_cast<std::uint64_t>(offset - j->offset);
  j->copies_done = copies_done;
  j->offset = offset;
}

bool Node::QueueDespoolModel::settle(int id, JobSettle how, const std::string& reason, std::time_t when) {
  Job* j = node_.jobs_[static_cast<std::size_t>(id)].get();
  if (!j) return false;
  switch (how) {
    case JobSettle::kPlotted:
      ++node_.stats_.jobs_finished;
      return node_.remove_job(j, JobOutcome::kPlotted, "", true);
    case JobSettle::kDeleted:
      return node_.remove_job(j, JobOutcome::kDeleted, reason);
    case JobSettle::kFailed: {
      ++node_.stats_.jobs_failed;
      AccountingRecord rec = node_.accounting_record(&q_, *j, JobOutcome::kFailed, reason);
      node_.hold_job(&q_, j, reason, when, &rec);
      return true;
    }
    case JobSettle::kKilled:
    case JobSettle::kRetained:
      node_.hold_job(&q_, j, reason);
      return true;
    case JobSettle::kRequeued:
      // The job stays queued as it was; it is plotted again from the start.
      j->active = false;
      reset_progress(*j);
      node_.touch(&q_);
      return true;
    case JobSettle::kStopped:
    case JobSettle::kContinued:
    case JobSettle::kStartedOver: {
      Job m = *j;
      m.stopped = how == JobSettle::kStopped ? 1 : 0;
      if (how == JobSettle::kStartedOver) reset_progress(m);
      const bool ok = node_.persist_job(m);
      *j = m;
      node_.touch(&q_);
      return ok;
    }
  }
  return false;
}

void Node::QueueDespoolModel::message(const OutputTarget& t, const std::string& text, bool warn) {
  if (warn)
    VD_WARN("despooler", "queue %s: %s", log_safe(q_.name()).c_str(), log_safe(text, 200).c_str());
  else
    VD_INFO("despooler", "queue %s: %s", log_safe(q_.name()).c_str(), log_safe(text, 200).c_str());
  if (!t.mcl.empty()) node_.outputs_->message(t.mcl, text);
}

}  // namespace vd
