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

}  // namespace vd
