// Renderings of the node snapshot: the status page, the JSON API and the
// metrics. Client texts are made valid UTF-8 first and then escaped for
// the target format, so no name can break out of its cell or string.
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
#include "shar/pq_records.h"
#include "shar/pq_wire.h"

namespace vd {

void Histogram::observe(double seconds) {
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  double ns = seconds > 0 ? seconds * 1e9 : 0;
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    c.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    c.count += c.buckets[i];
  }
  c.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return c;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates,
// at most U+10FFFF), 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  unsigned char c1 = b(i + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F))
    return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text as valid UTF-8 with control characters (but tab and line feed)
// replaced: what every renderer starts from.
std::string clean_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F))) {
      out += kReplacement;
      i += n ? n : 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string iso_time(std::int64_t t) {
  if (t < 0) return "";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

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
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Progress of the active job over all its copies.
struct Progress {
  std::int64_t bytes = 0, total = 0;
  double percent = 0;
};

Progress progress_of(const JobSnapshot& j) {
  Progress p;
  std::int64_t size = j.size > 0 ? j.size : 0;
  p.bytes = static_cast<std::int64_t>(j.copies_done) * size + j.offset;
  p.total = static_cast<std::int64_t>(j.copies) * size;
  if (p.total > 0) p.percent = static_cast<double>(p.bytes) * 100.0 / static_cast<double>(p.total);
  if (p.percent > 100) p.percent = 100;
  return p;
}

using api::JobCounts;

JobCounts count_jobs(const QueueSnapshot& q) {
  JobCounts c;
  for (const auto& j : q.jobs) c.add(job_state(q, j));
  return c;
}

// Jobs shown on the page, per queue (the next ones to plot) and in all, so
// that the page stays small enough to refresh on a phone; the JSON API
// lists all of them.
constexpr std::size_t kPageJobsPerQueue = 100;
constexpr std::size_t kPageJobs = 1000;

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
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

}  // namespace

std::string utf8_text(std::string_view text) { return clean_text(text); }
std::string iso_time_text(std::int64_t t) { return iso_time(t); }

std::string html_escape(std::string_view text) {
  std::string clean = clean_text(text);
  std::string out;
  out.reserve(clean.size() + 16);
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
api::QueueFacts facts(const QueueSnapshot& q) {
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

std::string_view job_state(const QueueSnapshot& q, const JobSnapshot& j) {
  return api::job_state(j.active, j.stopped, j.released, q.up != 0);
}

std::string_view output_mode_name(int mode) { return api::output_mode_name(mode); }

std::vector<std::string> output_targets(const QueueSnapshot& q) {
  return api::output_targets(q.output_mode, q.plotter_line, q.system_queue, q.directory);
}

// ---- HTML ----

namespace {

void cell(std::string& out, std::string_view label, std::string_view html, std::string_view cls = "") {
  out += "<td data-label=\"";
  out += label;
  out += '"';
  if (!cls.empty()) {
    out += " class=\"";
    out += cls;
    out += '"';
  }
  out += '>';
  out += html;
  out += "</td>";
}

void queue_row(std::string& out, const QueueSnapshot& q) {
  JobCounts c = count_jobs(q);
  std::string_view dstate = despooler_state(q);
  std::string tags;
  for (auto t : queue_tags(q)) {
    if (!tags.empty()) tags += ' ';
    tags += t;
  }
  std::string state = "<span class=\"badge ";
  state += dstate;
  state += "\">";
  state += dstate;
  state += "</span> <span class=\"badge ";
  state += q.closed ? "closed\">closed" : "open\">open";
  state += "</span>";
  if (!tags.empty()) state += " <span class=\"tags\">" + tags + "</span>";
  if (dstate == "failing") state += "<div class=\"reason\">" + html_escape(q.failure) + "</div>";
  std::string mode = q.output_mode ? std::to_string(q.output_mode) + " " : "";
  mode += output_mode_name(q.output_mode);
  std::string targets;
  for (const auto& t : output_targets(q)) {
    if (!targets.empty()) targets += "<br>";
    targets += html_escape(t);
  }
  out += "<tr data-queue=\"" + html_escape(q.name) + "\" data-state=\"" + std::string(dstate) + "\">";
  cell(out, "Queue", "<a href=\"#jobs-" + std::to_string(q.position) + "\">" + html_escape(q.name) + "</a>",
       "name");
  cell(out, "State", state);
  cell(out, "Jobs", std::to_string(c.total), "num");
  cell(out, "Active", std::to_string(c.active + c.stopped), "num");
  cell(out, "Released", std::to_string(c.released), "num");
  cell(out, "Held", std::to_string(c.held), "num");
  cell(out, "Output", html_escape(mode));
  cell(out, "Target", targets, "path");
  out += "</tr>\n";
}

// A time as the page shows it: "2026-12-25 23:40" in a <time> element.
std::string time_html(std::int64_t t) {
  const std::string iso = iso_time(t);
  return "<time datetime=\"" + iso + "\">" + iso.substr(0, 16).replace(10, 1, " ") + "</time>";
}

// True when the page shows an owner column for the queue: some job's
// owner is known.
bool shows_owners(const QueueSnapshot& q) {
  return std::any_of(q.jobs.begin(), q.jobs.end(), [](const JobSnapshot& j) { return !j.owner.empty(); });
}

void job_row(std::string& out, const QueueSnapshot& q, const JobSnapshot& j, bool owners) {
  std::string_view st = job_state(q, j);
  out += "<tr data-job=\"" + std::to_string(j.id) + "\" data-state=\"" + std::string(st) + "\">";
  cell(out, "Seq", std::to_string(j.position), "num");
  cell(out, "Id", std::to_string(j.id), "num");
  std::string name = html_escape(j.name);
  if (!j.comment.empty()) name += "<div class=\"comment\">" + html_escape(j.comment) + "</div>";
  cell(out, "Name", name, "name");
  if (owners) cell(out, "Owner", html_escape(j.owner));
  std::string state = "<span class=\"badge " + std::string(st) + "\">" + std::string(st) + "</span>";
  if (st == "held" && (!j.hold_reason.empty() || j.hold_time >= 0)) {
    state += "<div class=\"hold\">" + html_escape(j.hold_reason);
    if (j.hold_time >= 0) state += (j.hold_reason.empty() ? "" : ", ") + time_html(j.hold_time);
    state += "</div>";
  }
  cell(out, "State", state);
  cell(out, "Pri", std::to_string(j.priority), "num");
  cell(out, "Copies", std::to_string(j.copies), "num");
  cell(out, "Media", std::to_string(j.media), "num");
  cell(out, "Size", j.size >= 0 ? html_escape(size_text(j.size)) : "?", "num");
  cell(out, "Submitted", j.submitted >= 0 ? time_html(j.submitted) : "?");
  std::string prog;
  if (st == "active" || st == "stopped") {
    Progress p = progress_of(j);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.1f", p.percent);
    prog = "<progress max=\"100\" value=\"" + std::string(pct) + "\"></progress> <span class=\"pct\">" + pct +
           "%</span> <span class=\"bytes\">" + std::to_string(p.bytes) + " / " + std::to_string(p.total) +
           " B, copy " + std::to_string(std::min(j.copies_done + 1, j.copies)) + " of " +
           std::to_string(j.copies) + "</span>";
  }
  cell(out, "Progress", prog, "progress");
  out += "</tr>\n";
}

}  // namespace

std::string render_page(const NodeSnapshot& s) {
  std::string out;
  out.reserve(4096 + s.queues.size() * 512);
  const std::string node = html_escape(s.node_name);
  const std::string port_text = s.plot_port > 0 ? ", plot port " + std::to_string(s.plot_port) : "";
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"description\" content=\"Status of plot node " +
      node + port_text +
      ": its queues, despoolers, jobs and connected users\">\n"
      "<title>Plot node " +
      node + port_text +
      "</title>\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/assets/page.css\">\n"
      "<script src=\"/assets/page.js\" defer></script>\n</head>\n<body>\n<header>\n"
      "<h1>Plot node <span id=\"node-name\">" +
      node + "</span>" +
      (s.plot_port > 0 ? " <span class=\"port\">plot port <span id=\"node-port\">" +
                             std::to_string(s.plot_port) + "</span></span>"
                       : std::string()) +
      "</h1>\n<p class=\"meta\"><span id=\"node-version\">" + html_escape(s.version) +
      "</span> &middot; up <span id=\"node-uptime\">" + uptime_text(s.now - s.started) +
      "</span> &middot; <span id=\"refresh-state\" data-refreshes=\"0\">as of <time id=\"node-time\" "
      "datetime=\"" +
      iso_time(s.now) + "\">" + iso_time(s.now).substr(11, 8) + " UTC</time></span></p>\n</header>\n<main>\n";

  out += "<section id=\"queues\">\n<h2>Queues (" + std::to_string(s.queues.size()) + ")</h2>\n";
  if (s.queues.empty()) {
    out += "<p class=\"empty\">There are no queues on the plot node.</p>\n";
  } else {
    out +=
        "<table class=\"queues\">\n<thead><tr><th>Queue</th><th>State</th><th>Jobs</th><th>Active</th>"
        "<th>Released</th><th>Held</th><th>Output</th><th>Target</th></tr></thead>\n<tbody>\n";
    for (const auto& q : s.queues) queue_row(out, q);
    out += "</tbody>\n</table>\n";
  }
  out += "</section>\n";

  std::size_t budget = kPageJobs;
  for (const auto& q : s.queues) {
    out += "<section class=\"jobs\" id=\"jobs-" + std::to_string(q.position) + "\" data-queue=\"" +
           html_escape(q.name) + "\">\n<h2>" + html_escape(q.name) + " <small>" +
           std::to_string(q.jobs.size()) + " job(s)</small></h2>\n";
    if (!q.activity.empty()) out += "<p class=\"activity\">" + html_escape(q.activity) + "</p>\n";
    if (despooler_state(q) == "failing") {
      out += "<p class=\"failure\">Failing: the last job's output failed";
      if (q.failure_time >= 0) out += " at " + time_html(q.failure_time);
      out += ": " + html_escape(q.failure) + "</p>\n";
    }
    if (q.jobs.empty()) {
      out += "<p class=\"empty\">No jobs.</p>\n</section>\n";
      continue;
    }
    const std::size_t shown = std::min({q.jobs.size(), kPageJobsPerQueue, budget});
    budget -= shown;
    if (shown > 0) {
      const bool owners = shows_owners(q);
      out += "<table class=\"jobs\">\n<thead><tr><th>Seq</th><th>Id</th><th>Name</th>";
      if (owners) out += "<th>Owner</th>";
      out +=
          "<th>State</th><th>Pri</th><th>Copies</th><th>Media</th><th>Size</th><th>Submitted</th>"
          "<th>Progress</th></tr></thead>\n<tbody>\n";
      for (std::size_t i = 0; i < shown; ++i) job_row(out, q, q.jobs[i], owners);
      out += "</tbody>\n</table>\n";
    }
    if (q.jobs.size() > shown)
      out += "<p class=\"more\">" + std::to_string(q.jobs.size() - shown) + (shown ? " more" : "") +
             " job(s) not shown; <a href=\"/api/queues/" + url_segment(q.name) + "/jobs\">all jobs of " +
             html_escape(q.name) + "</a></p>\n";
    out += "</section>\n";
  }

  out += "<section id=\"users\">\n<h2>Connected users (" + std::to_string(s.users.size()) + ")</h2>\n";
  if (s.users.empty()) {
    out += "<p class=\"empty\">No clients are connected.</p>\n";
  } else {
    out +=
        "<table "
        "class=\"users\">\n<thead><tr><th>Node</th><th>Kind</th><th>Activity</th></tr></thead>\n<tbody>\n";
    for (const auto& u : s.users) {
      out += "<tr data-kind=\"" + std::to_string(u.kind) + "\">";
      cell(out, "Node", html_escape(u.host), "name");
      cell(out, "Kind", std::string(pqw::client_kind_name(u.kind)));
      cell(out, "Activity", html_escape(u.activity));
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
  }
  out += "</section>\n</main>\n</body>\n</html>\n";
  return out;
}

// ---- JSON ----

namespace {

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

json queue_json(const QueueSnapshot& q) { return api::queue_json(facts(q), count_jobs(q)); }

// A JSON string: plain printable ASCII as it is, anything else through the
// JSON library (escapes, and U+FFFD for bytes that are not UTF-8).
void put_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(
      s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_int(std::string& out, std::string_view key, std::int64_t v) {
  put_key(out, key);
  out += std::to_string(v);
}

// One job row, written directly (a job list may hold 9,999 of them): the
// keys in the JSON library's order, so the rows read as every other object.
void put_job(std::string& out, const QueueSnapshot& q, const JobSnapshot& j) {
  const std::string_view st = job_state(q, j);
  put_key(out, "comment", true);
  put_string(out, clean_text(j.comment));
  put_int(out, "copies", j.copies);
  const bool held = st == "held";
  put_key(out, "hold_reason");
  if (held)
    put_string(out, clean_text(j.hold_reason));
  else
    out += "null";
  put_key(out, "hold_time");
  if (held && j.hold_time >= 0)
    put_string(out, iso_time(j.hold_time));
  else
    out += "null";
  put_int(out, "id", j.id);
  put_int(out, "media", j.media);
  put_key(out, "name");
  put_string(out, clean_text(j.name));
  put_key(out, "owner");
  put_string(out, clean_text(j.owner));
  put_int(out, "position", j.position);
  put_int(out, "priority", j.priority);
  put_key(out, "progress");
  if (st == "active" || st == "stopped") {
    Progress p = progress_of(j);
    out += json{{"copy", std::min(j.copies_done + 1, j.copies)},
                {"copies_done", j.copies_done},
                {"copy_offset", j.offset},
                {"bytes", p.bytes},
                {"total", p.total},
                {"percent", static_cast<double>(std::lround(p.percent * 10)) / 10}}
               .dump();
  } else {
    out += "null";
  }
  put_key(out, "released");
  out += j.released ? "true" : "false";
  put_key(out, "size");
  out += j.size >= 0 ? std::to_string(j.size) : "null";
  put_key(out, "state");
  put_string(out, st);
  put_key(out, "submitted");
  if (j.submitted >= 0)
    put_string(out, iso_time(j.submitted));
  else
    out += "null";
}

}  // namespace

std::string render_node_json(const NodeSnapshot& s) {
  int jobs = 0, up = 0, clients = 0;
  for (const auto& q : s.queues) {
    jobs += static_cast<int>(q.jobs.size());
    up += q.up != 0;
  }
  for (const auto& u : s.users) clients += u.kind != 3;
  json o = {{"node", clean_text(s.node_name)},
            {"version", clean_text(s.version)},
            {"started", iso_time(s.started)},
            {"now", iso_time(s.now)},
            {"uptime_seconds", s.now - s.started},
            {"queues", s.queues.size()},
            {"jobs", jobs},
            {"despoolers_up", up},
            {"clients", clients}};
  return dump(o);
}

std::string render_queues_json(const NodeSnapshot& s) {
  json list = json::array();
  for (const auto& q : s.queues) list.push_back(queue_json(q));
  return dump({{"queues", list}});
}

bool render_jobs_json(const NodeSnapshot& s, std::string_view name, std::string& out) {
  for (const auto& q : s.queues) {
    if (q.name != name) continue;
    out.clear();
    out.reserve(64 + q.jobs.size() * 256);
    out += "{\"jobs\":[";
    for (std::size_t i = 0; i < q.jobs.size(); ++i) {
      out += i ? ",{" : "{";
      put_job(out, q, q.jobs[i]);
      out += '}';
    }
    out += "],\"queue\":";
    put_string(out, clean_text(q.name));
    out += "}\n";
    return true;
  }
  return false;
}

std::string render_users_json(const NodeSnapshot& s) {
  json list = json::array();
  for (const auto& u : s.users)
    list.push_back({{"node", clean_text(u.host)},
                    {"kind", u.kind},
                    {"kind_name", pqw::client_kind_name(u.kind)},
                    {"activity", clean_text(u.activity)}});
  return dump({{"users", list}});
}

// ---- Metrics ----

namespace {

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

void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram::Counts& c) {
  family(out, name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cum = 0;
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    cum += c.buckets[i];
    sample(out, bucket, "le=\"" + number(Histogram::kBounds[i]) + "\"", std::to_string(cum));
  }
  cum += c.buckets.back();
  sample(out, bucket, "le=\"+Inf\"", std::to_string(cum));
  sample(out, std::string(name) + "_sum", "", number(c.sum));
  sample(out, std::string(name) + "_count", "", std::to_string(cum));
}

}  // namespace

std::string render_metrics(const NodeSnapshot& s, const HttpCounters& http) {
  std::string out;
  family(out, "virader_uptime_seconds", "gauge", "Seconds since the daemon started.");
  sample(out, "virader_uptime_seconds", "", std::to_string(s.now - s.started));

  family(out, "virader_queues", "gauge", "Queues on the plot node.");
  sample(out, "virader_queues", "", std::to_string(s.queues.size()));

  family(out, "virader_queue_jobs", "gauge", "Jobs in each queue by state.");
  for (const auto& q : s.queues) {
    JobCounts c = count_jobs(q);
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
  for (const auto& e : s.counters.ended)
    sample(out, "virader_jobs_ended_total",
           "queue=\"" + metrics_label(e.queue) + "\",outcome=\"" + std::string(e.outcome) + "\"",
           std::to_string(e.count));

  family(out, "virader_connected_clients", "gauge", "Logged-in clients of the plot port by kind.");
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
  for (const auto& [code, n] : http.by_code)
    sample(out, "virader_http_requests_total", "code=\"" + std::to_string(code) + "\"", std::to_string(n));
  family(out, "virader_http_refused_connections_total", "counter",
         "HTTP connections refused: peer not admitted, or the task queue full.");
  sample(out, "virader_http_refused_connections_total", "", std::to_string(http.refused));
  histogram(out, "virader_http_request_duration_seconds",
            "Time from a request's head read to its response written.", http.latency);
  histogram(out, "virader_store_commit_duration_seconds", "Time of each store transaction's commit.",
            s.counters.store_commit);
  return out;
}

}  // namespace vd
