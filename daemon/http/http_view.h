// The node's read-only view for the HTTP listener: the renderings of the
// snapshot (model/snapshot.h) as the status page (HTML), the JSON API and
// Prometheus metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot.h"
#include "text.h"

namespace vd {

// Escapes for an HTML text or attribute value: & < > " ' become entities;
// bytes that are not valid UTF-8 become U+FFFD; control characters other
// than tab and line feed become U+FFFD too.
std::string html_escape(std::string_view text);

// A Prometheus label value: backslash, double quote and line feed escaped,
// invalid UTF-8 replaced.
std::string metrics_label(std::string_view text);

// BRIEF's tags of a queue line ("(Stopped)", "(Closed)", "(Down)",
// "(Autorun)" / "(Autorun - Down)"), in BRIEF's order.
std::vector<std::string_view> queue_tags(const QueueSnapshot& q);
// "running", "failing" (running, the last job's output failed), "stopped"
// or "down".
std::string_view despooler_state(const QueueSnapshot& q);
// "active", "stopped", "released" or "held".
std::string_view job_state(const QueueSnapshot& q, const JobSnapshot& j);
// The output mode's name ("Disk File"), "" for a code outside 1 to 7.
std::string_view output_mode_name(int mode);
// The paths the output mode writes to, in the order line, system queue, directory.
std::vector<std::string> output_targets(const QueueSnapshot& q);

// Request counters of the HTTP listener, for the metrics.
struct HttpCounters {
  std::vector<std::pair<int, std::uint64_t>> by_code;  // status code, requests; ascending codes
  Histogram::Counts latency;
  std::uint64_t refused = 0;  // connections not admitted or shed
};

// Renderings. Every text that comes from a client is escaped.
std::string render_page(const NodeSnapshot& s);
std::string render_node_json(const NodeSnapshot& s);
std::string render_queues_json(const NodeSnapshot& s);
// The jobs of the queue named name; false when there is none.
bool render_jobs_json(const NodeSnapshot& s, std::string_view name, std::string& out);
std::string render_users_json(const NodeSnapshot& s);
std::string render_metrics(const NodeSnapshot& s, const HttpCounters& http);

}  // namespace vd
