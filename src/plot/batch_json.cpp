// The JSON documents of batch mode: the results the commands report through
// the hooks, rendered in the daemon's API shapes, one document per command.
#include "plot/batch_json.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/api_json.h"
#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "plot/console_io.h"
#include "shar/pq_records.h"
#include "shar/pqi_p.h"
#include "wire/field_text.h"
#include "wire/protocol.h"

namespace {

using nlohmann::json;

// The command's text output, held back while it runs.
class HeldText final : public qad_console::Sink {
 public:
  void write(std::string_view text) override { text_.append(text); }
  // Flushing sends nothing on, because the text has to stay here until finish knows whether it or
  // a document is written.
  void flush() override {}
  // Taking the text also empties the holder, so the constructor can call this just to drop what an
  // earlier command left behind.
  std::string take() { return std::exchange(text_, std::string()); }

 private:
  std::string text_;
};

// kNone means that no hook has started a document, in which case finish falls back on the held
// text.
enum class Kind { kNone, kListing, kProfile, kUsers, kJobs };

// Built once at start-up, before any command: nothing here can throw then.
struct Document {  // NOLINT(bugprone-exception-escape)
  Kind kind = Kind::kNone;
  // For every kind but kNone this is an object with exactly one member, an array named "queues",
  // "profiles", "users" or "jobs"; finish relies on that when it looks only at the first member.
  json body;
  std::string action;  // kJobs
  std::string target;  // MOVE and COPY
};

// The hooks take no document argument: they all add to this one, which the constructor of
// QadJsonCommand clears and finish clears again. Only one command can therefore gather results at
// a time.
Document g_doc;
HeldText g_held;
std::unique_ptr<qad_console::Redirect> g_redirect;

bool on() { return qad_batch_json(); }

// A field up to its first NUL, without trailing blanks.
std::string field_text(const char* f, std::size_t width) {
  return api::client_text(pqw::field_text(f, width));
}
template <std::size_t W>
std::string field_text(const std::array<char, W>& f, std::size_t width = W) {
  // The width is capped at the array's own size, so a caller may leave it out or name a larger one
  // without reading past the field.
  return field_text(f.data(), std::min(width, W));
}

int output_mode() { return pqc::read_int8(std::string_view(qinfo.output_mode.data(), PQ_SHORT_WIDTH)); }

json output_json() {
  const int m = output_mode();
  return {{"mode", m},
          {"name", api::output_mode_name(m)},
          {"targets", api::output_targets(m, field_text(qinfo.plotter_line), field_text(qinfo.system_queue),
                                          field_text(qinfo.directory))}};
}

std::string queue_name() { return field_text(qinfo.queue_name, PQ_NAME_WIDTH); }

std::string job_state() { return std::string(api::plot_port_job_state(qustat, jbinfo)); }

// The queue as the API's /api/queues lists it; the job counts are filled
// in when the listing ends. The console does not see the despooler's
// activity text, nor a failing despooler's reason (the daemon's own).
json queue_json(int position) {
  api::QueueFacts f = api::plot_port_facts(qustat, qinfo.distance);
  f.name = queue_name();
  // A queue named in the command comes with 0 and keeps its position unset, which appears as null
  // in the JSON; qad_json_listing_done looks for that null.
  if (position > 0) f.position = position;
  json q = api::queue_json(f, {});
  q["output"] = output_json();
  q["job_list"] = json::array();
  return q;
}

// Gives the queue listed last, to which counts and jobs belong, or nullptr before the first one.
// The pointer leads into the array, so it must not be kept across the next push_back.
json* current_queue() {
  if (g_doc.kind != Kind::kListing || g_doc.body["queues"].empty()) return nullptr;
  return &g_doc.body["queues"].back();
}

std::string job_name() { return field_text(jbinfo.job_name, PQ_NAME_WIDTH); }

void write_document() {
  json out;
  switch (g_doc.kind) {
    case Kind::kNone:
      return;
    case Kind::kListing:
    case Kind::kProfile:
    case Kind::kUsers:
      out = g_doc.body;
      break;
    case Kind::kJobs:
      out = {{"action", g_doc.action}, {"jobs", g_doc.body["jobs"]}};
      break;
  }
  // Indent -1 puts the whole document on one line. The replace handler substitutes bytes that are
  // not valid UTF-8, where the default handler would throw and lose the document.
  qad_console::write(out.dump(-1, ' ', false, json::error_handler_t::replace));
  qad_console::put('\n');
}

}  // namespace

QadJsonCommand::QadJsonCommand() : active_(on()) {
  if (!active_) return;
  // Results and text of an earlier command are dropped before the redirect begins, so nothing of
  // them can turn up in this command's output.
  g_doc = Document{};
  g_held.take();
  g_redirect = std::make_unique<qad_console::Redirect>(&g_held, nullptr);
}

QadJsonCommand::~QadJsonCommand() {
  if (!active_ || finished_) return;
  // A destructor must not throw: a document that cannot be written (no
  // memory) is lost with the command, which has failed anyway.
  try {
    // Reached when the command was left without calling finish; it counts as failed, but results
    // gathered so far are still written.
    finish(false);
  } catch (...) {
  }
}

void QadJsonCommand::finish(bool succeeded) {
  if (!active_ || finished_) return;
  // Set before anything is written: if the writing throws, the destructor does not try a second
  // time.
  finished_ = true;
  // The redirect has to end first, or the document written below would itself land in the held
  // text.
  g_redirect.reset();
  const std::string text = g_held.take();
  // A document that holds results is written even when the command failed
  // part-way (the jobs a DELETE deleted before its failure).
  bool results = false;
  if (g_doc.kind == Kind::kJobs) results = !g_doc.body["jobs"].empty();
  // An empty array is no result. The users list is not considered here, so a failed USER writes no
  // document even if some clients had arrived.
  if (g_doc.kind == Kind::kListing || g_doc.kind == Kind::kProfile) results = !g_doc.body.begin()->empty();
  // On success an empty document is written too, for example {"queues":[]}. If two jobs were
  // deleted before a failure, the array holds two entries and the document is written despite it.
  if (g_doc.kind != Kind::kNone && (succeeded || results)) {
    // Text is written only when no document was started; after a failure it must also hold more
    // than blanks and newlines. Text beside a document is dropped in either case.
    write_document();
  } else if (g_doc.kind == Kind::kNone && (succeeded || text.find_first_not_of(" \n") != std::string::npos)) {
    qad_console::write(text);
  }
  g_doc = Document{};
}

void qad_json_queue(int position) {
  if (!on()) return;
  // The first queue starts the document and later ones are appended to it, so one listing of
  // several queues stays one document.
  if (g_doc.kind != Kind::kListing) g_doc = {Kind::kListing, {{"queues", json::array()}}, "", ""};
  g_doc.body["queues"].push_back(queue_json(position));
}

void qad_json_queue_count(int count) {
  if (!on()) return;
  // A negative count is reported as 0.
  if (json* q = current_queue()) (*q)["jobs"]["total"] = std::max(count, 0);
}

void qad_json_job(int position) {
  if (!on()) return;
  json* q = current_queue();
  if (q == nullptr) return;
  // The state names the counter to raise. api::queue_json must already have put a number under
  // that name, since get<int> throws on the null that a missing key would yield.
  const std::string state = job_state();
  (*q)["jobs"][state] = (*q)["jobs"][state].get<int>() + 1;
  // The comment may fill its field without a NUL, so its length is counted up to the field width.
  std::size_t clen = 0;
  while (clen < PQ_COMMENT_WIDTH && jbinfo.comment[clen] != '\0') ++clen;
  const std::string name = job_name();
  const std::string comment = api::client_text(std::string_view(jbinfo.comment.data(), clen));
  // The job record carries neither the file's size and time, its owner,
  // why it is held, nor the despooler's progress: those stay null.
  (*q)["job_list"].push_back(api::job_row_json(api::JobRow({.position = position,
                                                            .id = jbinfo.job_id,
                                                            .name = name,
                                                            .comment = comment,
                                                            .state = state,
                                                            .released = jbinfo.released != 0,
                                                            .priority = jbinfo.priority,
                                                            .copies = jbinfo.copies,
                                                            .media = jbinfo.media})));
}

void qad_json_listing_done() {
  if (!on() || g_doc.kind != Kind::kListing) return;
  json& queues = g_doc.body["queues"];
  bool named = false;
  // The queue is read through a const reference, where operator[] does not create a missing key;
  // "position" must therefore exist in every entry, even if null.
  for (const json& q : queues) named = named || q["position"].is_null();
  // A listing of all queues has its positions already and is spared the walk.
  if (!named) return;
  int status = 0;
  pqd_ftn_get_firstq_(status);
  pqc::WalkGuard walk;
  for (int position = 1; status == 0; ++position) {
    const std::string name = queue_name();
    for (json& q : queues) {
      // Only null positions are filled, by name. If the walk yields A, B, C and the command named
      // B, the second step sets 2.
      if (q["position"].is_null() && q["name"] == name) q["position"] = position;
    }
    walk.next_queue(status);
  }
}

void qad_json_profile() {
  if (!on()) return;
  if (g_doc.kind != Kind::kProfile) g_doc = {Kind::kProfile, {{"profiles", json::array()}}, "", ""};
  // The level is the index; a level outside 1 to 3 takes the name of entry 0 while the number
  // itself is reported unchanged, so 7 gives level 7 with the name "None".
  const char* optimization[] = {"None", "Vector Position", "Sort by Pen", "Both"};
  const int level = qinfo.optimization;
  // Plotter type and media control are judged by their first character alone: whatever is not 'P'
  // counts as electrostatic, and whatever is not 'C' as non-continuous.
  g_doc.body["profiles"].push_back({
      {"name", queue_name()},
      {"despooler_name", field_text(qinfo.despooler_name, 8)},
      {"vendor", field_text(qinfo.vendor, PQ_NAME_WIDTH)},
      {"plotter_type", qinfo.plotter_type[0] == 'P' ? "Pen" : "Electrostatic"},
      {"pens", qinfo.pens},
      {"controller_id", field_text(qinfo.controller_id, 8)},
      {"plotter_model", field_text(qinfo.plotter_model, PQ_NAME_WIDTH)},
      {"plotter_switches", field_text(qinfo.plotter_switches)},
      {"media_control", qinfo.media_control[0] == 'C' ? "Continuous Form" : "Non-Continuous Form"},
      {"distance", qinfo.distance},
      {"output", output_json()},
      {"plotter_line", field_text(qinfo.plotter_line)},
      {"system_queue", field_text(qinfo.system_queue)},
      {"directory", field_text(qinfo.directory)},
      {"tape_density", qinfo.density},
      {"message_interval", field_text(qinfo.message_interval)},
      {"message_line", field_text(qinfo.message_line)},
      {"horizontal_max", qinfo.horizontal_max},
      {"vertical_max", qinfo.vertical_max},
      {"steps_per_inch", qinfo.steps_per_inch},
      {"optimization", {{"level", level}, {"name", optimization[level >= 1 && level <= 3 ? level : 0]}}},
  });
}

void qad_json_users() {
  if (!on()) return;
  // Each call starts an empty list, and qad_json_user adds to it only after this call.
  g_doc = {Kind::kUsers, {{"users", json::array()}}, "", ""};
}

void qad_json_user(const char* node, int kind, const char* activity) {
  if (!on() || g_doc.kind != Kind::kUsers) return;
  g_doc.body["users"].push_back({{"node", api::client_text(node != nullptr ? node : "")},
                                 {"kind", kind},
                                 {"kind_name", pqw::client_kind_name(kind)},
                                 {"activity", api::client_text(activity != nullptr ? activity : "")}});
}

// Must run before the first qad_json_job_done, which ignores jobs while no such document exists.
// The action becomes a std::string, so it must not be nullptr.
void qad_json_jobs_action(const char* action, const char* target16) {
  if (!on()) return;
  g_doc = {Kind::kJobs,
           {{"jobs", json::array()}},
           action,
           target16 != nullptr ? field_text(target16, PQ_NAME_WIDTH) : ""};
}

void qad_json_job_done() {
  if (!on() || g_doc.kind != Kind::kJobs) return;
  json j = {{"queue", queue_name()}, {"id", jbinfo.job_id}, {"name", job_name()}};
  // DELETE has no target, so its entries carry no "to".
  if (!g_doc.target.empty()) j["to"] = g_doc.target;
  g_doc.body["jobs"].push_back(j);
}

void qad_json_job_added(int new_id) {
  if (!on()) return;
  // For a copy, "id" is the job copied from and "new_id" the copy. This case depends on
  // qad_json_jobs_action having been called with "copied".
  if (g_doc.kind == Kind::kJobs && g_doc.action == "copied") {
    g_doc.body["jobs"].push_back({{"queue", queue_name()},
                                  {"id", jbinfo.job_id},
                                  {"name", job_name()},
                                  {"to", g_doc.target},
                                  {"new_id", new_id}});
    return;
  }
  // ADD has no opening hook, so the new job starts the document itself, replacing whatever was
  // there.
  g_doc = {Kind::kJobs, {{"jobs", json::array()}}, "added", ""};
  g_doc.body["jobs"].push_back({{"queue", queue_name()}, {"id", new_id}, {"name", job_name()}});
}
