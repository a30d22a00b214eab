// The plot node's jobs: their store transactions, submission and the
// changes clients ask for.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <system_error>

#include "accounting.h"
#include "io.h"
#include "log.h"
#include "node.h"
#include "node_model.h"
#include "spool.h"

namespace vd {

void Node::touch(Queue* q) {
  q->sorted_valid = false;
  q->desp->poke();
}

// The job of queue q with id, or nullptr; a job being deleted counts as gone.
Node::Job* Node::find_job(const Queue* q, int id) {
  if (!q || id < 1 || id > PQ_MAX_JOB_ID) return nullptr;
  Job* j = jobs_[static_cast<std::size_t>(id)].get();
  return j && j->qid == q->s.qid && !j->deleting ? j : nullptr;
}

bool Node::persist_job(const Job& j, AccountingRecord* rec) {
  Transaction tx(store_);
  if (!tx) return false;
  if (!store_.put_job(j) || (rec && !store_.add_accounting(*rec, accounting_horizon())) || !tx.commit()) {
    VD_ERROR("store", "cannot write job %d: %s", j.id, store_.last_error().c_str());
    return false;
  }
  if (rec) accounted(*rec);
  return true;
}

// The refusal of a change (or read) of job j by a requester that is
// neither its owner nor an operator, logged; false when by may.
bool Node::refused(const Job& j, const Requester& by, const char* what, const std::string& queue) const {
  if (by.may_change(j)) return false;
  VD_INFO("job", "%s of job %d on queue %s refused: %s is neither its owner (%s) nor an operator", what, j.id,
          log_safe(queue).c_str(), log_safe(by.who, 200).c_str(),
          j.owner.empty() ? "none recorded" : log_safe(j.owner, 100).c_str());
  return true;
}

AccountingRecord Node::accounting_record(const Queue* q, const Job& j, JobOutcome o,
                                         std::string reason) const {
  AccountingRecord r;
  r.node = cfg_.host_name;
  r.queue = q ? q->name() : std::string();
  r.id = j.id;
  r.serial = j.serial;
  r.name = j.name;
  r.owner = j.owner;
  r.bytes = j.bytes;
  r.copies = j.copies;
  r.media = j.media;
  r.submitted = j.submitted;
  r.started = j.started;
  r.ended = std::time(nullptr);
  r.outcome = o;
  r.reason = std::move(reason);
  return r;
}

// Records that ended before this are dropped as new ones are added.
std::time_t Node::accounting_horizon() const {
  return std::time(nullptr) - static_cast<std::time_t>(cfg_.accounting_days) * 86400;
}

// After the record's commit: counted, and its line appended to the
// accounting log; the caller holds the lock.
void Node::accounted(const AccountingRecord& r) {
  ++stats_.ended[{r.queue, r.outcome}];
  if (cfg_.accounting_log.empty()) return;
  const std::string line = accounting_csv_row(r) + "\n";
  const int fd =
      ::open(cfg_.accounting_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !io::write_all_fd(fd, line.data(), line.size()))
    VD_WARN("accounting", "cannot append to %s: %s", cfg_.accounting_log.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
}

void Node::submission_step(const char* step) const {
  if (cfg_.crash_after == step) {
    VD_WARN("job", "crash after submission step %s, as asked", step);
    ::raise(SIGKILL);
  }
}

// One change waiting for a group commit: its statements, and whether it
// stores a submitted job (whose file name the spool folder sync makes
// durable before the commit).
struct Node::CommitSlot {
  std::function<bool(Store&)> write;
  bool spool = false;
  bool done = false;
  bool ok = false;
  std::string error;  // why its commit failed
};

// The rows of a batch of prepared submissions in one group commit. A small
// job's bytes go with its row; a batch holding any larger job has the
// spool folder synced first.
bool Node::commit_prepared(const std::vector<PreparedSubmission*>& batch, std::string& error) {
  CommitSlot me;
  me.write = [&batch](Store& s) {
    for (const PreparedSubmission* p : batch) {
      const Job& j = *p->job;
      const std::string* data = p->upload->small_data();
      if (!s.put_job(j) || !s.put_counters(StoredCounters{j.id, j.serial}) ||
          !s.put_job_data(j.id, data ? std::optional<std::string_view>(*data) : std::nullopt))
        return false;
    }
    return true;
  };
  // Small jobs need no folder sync: their files are restored from the store.
  me.spool = std::any_of(batch.begin(), batch.end(),
                         [](const PreparedSubmission* p) { return p->upload->small_data() == nullptr; });
  const bool ok = group_commit(me);
  error = me.error;
  return ok;
}

// Commits write in a group commit without the node's lock: lk is unlocked
// meanwhile and locked again on return. The caller keeps what the change
// touches from other changes until then (marks such as Job::changing).
bool Node::commit_grouped(std::unique_lock<std::mutex>& lk, std::function<bool(Store&)> write,
                          std::string& error) {
  CommitSlot me;
  me.write = std::move(write);
  lk.unlock();
  const bool ok = group_commit(me);
  lk.lock();
  error = me.error;
  return ok;
}

bool Node::commit_marked(std::unique_lock<std::mutex>& lk, const std::function<void(bool)>& mark,
                         std::function<bool(Store&)> write, const std::string& what) {
  mark(true);
  std::string error;
  const bool ok = commit_grouped(lk, std::move(write), error);
  mark(false);
  change_cv_.notify_all();
  if (!ok) VD_ERROR("store", "cannot %s: %s", what.c_str(), error.c_str());
  return ok;
}

// Queues the change, which the first waiter that finds no commit in
// progress commits together with every change queued by then. Returns once
// the commit that holds it has ended: true when it is durable. A failed
// commit fails every change it holds, each with the store's reason.
bool Node::group_commit(CommitSlot& me) {
  std::unique_lock lk(commit_mu_);
  commit_queue_.push_back(&me);
  while (!me.done) {
    if (committing_) {
      commit_cv_.wait(lk);
      continue;
    }
    committing_ = true;
    std::vector<CommitSlot*> batch;
    batch.swap(commit_queue_);
    lk.unlock();
    std::string error;
    const bool ok = commit_batch(batch, error);
    lk.lock();
    for (CommitSlot* s : batch) {
      s->ok = ok;
      s->error = error;
      s->done = true;
    }
    committing_ = false;
    commit_cv_.notify_all();
  }
  return me.ok;
}

// One transaction for the batch. When it stores jobs, the spool folder is
// synced first: a row may name a job file only once the file's name is
// durable, else a power cut between the two could leave the row naming a
// file that is not there, or the stale file of a deleted job under the
// same name. Every change of the batch is durable before it is answered.
bool Node::commit_batch(const std::vector<CommitSlot*>& batch, std::string& error) {
  if (std::any_of(batch.begin(), batch.end(), [](const CommitSlot* s) { return s->spool; }) &&
      !files_->sync_names()) {
    error = std::string("cannot sync the spool folder: ") + strerror(errno);
    VD_WARN("spool", "%s", error.c_str());
    return false;
  }
  Transaction tx(store_);
  bool ok = static_cast<bool>(tx);
  for (const CommitSlot* s : batch) ok = ok && s->write(store_);
  ok = ok && tx.commit();
  if (!ok) error = store_.last_error();
  return ok;
}

// Deletes job id from the store, with its accounting record when given.
bool Node::forget_job(int id, AccountingRecord* rec) {
  Transaction tx(store_);
  if (!tx || !store_.delete_job(id) || (rec && !store_.add_accounting(*rec, accounting_horizon())) ||
      !tx.commit()) {
    VD_ERROR("store", "cannot delete job %d: %s", id, store_.last_error().c_str());
    return false;
  }
  if (rec) accounted(*rec);
  return true;
}

// Removes a job and its file from store and memory; the caller holds the
// lock. The commit is the authority: the file's removal needs no folder
// sync (a file left behind by a crash is removed at start). When the store fails the job stays (false),
// unless even_if_store_fails: then its row outlives it until the next start drops it for want of a file.
bool Node::remove_job(Job* j, JobOutcome o, const std::string& reason, bool even_if_store_fails) {
  AccountingRecord rec = accounting_record(find_queue(j->qid), *j, o, reason);
  if (!forget_job(j->id, &rec) && !even_if_store_fails) return false;
  drop_job(j);
  return true;
}

// Takes a job whose row is gone out of memory and removes its file.
void Node::drop_job(Job* j) {
  const int id = j->id;
  if (Queue* q = find_queue(j->qid)) {
    q->jobs.erase(std::remove(q->jobs.begin(), q->jobs.end(), id), q->jobs.end());
    q->desp->job_gone(id);
    touch(q);
  }
  files_->remove_job(j->file);
  files_->release(j->bytes);
  jobs_[static_cast<std::size_t>(id)].reset();
  --live_jobs_;
}

Status Node::purge_queue(const std::string& name) {
  std::unique_lock lk(mu_);
  Queue* q = settled_queue(lk, name, true);
  if (!q) return Status::kNotFound;
  bool kept = false;
  std::vector<int> ids = q->jobs;
  for (int id : ids) {
    Job* j = jobs_[static_cast<std::size_t>(id)].get();
    if (!j) continue;
    if (j->deleting) continue;  // its own delete removes it
    if (j->active || !remove_job(j, JobOutcome::kPurged, "queue purged")) kept = true;
  }
  return kept ? Status::kRefused : Status::kOk;
}

// The first id after the one given last that no job holds or is about to
// hold, wrapping after the largest id the protocol carries; 0 when every
// id is taken.
int Node::next_free_id() const {
  for (int k = 1; k <= PQ_MAX_JOB_ID; ++k) {
    const int id = (last_id_ + k - 1) % PQ_MAX_JOB_ID + 1;
    if (!jobs_[static_cast<std::size_t>(id)] && !reserved_ids_.count(id)) return id;
  }
  return 0;
}

// Under the node's lock: checks the queue, the copies and the upload (file_ok,
// why), then reserves a fresh id for j with its queue, sequence and serial.
Status Node::reserve_submission(const std::string& name, const JobAttrs& a, bool file_ok,
                                const std::string& why, Job& j) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  if (q->s.closed) return Status::kClosed;
  if (a.copies < 0 || a.copies > 9999) return Status::kInvalid;
  if (!file_ok) {
    VD_INFO("job", "submission to %s refused: %s", log_safe(name).c_str(), why.c_str());
    return Status::kInvalid;
  }
  int id = next_free_id();
  if (id == 0) {
    VD_INFO("job", "submission to %s refused: the node holds %d jobs, the most job ids allow",
            log_safe(name).c_str(), PQ_MAX_JOB_ID);
    return Status::kNodeFull;
  }
  reserved_ids_.insert(id);
  j.id = id;
  j.qid = q->s.qid;
  j.seq = next_seq_++;
  // Given once, even when the submission fails: never reused.
  last_id_ = id;
  j.serial = ++last_serial_;
  return Status::kOk;
}

namespace {

// The attributes a submitted job takes from its request and its requester;
// texts cut to their field widths, copies at least one.
void set_submitted(StoredJob& j, const JobAttrs& a, const Requester& by) {
  j.owner = by.owner;
  j.owner_key = by.owner_key;
  j.submitted = std::time(nullptr);
  j.name = a.name.substr(0, PQ_NAME_WIDTH);
  j.comment = a.comment.substr(0, PQ_COMMENT_WIDTH);
  j.media = a.media;
  j.priority = a.priority;
  j.copies = a.copies < 1 ? 1 : a.copies;
  j.released = a.released ? 1 : 0;
  if (!j.released) mark_held(j, "submitted held", time(nullptr));
}

}  // namespace

// The slow, durable part runs without the node's lock, so that listings go
// on meanwhile. The file takes its final name. A small job's bytes go into
// the store with its row, so that one flush (the commit's) makes both
// durable; its file is restored from them after an interruption. A larger
// job's file is flushed here, then the store commits the job (the spool
// folder synced just before the commit). The commit is shared with the
// submissions that arrive meanwhile, and with those sent back to back on
// the same connection (commit_submissions). The job exists once that
// commit is durable, and is answered only then. A crash before it leaves an
// unowned file, removed at start. Returns false, the failure logged, when
// the file cannot be placed or flushed.
bool Node::place_submission(const std::string& name, Upload& upload, const Job& j) {
  const std::string* small = upload.small_data();
  if (!files_->place(upload, j.id)) {
    VD_ERROR("job", "submission to %s failed: cannot move the upload into the spool: %s",
             log_safe(name).c_str(), strerror(errno));
    return false;
  }
  submission_step("rename");
  if (!small && !files_->flush(upload)) {
    const int e = errno;
    VD_ERROR("job", "submission to %s failed: the job file cannot be made durable: %s%s",
             log_safe(name).c_str(), strerror(e),
             e == ENOSPC || e == EDQUOT ? " (the spool file system is full)" : "");
    return false;
  }
  submission_step("flush");
  return true;
}

// A committed job joins its queue and wakes its despooler; if the queue was
// deleted meanwhile, the job goes with it (kNotFound).
Status Node::publish_submission(std::unique_ptr<Job> j) {
  const int id = j->id;
  std::unique_lock lk(mu_);
  reserved_ids_.erase(id);
  Queue* q = find_queue(j->qid);
  if (!q) {
    // The queue was deleted meanwhile: the job goes with it.
    forget_job(id, nullptr);
    files_->remove_job(j->file);
    files_->release(j->bytes);
    return Status::kNotFound;
  }
  q->jobs.push_back(id);
  VD_INFO("job", "job %d (%s, serial %lld) of %s added to queue %s", id, log_safe(j->name).c_str(),
          static_cast<long long>(j->serial),
          log_safe(j->owner.empty() ? "an unknown user" : j->owner, 100).c_str(),
          log_safe(q->name()).c_str());
  jobs_[static_cast<std::size_t>(id)] = std::move(j);
  ++live_jobs_;
  touch(q);
  await_despooler(q, lk);
  return Status::kOk;
}

Node::PreparedSubmission::PreparedSubmission() = default;
Node::PreparedSubmission::~PreparedSubmission() = default;
Node::PreparedSubmission::PreparedSubmission(PreparedSubmission&&) noexcept = default;
Node::PreparedSubmission& Node::PreparedSubmission::operator=(PreparedSubmission&&) noexcept = default;

Status Node::prepare_submission(const std::string& name, Upload& upload, const JobAttrs& a,
                                PreparedSubmission& p, const Requester& by) {
  auto j = std::make_unique<Job>();
  // The upload is checked from the bytes received: its size and first byte;
  // a small one's bytes the store keeps.
  std::string why;
  const bool file_ok = upload.plot_file(why);
  j->bytes = upload.bytes();
  if (const Status st = reserve_submission(name, a, file_ok, why, *j); st != Status::kOk) return st;
  set_submitted(*j, a, by);
  j->file = files_->job_path(j->id);
  if (!place_submission(name, upload, *j)) {
    abandon_submission(upload, j->id);
    return Status::kSpoolFailed;
  }
  p.queue = name;
  p.upload = &upload;
  p.job = std::move(j);
  p.status = Status::kOk;
  p.id = 0;
  return Status::kOk;
}

// A submission that failed after its id was reserved: its upload takes its
// own name back, the id is free again.
void Node::abandon_submission(Upload& upload, int id) {
  files_->unplace(upload);
  std::lock_guard lk(mu_);
  reserved_ids_.erase(id);
}

void Node::commit_submissions(const std::vector<PreparedSubmission*>& batch) {
  if (batch.empty()) return;
  std::string error;
  const bool ok = commit_prepared(batch, error);
  if (ok) submission_step("commit");
  for (PreparedSubmission* p : batch) {
    const int id = p->job->id;
    if (!ok) {
      VD_ERROR("job", "submission to %s failed: the store cannot take the job (%s)",
               log_safe(p->queue).c_str(), error.c_str());
      abandon_submission(*p->upload, id);
      p->job.reset();
      p->status = Status::kSpoolFailed;
      continue;
    }
    files_->adopt(*p->upload);  // the job's file, counted in the quota as the job's
    p->status = publish_submission(std::move(p->job));
    p->id = p->status == Status::kOk ? id : 0;
  }
}

Status Node::submit(const std::string& name, Upload& upload, const JobAttrs& a, int& out_id,
                    const Requester& by) {
  PreparedSubmission p;
  if (const Status st = prepare_submission(name, upload, a, p, by); st != Status::kOk) return st;
  commit_submissions({&p});
  if (p.status == Status::kOk) out_id = p.id;
  return p.status;
}

// The delete is committed without the node's lock, in a group commit with
// the changes of other connections; meanwhile the job is marked deleting (no
// despooler takes it, no other change applies to it) and its id stays
// reserved, so no new job takes the id before the row is gone.
Status Node::delete_job(const std::string& name, int id, const Requester& by) {
  std::unique_lock lk(mu_);
  Job* j = nullptr;
  while ((j = find_job(find_queue(name), id)) && j->changing) change_cv_.wait(lk);
  if (!j) return Status::kNotFound;
  if (refused(*j, by, "delete", name)) return Status::kRefused;
  if (j->active) return Status::kBusy;
  j->deleting = true;
  reserved_ids_.insert(id);
  const std::int64_t seq = j->seq;
  AccountingRecord rec =
      accounting_record(find_queue(j->qid), *j, JobOutcome::kDeleted, "deleted by " + by.who);
  const std::time_t horizon = accounting_horizon();
  std::string error;
  const bool ok = commit_grouped(
      lk, [id, &rec, horizon](Store& s) { return s.delete_job(id) && s.add_accounting(rec, horizon); },
      error);
  reserved_ids_.erase(id);
  j = jobs_[static_cast<std::size_t>(id)].get();
  if (!j || j->seq != seq) return ok ? Status::kOk : Status::kStoreFailed;  // its queue went meanwhile
  if (!ok) {
    VD_ERROR("store", "cannot delete job %d: %s", id, error.c_str());
    j->deleting = false;
    return Status::kStoreFailed;
  }
  // The commit is the authority: the file goes without a folder sync.
  accounted(rec);
  drop_job(j);
  VD_INFO("job", "job %d deleted from queue %s by %s", id, log_safe(name).c_str(),
          log_safe(by.who, 200).c_str());
  return Status::kOk;
}

// A move is committed in a group commit without the node's lock; meanwhile
// the job is marked changing (no despooler takes it, other changes of it
// wait) and both queues count it among their job changes.
Status Node::move_job(const std::string& from, const std::string& to, int id, const Requester& by) {
  std::unique_lock lk(mu_);
  Queue *src = nullptr, *dst = nullptr;
  Job* j = nullptr;
  while (true) {
    src = find_queue(from);
    dst = find_queue(to);
    j = src == dst ? nullptr : find_job(src, id);
    if (!j || !dst || !(j->changing || src->changing || dst->changing)) break;
    change_cv_.wait(lk);
  }
  if (!j || !dst) return Status::kNotFound;
  if (refused(*j, by, "move", from)) return Status::kRefused;
  if (j->active) return Status::kBusy;
  StoredJob moved = *j;
  moved.qid = dst->s.qid;
  const auto mark = [&](bool on) {
    j->changing = on;
    src->job_changes += on ? 1 : -1;
    dst->job_changes += on ? 1 : -1;
  };
  if (!commit_marked(
          lk, mark, [&moved](Store& s) { return s.put_job(moved); }, "move job " + std::to_string(id)))
    return Status::kStoreFailed;
  j->qid = moved.qid;
  src->jobs.erase(std::remove(src->jobs.begin(), src->jobs.end(), id), src->jobs.end());
  dst->jobs.push_back(id);
  touch(src);
  touch(dst);
  VD_INFO("job", "job %d moved from %s to %s by %s", id, log_safe(from).c_str(), log_safe(to).c_str(),
          log_safe(by.who, 200).c_str());
  await_despooler(dst, lk);
  return Status::kOk;
}

// A job no despooler holds is changed in a group commit, marked changing
// meanwhile like a move; the active job, whose row its despooler writes as
// it plots, is changed under the node's lock.
Status Node::modify_job(const std::string& name, int id, const std::string& new_name, int media, int copies,
                        int released, int priority, const Requester& by) {
  std::unique_lock lk(mu_);
  Queue* q = nullptr;
  Job* j = nullptr;
  while (true) {
    q = find_queue(name);
    j = find_job(q, id);
    if (!j || !(j->changing || q->changing)) break;
    change_cv_.wait(lk);
  }
  if (!j || copies < 0 || copies > 9999) return Status::kNotFound;
  if (refused(*j, by, "modify", name)) return Status::kRefused;
  Job m = *j;
  m.name = new_name.substr(0, PQ_NAME_WIDTH);
  if (media != 0) m.media = media;
  if (copies != 0) m.copies = copies;
  if (released == 1) {
    m.released = 1;
    clear_hold(m);
  } else if (released == 0 && m.released) {
    mark_held(m, "held by a modify request", time(nullptr));
  }
  if (priority != 0) m.priority = priority;
  if (j->active) {
    if (!persist_job(m)) return Status::kStoreFailed;
  } else {
    const StoredJob row = m;
    const auto mark = [&](bool on) {
      j->changing = on;
      q->job_changes += on ? 1 : -1;
    };
    if (!commit_marked(
            lk, mark, [&row](Store& s) { return s.put_job(row); }, "write job " + std::to_string(id)))
      return Status::kStoreFailed;
  }
  *j = m;
  touch(q);
  await_despooler(q, lk);
  return Status::kOk;
}

std::string Node::job_file(const std::string& name, int id, const Requester& by) {
  std::lock_guard lk(mu_);
  Job* j = find_job(find_queue(name), id);
  if (!j || refused(*j, by, "reading the file", name)) return "";
  return j->file;
}

bool Node::accounting(std::time_t since, const std::string& queue, std::int64_t after, int limit,
                      std::vector<AccountingRecord>& out) {
  return store_.accounting(since, queue, after, limit, out);
}

int Node::job_count() {
  std::lock_guard lk(mu_);
  return live_jobs_;
}

}  // namespace vd
