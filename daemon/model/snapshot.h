// The copy of the node the HTTP view renders: queues, jobs, despoolers,
// users and counters, plain data taken from the model and the connections
// under their owners' locks and holding no pointers into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"

namespace vd {

struct JobSnapshot {
  int position = 0;  // 1-based, in plotting order
  int id = 0;
  std::string name, comment;
  bool released = true;
  bool active = false;   // the despooler's active job (while the despooler is up)
  bool stopped = false;  // stopped part-way by an operator
  int priority = 0, copies = 1, media = 0;
  std::int64_t size = -1;       // bytes of the job file; -1 unknown
  std::int64_t submitted = -1;  // Unix seconds the job file was completed; -1 unknown
  int copies_done = 0;          // progress of the active job
  std::int64_t offset = 0;      // bytes of the current copy written
  std::string hold_reason;      // why it was held; "" while released or unknown
  std::int64_t hold_time = -1;  // Unix seconds it was held; -1 unknown
  std::string owner;            // who submitted it; "" unknown (the page then shows no owner)
};

struct QueueSnapshot {
  int position = 0;  // 1-based, in name order
  std::string name;
  // Status words as a queue fetch answers them.
  int up = 0, running = 0, job_stopped = 0, closed = 0, stop_requested = 0, autorun = 0;
  int distance = 0;  // 255 marks non-continuous media, which BRIEF tags "(Stopped)"
  int output_mode = 0;
  std::string plotter_line, system_queue, directory;
  std::string activity;  // the despooler's, empty while down
  // The output failure of the despooler's last job and its Unix time; ""
  // and -1 when that job ended well (or none ended since the raise).
  std::string failure;
  std::int64_t failure_time = -1;
  std::vector<JobSnapshot> jobs;
};

struct UserSnapshot {
  std::string host;
  int kind = 0;  // 1 VK, 2 QADMIN, 3 despooler
  std::string activity;
};

// Counters the model keeps since start.
struct NodeCounters {
  std::uint64_t jobs_started = 0, jobs_finished = 0, jobs_failed = 0;
  struct Ended {
    std::string queue;
    std::string_view outcome;  // "plotted", "failed", "deleted", "purged"
    std::uint64_t count = 0;
  };
  std::vector<Ended> ended;  // accounting records written, by queue and outcome
  std::uint64_t bytes_plotted = 0;
  Histogram::Counts store_commit;
};

// Requests of the plot port since start, for the metrics.
struct PlotRequestCounters {
  struct Code {
    int code = 0;
    std::string_view name;  // the request table's name, "unknown" for other codes
    std::uint64_t count = 0;
  };
  std::vector<Code> by_code;  // ascending codes, only those seen
  Histogram::Counts latency;
};

struct NodeSnapshot {
  std::string node_name;
  int plot_port = 0;  // the plot port's number; 0 unknown
  std::string version;
  std::int64_t started = 0;  // Unix seconds
  std::int64_t now = 0;      // Unix seconds the snapshot was taken
  std::vector<QueueSnapshot> queues;
  std::vector<UserSnapshot> users;
  NodeCounters counters;
  PlotRequestCounters requests;
};

}  // namespace vd
