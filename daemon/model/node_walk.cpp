// The plot node's job order and job walk: despooler order (which the
// despoolers take jobs by and listings show), the selection of a first-job
// request, and the walk of a queue's jobs as a connection's fetches see it.
#include <algorithm>
#include <array>

#include "node.h"
#include "node_model.h"

namespace vd {

bool Node::matches_njt(const Queue* q, const Job& j) const {
  const QueueProfile& p = q->s.profile;
  std::string n = pqw::field_text(p.njt_name.data(), p.njt_name.size());
  int id = pqw::field_id(p.njt_id.data(), p.njt_id.size());
  if (!n.empty() && n != j.name) return false;
  if (id != 0 && id != j.id) return false;
  if (p.njt_media != 0 && p.njt_media != j.media) return false;
  if (p.njt_priority != 0 && p.njt_priority != j.priority) return false;
  return true;
}

namespace {

bool njt_in_force(const QueueProfile& p) {
  return p.njt_name[0] || p.njt_id[0] || p.njt_media || p.njt_priority;
}

}  // namespace

// Despooler order: the active job; released jobs matching the next job
// template (when one is in force); other released jobs; held jobs. Within
// each group higher priority first, then submission order.
const std::vector<int>& Node::order(Queue* q) {
  if (q->sorted_valid) return q->sorted;
  const bool njt = njt_in_force(q->s.profile);
  auto group = [&](const Job& j) {
    if (j.active) return 0;
    if (!j.released) return 3;
    return njt && matches_njt(q, j) ? 1 : 2;
  };
  q->sorted = q->jobs;
  std::vector<std::pair<std::array<std::int64_t, 3>, int>> keys;
  keys.reserve(q->sorted.size());
  for (int id : q->sorted) {
    const Job& j = *jobs_[static_cast<std::size_t>(id)];
    keys.push_back({{group(j), -static_cast<std::int64_t>(j.priority), j.seq}, id});
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) q->sorted[i] = keys[i].second;
  q->sorted_valid = true;
  return q->sorted;
}

namespace {

bool selected(const Selection& sel, const StoredJob& j) {
  return (sel.name.empty() || sel.name == j.name) && (sel.id == 0 || sel.id == j.id) &&
         (sel.media == 0 || sel.media == j.media) && (sel.priority == 0 || sel.priority == j.priority);
}

}  // namespace

void JobWalk::remove(int id) {
  jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [id](const Entry& e) { return e.id == id; }),
             jobs.end());
}

void JobWalk::clear() {
  qid = 0;
  std::vector<Entry>().swap(jobs);
}

// Fills out with job j of queue q, listed at 0-based position pos.
void Node::fill_job(const Queue* q, const Job& j, std::size_t pos, JobView& out) const {
  JobRecord& r = out.record;
  r = JobRecord{};
  pqw::put_text(r.job_file, j.file);
  pqw::put_text(r.job_name, j.name);
  r.job_id = j.id;
  r.media = j.media;
  r.priority = j.priority;
  r.copies = j.copies;
  r.released = j.released;
  r.active = j.active ? 1 : 0;
  pqw::put_text(r.comment, j.comment);
  out.match = !njt_in_force(q->s.profile) || matches_njt(q, j) ? 1 : 0;
  out.cursor = static_cast<int>(pos) + 1;
}

Status Node::first_job(std::int64_t& qid, const std::string& name, const Selection& sel, JobView& out,
                       JobWalk* walk) {
  std::lock_guard lk(mu_);
  Queue* q = name.empty() ? find_queue(qid) : find_queue(name);
  if (!q) return Status::kNoQueues;
  qid = q->s.qid;
  const auto& ids = order(q);
  out.count = static_cast<int>(ids.size());
  if (walk) {
    walk->clear();
    walk->qid = qid;
    walk->jobs.reserve(ids.size());
    for (int id : ids) walk->jobs.push_back({id, jobs_[static_cast<std::size_t>(id)]->seq});
  }
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    const Job& j = *jobs_[static_cast<std::size_t>(ids[pos])];
    if (!selected(sel, j)) continue;
    fill_job(q, j, pos, out);
    return Status::kOk;
  }
  if (walk) walk->clear();
  return Status::kNotFound;
}

Status Node::next_job(std::int64_t qid, const Selection& sel, int cursor, JobView& out, JobWalk* walk) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(qid);
  if (!q) return Status::kNoQueues;
  const auto& ids = order(q);
  out.count = static_cast<int>(ids.size());
  const std::size_t from = static_cast<std::size_t>(std::max(cursor, 0));
  if (walk && walk->qid == qid) {
    // The walk's own order: a job that has gone (deleted, moved away, its
    // id taken by a later job) is passed over.
    for (std::size_t pos = from; pos < walk->jobs.size(); ++pos) {
      const JobWalk::Entry& e = walk->jobs[pos];
      const Job* j = jobs_[static_cast<std::size_t>(e.id)].get();
      if (!j || j->seq != e.seq || j->qid != qid || !selected(sel, *j)) continue;
      fill_job(q, *j, pos, out);
      return Status::kOk;
    }
    walk->clear();
    return Status::kNotFound;
  }
  for (std::size_t pos = from; pos < ids.size(); ++pos) {
    const Job& j = *jobs_[static_cast<std::size_t>(ids[pos])];
    if (!selected(sel, j)) continue;
    fill_job(q, j, pos, out);
    return Status::kOk;
  }
  return Status::kNotFound;
}

}  // namespace vd
