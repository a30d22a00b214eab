// The shapes of the status server's JSON API, written once for the three
// that speak them: the daemon's view, qadmin's --json documents and plotq.
// Each passes the facts it knows; what it cannot know stays null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/records.h"

namespace api {

// A client's text as the API gives it: control characters other than tab
// and line feed replaced by U+FFFD (bytes that are not UTF-8 are replaced
// when the document is dumped).
std::string client_text(std::string_view s);

// A despooler's state: "down", "stopped", "running" or, when the daemon
// knows its last job failed, "failing".
std::string_view despooler_state(bool up, bool running, bool failing = false);

// A job's state: "active" or "stopped" (the despooler's job, stopped
// part-way), else "released" or "held". stopped: the job was stopped
// part-way (it stays "stopped" while its despooler is down).
std::string_view job_state(bool active, bool stopped, bool released, bool despooler_up);

// The API's name of an output mode ("Disk File"; "" outside 1 to 7).
std::string_view output_mode_name(int mode);

// The paths an output mode writes to, in the order line, system queue,
// directory; empty ones left out (a blank mode with a line counts as direct).
std::vector<std::string> output_targets(int mode, const std::string& line, const std::string& system_queue,
                                        const std::string& directory);

// Jobs of a queue by state.
struct JobCounts {
  int total = 0, active = 0, stopped = 0, released = 0, held = 0;
  void add(std::string_view state);
};

// A queue as /api/queues lists it.
struct QueueFacts {
  std::string name;
  std::optional<int> position;  // 1-based in name order; none when not known
  bool open = true;
  bool up = false, running = false, job_stopped = false, stop_requested = false;
  bool noncontinuous = false;           // the despooler stops after each job
  int autorun = 0;                      // 0 none, 1 on, else "down"
  std::optional<std::string> activity;  // the despooler's text; none when not known
  std::optional<std::string> failure;   // why its last job failed; none when it did not (or not known)
  std::optional<std::string> failed;    // when (ISO 8601)
  int output_mode = 0;
  std::vector<std::string> targets;
};

// What the plot port tells of a queue: its status word and whether its
// despooler stops after each job (distance, from the profile). Name,
// position, output and targets are the caller's to fill.
QueueFacts plot_port_facts(const QueueStatus& s, int distance);

// A job's state from its record and its queue's status word (a stopped job
// is the active one of a queue whose job is stopped).
std::string_view plot_port_job_state(const QueueStatus& q, const JobRecord& j);

// The queue's tags as the console's BRIEF shows them: "(Stopped)",
// "(Closed)", "(Down)", "(Autorun)" or "(Autorun - Down)".
std::vector<std::string_view> queue_tags(const QueueFacts& q);

// The queue object; texts are given as they should appear (cleaned by the caller).
nlohmann::json queue_json(const QueueFacts& q, const JobCounts& jobs);

// The progress of a job its despooler plots: the copy under way (1-based),
// the copies done, the bytes of the current copy written, and of them the
// bytes and total of the whole job with its percentage (written rounded to
// one decimal).
struct JobProgress {
  int copy = 0, copies_done = 0;
  std::int64_t copy_offset = 0, bytes = 0, total = 0;
  double percent = 0;
};

// What every reader of a job knows, the plot port's record included. Texts
// are given as they should appear (cleaned by the caller) and must outlive
// the row.
struct JobFacts {
  int position = 0;  // 1-based, in plotting order
  int id = 0;
  std::string_view name, comment, state;
  bool released = false;
  int priority = 0, copies = 0, media = 0;
};

// A job as /api/queues/NAME/jobs lists it: its facts, and what only the
// daemon knows; a value left empty is not known, or does not apply (no hold
// reason for a released job, no progress for one that is not plotting).
struct JobRow {
  explicit JobRow(const JobFacts& f) : facts(f) {}
  JobFacts facts;
  std::optional<std::int64_t> size;           // bytes of the job file
  std::optional<std::string_view> submitted;  // ISO 8601
  std::optional<std::string_view> owner;
  std::optional<std::string_view> hold_reason;
  std::optional<std::string_view> hold_time;  // ISO 8601
  std::optional<JobProgress> progress;
};

// A string as the API writes it: plain printable ASCII as it is, anything
// else through the JSON library (escapes, and U+FFFD for bytes that are not
// UTF-8).
void put_json_string(std::string& out, std::string_view s);

// Appends the job's object to out, braces included, the keys in the JSON
// library's order, a value not known as null: the same bytes as the row
// job_row_json gives, dumped (a job list may hold 9,999 rows, written
// without building them).
void put_job_row(std::string& out, const JobRow& row);

// How job_row_json writes a value not known: as null (the API's rows), or
// left out (rows of the plot port's facts alone, which never carry them).
enum class Unknown { kNull, kLeftOut };

// The job's object as a JSON value.
nlohmann::json job_row_json(const JobRow& row, Unknown unknown = Unknown::kNull);

}  // namespace api
