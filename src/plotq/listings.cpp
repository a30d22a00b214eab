// plotq's listings: jobs, queues and status from the queue and job walks,
// their texts, their JSON in the status server's shapes, and --mine from the
// status server's job lists.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_json.h"
#include "plotq/commands.h"
#include "plotq/status_api.h"
#include "syss/shar/env.h"

namespace {

using nlohmann::json;
using Exit = PlotqExit;

// ---- States as the status server names them ----

std::string_view despooler_state(const QueueStatus& s) {
  return api::despooler_state(s.despooler_up != 0, s.despooler_running != 0);
}

// The state depends on the queue's status as well as on the job, so a job must be paired with the
// status of its own queue. The listings do this by using the same index for queues and jobs.
std::string_view job_state(const QueueStatus& q, const JobRecord& j) {
  return api::plot_port_job_state(q, j);
}

// Reads the field as a decimal number from 0 to 99. Anything else gives 0: "7" and "07" give 7,
// while "12a" and "100" give 0, and an empty field leaves m at 0.
int output_mode(const QueueProfile& p) {
  const std::string t = plotq_field(p.output_mode);
  int m = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    m = m * 10 + (c - '0');
    // Tested after each digit, so m is at most 99 before the next multiplication and a long run of
    // digits cannot overflow. "100" goes 1, 10, 100 and is rejected at the third digit.
    if (m > 99) return 0;
  }
  return m;
}

// The queue's facts as the plot port tells them: no despooler activity and
// no failing despooler's reason (both the daemon's own).
api::QueueFacts facts(const PlotqQueue& q) {
  api::QueueFacts f = api::plot_port_facts(q.status, q.profile.distance);
  f.name = api::client_text(q.name);
  f.position = q.position;
  // Must be set before the loop below, which passes f.output_mode to output_targets to work out
  // the targets.
  f.output_mode = output_mode(q.profile);
  for (auto& t : api::output_targets(f.output_mode, plotq_field(q.profile.plotter_line),
                                     plotq_field(q.profile.system_queue), plotq_field(q.profile.directory)))
    f.targets.push_back(api::client_text(t));
  return f;
}

std::vector<std::string_view> queue_tags(const PlotqQueue& q) { return api::queue_tags(facts(q)); }

// The counts are taken from the jobs passed in, each classed by job_state, so jobs must be the
// full list of this very queue.
json queue_json(const PlotqQueue& q, const std::vector<PlotqJob>& jobs) {
  api::JobCounts c;
  for (const PlotqJob& j : jobs) c.add(job_state(q.status, j.record));
  return api::queue_json(facts(q), c);
}

// The API's job row of what the plot port tells (the rest left out) and the
// job's queue.
json job_json(const PlotqQueue& q, const PlotqJob& j) {
  const JobRecord& r = j.record;
  // Name and comment are held in locals that live until job_row_json has returned, so the row may
  // refer to them while it is turned into JSON.
  const std::string name = api::client_text(plotq_field(r.job_name));
  const std::string comment = api::client_text(plotq_field(r.comment));
  json row = api::job_row_json(api::JobRow({.position = j.position,
                                            .id = r.job_id,
                                            .name = name,
                                            .comment = comment,
                                            .state = job_state(q.status, r),
                                            .released = r.released != 0,
                                            .priority = r.priority,
                                            .copies = r.copies,
                                            .media = r.media}),
                               api::Unknown::kLeftOut);
  // Added after the row is built, because the row is filled without a queue and a listing can mix
  // jobs of several queues.
  row["queue"] = api::client_text(j.queue);
  return row;
}

// ---- Listings ----

constexpr const char* kJobHeader = "%-22s %-16s %-8s %8s %6s %5s  %s\n";

// The widths match kJobHeader and must be changed together with it. They are minimums, so "A-12"
// is padded to 22 characters while a longer text pushes the later columns right.
void job_line(const std::string& queue, long id, const std::string& name, std::string_view state,
              long priority, long copies, long media, const std::string& comment) {
  const std::string job = plotq_clean(queue) + "-" + std::to_string(id);
  // A string_view need not end in NUL, so its length is passed as the precision, which printf
  // takes as an int.
  std::printf("%-22s %-16s %-8.*s %8ld %6ld %5ld  %s\n", job.c_str(), plotq_clean(name).c_str(),
              static_cast<int>(state.size()), state.data(), priority, copies, media,
              plotq_clean(comment).c_str());
}

// The queues a listing covers: the one named, or all. Exit::kOk with out
// filled, else the outcome already reported.
Exit listed_queues(PlotqSession& s, const PlotqNode& node, const std::optional<std::string>& name,
                   std::vector<PlotqQueue>& out) {
  // Cleared first, so the caller's vector never mixes old entries with new ones.
  out.clear();
  if (name) {
    PlotqQueue q;
    const int st = s.queue(*name, q);
    if (s.lost()) return plotq_lost(node, s);
    // Both -1 and -2 count as "no such queue", as in run_submit; another nonzero status is a
    // failed read.
    if (st == -1 || st == -2) {
      plotq_message("no queue " + plotq_clean(*name) + " on the plot node " + node.shown);
      return Exit::kFailed;
    }
    if (st != 0) {
      plotq_message("queue " + plotq_clean(*name) + " could not be read (status " + std::to_string(st) + ")");
      return Exit::kFailed;
    }
    // Set by hand, since the list holds just this one queue. A named listing that succeeds
    // therefore has exactly one element, which is why the callers can use queues.front().
    q.position = 1;
    out.push_back(q);
    return Exit::kOk;
  }
  const int st = s.queues(out);
  if (s.lost()) return plotq_lost(node, s);
  if (st != 0) {
    plotq_message("the queues of the plot node " + node.shown + " could not be read (status " +
                  std::to_string(st) + ")");
    return Exit::kFailed;
  }
  return Exit::kOk;
}

// The jobs of each queue, in the same order.
Exit jobs_of(PlotqSession& s, const PlotqNode& node, const std::vector<PlotqQueue>& queues,
             std::vector<std::vector<PlotqJob>>& out) {
  // Sizes out to match queues, so out[i] holds the jobs of queues[i], and a queue without jobs
  // keeps an empty list.
  out.assign(queues.size(), {});
  for (std::size_t i = 0; i < queues.size(); ++i) {
    // Passes 0 where find_job passes a job's id, as no single job is wanted here.
    const int st = s.jobs(queues[i].name, 0, out[i]);
    if (s.lost()) return plotq_lost(node, s);
    if (st != 0) {
      plotq_message("the jobs of queue " + plotq_clean(queues[i].name) + " could not be read (status " +
                    std::to_string(st) + ")");
      // One unreadable queue fails the whole listing. Callers print only after this function has
      // returned kOk, so no partial table appears.
      return Exit::kFailed;
    }
  }
  return Exit::kOk;
}

// Whether the owner the status server names for a job is this process's
// user: its name, its uid in decimal, "uid N", "NAME (uid N)" (the daemon's
// way of naming a user in its log), the uid as a number, or an object with
// that "uid".
bool is_mine(const json& job) {
  const auto owner = job.find("owner");
  if (owner == job.end()) return false;
  // The effective user id counts, not the real one, so under a set-uid or sudo run the jobs belong
  // to the user being acted as.
  const uid_t uid = ::geteuid();
  const std::string n = std::to_string(uid);
  // Both sides are widened to long long, so the signed JSON number and the unsigned uid compare by
  // value.
  if (owner->is_number_integer()) return owner->get<long long>() == static_cast<long long>(uid);
  if (owner->is_object()) {
    const auto u = owner->find("uid");
    return u != owner->end() && u->is_number_integer() && u->get<long long>() == static_cast<long long>(uid);
  }
  if (!owner->is_string()) return false;
  const std::string o = owner->get<std::string>();
  // The uid forms are tested first because they need no user database. For uid 1001 that is "1001"
  // or "uid 1001".
  if (o == n || o == "uid " + n) return true;
  const passwd* pw = ::getpwuid(uid);
  // getpwuid gives null for a uid without an entry; such a user can be matched by number only.
  // With the user name ann and uid 1001, the texts accepted here are "ann" and "ann (uid 1001)".
  return pw != nullptr && (o == pw->pw_name || o == std::string(pw->pw_name) + " (uid " + n + ")");
}

Exit run_mine(const PlotqArgs& args, const PlotqNode& node, const std::vector<PlotqQueue>& queues) {
  std::optional<PlotqHttpAddress> address;
  // --http on the command line wins, and VKSY_HTTP is then not looked at. A bad value in the
  // variable gets its own message, naming the variable as the place to correct.
  if (args.http) {
    address = plotq_parse_http(*args.http);
  } else if (const char* v = ENV_translate_variable("VKSY_HTTP"); v != nullptr && *v != '\0') {
    address = plotq_parse_http(v);
    if (!address) {
      plotq_message("VKSY_HTTP holds '" + plotq_clean(v) + "', not ADDR:PORT");
      return Exit::kFailed;
    }
  }
  if (!address) {
    plotq_message(
        "--mine needs the owners the node's status server reports: give --http ADDR:PORT or set VKSY_HTTP");
    return Exit::kFailed;
  }
  // A server on every address (":8365", 0.0.0.0, ::) is asked at the node's address.
  if (address->host == "0.0.0.0" || address->host == "::") address->host.clear();
  // The queue names come from the plot port walk, so the status server is asked about the same
  // queues that the listing covers.
  std::vector<std::string> names;
  names.reserve(queues.size());
  for (const PlotqQueue& q : queues) names.push_back(q.name);
  std::vector<json> jobs;
  std::string why;
  if (plotq_api_jobs(*address, node.host, names, jobs, why) != 0) {
    plotq_message(why);
    return Exit::kFailed;
  }
  json mine = json::array();
  for (const json& j : jobs) {
    // A single job without an owner ends the command. Skipping it would give a shorter list that
    // looks complete. When the server returns no jobs at all, the check never fires and an empty
    // list is printed.
    if (!j.contains("owner")) {
      plotq_message(
          "the node's status server does not report the owners of jobs; --mine cannot tell which are yours");
      return Exit::kFailed;
    }
    if (is_mine(j)) mine.push_back(j);
  }
  if (args.json) {
    json doc = {{"jobs", mine}};
    // Present only when a queue was asked for, and it shows the name as the node gave it, not as
    // the user typed it.
    if (args.queue) doc["queue"] = api::client_text(queues.front().name);
    plotq_write_out(plotq_dump(doc));
    return Exit::kOk;
  }
  std::printf(kJobHeader, "JOB", "NAME", "STATE", "PRIORITY", "COPIES", "MEDIA", "COMMENT");
  for (const json& j : mine) {
    // contains comes first because j is const, and operator[] on a const object must not be given
    // a key that is absent. A missing field or one of another type prints as an empty text, or as
    // 0 in number, instead of throwing.
    auto text = [&](const char* k) {
      return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    auto number = [&](const char* k) {
      return j.contains(k) && j[k].is_number_integer() ? j[k].get<long>() : 0L;
    };
    job_line(text("queue"), number("id"), text("name"), text("state"), number("priority"), number("copies"),
             number("media"), text("comment"));
  }
  return Exit::kOk;
}

// Why the despooler of the queue is in its state, in a few words.
std::string reason(const PlotqQueue& q, const std::vector<PlotqJob>& jobs) {
  const QueueStatus& s = q.status;
  const PlotqJob* active = nullptr;
  int released = 0;
  for (const PlotqJob& j : jobs) {
    // The first job marked active is taken; later ones do not replace it.
    if (j.record.active != 0 && active == nullptr) active = &j;
    if (j.record.released != 0) ++released;
  }
  const std::string active_name =
      active != nullptr ? plotq_clean(active->queue) + "-" + std::to_string(active->record.job_id) : "";
  std::string r;
  // The order of the tests sets the priority: a despooler that is not up hides the other causes, a
  // running one is described by its job, and only a despooler that is up but not running reaches
  // the stop reasons. There a job stopped part-way comes before a stop request, then the wait for
  // a sheet, and the operator is what remains.
  if (s.despooler_up == 0) {
    r = s.autorun != PQ_AUTORUN_NONE && s.autorun != PQ_AUTORUN_ON ? "autorun despooler is down"
                                                                   : "despooler not started";
  } else if (s.despooler_running != 0) {
    if (active != nullptr)
      r = "plotting " + active_name;
    else
      r = released == 0 && !jobs.empty() ? "idle: every job is held" : "idle: waiting for jobs";
    // Appended here because the despooler is still running, as in "plotting A-12; stop requested".
    // Once it no longer runs, the request is the whole reason, unless a job stopped part-way.
    if (s.stop_requested != 0) r += "; stop requested";
  } else if (s.job_stopped != 0) {
    r = active != nullptr ? "job " + active_name + " stopped part-way" : "the active job stopped part-way";
  } else if (s.stop_requested != 0) {
    r = "stop requested";
  } else if (q.profile.distance == PQ_NONCONTINUOUS_DISTANCE) {
    r = "waiting for the next sheet (non-continuous media)";
  } else {
    r = "stopped by the operator";
  }
  // Closing is separate from the despooler's state, so it is added to whichever reason was chosen
  // above.
  if (s.closed != 0) r += "; closed to new jobs";
  return r;
}

}  // namespace

PlotqExit plotq_run_jobs(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  if (Exit e = listed_queues(s, node, args.queue, queues); e != Exit::kOk) return e;
  // Branches off before jobs_of, because the --mine rows come from the status server and the job
  // walk would be wasted.
  if (args.mine) return run_mine(args, node, queues);
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  if (args.json) {
    json list = json::array();
    // queues[i] supplies the status from which job_json derives the state of the jobs in jobs[i];
    // the rows follow queue order, then job order.
    for (std::size_t i = 0; i < queues.size(); ++i)
      for (const PlotqJob& j : jobs[i]) list.push_back(job_json(queues[i], j));
    json doc = {{"jobs", list}};
    if (args.queue) doc["queue"] = api::client_text(queues.front().name);
    plotq_write_out(plotq_dump(doc));
    return Exit::kOk;
  }
  std::printf(kJobHeader, "JOB", "NAME", "STATE", "PRIORITY", "COPIES", "MEDIA", "COMMENT");
  for (std::size_t i = 0; i < queues.size(); ++i) {
    for (const PlotqJob& j : jobs[i]) {
      const JobRecord& r = j.record;
      job_line(j.queue, r.job_id, plotq_field(r.job_name), job_state(queues[i].status, r), r.priority,
               r.copies, r.media, plotq_field(r.comment));
    }
  }
  return Exit::kOk;
}

PlotqExit plotq_run_queues(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  // No queue name is passed, so the listing covers all queues.
  if (Exit e = listed_queues(s, node, std::nullopt, queues); e != Exit::kOk) return e;
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  if (args.json) {
    json list = json::array();
    for (std::size_t i = 0; i < queues.size(); ++i) list.push_back(queue_json(queues[i], jobs[i]));
    plotq_write_out(plotq_dump(json{{"queues", list}}));
    return Exit::kOk;
  }
  std::printf("%-16s %-9s %-6s %5s  %s\n", "QUEUE", "DESPOOLER", "ACCESS", "JOBS", "TAGS");
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const PlotqQueue& q = queues[i];
    std::string tags;
    // The space goes before each tag but the first, so two tags give "a b" with no trailing blank.
    for (auto t : queue_tags(q)) tags += (tags.empty() ? "" : " ") + std::string(t);
    const std::string_view state = despooler_state(q.status);
    // Jobs are counted from the list just fetched, held ones included.
    std::printf("%-16s %-9.*s %-6s %5zu  %s\n", plotq_clean(q.name).c_str(), static_cast<int>(state.size()),
                state.data(), q.status.closed != 0 ? "closed" : "open", jobs[i].size(), tags.c_str());
  }
  return Exit::kOk;
}

PlotqExit plotq_run_status(PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  if (Exit e = listed_queues(s, node, std::nullopt, queues); e != Exit::kOk) return e;
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  std::printf("%-16s %-9s %s\n", "QUEUE", "DESPOOLER", "REASON");
  // The despooler's state uses the status alone, while reason also needs the queue's jobs to name
  // the active one and to tell an empty queue from one where every job is held.
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const std::string_view state = despooler_state(queues[i].status);
    std::printf("%-16s %-9.*s %s\n", plotq_clean(queues[i].name).c_str(), static_cast<int>(state.size()),
                state.data(), reason(queues[i], jobs[i]).c_str());
  }
  return Exit::kOk;
}
