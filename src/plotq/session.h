// One plotq run's connection to the plot daemon: the login as a client of
// the product's applications, the queue and job walks, the job requests,
// and whether a failure was the daemon's answer or the connection's loss.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plotq/plotq.h"
#include "shar/pq_records.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upload_pipeline.h"

// The client kind plotq logs in as: a client of the product's applications.
inline constexpr int kPlotqClientKind = 1;

struct PlotqQueue {
  std::string name;
  int position = 0;  // 1-based, in the daemon's (name) order
  QueueProfile profile{};
  QueueStatus status{};
};

struct PlotqJob {
  std::string queue;
  int position = 0;  // 1-based, in the queue's plotting order
  JobRecord record{};
};

// The text of a record field: up to its first NUL, trailing blanks dropped.
std::string plotq_field(const char* field, std::size_t width);
template <std::size_t N>
std::string plotq_field(const std::array<char, N>& f) {
  return plotq_field(f.data(), N);
}

// The process holds one connection (the client library's state is
// process-wide): one session at a time.
class PlotqSession {
 public:
  PlotqSession() = default;
  ~PlotqSession();  // logs out when logged in
  PlotqSession(const PlotqSession&) = delete;
  PlotqSession& operator=(const PlotqSession&) = delete;

  // Connects to node and logs in with the activity text, without retrying
  // and never starting a daemon. Returns 0, -4 when the daemon refuses this
  // client's revision, -1 otherwise; why() then says what failed.
  int open(const PlotqNode& node, std::string_view activity);

  // True once an exchange failed on the connection itself (sent nothing,
  // no reply, a reply that is not one): nothing more can be asked.
  bool lost() const { return lost_; }
  // What the transport reported for the last failure (its descriptions).
  const std::string& why() const { return why_; }

  // Every queue, in the daemon's order. Returns 0 (also for none), or the
  // failing status.
  int queues(std::vector<PlotqQueue>& out);
  // The queue named (as written, else in capitals, as the console names
  // queues; out.name is the daemon's): 0, -1 not defined, -2 the node has
  // no queues, other negative when the fetch failed.
  int queue(const std::string& name, PlotqQueue& out);
  // The jobs of the queue (fetched again: it becomes the current queue),
  // all or only job id (id 0: all). Returns 0, -1 the queue is not defined,
  // other negative on failure.
  int jobs(const std::string& queue_name, int id, std::vector<PlotqJob>& out);

  // Copies source as a new job of queue_name with job's attributes (name,
  // comment, media, priority, copies, released). Returns the new job id, or
  // the failing status with *fault saying where.
  int submit(PqBlockSource& source, std::string_view name, const std::string& queue_name,
             const JobRecord& job, PqTransferFault& fault);

  // Uploads the feed's jobs on the connection, several in flight within the
  // window (xiPQI_upload_jobs); the feed passes each failing status through
  // outcome(), which notes a lost connection.
  void submit(PqUploadFeed& feed);
  // A failing status of one of submit's jobs, with where it failed: noted
  // as the connection's loss when it is one (a source's own failure never
  // is); returns status.
  int outcome(int status, PqTransferFault fault);

  // Request 29: 0, -1 refused (not found, not the owner), -2 active.
  int cancel(const PlotqJob& job);
  // Request 27 with the job's own name and the release flag: 0 or -1.
  int set_released(const PlotqJob& job, bool released);

 private:
  void before();          // forgets an earlier failure's descriptions
  int after(int status);  // notes a loss of the connection; returns status
  bool logged_in_ = false;
  bool lost_ = false;
  std::string why_;
};
