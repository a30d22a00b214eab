// plotq's commands: submit, jobs, queues, cancel, hold, release and status,
// each run on one connection, with their texts, JSON and exit statuses.
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "plot/progress.h"
#include "plotq/block_source.h"
#include "plotq/plotq.h"
#include "plotq/session.h"
#include "plotq/status_api.h"
#include "shar/pqi_upd.h"
#include "syss/shar/env.h"
#include "syss/start/sys.h"

namespace {

using nlohmann::json;
using Exit = PlotqExit;

int code(Exit e) { return static_cast<int>(e); }

void message(const std::string& text) { std::fprintf(stderr, "plotq: %s\n", text.c_str()); }

// The worse of two outcomes: unreachable over failed over ok.
Exit worse(Exit a, Exit b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// A text for the terminal: control bytes other than tab become '?'.
std::string clean(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) c = '?';
  return out;
}

// A text for JSON, as the status server writes texts: control characters
// other than tab and line feed become U+FFFD (and so does what is not UTF-8,
// at the dump).
std::string clean_json(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t' && c != '\n') || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// ---- The node ----

// The node of the command line, else VKSY_PLOT_NODE (process environment,
// then the environment file), else this machine.
std::optional<PlotqNode> node_of(const PlotqArgs& args) {
  std::string text;
  if (args.node) {
    text = *args.node;
  } else if (const char* v = ENV_translate_variable("VKSY_PLOT_NODE"); v != nullptr && *v != '\0') {
    text = v;
  } else {
    char name[65];
    udnode_(name);
    name[64] = '\0';
    std::size_t n = 0;
    while (n < 64 && name[n] > ' ' && name[n] < 0x7F) ++n;
    text.assign(name, n);
  }
  std::string why;
  auto node = plotq_parse_node(text, why);
  if (!node) message("VKSY_PLOT_NODE: " + why);
  return node;
}

Exit lost(const PlotqNode& node, const PlotqSession& s) {
  message("connection to the plot node " + node.shown + " lost: " + s.why());
  return Exit::kUnreachable;
}

// ---- States as the status server names them ----

std::string_view despooler_state(const QueueStatus& s) {
  if (s.despooler_up == 0) return "down";
  return s.despooler_running != 0 ? "running" : "stopped";
}

std::string_view job_state(const QueueStatus& q, const JobRecord& j) {
  if (j.active != 0 && q.despooler_up != 0) return q.job_stopped != 0 ? "stopped" : "active";
  if (j.active != 0 && q.job_stopped != 0) return "stopped";
  return j.released != 0 ? "released" : "held";
}

std::vector<std::string_view> queue_tags(const PlotqQueue& q) {
  const QueueStatus& s = q.status;
  std::vector<std::string_view> tags;
  if (s.despooler_running == 0 &&
      (s.despooler_up == 0 || q.profile.distance == PQ_NONCONTINUOUS_DISTANCE || s.stop_requested != 0))
    tags.push_back("(Stopped)");
  if (s.closed != 0) tags.push_back("(Closed)");
  if (s.despooler_up == 0) tags.push_back("(Down)");
  if (s.autorun == PQ_AUTORUN_ON)
    tags.push_back("(Autorun)");
  else if (s.autorun != PQ_AUTORUN_NONE)
    tags.push_back("(Autorun - Down)");
  return tags;
}

int output_mode(const QueueProfile& p) {
  const std::string t = plotq_field(p.output_mode);
  int m = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    m = m * 10 + (c - '0');
    if (m > 99) return 0;
  }
  return m;
}

std::string_view output_mode_name(int mode) {
  static constexpr std::string_view kNames[] = {
      "Direct",        "System Queue",      "Disk File", "Both Direct And File", "Both Queue And File",
      "Magnetic Tape", "Both Tape And File"};
  return mode >= 1 && mode <= 7 ? kNames[mode - 1] : "";
}

struct JobCounts {
  int total = 0, active = 0, stopped = 0, released = 0, held = 0;
};

JobCounts count_jobs(const PlotqQueue& q, const std::vector<PlotqJob>& jobs) {
  JobCounts c;
  for (const PlotqJob& j : jobs) {
    ++c.total;
    const std::string_view st = job_state(q.status, j.record);
    if (st == "active")
      ++c.active;
    else if (st == "stopped")
      ++c.stopped;
    else if (st == "released")
      ++c.released;
    else
      ++c.held;
  }
  return c;
}

json queue_json(const PlotqQueue& q, const std::vector<PlotqJob>& jobs) {
  const QueueStatus& s = q.status;
  const JobCounts c = count_jobs(q, jobs);
  json tags = json::array();
  for (auto t : queue_tags(q)) tags.push_back(t);
  const int mode = output_mode(q.profile);
  json targets = json::array();
  auto target = [&](const PqField& f) {
    if (std::string t = plotq_field(f); !t.empty()) targets.push_back(clean_json(t));
  };
  if (pq_mode_needs_line(mode) || (mode == 0)) target(q.profile.plotter_line);
  if (pq_mode_needs_queue(mode)) target(q.profile.system_queue);
  if (pq_mode_needs_directory(mode)) target(q.profile.directory);
  const std::string autorun = s.autorun == PQ_AUTORUN_NONE ? "none"
                              : s.autorun == PQ_AUTORUN_ON ? "on"
                                                           : "down";
  return {
      {"name", clean_json(q.name)},
      {"position", q.position},
      {"open", s.closed == 0},
      {"state", despooler_state(s)},
      {"tags", tags},
      {"despooler",
       {{"up", s.despooler_up != 0},
        {"running", s.despooler_running != 0},
        {"job_stopped", s.job_stopped != 0},
        {"stop_requested", s.stop_requested != 0},
        {"autorun", autorun}}},
      {"jobs",
       {{"total", c.total},
        {"active", c.active},
        {"stopped", c.stopped},
        {"released", c.released},
        {"held", c.held}}},
      {"output", {{"mode", mode}, {"name", output_mode_name(mode)}, {"targets", targets}}},
  };
}

json job_json(const PlotqQueue& q, const PlotqJob& j) {
  const JobRecord& r = j.record;
  return {
      {"queue", clean_json(j.queue)},
      {"position", j.position},
      {"id", r.job_id},
      {"name", clean_json(plotq_field(r.job_name))},
      {"comment", clean_json(plotq_field(r.comment))},
      {"state", job_state(q.status, r)},
      {"released", r.released != 0},
      {"priority", r.priority},
      {"copies", r.copies},
      {"media", r.media},
  };
}

// ---- Listings ----

constexpr const char* kJobHeader = "%-22s %-16s %-8s %8s %6s %5s  %s\n";

void job_line(const std::string& queue, long id, const std::string& name, std::string_view state,
              long priority, long copies, long media, const std::string& comment) {
  const std::string job = clean(queue) + "-" + std::to_string(id);
  std::printf("%-22s %-16s %-8.*s %8ld %6ld %5ld  %s\n", job.c_str(), clean(name).c_str(),
              static_cast<int>(state.size()), state.data(), priority, copies, media, clean(comment).c_str());
}

// The queues a listing covers: the one named, or all. Exit::kOk with out
// filled, else the outcome already reported.
Exit listed_queues(PlotqSession& s, const PlotqNode& node, const std::optional<std::string>& name,
                   std::vector<PlotqQueue>& out) {
  out.clear();
  if (name) {
    PlotqQueue q;
    const int st = s.queue(*name, q);
    if (s.lost()) return lost(node, s);
    if (st == -1 || st == -2) {
      message("no queue " + clean(*name) + " on the plot node " + node.shown);
      return Exit::kFailed;
    }
    if (st != 0) {
      message("queue " + clean(*name) + " could not be read (status " + std::to_string(st) + ")");
      return Exit::kFailed;
    }
    q.position = 1;
    out.push_back(q);
    return Exit::kOk;
  }
  const int st = s.queues(out);
  if (s.lost()) return lost(node, s);
  if (st != 0) {
    message("the queues of the plot node " + node.shown + " could not be read (status " + std::to_string(st) +
            ")");
    return Exit::kFailed;
  }
  return Exit::kOk;
}

// The jobs of each queue, in the same order.
Exit jobs_of(PlotqSession& s, const PlotqNode& node, const std::vector<PlotqQueue>& queues,
             std::vector<std::vector<PlotqJob>>& out) {
  out.assign(queues.size(), {});
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const int st = s.jobs(queues[i].name, 0, out[i]);
    if (s.lost()) return lost(node, s);
    if (st != 0) {
      message("the jobs of queue " + clean(queues[i].name) + " could not be read (status " +
              std::to_string(st) + ")");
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
  const uid_t uid = ::geteuid();
  const std::string n = std::to_string(uid);
  if (owner->is_number_integer()) return owner->get<long long>() == static_cast<long long>(uid);
  if (owner->is_object()) {
    const auto u = owner->find("uid");
    return u != owner->end() && u->is_number_integer() && u->get<long long>() == static_cast<long long>(uid);
  }
  if (!owner->is_string()) return false;
  const std::string o = owner->get<std::string>();
  if (o == n || o == "uid " + n) return true;
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr && (o == pw->pw_name || o == std::string(pw->pw_name) + " (uid " + n + ")");
}

Exit run_mine(const PlotqArgs& args, const PlotqNode& node, const std::vector<PlotqQueue>& queues) {
  std::optional<PlotqHttpAddress> address;
  if (args.http) {
    address = plotq_parse_http(*args.http);
  } else if (const char* v = ENV_translate_variable("VKSY_HTTP"); v != nullptr && *v != '\0') {
    address = plotq_parse_http(v);
    if (!address) {
      message("VKSY_HTTP holds '" + clean(v) + "', not ADDR:PORT");
      return Exit::kFailed;
    }
  }
  if (!address) {
    message(
        "--mine needs the owners the node's status server reports: give --http ADDR:PORT or set VKSY_HTTP");
    return Exit::kFailed;
  }
  // A server on every address (":8365", 0.0.0.0, ::) is asked at the node's address.
  if (address->host == "0.0.0.0" || address->host == "::") address->host.clear();
  std::vector<std::string> names;
  names.reserve(queues.size());
  for (const PlotqQueue& q : queues) names.push_back(q.name);
  std::vector<json> jobs;
  std::string why;
  if (plotq_api_jobs(*address, node.host, names, jobs, why) != 0) {
    message(why);
    return Exit::kFailed;
  }
  json mine = json::array();
  for (const json& j : jobs) {
    if (!j.contains("owner")) {
      message(
          "the node's status server does not report the owners of jobs; --mine cannot tell which are yours");
      return Exit::kFailed;
    }
    if (is_mine(j)) mine.push_back(j);
  }
  if (args.json) {
    json doc = {{"jobs", mine}};
    if (args.queue) doc["queue"] = clean_json(queues.front().name);
    write_out(dump(doc));
    return Exit::kOk;
  }
  std::printf(kJobHeader, "JOB", "NAME", "STATE", "PRIORITY", "COPIES", "MEDIA", "COMMENT");
  for (const json& j : mine) {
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

Exit run_jobs(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  if (Exit e = listed_queues(s, node, args.queue, queues); e != Exit::kOk) return e;
  if (args.mine) return run_mine(args, node, queues);
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  if (args.json) {
    json list = json::array();
    for (std::size_t i = 0; i < queues.size(); ++i)
      for (const PlotqJob& j : jobs[i]) list.push_back(job_json(queues[i], j));
    json doc = {{"jobs", list}};
    if (args.queue) doc["queue"] = clean_json(queues.front().name);
    write_out(dump(doc));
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

Exit run_queues(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  if (Exit e = listed_queues(s, node, std::nullopt, queues); e != Exit::kOk) return e;
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  if (args.json) {
    json list = json::array();
    for (std::size_t i = 0; i < queues.size(); ++i) list.push_back(queue_json(queues[i], jobs[i]));
    write_out(dump(json{{"queues", list}}));
    return Exit::kOk;
  }
  std::printf("%-16s %-9s %-6s %5s  %s\n", "QUEUE", "DESPOOLER", "ACCESS", "JOBS", "TAGS");
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const PlotqQueue& q = queues[i];
    std::string tags;
    for (auto t : queue_tags(q)) tags += (tags.empty() ? "" : " ") + std::string(t);
    const std::string_view state = despooler_state(q.status);
    std::printf("%-16s %-9.*s %-6s %5zu  %s\n", clean(q.name).c_str(), static_cast<int>(state.size()),
                state.data(), q.status.closed != 0 ? "closed" : "open", jobs[i].size(), tags.c_str());
  }
  return Exit::kOk;
}

// Why the despooler of the queue is in its state, in a few words.
std::string reason(const PlotqQueue& q, const std::vector<PlotqJob>& jobs) {
  const QueueStatus& s = q.status;
  const PlotqJob* active = nullptr;
  int released = 0;
  for (const PlotqJob& j : jobs) {
    if (j.record.active != 0 && active == nullptr) active = &j;
    if (j.record.released != 0) ++released;
  }
  const std::string active_name =
      active != nullptr ? clean(active->queue) + "-" + std::to_string(active->record.job_id) : "";
  std::string r;
  if (s.despooler_up == 0) {
    r = s.autorun != PQ_AUTORUN_NONE && s.autorun != PQ_AUTORUN_ON ? "autorun despooler is down"
                                                                   : "despooler not started";
  } else if (s.despooler_running != 0) {
    if (active != nullptr)
      r = "plotting " + active_name;
    else
      r = released == 0 && !jobs.empty() ? "idle: every job is held" : "idle: waiting for jobs";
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
  if (s.closed != 0) r += "; closed to new jobs";
  return r;
}

Exit run_status(PlotqSession& s, const PlotqNode& node) {
  std::vector<PlotqQueue> queues;
  if (Exit e = listed_queues(s, node, std::nullopt, queues); e != Exit::kOk) return e;
  std::vector<std::vector<PlotqJob>> jobs;
  if (Exit e = jobs_of(s, node, queues, jobs); e != Exit::kOk) return e;
  std::printf("%-16s %-9s %s\n", "QUEUE", "DESPOOLER", "REASON");
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const std::string_view state = despooler_state(queues[i].status);
    std::printf("%-16s %-9.*s %s\n", clean(queues[i].name).c_str(), static_cast<int>(state.size()),
                state.data(), reason(queues[i], jobs[i]).c_str());
  }
  return Exit::kOk;
}

// ---- Job changes ----

// Finds the job named: in its queue, or the first queue holding its id.
// Exit::kOk with job set, else the outcome already reported.
Exit find_job(PlotqSession& s, const PlotqNode& node, const PlotqJobRef& ref, const std::string& text,
              PlotqJob& job) {
  std::vector<std::string> names;
  if (!ref.queue.empty()) {
    names.push_back(ref.queue);
  } else {
    std::vector<PlotqQueue> queues;
    const int st = s.queues(queues);
    if (s.lost()) return lost(node, s);
    if (st != 0) {
      message(text + ": the queues could not be read (status " + std::to_string(st) + ")");
      return Exit::kFailed;
    }
    for (const PlotqQueue& q : queues) names.push_back(q.name);
  }
  for (const std::string& name : names) {
    std::vector<PlotqJob> found;
    const int st = s.jobs(name, ref.id, found);
    if (s.lost()) return lost(node, s);
    if (st == -1 && !ref.queue.empty()) {
      message(clean(text) + ": no queue " + clean(name) + " on the plot node " + node.shown);
      return Exit::kFailed;
    }
    for (const PlotqJob& j : found) {
      if (j.record.job_id == ref.id) {
        job = j;
        return Exit::kOk;
      }
    }
  }
  message(clean(text) + ": no such job");
  return Exit::kFailed;
}

Exit run_change(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  Exit result = Exit::kOk;
  for (const std::string& text : args.operands) {
    const PlotqJobRef ref = *plotq_parse_job(text);
    PlotqJob job;
    if (Exit e = find_job(s, node, ref, text, job); e != Exit::kOk) {
      if (e == Exit::kUnreachable) return e;
      result = worse(result, e);
      continue;
    }
    const std::string name = clean(job.queue) + "-" + std::to_string(job.record.job_id);
    int st = 0;
    std::string refused;
    if (args.command == PlotqCommand::kCancel) {
      st = s.cancel(job);
      refused = st == -2 ? "the job is being plotted; only an operator can stop it"
                         : "the plot node refused to delete it (only the job's owner may cancel it)";
    } else {
      st = s.set_released(job, args.command == PlotqCommand::kRelease);
      refused = std::string("the plot node refused to ") +
                (args.command == PlotqCommand::kRelease ? "release" : "hold") +
                " it (only the job's owner may change it)";
    }
    if (s.lost()) return lost(node, s);
    if (st < 0) {
      message(name + ": " + refused);
      result = worse(result, Exit::kFailed);
    }
  }
  return result;
}

// ---- Submit ----

// The job name a file gets by default: its last path component, cut to the
// field at a character boundary, control bytes as '?'.
std::string default_name(const std::string& path) {
  if (path == "-") return "stdin";
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (const auto slash = base.rfind('/'); slash != std::string::npos && base.size() > 1)
    base.erase(0, slash + 1);
  if (base.size() > kPlotqNameMax) {
    std::size_t n = kPlotqNameMax;
    while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
    base.resize(n);
  }
  return clean(base);
}

template <std::size_t N>
void put(std::array<char, N>& field, const std::string& text) {
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

std::string submit_failure(PqTransferFault fault, int st, const PlotqFileBlocks& source,
                           const std::string& queue) {
  switch (fault) {
    case PQ_XFER_LOCAL_READ:
      return st == -1 && source.error() != 0 ? std::strerror(source.error())
                                             : "the file is empty; nothing was submitted";
    case PQ_XFER_NOT_PLOT:
      return "not a generic plot file (its first byte is none of F3, 01, E2 hexadecimal)";
    case PQ_XFER_CREATE:
      return "the plot node could not create a job file in queue " + clean(queue);
    case PQ_XFER_REMOTE_WRITE:
      return "the plot node refused the file's data: its spool is full (the spool quota or its disk)";
    case PQ_XFER_REMOTE_CLOSE:
      return "the plot node could not keep the job file: its spool is full";
    case PQ_XFER_SUBMIT:
      switch (st) {
        case -2:
          return "queue " + clean(queue) + " is closed: it takes no new jobs";
        case -3:
          return "the plot node holds 9999 jobs, the most it takes";
        case -4:
          return "the plot node could not store the job: its spool is full (disk full)";
        default:
          return "the plot node refused the job (status " + std::to_string(st) + ")";
      }
    default:
      return "the job could not be submitted (status " + std::to_string(st) + ")";
  }
}

// The console's progress line while standard error is a terminal, told the
// size of the file being sent through size; uninstalled when it goes.
class SubmitProgress {
 public:
  explicit SubmitProgress(const unsigned long long* size) : line_(open(size)) {
    if (line_) xvPQI_set_transfer_observer(line_.get());
  }
  ~SubmitProgress() {
    if (line_) xvPQI_set_transfer_observer(nullptr);
  }
  SubmitProgress(const SubmitProgress&) = delete;
  SubmitProgress& operator=(const SubmitProgress&) = delete;

 private:
  static std::unique_ptr<QadTransferProgress> open(const unsigned long long* size);
  std::unique_ptr<QadTransferProgress> line_;
};

std::unique_ptr<QadTransferProgress> SubmitProgress::open(const unsigned long long* size) {
  if (!::isatty(STDERR_FILENO)) return nullptr;
  winsize ws{};
  const int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  auto progress = std::make_unique<QadTransferProgress>(
      [](std::string_view t) {
        std::fwrite(t.data(), 1, t.size(), stderr);
        std::fflush(stderr);
      },
      [] { return std::chrono::steady_clock::now(); }, [size](std::string_view) { return *size; }, columns);
  return progress;
}

Exit run_submit(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  PlotqQueue q;
  const int st = s.queue(*args.queue, q);
  if (s.lost()) return lost(node, s);
  if (st == -1 || st == -2) {
    message("no queue " + clean(*args.queue) + " on the plot node " + node.shown + "; nothing was submitted");
    return Exit::kFailed;
  }
  if (st != 0) {
    message("queue " + clean(*args.queue) + " could not be read (status " + std::to_string(st) + ")");
    return Exit::kFailed;
  }
  const std::string& queue = q.name;
  if (q.status.closed != 0) {
    message("queue " + clean(queue) + " is closed: it takes no new jobs; nothing was submitted");
    return Exit::kFailed;
  }
  unsigned long long size = 0;
  const SubmitProgress progress(&size);
  Exit result = Exit::kOk;
  for (const std::string& path : args.operands) {
    const std::string shown = path == "-" ? "standard input" : clean(path);
    PlotqFileBlocks source;
    if (const int err = source.open(path); err != 0) {
      message(shown + ": " + std::strerror(err));
      result = worse(result, Exit::kFailed);
      continue;
    }
    size = source.size();
    JobRecord job{};
    put(job.job_name, args.name ? *args.name : default_name(path));
    put(job.comment, args.comment ? *args.comment : std::string());
    job.media = args.media;
    job.priority = args.priority;
    job.copies = args.copies;
    job.released = args.hold ? 0 : 1;
    PqTransferFault fault = PQ_XFER_DONE;
    const int id = s.submit(source, shown, queue, job, fault);
    if (id >= 0) {
      std::printf("%s-%d\n", clean(queue).c_str(), id);
      std::fflush(stdout);
      continue;
    }
    if (s.lost()) {
      message(shown + ": not submitted");
      return lost(node, s);
    }
    message(shown + ": " + submit_failure(fault, id, source, queue));
    result = worse(result, Exit::kFailed);
  }
  return result;
}

std::string_view activity(PlotqCommand c) {
  switch (c) {
    case PlotqCommand::kSubmit:
      return "plotq: Submitting Jobs.";
    case PlotqCommand::kCancel:
      return "plotq: Cancelling Jobs.";
    case PlotqCommand::kHold:
    case PlotqCommand::kRelease:
      return "plotq: Changing Jobs.";
    default:
      return "plotq: Listing Queues.";
  }
}

}  // namespace

int plotq_main(int argc, const char* const* argv) {
  PlotqArgs args;
  std::string why;
  if (!plotq_parse_args(argc, argv, args, why)) {
    message(why);
    std::fputs("Try 'plotq --help'.\n", stderr);
    return code(Exit::kUsage);
  }
  if (args.command == PlotqCommand::kHelp) {
    std::fputs(plotq_usage().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.command == PlotqCommand::kVersion) {
    std::fputs(plotq_version().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The runtime's environment file is read here (VKSY_PLOT_NODE, VKSY_HTTP);
  // no system log is opened.
  SYS_init_basics();
  const auto node = node_of(args);
  if (!node) return code(Exit::kUsage);
  Exit result = Exit::kOk;
  {
    PlotqSession session;
    if (session.open(*node, activity(args.command)) != 0) {
      message("cannot reach the plot node " + node->shown + ": " + session.why());
      return code(Exit::kUnreachable);
    }
    switch (args.command) {
      case PlotqCommand::kSubmit:
        result = run_submit(args, session, *node);
        break;
      case PlotqCommand::kJobs:
        result = run_jobs(args, session, *node);
        break;
      case PlotqCommand::kQueues:
        result = run_queues(args, session, *node);
        break;
      case PlotqCommand::kStatus:
        result = run_status(session, *node);
        break;
      default:
        result = run_change(args, session, *node);
        break;
    }
  }
  if (std::fflush(stdout) != 0 && result == Exit::kOk) result = Exit::kFailed;
  return code(result);
}
