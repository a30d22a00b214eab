// The HTTP view's renderers: escaping of client texts in HTML, JSON and
// metrics labels, BRIEF's queue tags, job states and progress, and the
// Prometheus text format; the address and path parsers of the listener.
#include "http_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "http_assets.h"
#include "http_server.h"
#include "test_support.h"
#include "text.h"

using nlohmann::json;
using vd::JobSnapshot;
using vd::NodeSnapshot;
using vd::QueueSnapshot;

namespace {

using vktest::count_of;
// Holds the five characters that HTML escaping must change: < > " & and '. The escaped form is
// written out by hand in two tests, so a change here means changing those texts too.
const std::string kHostile = "<script>alert(\"x\")</script>&'";

// Defaults to one copy of 1000 bytes, so a test overrides just the fields it is about and the
// totals stay easy to work out. Stopped, comment, owner and hold fields are left as JobSnapshot
// initialises them.
JobSnapshot job(int pos, int id, std::string name, bool released = true, bool active = false) {
  JobSnapshot j;
  j.position = pos;
  j.id = id;
  j.name = std::move(name);
  j.released = released;
  j.active = active;
  j.priority = 50;
  j.copies = 1;
  j.media = 1;
  j.size = 1000;
  // This second is 2023-11-14T22:13:20Z, the time the page and JSON tests look for as literal
  // text.
  j.submitted = 1'700'000'000;
  return j;
}

// Two queues: Q/1?#% running with an active job half plotted (copy 2 of 2
// at byte 500 of 1000) and a held job; a closed, down queue with a job
// whose name is hostile.
NodeSnapshot sample() {
  NodeSnapshot s;
  s.node_name = "plotnode";
  s.version = "virader 1.0";
  s.started = 1'700'000'000;
  // 3723 seconds is 1 h 2 min 3 s, expected as 1:02:03 on the page and as the plain number in JSON
  // and metrics.
  s.now = s.started + 3723;
  QueueSnapshot a;
  a.position = 1;
  // Slash, question mark, hash and percent each mean something in a URL, so a link to this queue
  // works only percent-encoded, as Q%2F1%3F%23%25, while HTML attributes and JSON carry the name
  // unchanged.
  a.name = "Q/1?#%";
  a.up = a.running = 1;
  // Mode 3 writes to the directory alone, so /tmp/out is this queue's one expected target.
  a.output_mode = 3;
  a.directory = "/tmp/out";
  a.activity = "Q/1?#%: Plotting job 7";
  JobSnapshot act = job(1, 7, "first", true, true);
  // With the size of 1000 from job(), one finished copy plus offset 500 gives 1 * 1000 + 500 =
  // 1500 of 2 * 1000 bytes, or 75 percent.
  act.copies = 2;
  act.copies_done = 1;
  act.offset = 500;
  // The braces copy act, so its fields have to be complete before this line; later changes to act
  // would not reach the queue.
  a.jobs = {act, job(2, 8, "later", false)};
  QueueSnapshot b;
  b.position = 2;
  b.name = "ZQ";
  // The up and running flags stay at their defaults here, which is what gives this queue its
  // expected (Stopped) and (Down) tags beside (Closed).
  b.closed = 1;
  b.output_mode = 5;
  b.system_queue = "lp0";
  b.directory = "/tmp/d";
  b.jobs = {job(1, 9, kHostile)};
  // Has the two characters JSON must escape. In HTML only the quote changes and the backslash
  // stays as it is.
  b.jobs[0].comment = "quote \" backslash \\ nul-free";
  // The tests reach queues and jobs by index, so this order and the order within each job list are
  // part of the fixture.
  s.queues = {a, b};
  // Kind 2 is expected as QADMIN and kind 3 as Despooler. Only the first counts as a client: the
  // node JSON expects one client from these two users.
  s.users = {{"ws\"1<b>", 2, "Displaying <BRIEF> Listing."}, {"plotnode", 3, "Q/1?#%: Plotting job 7"}};
  s.counters.jobs_started = 3;
  s.counters.jobs_finished = 2;
  s.counters.jobs_failed = 1;
  s.counters.bytes_plotted = 4096;
  return s;
}

}  // namespace

// Feeds each input to both escapers, since their rules differ: HTML changes the five markup
// characters, while a metrics label changes only backslash, double quote and newline. They agree
// on bad bytes, where each invalid byte or control character becomes its own U+FFFD (EF BF BD), so
// the cut two-byte sequence yields two of them.
TEST(HttpEscape, HtmlAndMetricsLabels) {
  struct Case {
    std::string in, html, label;
  } cases[] = {
      {kHostile, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;",
       "<script>alert(\\\"x\\\")</script>&'"},
      {"plain Q1", "plain Q1", "plain Q1"},
      {"back\\slash", "back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\nfeed", "line\\nfeed"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},                                  // valid UTF-8 kept
      {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},                              // invalid byte replaced
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence
      {"ctl\x01\x7F", "ctl\xEF\xBF\xBD\xEF\xBF\xBD", "ctl\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD", "over\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd::html_escape(c.in), c.html) << c.in;
    EXPECT_EQ(vd::metrics_label(c.in), c.label) << c.in;
  }
}

// Each row sets the raw queue fields and names the tags in display order, which the vector
// comparison enforces. A running despooler hides both a pending stop and a distance of 255, as the
// sixth row shows; the same values on a queue that is up but not running give (Stopped).
TEST(HttpView, QueueTagsAsBriefShowsThem) {
  struct Case {
    int up, running, closed, stop_requested, autorun, distance;
    std::vector<std::string_view> tags;
    std::string_view state;
  } cases[] = {
      {1, 1, 0, 0, 0, 0, {}, "running"},
      {0, 0, 0, 0, 0, 0, {"(Stopped)", "(Down)"}, "down"},
      {1, 0, 0, 1, 0, 0, {"(Stopped)"}, "stopped"},
      {1, 0, 0, 0, 0, 0, {}, "stopped"},  // up, not running, no stop pending: BRIEF shows no tag
      {1, 0, 0, 0, 0, 255, {"(Stopped)"}, "stopped"},
      {1, 1, 1, 1, 1, 255, {"(Closed)", "(Autorun)"}, "running"},
      {0, 0, 1, 0, 2, 0, {"(Stopped)", "(Closed)", "(Down)", "(Autorun - Down)"}, "down"},
  };
  for (const auto& c : cases) {
    QueueSnapshot q;
    q.up = c.up;
    q.running = c.running;
    q.closed = c.closed;
    q.stop_requested = c.stop_requested;
    q.autorun = c.autorun;
    q.distance = c.distance;
    EXPECT_EQ(vd::queue_tags(q), c.tags) << c.up << c.running << c.closed << c.stop_requested << c.autorun;
    EXPECT_EQ(vd::despooler_state(q), c.state);
  }
}

// Gives the line, the system queue and the directory different values, so a target taken from the
// wrong field shows up. Where a mode has two targets, the directory comes second, as in mode 5:
// sysq, then /tmp/d.
TEST(HttpView, OutputTargetsFollowTheMode) {
  QueueSnapshot q;
  q.plotter_line = "/dev/lp0";
  q.system_queue = "sysq";
  q.directory = "/tmp/d";
  const std::map<int, std::vector<std::string>> want = {
      {0, {"/dev/lp0"}},           {1, {"/dev/lp0"}},       {2, {"sysq"}},     {3, {"/tmp/d"}},
      {4, {"/dev/lp0", "/tmp/d"}}, {5, {"sysq", "/tmp/d"}}, {6, {"/dev/lp0"}}, {7, {"/dev/lp0", "/tmp/d"}},
  };
  // One queue object serves the whole loop; the mode is the only field that changes between
  // rounds.
  for (const auto& [mode, targets] : want) {
    q.output_mode = mode;
    EXPECT_EQ(vd::output_targets(q), targets) << mode;
  }
  EXPECT_EQ(vd::output_mode_name(5), "Both Queue And File");
  // Mode 8 lies just past the last known mode, 7, and has to give an empty name rather than fail.
  EXPECT_EQ(vd::output_mode_name(8), "");
}

// Checks the precedence between flags that are set together: stopped wins over active, and active
// counts only while the queue is up. A job that is not released is held.
TEST(HttpView, JobStates) {
  // The second queue keeps its default fields and stands for a despooler that is not up.
  QueueSnapshot up, down;
  up.up = 1;
  JobSnapshot j = job(1, 1, "j", true, true);
  EXPECT_EQ(vd::job_state(up, j), "active");
  // An active job of a queue whose despooler is down is listed like any other.
  EXPECT_EQ(vd::job_state(down, j), "released");
  j.stopped = true;
  EXPECT_EQ(vd::job_state(up, j), "stopped");
  EXPECT_EQ(vd::job_state(down, j), "stopped");
  JobSnapshot h = job(2, 2, "h", false);
  EXPECT_EQ(vd::job_state(up, h), "held");
}

TEST(HttpView, PageEscapesEveryClientText) {
  NodeSnapshot s = sample();
  // Puts a tag into the node name as well, so the searches below cover that text along with user
  // names, activities, job names and comments.
  s.node_name = "node<i>";
  std::string page = vd::render_page(s);
  // The one script element is the page's own.
  EXPECT_EQ(count_of(page, "<script"), 1);
  // Together with the count of one, this shows that the single script start tag is this element
  // and that the hostile job name added none.
  EXPECT_NE(page.find("<script src=\"/assets/page.js\" defer></script>"), std::string::npos);
  // The three tags searched for here come from the node name, a user name and an activity. The
  // page's own markup must therefore not use a bare <i> or <b>, or the test fails without any
  // escaping error.
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<BRIEF>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"), std::string::npos);
  EXPECT_NE(page.find("data-queue=\"Q/1?#%\""), std::string::npos);
  EXPECT_NE(page.find("ws&quot;1&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("quote &quot; backslash \\ nul-free"), std::string::npos);
  // No outside resource: every reference is to the daemon itself.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  // Both searches match anywhere in the page, so even an XML namespace on an inline drawing would
  // trip them.
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
}

TEST(HttpView, PageRowsAndProgress) {
  std::string page = vd::render_page(sample());
  EXPECT_NE(page.find("<span id=\"node-uptime\">1:02:03</span>"), std::string::npos);
  // The match includes the first attribute, so data-queue and data-job have to stay directly after
  // the tag name.
  EXPECT_EQ(count_of(page, "<tr data-queue="), 2);
  EXPECT_EQ(count_of(page, "<tr data-job="), 3);
  EXPECT_NE(page.find("<tr data-job=\"7\" data-state=\"active\">"), std::string::npos);
  EXPECT_NE(page.find("<tr data-job=\"8\" data-state=\"held\">"), std::string::npos);
  // Copy 2 of 2 at byte 500 of 1000: 1500 of 2000 bytes.
  EXPECT_NE(page.find("<progress max=\"100\" value=\"75.0\"></progress>"), std::string::npos);
  EXPECT_NE(page.find("1500 / 2000 B, copy 2 of 2"), std::string::npos);
  EXPECT_NE(page.find("(Stopped) (Closed) (Down)"), std::string::npos);
  EXPECT_NE(page.find("5 Both Queue And File"), std::string::npos);
  // The attribute has the full UTC time with seconds, the visible text stops at the minute; both
  // come from the same submission time.
  EXPECT_NE(page.find("<time datetime=\"2023-11-14T22:13:20Z\">2023-11-14 22:13</time>"), std::string::npos);
}

// Exercises two limits at once: 100 jobs for each queue and 1000 rows for the page. Eleven queues
// of 150 jobs reach the page limit exactly after the tenth.
TEST(HttpView, PageListsTheNextJobsOfEachQueueWithinALimit) {
  NodeSnapshot s = sample();
  // Keeps just the first sample queue, whose name needs percent-encoding in the link to its full
  // job list.
  s.queues.resize(1);
  s.queues[0].jobs.clear();
  for (int i = 1; i <= 150; ++i) s.queues[0].jobs.push_back(job(i, i, "J" + std::to_string(i)));
  for (int q = 2; q <= 11; ++q) {
    // Copies the queue into a separate object before push_back, which may reallocate the vector.
    QueueSnapshot more = s.queues[0];
    more.position = q;
    more.name = "Q" + std::to_string(q);
    s.queues.push_back(more);
  }
  // 100 jobs of each queue until 1000 rows are shown: the eleventh queue shows none.
  std::string page = vd::render_page(s);
  // Ten queues fill the page with 10 * 100 rows. Each of them leaves 150 - 100 = 50 jobs unshown,
  // the eleventh all 150.
  EXPECT_EQ(count_of(page, "<tr data-job="), 1000);
  EXPECT_NE(
      page.find(
          "50 more job(s) not shown; <a href=\"/api/queues/Q%2F1%3F%23%25/jobs\">all jobs of Q/1?#%</a>"),
      std::string::npos);
  EXPECT_NE(page.find("150 job(s) not shown; <a href=\"/api/queues/Q11/jobs\">"), std::string::npos);
  EXPECT_NE(page.find("<tr data-job=\"100\""), std::string::npos);
  EXPECT_EQ(page.find("<tr data-job=\"101\""), std::string::npos);
  // The JSON API lists every job.
  std::string out;
  ASSERT_TRUE(vd::render_jobs_json(s, "Q11", out));
  EXPECT_EQ(json::parse(out)["jobs"].size(), 150u);
}

TEST(HttpView, JsonCarriesClientTextsExactly) {
  NodeSnapshot s = sample();
  json queues = json::parse(vd::render_queues_json(s));
  ASSERT_EQ(queues["queues"].size(), 2u);
  const json& a = queues["queues"][0];
  EXPECT_EQ(a["name"], "Q/1?#%");
  EXPECT_EQ(a["state"], "running");
  EXPECT_EQ(a["open"], true);
  // The active job also has its released flag set but is counted under active alone, so the four
  // states add up to the total: 1 + 0 + 0 + 1 = 2.
  EXPECT_EQ(a["jobs"], json({{"total", 2}, {"active", 1}, {"stopped", 0}, {"released", 0}, {"held", 1}}));
  EXPECT_EQ(a["output"]["targets"], json::array({"/tmp/out"}));
  const json& b = queues["queues"][1];
  EXPECT_EQ(b["tags"], json::array({"(Stopped)", "(Closed)", "(Down)"}));
  EXPECT_EQ(b["despooler"]["autorun"], "none");

  std::string out;
  ASSERT_TRUE(vd::render_jobs_json(s, "ZQ", out));
  json jobs = json::parse(out);
  EXPECT_EQ(jobs["jobs"][0]["name"], kHostile);
  EXPECT_EQ(jobs["jobs"][0]["comment"], "quote \" backslash \\ nul-free");
  EXPECT_EQ(jobs["jobs"][0]["state"], "released");
  EXPECT_TRUE(jobs["jobs"][0]["progress"].is_null());
  // The raw text never appears unescaped inside the JSON text.
  EXPECT_EQ(out.find("alert(\"x\")"), std::string::npos);

  // The string still holds the previous answer. The renderer has to replace it, because two
  // documents in a row would not parse.
  ASSERT_TRUE(vd::render_jobs_json(s, "Q/1?#%", out));
  jobs = json::parse(out);
  // Compares the whole object, so an added or missing member fails too. The copy in progress is
  // the finished count plus one, here 1 + 1 = 2.
  EXPECT_EQ(jobs["jobs"][0]["progress"], json({{"copy", 2},
                                               {"copies_done", 1},
                                               {"copy_offset", 500},
                                               {"bytes", 1500},
                                               {"total", 2000},
                                               {"percent", 75.0}}));
  EXPECT_EQ(jobs["jobs"][0]["submitted"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(jobs["jobs"][1]["state"], "held");
  // A name that is merely the start of an existing queue's name must not match; the false result
  // reports an unknown queue.
  EXPECT_FALSE(vd::render_jobs_json(s, "Q/1", out));

  json users = json::parse(vd::render_users_json(s));
  EXPECT_EQ(users["users"][0], json({{"node", "ws\"1<b>"},
                                     {"kind", 2},
                                     {"kind_name", "QADMIN"},
                                     {"activity", "Displaying <BRIEF> Listing."}}));
  EXPECT_EQ(users["users"][1]["kind_name"], "Despooler");

  json node = json::parse(vd::render_node_json(s));
  EXPECT_EQ(node["uptime_seconds"], 3723);
  EXPECT_EQ(node["queues"], 2);
  EXPECT_EQ(node["jobs"], 3);
  EXPECT_EQ(node["despoolers_up"], 1);
  EXPECT_EQ(node["clients"], 1);

  // Bytes that are not UTF-8 still give valid JSON.
  s.queues[1].jobs[0].name = "j\xFF\xFE";
  // The parser rejects invalid UTF-8, so parsing at all shows that the two bad bytes were
  // replaced, one U+FFFD for each.
  ASSERT_TRUE(vd::render_jobs_json(s, "ZQ", out));
  EXPECT_EQ(json::parse(out)["jobs"][0]["name"], "j\xEF\xBF\xBD\xEF\xBF\xBD");
}

// First checks the grammar of the whole text line by line, collecting each sample under its full
// name with labels, then compares chosen values. A sample that is absent reads as an empty string
// from the map and so fails its comparison.
TEST(HttpMetrics, PrometheusTextFormat) {
  NodeSnapshot s = sample();
  // A quote and a backslash in the name send label escaping through the same grammar check.
  s.queues[1].name = "odd\"q\\";
  vd::Histogram commits;
  // Chosen to fall into different buckets, with 9.0 above the 2.5 bound. The sum is 0.0001 + 0.002
  // + 0.002 + 0.3 + 9.0 = 9.3041.
  for (double v : {0.0001, 0.002, 0.002, 0.3, 9.0}) commits.observe(v);
  s.counters.store_commit = commits.counts();
  vd::HttpCounters http;
  http.by_code = {{200, 5}, {404, 1}};
  http.refused = 2;
  s.requests.by_code = {{3, "login", 7}, {200, "unknown", 1}};
  vd::Histogram handled;
  handled.observe(0.0003);
  s.requests.latency = handled.counts();
  std::string text = vd::render_metrics(s, http);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');

  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // Group 1 is the sample name, group 2 the optional label block and group 7 the value; the loop
  // depends on these numbers, so a new group in the pattern shifts them. Inside a label value a
  // quote or backslash is accepted only after a backslash.
  const std::regex samp(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-z_]+="([^"\\]|\\.)*")(,[a-z_]+="([^"\\]|\\.)*")*\})? (\S+))");
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> values;  // whole sample name with labels -> value
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      EXPECT_FALSE(types.count(m[1])) << "family declared twice: " << line;
      types[m[1]] = m[2];
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, samp)) << "not a sample line: " << line;
    std::string name = m[1];
    std::string fam = name;
    // Histogram samples carry a suffix their TYPE line lacks. It is removed only when the shorter
    // name has been declared, so an ordinary family that happens to end in _count keeps its name.
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (fam.ends_with(suffix) && types.count(fam.substr(0, fam.size() - strlen(suffix))))
        fam = fam.substr(0, fam.size() - strlen(suffix));
    ASSERT_TRUE(types.count(fam)) << "sample before its TYPE: " << line;
    if (types[fam] == "counter") {
      EXPECT_TRUE(fam.ends_with("_total")) << fam;
    }
    // Splits at the last space, because a label value may contain spaces while the number cannot.
    std::string key = line.substr(0, line.rfind(' '));
    EXPECT_FALSE(values.count(key)) << "duplicate sample: " << line;
    values[key] = m[7];
  }

  EXPECT_EQ(values["virader_queue_jobs{queue=\"Q/1?#%\",state=\"active\"}"], "1");
  EXPECT_EQ(values["virader_queue_jobs{queue=\"Q/1?#%\",state=\"held\"}"], "1");
  EXPECT_EQ(values["virader_queue_jobs{queue=\"odd\\\"q\\\\\",state=\"released\"}"], "1");
  EXPECT_EQ(values["virader_despooler_state{queue=\"Q/1?#%\",state=\"running\"}"], "1");
  // Each queue has one series per state, 1 for the current state and 0 for the others, so the zero
  // has to be present and not just left out.
  EXPECT_EQ(values["virader_despooler_state{queue=\"odd\\\"q\\\\\",state=\"down\"}"], "1");
  EXPECT_EQ(values["virader_despooler_state{queue=\"odd\\\"q\\\\\",state=\"running\"}"], "0");
  EXPECT_EQ(values["virader_plotted_bytes_total"], "4096");
  EXPECT_EQ(values["virader_jobs_started_total"], "3");
  EXPECT_EQ(values["virader_jobs_finished_total"], "2");
  EXPECT_EQ(values["virader_jobs_failed_total"], "1");
  EXPECT_EQ(values["virader_connected_clients{kind=\"qadmin\"}"], "1");
  EXPECT_EQ(values["virader_connected_clients{kind=\"vk\"}"], "0");
  EXPECT_EQ(values["virader_http_requests_total{code=\"200\"}"], "5");
  EXPECT_EQ(values["virader_http_requests_total{code=\"404\"}"], "1");
  EXPECT_EQ(values["virader_http_refused_connections_total"], "2");
  EXPECT_EQ(values["virader_plot_requests_total{code=\"3\",request=\"login\"}"], "7");
  EXPECT_EQ(values["virader_plot_requests_total{code=\"200\",request=\"unknown\"}"], "1");
  EXPECT_EQ(values["virader_plot_request_duration_seconds_bucket{le=\"0.0005\"}"], "1");
  EXPECT_EQ(values["virader_plot_request_duration_seconds_count"], "1");
  EXPECT_EQ(values["virader_uptime_seconds"], "3723");

  // Histogram buckets are cumulative and end with +Inf equal to the count.
  EXPECT_EQ(values["virader_store_commit_duration_seconds_bucket{le=\"0.0005\"}"], "1");
  // Counts everything up to the bound: 0.0001 and the two 0.002 make 3, 0.3 raises it to 4 by the
  // 0.5 bucket, and 9.0 appears only in +Inf.
  EXPECT_EQ(values["virader_store_commit_duration_seconds_bucket{le=\"0.0025\"}"], "3");
  EXPECT_EQ(values["virader_store_commit_duration_seconds_bucket{le=\"0.5\"}"], "4");
  EXPECT_EQ(values["virader_store_commit_duration_seconds_bucket{le=\"2.5\"}"], "4");
  EXPECT_EQ(values["virader_store_commit_duration_seconds_bucket{le=\"+Inf\"}"], "5");
  EXPECT_EQ(values["virader_store_commit_duration_seconds_count"], "5");
  EXPECT_NEAR(std::stod(values["virader_store_commit_duration_seconds_sum"]), 9.3041, 1e-6);
  // Nothing was observed for this histogram, yet its count must still be written, as 0.
  EXPECT_EQ(values["virader_http_request_duration_seconds_count"], "0");
}

// Covers the forms of host and port: brackets are stripped from an IPv6 host, an empty host means
// the IPv6 wildcard, and the port must be digits alone from 0 to 65535. Port 0 is valid and leaves
// the choice to the system.
TEST(HttpServerParse, Addresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:8080", true, "::1", 8080},
      {":8080", true, "::", 8080},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:8x", false, "", 0},
      {"localhost:80", false, "", 0},  // numeric only: no name lookup at start
      {"[::1]:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh config for each row keeps an earlier address or port from satisfying a later check.
    vd::HttpConfig cfg;
    std::string err;
    EXPECT_EQ(vd::parse_http_address(c.text, cfg, err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cfg.address, c.address) << c.text;
      EXPECT_EQ(cfg.port, c.port) << c.text;
    } else {
      EXPECT_NE(err.find("--http"), std::string::npos) << c.text;
    }
  }
}

// Decoding runs once: %25 becomes a percent sign that is not read as the start of another escape.
// Hex digits may be in either case, and a percent sign without two of them fails the whole text.
TEST(HttpServerParse, PercentDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"/api/queues/Q1/jobs", true, "/api/queues/Q1/jobs"},
      {"/api/queues/a%2Fb%3F%23%25/jobs", true, "/api/queues/a/b?#%/jobs"},
      {"%41%6a", true, "Aj"},
      {"a+b", true, "a+b"},  // '+' is a plus in a path
      {"%", false, ""},
      {"%4", false, ""},
      {"%G0", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(vd::percent_decode(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// A despooler whose last job failed shows as failing (while it runs) with
// the reason and its time, and each held job with its own; the page escapes
// both, names the plot port, and shows an owner column once owners are known.
TEST(HttpView, FailingQueuesAndHeldJobsSayWhy) {
  NodeSnapshot s = sample();
  s.plot_port = 2365;
  // A reference into the vector, used until the last page check, so no queue may be added to or
  // removed from s.queues in this test.
  QueueSnapshot& a = s.queues[0];
  a.failure = "cannot open the line </td><b>: Permission denied";
  // 100 seconds after the sample's base time, hence 22:15:00 in the expected texts.
  a.failure_time = 1'700'000'100;
  // Index 1 is the held job; the active job at index 0 gets no reason, which the null checks below
  // rely on.
  a.jobs[1].hold_reason = a.failure;
  a.jobs[1].hold_time = a.failure_time;
  // A recorded failure changes the state only while the despooler is up and running; otherwise
  // stopped and down are shown as usual.
  struct Case {
    int up, running;
    std::string_view state;
  } cases[] = {{1, 1, "failing"}, {1, 0, "stopped"}, {0, 0, "down"}};
  for (const auto& c : cases) {
    // Works on a copy, so the sample keeps its running queue for the renderers below.
    QueueSnapshot q = a;
    q.up = c.up;
    q.running = c.running;
    EXPECT_EQ(vd::despooler_state(q), c.state);
  }

  json queues = json::parse(vd::render_queues_json(s));
  EXPECT_EQ(queues["queues"][0]["state"], "failing");
  EXPECT_EQ(queues["queues"][0]["reason"], a.failure);
  EXPECT_EQ(queues["queues"][0]["failed"], "2023-11-14T22:15:00Z");
  EXPECT_TRUE(queues["queues"][1]["reason"].is_null());
  EXPECT_TRUE(queues["queues"][1]["failed"].is_null());
  std::string out;
  ASSERT_TRUE(vd::render_jobs_json(s, "Q/1?#%", out));
  json jobs = json::parse(out)["jobs"];
  EXPECT_TRUE(jobs[0]["hold_reason"].is_null()) << "the active job is not held";
  EXPECT_TRUE(jobs[0]["hold_time"].is_null());
  EXPECT_EQ(jobs[1]["state"], "held");
  EXPECT_EQ(jobs[1]["hold_reason"], a.failure);
  EXPECT_EQ(jobs[1]["hold_time"], "2023-11-14T22:15:00Z");
  std::map<std::string, std::string> values;
  std::istringstream metrics(vd::render_metrics(s, {}));
  for (std::string line; std::getline(metrics, line);)
    if (line[0] != '#') values[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
  // Failing takes the place of running in the metrics, so the two are never both 1 for a queue.
  EXPECT_EQ(values["virader_despooler_state{queue=\"Q/1?#%\",state=\"failing\"}"], "1");
  EXPECT_EQ(values["virader_despooler_state{queue=\"Q/1?#%\",state=\"running\"}"], "0");
  EXPECT_EQ(values["virader_despooler_state{queue=\"ZQ\",state=\"failing\"}"], "0");

  std::string page = vd::render_page(s);
  const std::string reason = "cannot open the line &lt;/td&gt;&lt;b&gt;: Permission denied";
  EXPECT_NE(page.find("data-state=\"failing\"><td data-label=\"Queue\""), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"badge failing\">failing</span>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"reason\">" + reason + "</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p class=\"failure\">Failing: the last job's output failed at <time "
                      "datetime=\"2023-11-14T22:15:00Z\">2023-11-14 22:15</time>: " +
                      reason + "</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div class=\"hold\">" + reason +
                      ", <time datetime=\"2023-11-14T22:15:00Z\">2023-11-14 22:15</time></div>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("plot port <span id=\"node-port\">2365</span>"), std::string::npos);
  EXPECT_NE(page.find("<title>Plot node plotnode, plot port 2365</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"description\" content=\"Status of plot node plotnode, plot port 2365: "),
            std::string::npos);
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"), std::string::npos);
  EXPECT_EQ(page.find("<th>Owner</th>"), std::string::npos) << "no owner known";
  // Only the ZQ job gets an owner, so the column has to be decided queue by queue and not for the
  // whole page.
  s.queues[1].jobs[0].owner = "uid 0 <root>";
  page = vd::render_page(s);
  EXPECT_EQ(count_of(page, "<th>Owner</th>"), 1) << "only the queue whose owners are known";
  EXPECT_NE(page.find("<td data-label=\"Owner\">uid 0 &lt;root&gt;</td>"), std::string::npos);
}

// The icon the page names and the one clients ask for by default are both
// served: an SVG drawing, and a 16 x 16 32-bit icon file a reader accepts.
TEST(HttpAssets, TheIconsAreServedAndWellFormed) {
  const vd::HttpAsset* svg = vd::find_asset("/favicon.svg");
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->content_type, "image/svg+xml");
  EXPECT_EQ(svg->body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  const vd::HttpAsset* ico = vd::find_asset("/favicon.ico");
  ASSERT_NE(ico, nullptr);
  EXPECT_EQ(ico->content_type, "image/x-icon");
  const std::string_view f = ico->body;
  // Reads little-endian, as icon files are stored. The casts to unsigned char keep bytes of 0x80
  // and above from being sign-extended into the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(f[at]) | static_cast<unsigned char>(f[at + 1]) << 8;
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  // Checked first because the reads below use fixed offsets. The size is 6 (file header) + 16
  // (directory entry) + 40 (bitmap header) + 16 * 16 * 4 (pixels) + 16 * 4 (mask rows padded to
  // four bytes) = 1150.
  ASSERT_EQ(f.size(), 1150u);
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1) << "an icon";
  EXPECT_EQ(u16(4), 1) << "one image";
  EXPECT_EQ(f[6], 16);
  EXPECT_EQ(f[7], 16);
  EXPECT_EQ(u16(12), 32);
  // The entry holds the image's length at 14 and its offset at 18: 1128 + 22 = 1150.
  EXPECT_EQ(u32(14) + u32(18), f.size()) << "the image runs to the end of the file";
  EXPECT_EQ(u32(22), 40u);
  EXPECT_EQ(u32(26), 16u);
  // A bitmap inside an icon states double height, 16 rows of colour plus 16 of mask.
  EXPECT_EQ(u32(30), 32u) << "colour and mask halves";
  EXPECT_EQ(u16(36), 32);
  // The corner pixel is clear, the middle of the stroke opaque green.
  const std::size_t pixels = 22 + 40;
  // Rows are stored from the bottom up, so the first pixel is the bottom left corner; zero means
  // its alpha is zero too.
  EXPECT_EQ(u32(pixels), 0u);
  // Four bytes a pixel, column 7: 62 + (8 * 16 + 7) * 4 = 602.
  const std::size_t stroke = pixels + (8 * 16 + 7) * 4;  // row 8 from the bottom is row 7 from the top
  // Stored as blue, green, red, alpha, the bytes 50 B9 3F FF read little-endian as this value,
  // with alpha FF on top.
  EXPECT_EQ(u32(stroke), 0xFF3FB950u);
}
