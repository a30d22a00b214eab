// Copies of the model and of the connection list for the HTTP view. Both
// are taken under their owners' locks, one after the other (never nested),
// and hold no pointers into them, so rendering runs without any lock.
#include "http_source.h"

#include <ctime>

#include "node.h"
#include "node_model.h"
#include "server.h"
#include "server_conn.h"
#include "wire/field_text.h"

namespace vd {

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
    s.output_mode = std::atoi(mode.c_str());
    s.plotter_line = pqw::field_text(p.plotter_line.data(), p.plotter_line.size());
    s.system_queue = pqw::field_text(p.system_queue.data(), p.system_queue.size());
    s.directory = pqw::field_text(p.directory.data(), p.directory.size());
    const Despooler& d = *q->desp;
    if (d.up()) s.activity = d.activity();
    if (d.up() && !d.failure().empty()) {
      s.failure = d.failure();
      s.failure_time = static_cast<std::int64_t>(d.failure_time());
    }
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

std::vector<UserSnapshot> Server::users() {
  std::vector<UserSnapshot> out;
  std::lock_guard lk(conns_mu_);
  for (const auto& [n, c] : conns_)
    if (c->logged_in) out.push_back({c->host, c->kind, c->activity});
  return out;
}

PlotRequestCounters Server::request_counters() const {
  PlotRequestCounters out;
  for (std::size_t code = 0; code < request_counts_.size(); ++code) {
    const std::uint64_t n = request_counts_[code].load(std::memory_order_relaxed);
    if (n == 0) continue;
    const pqw::RequestRow* row = pqw::find_request(static_cast<int>(code));
    out.by_code.push_back({static_cast<int>(code), row ? std::string_view(row->name) : "unknown", n});
  }
  out.latency = request_latency_.counts();
  return out;
}

NodeSnapshot node_snapshot(Node& node, Server& server, const HttpSourceInfo& info) {
  NodeSnapshot s;
  s.node_name = info.node_name;
  s.version = info.version;
  s.started = info.started;
  s.plot_port = info.plot_port;
  s.now = static_cast<std::int64_t>(std::time(nullptr));
  s.users = server.users();
  s.requests = server.request_counters();
  node.view(s);
  for (const auto& q : s.queues)
    if (q.up) s.users.push_back({node.config().host_name, 3, q.activity});
  return s;
}

}  // namespace vd
