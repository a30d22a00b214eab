// The JSON API's shapes and the states they name.
#include "api/api_json.h"

#include <algorithm>
#include <cmath>

#include "wire/records.h"

namespace api {

using nlohmann::json;

// Turns what is known of queues and jobs into the API's state names, tags and JSON. Facts come
// either from the caller or from the plot port's status word and job record, and both routes end
// in the same state functions, so the names agree. A queue is built as one JSON value. A job row
// has a single list of keys, job_row, which drives one of two writers: RowText appends bytes to a
// string, RowValue fills a JSON object. A key added to that list therefore reaches both forms.
std::string client_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += ch;
  }
  return out;
}

// The tests go from strongest to weakest, so a despooler that is up but not running reads
// "stopped" even when its last job failed.
std::string_view despooler_state(bool up, bool running, bool failing) {
  if (!up) return "down";
  if (!running) return "stopped";
  return failing ? "failing" : "running";
}

// An active job whose despooler is down falls through to the later tests: active and released, but
// not stopped, it reads "released".
std::string_view job_state(bool active, bool stopped, bool released, bool despooler_up) {
  if (active && despooler_up) return stopped ? "stopped" : "active";
  if (stopped) return "stopped";
  return released ? "released" : "held";
}

std::string_view output_mode_name(int mode) {
  static constexpr std::string_view kNames[] = {
      "Direct",        "System Queue",      "Disk File", "Both Direct And File", "Both Queue And File",
      "Magnetic Tape", "Both Tape And File"};
  // The range is tested before the index is formed; mode 3 reads kNames[2], "Disk File".
  return mode >= 1 && mode <= 7 ? kNames[mode - 1] : "";
}

std::vector<std::string> output_targets(int mode, const std::string& line, const std::string& system_queue,
                                        const std::string& directory) {
  std::vector<std::string> t;
  // The three tests are independent, so a mode that needs two outputs yields two entries.
  if ((pq_mode_needs_line(mode) || mode == 0) && !line.empty()) t.push_back(line);
  if (pq_mode_needs_queue(mode) && !system_queue.empty()) t.push_back(system_queue);
  if (pq_mode_needs_directory(mode) && !directory.empty()) t.push_back(directory);
  return t;
}

// The words must match those job_state returns. Any other word counts as held, which keeps total
// equal to the sum of the four.
void JobCounts::add(std::string_view state) {
  ++total;
  if (state == "active")
    ++active;
  else if (state == "stopped")
    ++stopped;
  else if (state == "released")
    ++released;
  else
    ++held;
}

QueueFacts plot_port_facts(const QueueStatus& s, int distance) {
  // Fields not set below keep their defaults, so queue_json writes position, activity and reason
  // as null unless the caller fills them.
  QueueFacts f;
  f.open = s.closed == 0;
  f.up = s.despooler_up != 0;
  f.running = s.despooler_running != 0;
  f.job_stopped = s.job_stopped != 0;
  f.stop_requested = s.stop_requested != 0;
  f.noncontinuous = distance == PQ_NONCONTINUOUS_DISTANCE;
  f.autorun = s.autorun;
  return f;
}

std::string_view plot_port_job_state(const QueueStatus& q, const JobRecord& j) {
  const bool active = j.active != 0;
  // The stopped flag belongs to the queue, so it is applied to the active job alone; otherwise
  // every job of that queue would read "stopped".
  return job_state(active, active && q.job_stopped != 0, j.released != 0, q.despooler_up != 0);
}

std::vector<std::string_view> queue_tags(const QueueFacts& q) {
  std::vector<std::string_view> tags;
  // A despooler that is up and merely not running gets no tag here, though despooler_state calls
  // it "stopped". One that is down gets both "(Stopped)" and "(Down)".
  if (!q.running && (!q.up || q.noncontinuous || q.stop_requested)) tags.push_back("(Stopped)");
  if (!q.open) tags.push_back("(Closed)");
  if (!q.up) tags.push_back("(Down)");
  if (q.autorun == PQ_AUTORUN_ON)
    tags.push_back("(Autorun)");
  else if (q.autorun != PQ_AUTORUN_NONE)
    tags.push_back("(Autorun - Down)");
  return tags;
}

namespace {

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

json queue_json(const QueueFacts& q, const JobCounts& jobs) {
  // Starting from an array makes a queue without tags give [] and not null.
  json tags = json::array();
  for (auto t : queue_tags(q)) tags.push_back(t);
  // The presence of a failure text is what marks the queue as failing; the time in failed is
  // written only along with it.
  const bool failing = q.failure.has_value();
  const char* autorun = q.autorun == PQ_AUTORUN_NONE ? "none" : q.autorun == PQ_AUTORUN_ON ? "on" : "down";
  return {
      {"name", q.name},
      {"position", q.position ? json(*q.position) : json(nullptr)},
      {"open", q.open},
      {"state", despooler_state(q.up, q.running, failing)},
      {"reason", failing ? json(*q.failure) : json(nullptr)},
      {"failed", failing ? text_or_null(q.failed) : json(nullptr)},
      {"tags", tags},
      {"despooler",
       {{"up", q.up},
        {"running", q.running},
        {"job_stopped", q.job_stopped},
        {"stop_requested", q.stop_requested},
        {"autorun", autorun},
        {"activity", text_or_null(q.activity)}}},
      {"jobs",
       {{"total", jobs.total},
        {"active", jobs.active},
        {"stopped", jobs.stopped},
        {"released", jobs.released},
        {"held", jobs.held}}},
      {"output",
       {{"mode", q.output_mode}, {"name", output_mode_name(q.output_mode)}, {"targets", q.targets}}},
  };
}

// ---- Job rows ----

void put_json_string(std::string& out, std::string_view s) {
  // Taking unsigned char keeps bytes from 0x80 up from turning negative; they fail the upper bound
  // and go through the library. An empty string counts as plain and gives two quotes.
  const bool plain = std::all_of(
      s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    // The replace handler matters: by default the library throws on bytes that are not UTF-8.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

namespace {

// The percentage is rounded in tenths: 33.333 becomes 333, then 33.3. Both row writers use this
// object, so progress looks the same in each.
json progress_json(const JobProgress& p) {
  return {{"copy", p.copy},
          {"copies_done", p.copies_done},
          {"copy_offset", p.copy_offset},
          {"bytes", p.bytes},
          {"total", p.total},
          {"percent", static_cast<double>(std::lround(p.percent * 10)) / 10}};
}

// A row written as bytes: each key after a comma but the first.
class RowText {
 public:
  explicit RowText(std::string& out) : out_(out) {}
  void put(std::string_view key, std::string_view v) { put_json_string(key_(key), v); }
  void put(std::string_view key, std::int64_t v) { key_(key) += std::to_string(v); }
  // A string literal would choose this overload over string_view, because pointer to bool is a
  // built-in conversion; pass texts as string_view.
  void put(std::string_view key, bool v) { key_(key) += v ? "true" : "false"; }
  void put(std::string_view key, const JobProgress& p) { key_(key) += progress_json(p).dump(); }
  template <class T>
  void put(std::string_view key, const std::optional<T>& v) {
    if (v)
      put(key, *v);
    else
      key_(key) += "null";
  }

 private:
  // Writes the separator and the key, then returns the string so that the caller appends the
  // value. The key is not escaped, so it must hold no quote, backslash or control character.
  std::string& key_(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

// A row built as a JSON value.
class RowValue {
 public:
  RowValue(json& out, Unknown unknown) : out_(out), unknown_(unknown) {}
  // The text is copied, so the JSON value may outlive the row's views.
  void put(std::string_view key, std::string_view v) { out_[std::string(key)] = std::string(v); }
  void put(std::string_view key, std::int64_t v) { out_[std::string(key)] = v; }
  void put(std::string_view key, bool v) { out_[std::string(key)] = v; }
  void put(std::string_view key, const JobProgress& p) { out_[std::string(key)] = progress_json(p); }
  template <class T>
  void put(std::string_view key, const std::optional<T>& v) {
    // A present value goes to the overload of its own type. With kLeftOut an empty one adds no key
    // at all.
    if (v)
      put(key, *v);
    else if (unknown_ == Unknown::kNull)
      out_[std::string(key)] = nullptr;
  }

 private:
  json& out_;
  Unknown unknown_;
};

// The row's keys and values, in the JSON library's order of keys.
template <class Row>
void job_row(Row& r, const JobRow& row) {
  // RowText writes keys in the order of these calls, while the JSON object sorts its own. A new
  // key must go in its alphabetical place, as "comment" before "copies", or the two forms differ.
  const JobFacts& j = row.facts;
  r.put("comment", j.comment);
  // The braces widen to int64_t explicitly; a plain int converts equally well to int64_t and bool,
  // and the call would be ambiguous.
  r.put("copies", std::int64_t{j.copies});
  r.put("hold_reason", row.hold_reason);
  r.put("hold_time", row.hold_time);
  r.put("id", std::int64_t{j.id});
  r.put("media", std::int64_t{j.media});
  r.put("name", j.name);
  r.put("owner", row.owner);
  r.put("position", std::int64_t{j.position});
  r.put("priority", std::int64_t{j.priority});
  r.put("progress", row.progress);
  r.put("released", j.released);
  r.put("size", row.size);
  r.put("state", j.state);
  r.put("submitted", row.submitted);
}

}  // namespace

void put_job_row(std::string& out, const JobRow& row) {
  out += '{';
  // Each row needs a new writer, as its first key must have no comma before it. Commas between
  // rows are left to the caller.
  RowText r(out);
  job_row(r, row);
  out += '}';
}

// The choice in unknown affects just the optional fields; facts such as id and state are present
// either way.
json job_row_json(const JobRow& row, Unknown unknown) {
  json out = json::object();
  RowValue r(out, unknown);
  job_row(r, row);
  return out;
}

}  // namespace api
