// The snapshot taken through the node's listing requests: queue by queue,
// job by job in plotting order, each read under the node's lock.
#include "http_source.h"

#include <ctime>

#include "node.h"
#include "spool.h"

namespace vd {

// Copies the node's state into a plain NodeSnapshot: an outer walk over the queues, an inner one
// over each queue's jobs, then a users entry per despooler. The queue calls take and release the
// lock one at a time, so the result is not a picture of a single instant.
NodeSnapshot node_snapshot(Node& node, const HttpSourceInfo& info) {
  NodeSnapshot s;
  s.node_name = info.node_name;
  s.version = info.version;
  s.started = info.started;
  s.now = static_cast<std::int64_t>(std::time(nullptr));
  QueueView qv;
  std::int64_t qid = 0;
  // qv.index counts from 1 while next_queue takes a cursor from 0, so the index just read leads to
  // the queue after it: 1 gives the second. A nonzero result ends the walk, at once when there are
  // no queues.
  for (int rc = node.first_queue(qv, qid); rc == 0; rc = node.next_queue(qv.index, qv, qid)) {
    QueueSnapshot q;
    const QueueProfile& p = qv.profile;
    q.position = qv.index;
    q.name = field_text(p.queue_name.data(), p.queue_name.size());
    q.up = qv.status.despooler_up;
    q.running = qv.status.despooler_running;
    q.job_stopped = qv.status.job_stopped;
    q.closed = qv.status.closed;
    q.stop_requested = qv.status.stop_requested;
    q.autorun = qv.status.autorun;
    q.distance = p.distance;
    std::string mode = field_text(p.output_mode.data(), p.output_mode.size());
    // Text that does not start with a number gives 0 too, like an empty field.
    q.output_mode = mode.empty() ? 0 : std::atoi(mode.c_str());
    q.plotter_line = field_text(p.plotter_line.data(), p.plotter_line.size());
    q.system_queue = field_text(p.system_queue.data(), p.system_queue.size());
    q.directory = field_text(p.directory.data(), p.directory.size());
    JobView jv;
    std::int64_t jq = qid;
    const Selection any;
    for (int jr = node.first_job(jq, "", any, jv); jr == 0; jr = node.next_job(jq, any, jv.cursor, jv)) {
      const JobRecord& r = jv.record;
      JobSnapshot j;
      j.position = jv.cursor;
      j.id = r.job_id;
      j.name = field_text(r.job_name.data(), r.job_name.size());
      j.comment = field_text(r.comment.data(), r.comment.size());
      j.released = r.released != 0;
      j.active = r.active != 0;
      // The stopped flag is kept per queue, so it counts only for a job that is active.
      j.stopped = j.active && q.job_stopped != 0;
      j.priority = r.priority;
      j.copies = r.copies;
      j.media = r.media;
      j.file = field_text(r.job_file.data(), r.job_file.size());
      q.jobs.push_back(std::move(j));
    }
    s.queues.push_back(std::move(q));
  }
  for (const auto& d : node.despoolers()) s.users.push_back({node.config().host_name, 3, d.activity});
  return s;
}

}  // namespace vd
