// Inside the node: the in-memory job and queue, the model a queue's
// despooler works on, and the small field helpers the node's files share.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "despooler.h"
#include "node.h"
#include "spool.h"
#include "wire/field_text.h"

namespace vd {

struct Node::Job : StoredJob {
  bool active = false;
  std::int64_t bytes = 0;  // size of the job file, counted in the spool quota
  bool deleting = false;   // its delete is being committed
  bool changing = false;   // a modify or move of it is being committed; no despooler takes it
};

// The node's side of one queue's despooler: its jobs, their store rows,
// the node's counters and the log (node_despoolers.cpp).
class Node::QueueDespoolModel final : public DespoolModel {
 public:
  QueueDespoolModel(Node& node, Queue& q) : node_(node), q_(q) {}
  bool take_job(int first, PlotJob& out) override;
  bool job(int id, PlotJob& out) override;
  void progress(int id, int copies_done, std::int64_t offset) override;
  bool settle(int id, JobSettle how, const std::string& reason, std::time_t when) override;
  void message(const OutputTarget& t, const std::string& text, bool warn) override;

 private:
  Node& node_;
  Queue& q_;
};

struct Node::Queue {
  explicit Queue(Node& n);
  Node& node;
  StoredQueue s;
  // This queue among all since the start: never taken again, unlike the
  // store's row id, so a queue walk cannot take a later queue for it.
  std::uint64_t serial = 0;
  std::vector<int> jobs;    // ids of the queue's jobs, unordered
  std::vector<int> sorted;  // the same in despooler order, rebuilt on demand
  bool sorted_valid = false;
  QueueDespoolModel model{node, *this};
  std::shared_ptr<Despooler> desp;  // shared with requests that wait for it
  // Group commits in progress: a change of the queue's own row (add aside),
  // and changes of its jobs (modify, move in or out). Other changes of the
  // row wait for the first; a delete or purge waits for both.
  bool changing = false;
  int job_changes = 0;

  std::string name() const { return pqw::field_text(s.profile.queue_name.data(), PQ_FIELD_WIDTH); }
};

// Marks the job held for reason at time now; released clears the mark.
inline void mark_held(StoredJob& j, std::string reason, time_t now) {
  j.released = 0;
  j.hold_reason = std::move(reason);
  j.hold_time = now;
}
inline void clear_hold(StoredJob& j) {
  j.hold_reason.clear();
  j.hold_time = 0;
}

// A job's copies and position back to the start.
inline void reset_progress(StoredJob& j) {
  j.copies_done = 0;
  j.offset = 0;
}

}  // namespace vd
