// The node's copy for the HTTP view: queues, jobs and despoolers as a
// listing reads them, and the counters, taken under the node's lock.
#include <ctime>

#include "node.h"
#include "node_model.h"
#include "snapshot.h"
#include "wire/field_text.h"

namespace vd {

// Rebuilds the queue list and the counters of out, leaving its other members (node name, times,
// users, requests) as they were. Each queue takes its status words from fill_status, its settings
// from the fixed-width profile fields as plain strings, and its jobs in the sequence order()
// gives. Strings are copied, so out stays usable once the lock is gone.
void Node::view(NodeSnapshot& out) {
  std::lock_guard lk(mu_);
  out.queues.clear();
  out.queues.reserve(queues_.size());
  for (const auto& qp : queues_) {
    Queue* q = qp.get();
    const QueueProfile& p = q->s.profile;
    QueueStatus st{};
    fill_status(q, st);
    QueueSnapshot s;
    s.position = queue_index(q);
    s.name = q->name();
    s.up = st.despooler_up;
    s.running = st.despooler_running;
    s.job_stopped = st.job_stopped;
    s.closed = st.closed;
    s.stop_requested = st.stop_requested;
    s.autorun = st.autorun;
    s.distance = p.distance;
    std::string mode = pqw::field_text(p.output_mode.data(), p.output_mode.size());
    // atoi gives 0 for a blank field or one that does not begin with a number.
    s.output_mode = std::atoi(mode.c_str());
    s.plotter_line = pqw::field_text(p.plotter_line.data(), p.plotter_line.size());
    s.system_queue = pqw::field_text(p.system_queue.data(), p.system_queue.size());
    s.directory = pqw::field_text(p.directory.data(), p.directory.size());
    const Despooler& d = *q->desp;
    if (d.up()) s.activity = d.activity();
    // A down despooler, or one without a failure, leaves the defaults: an empty text and a time of
    // -1.
    if (d.up() && !d.failure().empty()) {
      s.failure = d.failure();
      s.failure_time = static_cast<std::int64_t>(d.failure_time());
    }
    // The reference is to the queue's own cached list, which order() sorts again only when it is
    // stale, so it may be used only while the lock is held.
    const auto& ids = order(q);
    s.jobs.reserve(ids.size());
    int pos = 0;
    for (int id : ids) {
      const Job& j = *jobs_[static_cast<std::size_t>(id)];
      JobSnapshot v;
      v.position = ++pos;
      v.id = j.id;
      v.name = j.name;
      v.comment = j.comment;
      v.released = j.released != 0;
      v.active = j.active;
      v.stopped = j.stopped != 0;
      v.priority = j.priority;
      v.copies = j.copies;
      v.media = j.media;
      v.size = j.bytes;
      // The model's 0 for an unknown time becomes the snapshot's -1.
      v.submitted = j.submitted > 0 ? static_cast<std::int64_t>(j.submitted) : -1;
      v.copies_done = j.copies_done;
      v.offset = j.offset;
      v.owner = j.owner;
      if (!j.released) {
        v.hold_reason = j.hold_reason;
        if (j.hold_time > 0) v.hold_time = static_cast<std::int64_t>(j.hold_time);
      }
      s.jobs.push_back(std::move(v));
    }
    out.queues.push_back(std::move(s));
  }
  out.counters.jobs_started = stats_.jobs_started;
  out.counters.jobs_finished = stats_.jobs_finished;
  out.counters.jobs_failed = stats_.jobs_failed;
  out.counters.bytes_plotted = stats_.bytes_plotted;
  out.counters.ended.clear();
  for (const auto& [key, n] : stats_.ended)
    out.counters.ended.push_back({key.first, outcome_name(key.second), n});
  out.counters.store_commit = store_.commit_latency();
}

}  // namespace vd
