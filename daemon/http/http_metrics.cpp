// The metrics in the Prometheus text format.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "api/api_json.h"
#include "http_text.h"
#include "http_view.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace vd {

using namespace view;

// ---- Metrics ----

namespace {

// Writes the HELP and TYPE lines that must come before the samples of a metric, once for each
// name. The help text goes out unescaped, so it must hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Writes one sample line. The labels arrive as finished text without the braces, so the caller has
// to quote and escape the values; empty labels drop the braces too, as in "virader_queues 3".
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Turns separate bucket counts into the cumulative ones the format requires. Counts of 2 and 3
// under two bounds and 1 above them come out as 2, 5 and, for +Inf, 6.
void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram::Counts& c) {
  family(out, name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cum = 0;
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    cum += c.buckets[i];
    sample(out, bucket, "le=\"" + number(Histogram::kBounds[i]) + "\"", std::to_string(cum));
  }
  // The last bucket holds what exceeds the highest bound, so buckets needs exactly one entry more
  // than kBounds; with equal lengths the last count would be added twice.
  cum += c.buckets.back();
  sample(out, bucket, "le=\"+Inf\"", std::to_string(cum));
  sample(out, std::string(name) + "_sum", "", number(c.sum));
  // The count is the running total, not a separate figure, so it always equals the +Inf bucket as
  // the format demands.
  sample(out, std::string(name) + "_count", "", std::to_string(cum));
}

}  // namespace

// Builds the whole text from the two snapshots it is given, one family after another. All samples
// of a family must stay together under its header, which is why the queues are walked once for
// their jobs and again for their despooler states.
std::string render_metrics(const NodeSnapshot& s, const HttpCounters& http) {
  std::string out;
  family(out, "virader_uptime_seconds", "gauge", "Seconds since the daemon started.");
  sample(out, "virader_uptime_seconds", "", std::to_string(s.now - s.started));

  family(out, "virader_queues", "gauge", "Queues on the plot node.");
  sample(out, "virader_queues", "", std::to_string(s.queues.size()));

  family(out, "virader_queue_jobs", "gauge", "Jobs in each queue by state.");
  for (const auto& q : s.queues) {
    JobCounts c = count_jobs(q);
    // The shared start of the labels stops after "state=", and each sample adds its own quoted
    // value, giving for example queue="A",state="held". All four states are written even at 0, so
    // a series does not vanish when its last job leaves.
    const std::string ql = "queue=\"" + metrics_label(q.name) + "\",state=";
    sample(out, "virader_queue_jobs", ql + "\"active\"", std::to_string(c.active));
    sample(out, "virader_queue_jobs", ql + "\"stopped\"", std::to_string(c.stopped));
    sample(out, "virader_queue_jobs", ql + "\"released\"", std::to_string(c.released));
    sample(out, "virader_queue_jobs", ql + "\"held\"", std::to_string(c.held));
  }

  family(out, "virader_despooler_state", "gauge",
         "Despooler state of each queue: 1 for the state it is in, 0 for the others.");
  for (const auto& q : s.queues) {
    std::string_view st = despooler_state(q);
    const std::string ql = "queue=\"" + metrics_label(q.name) + "\",state=";
    // These names must match what despooler_state returns: a state missing from the list would
    // leave the queue with 0 in every series.
    for (std::string_view name : {"running", "failing", "stopped", "down"})
      sample(out, "virader_despooler_state", ql + "\"" + std::string(name) + "\"", st == name ? "1" : "0");
  }

  family(out, "virader_plotted_bytes_total", "counter", "Bytes the despoolers have written since start.");
  sample(out, "virader_plotted_bytes_total", "", std::to_string(s.counters.bytes_plotted));
  family(out, "virader_jobs_started_total", "counter", "Jobs a despooler started or continued.");
  sample(out, "virader_jobs_started_total", "", std::to_string(s.counters.jobs_started));
  family(out, "virader_jobs_finished_total", "counter", "Jobs plotted to their end.");
  sample(out, "virader_jobs_finished_total", "", std::to_string(s.counters.jobs_finished));
  family(out, "virader_jobs_failed_total", "counter", "Jobs whose output failed (kept, held).");
  sample(out, "virader_jobs_failed_total", "", std::to_string(s.counters.jobs_failed));

  family(out, "virader_jobs_ended_total", "counter",
         "Jobs that ended (accounting records written) since start, by queue and outcome.");
  // With nothing ended yet the family consists of its header alone. The queue name is escaped for
  // use as a label, while the outcome is written as it is and so must need no escaping.
  for (const auto& e : s.counters.ended)
    sample(out, "virader_jobs_ended_total",
           "queue=\"" + metrics_label(e.queue) + "\",outcome=\"" + std::string(e.outcome) + "\"",
           std::to_string(e.count));

  family(out, "virader_connected_clients", "gauge", "Logged-in clients of the plot port by kind.");
  // Slots are kind 1, kind 2 and everything else, with kind 3 skipped before counting. Users of
  // kinds 1, 1, 2, 3 and 7 give 2, 1 and 1.
  std::uint64_t by_kind[3] = {};
  for (const auto& u : s.users) {
    if (u.kind == 3) continue;
    ++by_kind[u.kind == 1 ? 0 : u.kind == 2 ? 1 : 2];
  }
  sample(out, "virader_connected_clients", "kind=\"vk\"", std::to_string(by_kind[0]));
  sample(out, "virader_connected_clients", "kind=\"qadmin\"", std::to_string(by_kind[1]));
  sample(out, "virader_connected_clients", "kind=\"unknown\"", std::to_string(by_kind[2]));

  family(out, "virader_plot_requests_total", "counter", "Requests of the plot port by request code.");
  for (const auto& r : s.requests.by_code)
    sample(out, "virader_plot_requests_total",
           "code=\"" + std::to_string(r.code) + "\",request=\"" + metrics_label(r.name) + "\"",
           std::to_string(r.count));
  histogram(out, "virader_plot_request_duration_seconds",
            "Time from a plot request read to its answer made, waits for the despooler included.",
            s.requests.latency);

  family(out, "virader_http_requests_total", "counter", "Requests of the HTTP listener by status code.");
  // These figures come from the listener's own counters, not from the node snapshot.
  for (const auto& [code, n] : http.by_code)
    sample(out, "virader_http_requests_total", "code=\"" + std::to_string(code) + "\"", std::to_string(n));
  family(out, "virader_http_refused_connections_total", "counter",
         "HTTP connections refused: peer not admitted, or the task queue full.");
  // Overlaps with the family above: HttpAdmission both refuses and counts a 503 when an address
  // has used up its share or the queue is full, but only refuses a peer that is not admitted. The
  // two totals should not be added together.
  sample(out, "virader_http_refused_connections_total", "", std::to_string(http.refused));
  histogram(out, "virader_http_request_duration_seconds",
            "Time from a request's head read to its response written.", http.latency);
  histogram(out, "virader_store_commit_duration_seconds", "Time of each store transaction's commit.",
            s.counters.store_commit);
  return out;
}

}  // namespace vd
