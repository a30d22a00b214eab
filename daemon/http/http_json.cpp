// The JSON API: the node, the queues, a queue's jobs and the users.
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

// ---- JSON ----

namespace {

using nlohmann::json;

// Compact output on one line, with non-ASCII text kept as UTF-8. The replace handler turns invalid
// UTF-8 into U+FFFD; the library's default handler would throw, and one bad byte in a name would
// cost the whole answer.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

json queue_json(const QueueSnapshot& q) { return api::queue_json(facts(q), count_jobs(q)); }

// One job row, written directly (a job list may hold 9,999 of them).
void put_job(std::string& out, const QueueSnapshot& q, const JobSnapshot& j) {
  const std::string_view st = job_state(q, j);
  const bool held = st == "held";
  const std::string name = clean_text(j.name), comment = clean_text(j.comment), owner = clean_text(j.owner);
  const std::string hold_reason = held ? clean_text(j.hold_reason) : std::string();
  // A negative time means none is known: the text stays empty and the row's field is left unset
  // further down, so iso_time never sees a negative value here.
  const std::string hold_time = held && j.hold_time >= 0 ? iso_time(j.hold_time) : std::string();
  const std::string submitted = j.submitted >= 0 ? iso_time(j.submitted) : std::string();
  api::JobRow row({.position = j.position,
                   .id = j.id,
                   .name = name,
                   .comment = comment,
                   .state = st,
                   .released = j.released,
                   .priority = j.priority,
                   .copies = j.copies,
                   .media = j.media});
  if (j.size >= 0) row.size = j.size;
  if (j.submitted >= 0) row.submitted = submitted;
  row.owner = owner;
  if (held) row.hold_reason = hold_reason;
  if (held && j.hold_time >= 0) row.hold_time = hold_time;
  // Only a job in one of these two states carries progress; for the others the row's field stays
  // unset.
  if (st == "active" || st == "stopped") {
    const Progress p = progress_of(j);
    // The copy being plotted counts from 1 and is capped at the number ordered: with 3 copies, 1
    // done gives copy 2, and 3 done gives copy 3, not 4.
    row.progress = api::JobProgress{.copy = std::min(j.copies_done + 1, j.copies),
                                    .copies_done = j.copies_done,
                                    .copy_offset = j.offset,
                                    .bytes = p.bytes,
                                    .total = p.total,
                                    .percent = p.percent};
  }
  api::put_job_row(out, row);
}

}  // namespace

std::string render_node_json(const NodeSnapshot& s) {
  int jobs = 0, up = 0, clients = 0;
  for (const auto& q : s.queues) {
    jobs += static_cast<int>(q.jobs.size());
    up += q.up != 0;
  }
  // Kind 3 is not counted as a client, the same rule render_metrics applies to its connected
  // clients; render_users_json still lists such entries.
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

// Matches the stored queue name exactly, before any cleaning. When no queue has that name it
// returns false and leaves out untouched; a queue without jobs is a success with an empty array.
bool render_jobs_json(const NodeSnapshot& s, std::string_view name, std::string& out) {
  for (const auto& q : s.queues) {
    if (q.name != name) continue;
    out.clear();
    // A guess of 256 bytes a job to spare regrowth, not a limit: 9,999 jobs reserve 2,559,808
    // bytes.
    out.reserve(64 + q.jobs.size() * 256);
    out += "{\"jobs\":[";
    for (std::size_t i = 0; i < q.jobs.size(); ++i) {
      if (i) out += ',';
      put_job(out, q, q.jobs[i]);
    }
    // The name is written through put_json_string because this object is built by hand and nothing
    // else would escape it.
    out += "],\"queue\":";
    api::put_json_string(out, clean_text(q.name));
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

}  // namespace vd
