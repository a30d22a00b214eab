// The status page: the node, its queues and their next jobs as HTML.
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

namespace {

// Jobs shown on the page, per queue (the next ones to plot) and in all, so
// that the page stays small enough to refresh on a phone; the JSON API
// lists all of them.
constexpr std::size_t kPageJobsPerQueue = 100;
// The total is shared by the queues in page order. With twelve queues of 100 jobs or more, the
// first ten show 100 each and use it up, and the last two show no table, just the line that links
// to their full list.
constexpr std::size_t kPageJobs = 1000;

}  // namespace

// ---- HTML ----

namespace {

// Appends one table cell. html goes in as it stands so that callers can pass markup, which means
// they must run html_escape on text from the node or its jobs first. label and cls are not escaped
// either and are fixed words here. An empty cls leaves the class attribute out.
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

// The cells must keep the order of the headings in queues_section, since nothing else ties a value
// to its column.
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
  // Mode 0 shows the name alone; another mode puts its number and a space in front of the name.
  std::string mode = q.output_mode ? std::to_string(q.output_mode) + " " : "";
  mode += output_mode_name(q.output_mode);
  std::string targets;
  // Each target is escaped before the join, so that the line breaks between them stay markup;
  // escaping the joined string would show the breaks as text.
  for (const auto& t : output_targets(q)) {
    if (!targets.empty()) targets += "<br>";
    targets += html_escape(t);
  }
  out += "<tr data-queue=\"" + html_escape(q.name) + "\" data-state=\"" + std::string(dstate) + "\">";
  // The link's fragment must equal the section id that jobs_section builds from the same position:
  // a queue at position 3 links to jobs-3. Using the number keeps the queue's name out of the id.
  cell(out, "Queue", "<a href=\"#jobs-" + std::to_string(q.position) + "\">" + html_escape(q.name) + "</a>",
       "name");
  cell(out, "State", state);
  cell(out, "Jobs", std::to_string(c.total), "num");
  // Stopped jobs count as active here: one active and two stopped give 3. job_row likewise shows
  // progress for both states.
  cell(out, "Active", std::to_string(c.active + c.stopped), "num");
  cell(out, "Released", std::to_string(c.released), "num");
  cell(out, "Held", std::to_string(c.held), "num");
  cell(out, "Output", html_escape(mode));
  cell(out, "Target", targets, "path");
  out += "</tr>\n";
}

// A time as the page shows it: "2026-12-25 23:40" in a <time> element.
std::string time_html(std::int64_t t) {
  // The cuts rely on a date of ten characters, one separator, then the time. From
  // "2026-12-25T23:40:07Z" the first 16 characters are "2026-12-25T23:40", and the replace turns
  // the separator at index 10 into a space. The datetime attribute keeps the full form.
  const std::string iso = iso_time(t);
  return "<time datetime=\"" + iso + "\">" + iso.substr(0, 16).replace(10, 1, " ") + "</time>";
}

// True when the page shows an owner column for the queue: some job's
// owner is known.
bool shows_owners(const QueueSnapshot& q) {
  // Looks at the whole queue, not just the jobs the page has room for, so the column can appear
  // with blank cells when the known owner is further down. An empty queue gives false.
  return std::any_of(q.jobs.begin(), q.jobs.end(), [](const JobSnapshot& j) { return !j.owner.empty(); });
}

// owners must be the value that decided on the Owner heading in jobs_section; with another one the
// cells after the name would stand one column off.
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
  // A negative hold_time means that there is no time to show. A held job with neither reason nor
  // time gets the badge alone.
  if (st == "held" && (!j.hold_reason.empty() || j.hold_time >= 0)) {
    state += "<div class=\"hold\">" + html_escape(j.hold_reason);
    // The comma appears only between two parts: a reason and a time give "reason, 2026-12-25
    // 23:40", a time alone stands without it.
    if (j.hold_time >= 0) state += (j.hold_reason.empty() ? "" : ", ") + time_html(j.hold_time);
    state += "</div>";
  }
  cell(out, "State", state);
  cell(out, "Pri", std::to_string(j.priority), "num");
  cell(out, "Copies", std::to_string(j.copies), "num");
  cell(out, "Media", std::to_string(j.media), "num");
  // A negative size is shown as unknown; 0 is a real size and is printed.
  cell(out, "Size", j.size >= 0 ? html_escape(size_text(j.size)) : "?", "num");
  cell(out, "Submitted", j.submitted >= 0 ? time_html(j.submitted) : "?");
  std::string prog;
  // Jobs in other states leave prog empty, but the cell is still written below so that the row
  // keeps its number of columns.
  if (st == "active" || st == "stopped") {
    Progress p = progress_of(j);
    // "100.0" takes six bytes with its terminator; snprintf would cut a longer number off and not
    // run past the buffer.
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.1f", p.percent);
    // The copy in progress is one more than those done, capped at the number asked for: 1 done of
    // 3 reads "copy 2 of 3", and 3 done of 3 stays "copy 3 of 3".
    prog = "<progress max=\"100\" value=\"" + std::string(pct) + "\"></progress> <span class=\"pct\">" + pct +
           "%</span> <span class=\"bytes\">" + std::to_string(p.bytes) + " / " + std::to_string(p.total) +
           " B, copy " + std::to_string(std::min(j.copies_done + 1, j.copies)) + " of " +
           std::to_string(j.copies) + "</span>";
  }
  cell(out, "Progress", prog, "progress");
  out += "</tr>\n";
}

// The page's head and header: the node's name, port, version, up time and
// the time of the snapshot.
void page_head(std::string& out, const NodeSnapshot& s) {
  // Escaped once here because the name is used in the description, the title and the heading.
  const std::string node = html_escape(s.node_name);
  const std::string port_text = s.plot_port > 0 ? ", plot port " + std::to_string(s.plot_port) : "";
  // Up time and clock both come from the snapshot's now, so they agree with each other and with
  // the data below, however long rendering takes. substr(11, 8) takes "23:40:07" out of
  // "2026-12-25T23:40:07Z".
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
}

// The queues table, one row per queue.
void queues_section(std::string& out, const NodeSnapshot& s) {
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
}

// The section of queue q's jobs: its activity, a failure, then at most
// kPageJobsPerQueue jobs and no more than budget (lowered by the jobs shown).
void jobs_section(std::string& out, const QueueSnapshot& q, std::size_t& budget) {
  // This id is the target of the link in queue_row; change the two together.
  out += "<section class=\"jobs\" id=\"jobs-" + std::to_string(q.position) + "\" data-queue=\"" +
         html_escape(q.name) + "\">\n<h2>" + html_escape(q.name) + " <small>" +
         std::to_string(q.jobs.size()) + " job(s)</small></h2>\n";
  if (!q.activity.empty()) out += "<p class=\"activity\">" + html_escape(q.activity) + "</p>\n";
  if (despooler_state(q) == "failing") {
    out += "<p class=\"failure\">Failing: the last job's output failed";
    if (q.failure_time >= 0) out += " at " + time_html(q.failure_time);
    out += ": " + html_escape(q.failure) + "</p>\n";
  }
  // Returns before the budget is touched, so an empty queue costs later queues nothing. The
  // section has to be closed here as well.
  if (q.jobs.empty()) {
    out += "<p class=\"empty\">No jobs.</p>\n</section>\n";
    return;
  }
  // The smallest of the three limits wins: 250 jobs with a budget of 60 show 60, leaving 0 for the
  // queues after it. Because shown never exceeds budget, the unsigned subtraction cannot wrap.
  const std::size_t shown = std::min({q.jobs.size(), kPageJobsPerQueue, budget});
  budget -= shown;
  if (shown > 0) {
    // Decided once for the table, so that the heading and the rows agree.
    const bool owners = shows_owners(q);
    out += "<table class=\"jobs\">\n<thead><tr><th>Seq</th><th>Id</th><th>Name</th>";
    if (owners) out += "<th>Owner</th>";
    out +=
        "<th>State</th><th>Pri</th><th>Copies</th><th>Media</th><th>Size</th><th>Submitted</th>"
        "<th>Progress</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < shown; ++i) job_row(out, q, q.jobs[i], owners);
    out += "</tbody>\n</table>\n";
  }
  // With 60 of 250 shown the line reads "190 more job(s) not shown"; with none shown the word
  // "more" is dropped. The name is encoded as a URL segment for the link but HTML-escaped for the
  // text.
  if (q.jobs.size() > shown)
    out += "<p class=\"more\">" + std::to_string(q.jobs.size() - shown) + (shown ? " more" : "") +
           " job(s) not shown; <a href=\"/api/queues/" + url_segment(q.name) + "/jobs\">all jobs of " +
           html_escape(q.name) + "</a></p>\n";
  out += "</section>\n";
}

// The connected users table.
void users_section(std::string& out, const NodeSnapshot& s) {
  out += "<section id=\"users\">\n<h2>Connected users (" + std::to_string(s.users.size()) + ")</h2>\n";
  if (s.users.empty()) {
    out += "<p class=\"empty\">No clients are connected.</p>\n";
  } else {
    out +=
        "<table "
        "class=\"users\">\n<thead><tr><th>Node</th><th>Kind</th><th>Activity</th></tr></thead>\n<tbody>\n";
    for (const auto& u : s.users) {
      // The number stays in the attribute for scripts and styles, while the Kind cell shows its
      // name.
      out += "<tr data-kind=\"" + std::to_string(u.kind) + "\">";
      cell(out, "Node", html_escape(u.host), "name");
      cell(out, "Kind", std::string(pqw::client_kind_name(u.kind)));
      cell(out, "Activity", html_escape(u.activity));
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
  }
  out += "</section>\n";
}

}  // namespace

std::string render_page(const NodeSnapshot& s) {
  std::string out;
  // A starting size to save reallocations, not a limit; job rows can make the string grow past it.
  out.reserve(4096 + s.queues.size() * 512);
  page_head(out, s);
  queues_section(out, s);
  // Lives outside the loop because each jobs_section call lowers it for the next one.
  std::size_t budget = kPageJobs;
  for (const auto& q : s.queues) jobs_section(out, q, budget);
  users_section(out, s);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace vd
