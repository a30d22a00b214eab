// The plot node's model: loading, queues in name order and their store
// transactions. Jobs are in node_jobs.cpp, the despoolers in despooler.cpp.
#include "node.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "node_model.h"
#include "spool.h"
#include "wire/protocol.h"

namespace vd {
namespace {

bool valid_queue_name(const std::string& n) {
  if (n.empty() || n.size() > PQ_QUEUE_NAME_USED) return false;
  for (char c : n) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ',') return false;
  }
  return true;
}

}  // namespace

Node::Node() = default;

Node::~Node() { shutdown(); }

bool Node::open(const NodeConfig& cfg, const std::vector<std::string>& autorun_on,
                const std::vector<std::string>& autorun_off, std::string& err) {
  cfg_ = cfg;
  outputs_ = cfg.outputs ? cfg.outputs : system_outputs(cfg.output_policy);
  clock_ = cfg.clock ? cfg.clock : std::make_shared<SteadyClock>();
  files_ = cfg.files ? cfg.files : std::make_shared<DiskJobFiles>(cfg.spool_dir, cfg.upload_dir);
  files_->set_quota(cfg.max_spool_bytes);
  if (!store_.open(cfg.store_path, err, cfg.store_busy_ms)) return false;
  std::vector<StoredQueue> qs;
  std::vector<StoredJob> js;
  StoredCounters counters;
  if (!store_.load(qs, js, autorun_, counters)) {
    err = "cannot read store " + cfg.store_path + ": " + store_.last_error();
    return false;
  }
  for (auto& sq : qs) {
    auto q = new_queue();
    q->s = sq;
    q->serial = next_queue_serial_++;
    queues_.push_back(std::move(q));
  }
  sort_queues();
  last_id_ = counters.last_id >= 0 && counters.last_id <= PQ_MAX_JOB_ID ? counters.last_id : 0;
  last_serial_ = counters.last_serial;
  restore_small_jobs();
  load_jobs(js);
  // Partial uploads and files no job owns are left-overs of an interruption.
  files_->clean([&](int id, const std::string& path) {
    return id >= 1 && id <= PQ_MAX_JOB_ID && jobs_[static_cast<std::size_t>(id)] &&
           jobs_[static_cast<std::size_t>(id)]->file == path;
  });
  if (!autorun_on.empty() || !autorun_off.empty()) {
    Transaction tx(store_);
    bool ok = static_cast<bool>(tx);
    for (const auto& n : autorun_on) ok = ok && store_.set_autorun(n, true);
    for (const auto& n : autorun_off) ok = ok && store_.set_autorun(n, false);
    if (!ok || !tx.commit()) {
      err = "cannot write store: " + store_.last_error();
      return false;
    }
    for (const auto& n : autorun_on) autorun_.insert(n);
    for (const auto& n : autorun_off) autorun_.erase(n);
  }
  VD_INFO("store", "loaded %zu queue(s) and %d job(s)", queues_.size(), live_jobs_);
  return true;
}

// Takes the stored jobs whose queue and spool file exist; a job stopped
// part-way stays stopped (one per queue), every other starts from the top.
void Node::load_jobs(std::vector<StoredJob>& js) {
  std::int64_t found = 0;  // bytes of the jobs taken, for the spool quota
  for (auto& sj : js) {
    if (sj.id < 1 || sj.id > PQ_MAX_JOB_ID || jobs_[static_cast<std::size_t>(sj.id)]) continue;
    Queue* q = find_queue(sj.qid);
    std::int64_t bytes = 0;
    std::time_t mtime = 0;
    if (!q || !files_->find_job(sj.id, sj.file, bytes, mtime)) {
      VD_WARN("store", "job %d has no %s; dropped", sj.id, q ? "spool file" : "queue");
      forget_job(sj.id, nullptr);
      continue;
    }
    auto j = std::make_unique<Job>();
    static_cast<StoredJob&>(*j) = sj;
    j->bytes = bytes;
    if (j->submitted == 0) j->submitted = mtime;  // kept from before submission times were
    last_serial_ = std::max(last_serial_, j->serial);
    found += j->bytes;
    if (j->stopped && q->desp->adopt_stopped_job(j->id)) {
      j->active = true;
    } else {
      j->stopped = 0;
      reset_progress(*j);
    }
    next_seq_ = std::max(next_seq_, j->seq + 1);
    q->jobs.push_back(j->id);
    jobs_[static_cast<std::size_t>(j->id)] = std::move(j);
    ++live_jobs_;
  }
  files_->start_count(found);
}

// The folder of the store's file, for syncing names in it.
std::string Node::store_dir() const {
  const std::size_t slash = cfg_.store_path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : cfg_.store_path.substr(0, slash);
}

// Small jobs' files were not flushed when they were answered: after a stop
// that did not flush them (no clean-stop mark), each is checked against the
// bytes the store keeps and written again where it differs.
void Node::restore_small_jobs() {
  const std::string mark = cfg_.store_path + "-clean";
  if (unlink(mark.c_str()) == 0) {
    sync_dir(store_dir());  // a crash from here on is seen as one
    return;
  }
  int restored = 0, failed = 0;
  store_.for_each_job_data([&](int id, std::string_view data) {
    switch (files_->restore_small(id, data)) {
      case JobFiles::Restore::kSame:
        break;
      case JobFiles::Restore::kRestored:
        ++restored;
        break;
      case JobFiles::Restore::kFailed:
        ++failed;
        break;
    }
  });
  if (restored > 0) files_->sync_names();
  if (restored > 0 || failed > 0)
    VD_WARN("store",
            "restored %d small job file(s) from the store after an interruption; %d could not be written",
            restored, failed);
}

void Node::mark_clean_stop() {
  if (!files_->flush_all()) return;
  const std::string mark = cfg_.store_path + "-clean";
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = fsync(fd) == 0;
  close(fd);
  if (!ok || !sync_dir(store_dir())) unlink(mark.c_str());
}

void Node::start_autorun() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    for (auto& q : queues_)
      if (autorun_of(q.get())) names.push_back(q->name());
  }
  for (const auto& n : names) {
    std::string msg;
    QueueStatus qs{};
    if (raise(n, msg, qs) == Status::kOk)
      VD_INFO("despooler", "autorun queue %s raised", log_safe(n).c_str());
    else
      VD_WARN("despooler", "autorun queue %s not raised: %s", log_safe(n).c_str(),
              log_safe(msg, 200).c_str());
  }
}

void Node::shutdown() {
  std::unique_lock lk(mu_);
  shutdown_ = true;
  // Each waits for its thread without the lock, while queues may go: the
  // despoolers are taken first.
  std::vector<std::shared_ptr<Despooler>> despoolers;
  for (auto& q : queues_) despoolers.push_back(q->desp);
  for (auto& d : despoolers) d->shutdown(lk);
}

void Node::sort_queues() {
  std::sort(queues_.begin(), queues_.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
}

Node::Queue* Node::find_queue(const std::string& name) {
  auto it = std::lower_bound(queues_.begin(), queues_.end(), name,
                             [](const auto& q, const std::string& n) { return q->name() < n; });
  return it != queues_.end() && (*it)->name() == name ? it->get() : nullptr;
}

Node::Queue* Node::find_queue(std::int64_t qid) {
  for (auto& q : queues_)
    if (q->s.qid == qid) return q.get();
  return nullptr;
}

int Node::queue_index(const Queue* q) const {
  for (std::size_t i = 0; i < queues_.size(); ++i)
    if (queues_[i].get() == q) return static_cast<int>(i) + 1;
  return 0;
}

bool Node::autorun_of(const Queue* q) const { return autorun_.count(q->name()) != 0; }

void Node::fill_status(const Queue* q, QueueStatus& s) {
  const Despooler& d = *q->desp;
  s.despooler_up = d.up() ? 1 : 0;
  s.despooler_running = d.running() ? 1 : 0;
  s.job_stopped = d.stopped_job() ? 1 : 0;
  s.word4 = static_cast<std::int32_t>(q->jobs.size());
  s.closed = q->s.closed;
  // A stop is requested while one is pending and while one is in force: a
  // stopped despooler waits for START.
  s.stop_requested = d.stop_requested() ? 1 : 0;
  s.autorun = autorun_of(q) ? (d.up() ? 1 : 2) : 0;
}

void Node::fill_view(const Queue* q, QueueView& out) {
  out.profile = q->s.profile;
  out.index = queue_index(q);
  fill_status(q, out.status);
}

Status Node::get_queue(const std::string& name, QueueView& out, std::int64_t& qid) {
  std::lock_guard lk(mu_);
  if (queues_.empty()) return Status::kNoQueues;
  Queue* q = find_queue(name);
  if (!q) return Status::kNotFound;
  fill_view(q, out);
  qid = q->s.qid;
  return Status::kOk;
}

Status Node::first_queue(QueueView& out, std::int64_t& qid, QueueWalk* walk) {
  if (walk) {
    std::lock_guard lk(mu_);
    walk->started = true;
    walk->queues.clear();
    for (const auto& q : queues_) walk->queues.push_back(q->serial);
  }
  return next_queue(0, out, qid, walk);
}

Status Node::next_queue(int cursor, QueueView& out, std::int64_t& qid, QueueWalk* walk) {
  std::lock_guard lk(mu_);
  if (cursor < 0) cursor = 0;
  if (walk && walk->started) {
    // The walk's own order; a queue deleted since is passed over.
    for (std::size_t pos = static_cast<std::size_t>(cursor); pos < walk->queues.size(); ++pos) {
      auto it = std::find_if(queues_.begin(), queues_.end(),
                             [&](const auto& q) { return q->serial == walk->queues[pos]; });
      if (it == queues_.end()) continue;
      Queue* q = it->get();
      fill_view(q, out);
      out.index = static_cast<int>(pos) + 1;
      qid = q->s.qid;
      return Status::kOk;
    }
    return Status::kNotFound;
  }
  if (static_cast<std::size_t>(cursor) >= queues_.size()) return Status::kNotFound;
  Queue* q = queues_[static_cast<std::size_t>(cursor)].get();
  fill_view(q, out);
  qid = q->s.qid;
  return Status::kOk;
}

Status Node::add_queue(const QueueProfile& prof) {
  QueueProfile p = prof;
  pqw::clean_blocks(pqw::kQueueRecord, &p);
  p.spare = 0;
  std::string name(pqw::until_nul(p.queue_name.data(), p.queue_name.size()));
  std::unique_lock lk(mu_);
  if (!valid_queue_name(name)) return Status::kInvalid;
  if (find_queue(name) || pending_names_.count(name)) return Status::kExists;
  // Not -4: the console reads -4 as a command not recognised.
  if (static_cast<int>(queues_.size()) + pending_adds_ >= cfg_.max_queues) return Status::kQueueLimit;
  auto q = new_queue();
  q->s.profile = p;
  // The name and the place are taken while the row is committed.
  const auto mark = [&](bool on) {
    if (on)
      pending_names_.insert(name);
    else
      pending_names_.erase(name);
    pending_adds_ += on ? 1 : -1;
  };
  StoredQueue& row = q->s;
  if (!commit_marked(
          lk, mark, [&row](Store& s) { return s.insert_queue(row); }, "add queue " + log_safe(name)))
    return Status::kStoreFailed;
  q->serial = next_queue_serial_++;
  queues_.push_back(std::move(q));
  sort_queues();
  VD_INFO("queue", "queue %s added", log_safe(name).c_str());
  return Status::kOk;
}

Status Node::modify_queue(std::int64_t qid, const QueueProfile& prof) {
  QueueProfile p = prof;
  pqw::clean_blocks(pqw::kQueueRecord, &p);
  std::string name(pqw::until_nul(p.queue_name.data(), p.queue_name.size()));
  std::unique_lock lk(mu_);
  Queue* q = nullptr;
  while ((q = find_queue(qid)) && q->changing) change_cv_.wait(lk);
  if (!q) return Status::kNotFound;
  if (q->desp->up()) return Status::kBusy;
  if (!valid_queue_name(name)) return Status::kInvalid;
  std::string old = q->name();
  const bool rename = name != old;
  if (rename && (find_queue(name) || pending_names_.count(name))) return Status::kExists;
  p.spare = q->s.profile.spare;
  StoredQueue updated = q->s;
  updated.profile = p;
  const bool was_autorun = autorun_.count(old) != 0;
  if (rename) pending_names_.insert(name);
  const Status st = commit_queue_change(
      lk, q, updated,
      [&](Store& s) {
        return !rename || !was_autorun || (s.set_autorun(old, false) && s.set_autorun(name, true));
      },
      "modify");
  if (rename) pending_names_.erase(name);
  if (st != Status::kOk) return st;
  if (rename) {
    if (was_autorun) {
      autorun_.erase(old);
      autorun_.insert(name);
    }
    sort_queues();
    VD_INFO("queue", "queue %s renamed to %s", log_safe(old).c_str(), log_safe(name).c_str());
  }
  q->sorted_valid = false;
  return Status::kOk;
}

Status Node::delete_queue(const std::string& name) {
  std::unique_lock lk(mu_);
  // Once down, the despooler's thread must also have ended: it may still
  // wait on the queue's condition.
  Queue* q = settled_down(lk, name, true);
  if (!q) return Status::kNotFound;
  if (q->desp->state() != DespoolerState::kDown) return Status::kBusy;
  const std::int64_t qid = q->s.qid;
  // Its jobs end with it, purged.
  std::vector<AccountingRecord> records;
  for (int id : q->jobs)
    if (const Job* j = jobs_[static_cast<std::size_t>(id)].get(); j && !j->deleting)
      records.push_back(accounting_record(q, *j, JobOutcome::kPurged, "queue deleted"));
  const std::time_t horizon = accounting_horizon();
  const bool ok = commit_marked(
      lk, [q](bool on) { q->changing = on; },
      [&](Store& s) {
        for (auto& r : records)
          if (!s.add_accounting(r, horizon)) return false;
        return s.delete_queue(qid) && s.set_autorun(name, false);
      },
      "delete queue " + log_safe(name));
  if (!ok) return Status::kStoreFailed;
  for (const auto& r : records) accounted(r);
  // The commit is the authority: the files go without a folder sync (a file
  // left behind by a crash is removed at start).
  for (int id : q->jobs) {
    auto& j = jobs_[static_cast<std::size_t>(id)];
    if (!j) continue;
    files_->remove_job(j->file);
    files_->release(j->bytes);
    j.reset();
    --live_jobs_;
  }
  autorun_.erase(name);
  // Its despooler's thread has ended: the queue's end joins it.
  queues_.erase(std::find_if(queues_.begin(), queues_.end(), [&](const auto& p) { return p.get() == q; }));
  lk.unlock();
  VD_INFO("queue", "queue %s deleted", log_safe(name).c_str());
  return Status::kOk;
}

// The queue of that name once no change of its row (with_jobs: nor of its
// jobs) is being committed; nullptr when there is none.
Node::Queue* Node::settled_queue(std::unique_lock<std::mutex>& lk, const std::string& name, bool with_jobs) {
  while (true) {
    Queue* q = find_queue(name);
    if (!q || !(q->changing || (with_jobs && q->job_changes))) return q;
    change_cv_.wait(lk);
  }
}

// Commits the queue's new stored form (and the statements of also) in a
// group commit, the queue marked changing meanwhile; takes it on success.
Status Node::commit_queue_change(std::unique_lock<std::mutex>& lk, Queue* q, const StoredQueue& updated,
                                 const std::function<bool(Store&)>& also, const char* what) {
  const bool ok = commit_marked(
      lk, [q](bool on) { q->changing = on; },
      [&](Store& s) { return s.update_queue(updated) && (!also || also(s)); },
      std::string(what) + " queue " + log_safe(q->name()));
  if (!ok) return Status::kStoreFailed;
  q->s = updated;
  return Status::kOk;
}

Status Node::set_njt(const std::string& name, const char* njt_name, const char* njt_id, int media,
                     int priority) {
  std::unique_lock lk(mu_);
  Queue* q = settled_queue(lk, name, false);
  if (!q) return Status::kNotFound;
  StoredQueue updated = q->s;
  pqw::put_text(updated.profile.njt_name, pqw::field_text(njt_name, PQ_NAME_WIDTH));
  std::memcpy(updated.profile.njt_id.data(), njt_id, PQ_SHORT_WIDTH);
  pqw::clean_text(updated.profile.njt_id);
  updated.profile.njt_media = media;
  updated.profile.njt_priority = priority;
  Status st = commit_queue_change(lk, q, updated, nullptr, "change");
  if (st == Status::kOk) touch(q);
  return st;
}

Status Node::set_closed(const std::string& name, int closed) {
  std::unique_lock lk(mu_);
  Queue* q = settled_queue(lk, name, false);
  if (!q) return Status::kNotFound;
  StoredQueue updated = q->s;
  updated.closed = closed ? 1 : 0;
  return commit_queue_change(lk, q, updated, nullptr, "change");
}

Status Node::set_all_directories(const std::string& dir) {
  return set_all_field(&QueueProfile::directory, dir, "output directory");
}

Status Node::set_all_message_lines(const std::string& line) {
  return set_all_field(&QueueProfile::message_line, line, "message line");
}

// Sets one text field of every queue's profile in one transaction, once no
// queue change is being committed.
Status Node::set_all_field(PqField QueueProfile::*field, const std::string& text, const char* what) {
  std::unique_lock lk(mu_);
  change_cv_.wait(lk, [&] {
    return std::none_of(queues_.begin(), queues_.end(), [](const auto& q) { return q->changing; });
  });
  Transaction tx(store_);
  if (!tx) return Status::kStoreFailed;
  std::vector<StoredQueue> updated;
  for (auto& q : queues_) {
    StoredQueue u = q->s;
    pqw::put_text(u.profile.*field, text);
    if (!store_.update_queue(u)) break;
    updated.push_back(u);
  }
  if (updated.size() != queues_.size() || !tx.commit()) {
    VD_ERROR("store", "cannot set the %s of every queue: %s", what, store_.last_error().c_str());
    return Status::kStoreFailed;
  }
  for (std::size_t i = 0; i < queues_.size(); ++i) queues_[i]->s = updated[i];
  VD_INFO("queue", "%s of every queue set to %s", what, log_safe(text, 132).c_str());
  return Status::kOk;
}

}  // namespace vd
