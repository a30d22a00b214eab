// What the renderings of the node snapshot share: client texts made valid
// UTF-8 (then escaped for each target format, so no name can break out of
// its cell or string), times, sizes, and the queue and job states. The
// page, the JSON API and the metrics are in http_page.cpp, http_json.cpp
// and http_metrics.cpp.
#include "http_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "api/api_json.h"
#include "http_text.h"
#include "text.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace vd {

namespace view {

// The view keeps no rules of its own for cleaning text: it forwards to utf8_text(). html_escape()
// and metrics_label() start from this result, so both escape text that has already been cleaned.
std::string clean_text(std::string_view s) { return utf8_text(s); }

std::string iso_time(std::int64_t t) { return iso_time_text(t); }

// Days are split off first, and the hours are then taken modulo 24. For example, 93784 seconds
// give d = 1, h = 2, m = 3, sec = 4 and the text "1 d 02:03:04", while 3725 seconds give
// "1:02:05". A negative input counts as zero and gives "0:00:00".
std::string uptime_text(std::int64_t s) {
  if (s < 0) s = 0;
  char buf[48];
  long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0)
    std::snprintf(buf, sizeof buf, "%lld d %02lld:%02lld:%02lld", d, h, m, sec);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  return buf;
}

// The unit changes only at 10240 of the smaller one, so small values keep their precision: 10239
// is "10239 B", 10240 is "10.0 KiB" and 10485760 (10240 KiB) is "10.0 MiB". There is no larger
// unit, so bigger sizes stay in MiB.
std::string size_text(std::int64_t n) {
  if (n < 0) return "?";
  if (n < 10240) return std::to_string(n) + " B";
  char buf[32];
  double v = static_cast<double>(n) / 1024;
  const char* unit = "KiB";
  if (v >= 10240) {
    v /= 1024;
    unit = "MiB";
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  return buf;
}

std::string number(double v) {
  // Fixed notation writes out every place of a double, more than 300 characters for the largest
  // and smallest magnitudes, so the buffer must stay this large. The error code of to_chars is not
  // looked at.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Finished copies count in full and the current one by its offset. With size 1000, 3 copies, 1
// done and offset 500, bytes is 1500, total 3000 and percent 50. A size of zero or less gives
// total 0, and the test before the division then leaves percent at 0. Only percent is capped, not
// bytes.
Progress progress_of(const JobSnapshot& j) {
  Progress p;
  std::int64_t size = j.size > 0 ? j.size : 0;
  p.bytes = static_cast<std::int64_t>(j.copies_done) * size + j.offset;
  p.total = static_cast<std::int64_t>(j.copies) * size;
  if (p.total > 0) p.percent = static_cast<double>(p.bytes) * 100.0 / static_cast<double>(p.total);
  if (p.percent > 100) p.percent = 100;
  return p;
}

// Each job is classified by job_state(), the same function the view offers for a single job, so
// the counts follow the same states.
JobCounts count_jobs(const QueueSnapshot& q) {
  JobCounts c;
  for (const auto& j : q.jobs) c.add(job_state(q, j));
  return c;
}

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // std::isalnum() is undefined for negative values, and bytes of 0x80 and above can be negative
    // as a plain char. The cast also makes the two shifts below yield table indexes from 0 to 15:
    // "/" is 0x2F and becomes "%2F".
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace view

using namespace view;

std::string html_escape(std::string_view text) {
  std::string clean = clean_text(text);
  std::string out;
  out.reserve(clean.size() + 16);
  // One pass over the bytes is enough: an "&" added by an entity is never looked at again, and the
  // bytes of multi-byte UTF-8 characters are all 0x80 or above, so none matches a case.
  for (char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string metrics_label(std::string_view text) {
  std::string clean = clean_text(text);
  std::string out;
  for (char c : clean) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The facts of a queue the API's shapes are made of.
api::QueueFacts view::facts(const QueueSnapshot& q) {
  api::QueueFacts f;
  f.name = clean_text(q.name);
  f.position = q.position;
  f.open = q.closed == 0;
  f.up = q.up != 0;
  f.running = q.running != 0;
  f.job_stopped = q.job_stopped != 0;
  f.stop_requested = q.stop_requested != 0;
  f.noncontinuous = q.distance == PQ_NONCONTINUOUS_DISTANCE;
  f.autorun = q.autorun;
  f.activity = clean_text(q.activity);
  // The failure text decides whether there is a failure at all. Without it both failure and failed
  // keep their defaults, and a negative failure_time leaves only failed unset.
  if (!q.failure.empty()) {
    f.failure = clean_text(q.failure);
    if (q.failure_time >= 0) f.failed = iso_time(q.failure_time);
  }
  f.output_mode = q.output_mode;
  for (const auto& t : output_targets(q)) f.targets.push_back(clean_text(t));
  return f;
}

std::vector<std::string_view> queue_tags(const QueueSnapshot& q) { return api::queue_tags(facts(q)); }

std::string_view despooler_state(const QueueSnapshot& q) {
  return api::despooler_state(q.up != 0, q.running != 0, !q.failure.empty());
}

// The state depends on the queue as well as the job, because the queue's up flag is one of the
// inputs. Pass the queue that holds the job.
std::string_view job_state(const QueueSnapshot& q, const JobSnapshot& j) {
  return api::job_state(j.active, j.stopped, j.released, q.up != 0);
}

std::string_view output_mode_name(int mode) { return api::output_mode_name(mode); }

std::vector<std::string> output_targets(const QueueSnapshot& q) {
  return api::output_targets(q.output_mode, q.plotter_line, q.system_queue, q.directory);
}

}  // namespace vd
