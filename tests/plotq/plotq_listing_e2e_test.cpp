// plotq end to end, listings: their JSON against the status server's API,
// the despooler's status reasons and active job, --mine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "plot_client.h"
#include "plotq_e2e_support.h"
#include "test_support.h"

namespace {

using namespace plotq_e2e;

// The two jobs are submitted held, so nothing moves them between plotq's listing and the separate
// API request it is compared with. No despooler is started either, which is why the expected texts
// below say "down" and "despooler not started" for each queue.
TEST_F(PlotqE2E, ListingsMatchTheStatusServersApi) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q2", "Q3"}));
  ASSERT_TRUE(set_closed(daemon_, "Q3", 1));
  const std::string file = dir_.file("a.plt");
  vktest::write_file(file, plot_bytes(600));
  // Naming the file twice makes two jobs, while --copies 3 stays a field of each job: the list
  // below has 2 entries, the first with copies 3. The values differ from one another (3, 7, 2) so
  // that a mixed-up column would show.
  RunResult r = plotq({"submit", "-d", node_of(daemon_), "-q", "Q2", "--name", "with blanks", "--copies", "3",
                       "--priority", "7", "--media", "2", "--hold", file, file});
  ASSERT_EQ(r.status, 0) << r.err;

  r = plotq({"queues", "-d", node_of(daemon_), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json mine = json::parse(r.out);
  const json theirs = api(daemon_, "/api/queues");
  ASSERT_TRUE(theirs.is_object()) << daemon_.log();
  // The loop indexes both arrays with one counter, so the sizes have to agree first: operator[] on
  // a const json does no bounds check. It also means both sides must list the queues in the same
  // order.
  ASSERT_EQ(mine["queues"].size(), theirs["queues"].size());
  for (std::size_t i = 0; i < mine["queues"].size(); ++i) {
    const json& a = mine["queues"][i];
    const json& b = theirs["queues"][i];
    for (const char* k : {"name", "position", "open", "state", "tags", "jobs", "output"})
      EXPECT_EQ(a[k], b[k]) << k;
    // The plot port does not carry the despooler's activity text: null.
    EXPECT_TRUE(a["despooler"]["activity"].is_null());
    // Driven by plotq's own keys: each one but the activity must equal the API's value, and a
    // field that only the API reports is not compared.
    for (const auto& [k, v] : a["despooler"].items()) {
      if (k != "activity") {
        EXPECT_EQ(v, b["despooler"][k]) << k;
      }
    }
  }
  EXPECT_EQ(mine["queues"][2]["open"], false);

  r = plotq({"jobs", "-d", node_of(daemon_), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json jobs = json::parse(r.out);
  const json q2 = api(daemon_, "/api/queues/Q2/jobs");
  ASSERT_EQ(jobs["jobs"].size(), 2u) << r.out;
  ASSERT_EQ(q2["jobs"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(jobs["jobs"][i]["queue"], "Q2");
    // plotq lists jobs across queues, so it adds "queue" to each job; the API's list is asked for
    // one queue by its path, and that key is left out of the comparison.
    for (const auto& [k, v] : jobs["jobs"][i].items())
      if (k != "queue") {
        EXPECT_EQ(v, q2["jobs"][i][k]) << k;
      }
  }
  EXPECT_EQ(jobs["jobs"][0]["name"], "with blanks");
  EXPECT_EQ(jobs["jobs"][0]["state"], "held");
  EXPECT_EQ(jobs["jobs"][0]["copies"], 3);

  // The texts: a header, then a line per queue or job.
  r = plotq({"queues", "-d", node_of(daemon_)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "QUEUE            DESPOOLER ACCESS  JOBS  TAGS\n"
            "Q1               down      open       0  (Stopped) (Down)\n"
            "Q2               down      open       2  (Stopped) (Down)\n"
            "Q3               down      closed     0  (Stopped) (Closed) (Down)\n");
  r = plotq({"status", "-d", node_of(daemon_)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Reasons add up: Q3 is both down and closed, so its line carries the two texts joined by a
  // semicolon.
  EXPECT_EQ(r.out,
            "QUEUE            DESPOOLER REASON\n"
            "Q1               down      despooler not started\n"
            "Q2               down      despooler not started\n"
            "Q3               down      despooler not started; closed to new jobs\n");
  r = plotq({"jobs", "-d", node_of(daemon_), "-q", "Q2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> text = lines(r.out);
  ASSERT_EQ(text.size(), 3u) << r.out;
  EXPECT_EQ(text[0], "JOB                    NAME             STATE    PRIORITY COPIES MEDIA  COMMENT");
  // The search text starts at the blank before the name, so it covers name, state, priority 7,
  // copies 3 and media 2 without depending on the job column.
  EXPECT_NE(text[1].find(" with blanks      held            7      3     2  "), std::string::npos) << text[1];
}

// Runs its own daemon instead of the fixture's because it needs the throttle option. At 20 bytes a
// second, 4096 bytes would take more than 200 seconds, far longer than the steps below.
TEST(PlotqDespooler, StatusReasonsAndTheActiveJob) {
  // 20 bytes a second: the first job stays active for the whole test.
  VK_DAEMON(d, std::vector<std::string>{"--throttle", "20"});
  vktest::ScopedTempDir out;
  ASSERT_TRUE(vktest::add_queues(d, {"Q1", "Q2"}, out.path()));
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("slow.plt");
  vktest::write_file(file, plot_bytes(4096));
  // Ids are counted over the whole node, not per queue: Q1 takes 1 and 2, so the job in Q2 is 3.
  // Both queues are filled before they are started, so Q1-1 is the job that becomes active.
  ASSERT_EQ(plotq({"submit", "-d", node_of(d), "-q", "Q1", file, file}).out, "Q1-1\nQ1-2\n");
  ASSERT_EQ(plotq({"submit", "-d", node_of(d), "-q", "Q2", "--hold", file}).out, "Q2-3\n");
  ASSERT_EQ(vktest::run_qadmin(d.node(), "start q1\nstart q2\nbye\n").status, 0);
  // Gives the queue's line from a fresh status run, or an empty string if there is none, in which
  // case the waits below simply poll again. The blank after the name keeps Q1 from matching a
  // longer name such as Q10.
  auto status_line = [&](const std::string& queue) {
    for (const std::string& l : lines(plotq({"status", "-d", node_of(d)}).out))
      if (l.rfind(queue + " ", 0) == 0) return l;
    return std::string();
  };
  ASSERT_TRUE(wait_for([&] { return status_line("Q1").find("plotting") != std::string::npos; }))
      << status_line("Q1");
  EXPECT_EQ(status_line("Q1"), "Q1               running   plotting Q1-1");
  EXPECT_EQ(status_line("Q2"), "Q2               running   idle: every job is held");

  // One run with mixed results: the active job is refused and named, Q1-2 is still cancelled
  // without a message, and a single refusal is enough for status 1. The list then holds just the
  // active job.
  RunResult r = plotq({"cancel", "-d", node_of(d), "Q1-1", "Q1-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plotq: Q1-1: the job is being plotted; only an operator can stop it\n");
  r = plotq({"jobs", "-d", node_of(d), "-q", "Q1", "--json"});
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["jobs"].size(), 1u) << r.out;
  EXPECT_EQ(doc["jobs"][0]["state"], "active");

  // A stop at once leaves the job stopped part-way.
  ASSERT_EQ(vktest::run_qadmin(d.node(), "stop q1\nbye\n").status, 0);
  ASSERT_TRUE(wait_for([&] { return status_line("Q1").find("part-way") != std::string::npos; }))
      << status_line("Q1");
  EXPECT_EQ(status_line("Q1"), "Q1               stopped   job Q1-1 stopped part-way");
  r = plotq({"queues", "-d", node_of(d), "--json"});
  EXPECT_EQ(json::parse(r.out)["queues"][0]["jobs"]["stopped"], 1) << r.out;
}

// Two causes for --mine to fail, each with its own message: no status server address at all, then
// a server whose job list has no owners. The second is skipped on a daemon that reports owners,
// since the message cannot occur there; the first has been checked by then.
TEST_F(PlotqE2E, MineNeedsTheStatusServersOwners) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  const std::string file = dir_.file("m.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file}).status, 0);
  RunResult r = plotq({"jobs", "-d", node_of(daemon_), "--mine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "plotq: --mine needs the owners the node's status server reports: give --http ADDR:PORT or set "
            "VKSY_HTTP\n");
  const json listed = api(daemon_, "/api/queues/Q1/jobs");
  ASSERT_EQ(listed["jobs"].size(), 1u);
  if (listed["jobs"][0].contains("owner")) GTEST_SKIP() << "this daemon reports owners";
  r = plotq({"jobs", "-d", node_of(daemon_), "--mine", "--json"}, "",
            {"VKSY_HTTP=:" + std::to_string(daemon_.http_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "plotq: the node's status server does not report the owners of jobs; --mine cannot tell which are "
      "yours\n");
}

// A status server that reports owners (as the daemon's will), in front of a
// real plot port: --mine keeps the jobs whose owner is this user.
TEST_F(PlotqE2E, MineKeepsTheJobsTheStatusServerCallsOurs) {
  // Q/2 puts a slash inside the request path. It also sorts before Q1, because '/' comes before
  // '1' in ASCII, so the expected order differs from the order of creation.
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q/2"}));
  const std::string me = std::to_string(geteuid());
  const passwd* pw = getpwuid(geteuid());
  // A user id without a passwd entry gives a null pointer; the number then serves as the name.
  const std::string name = pw != nullptr ? pw->pw_name : me;
  // The owner is passed as json, not as a string, because one of the forms tried below is a bare
  // number.
  auto job = [](int id, json owner) {
    return json{{"position", id}, {"id", id},        {"name", "J" + std::to_string(id)},
                {"comment", ""},  {"state", "held"}, {"released", false},
                {"priority", 50}, {"copies", 1},     {"media", 1},
                {"owner", owner}};
  };
  httplib::Server server;
  // Written by the server's threads and read by the test's, hence the mutex around each use.
  std::vector<std::string> paths;
  std::mutex mu;
  // (.+) also matches a slash, so "Q/2" is captured as one name.
  server.Get(R"(/api/queues/(.+)/jobs)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(req.path);
    }
    json jobs = json::array();
    if (req.matches[1] == "Q1") {
      // The ways an owner may be written: login name, "uid N" and a plain number. Job 2 belongs to
      // another uid and must drop out; the other queue adds "name (uid N)" as job 6 and a
      // stranger's job 5.
      jobs = {job(1, name), job(2, "uid 4242"), job(3, json(geteuid())), job(4, "uid " + me)};
    } else {
      jobs = {job(5, "someone"), job(6, name + " (uid " + me + ")")};
    }
    // The reply's queue name is deliberately neither of the two: the names expected below can only
    // come from the queue plotq asked for.
    res.set_content(json{{"queue", "x"}, {"jobs", jobs}}.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // Stops the server on every way out, a failed ASSERT included, since destroying a joinable
  // std::thread ends the program. stop() has to precede join(), as the thread stays in
  // listen_after_bind() until then. Declared last, it is destroyed first, while the server, the
  // mutex and the paths still exist.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};  // the socket listens from the bind: no wait for the thread

  RunResult r =
      plotq({"jobs", "-d", node_of(daemon_), "--mine", "--json", "--http", ":" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int> ids;
  std::vector<std::string> queues;
  const json mine = json::parse(r.out);
  for (const json& j : mine["jobs"]) {
    ids.push_back(j["id"]);
    queues.push_back(j["queue"]);
  }
  // The queues in the node's (name) order.
  EXPECT_EQ(ids, (std::vector<int>{6, 1, 3, 4}));
  EXPECT_EQ(queues, (std::vector<std::string>{"Q/2", "Q1", "Q1", "Q1"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    // One request per queue, in the node's order and without repeats.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/queues/Q/2/jobs", "/api/queues/Q1/jobs"}));
  }
  // The same server, now given by the environment instead of --http, with one queue and text
  // output: a header plus job 6, as job 5 is someone else's.
  r = plotq({"jobs", "-d", node_of(daemon_), "-q", "Q/2", "--mine"}, "",
            {"VKSY_HTTP=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(lines(r.out)[1].rfind("Q/2-6 ", 0), 0u) << r.out;
}

// The daemon keeps job owners (shown as "owner" by the status server's job
// list): --mine lists only the caller's.
TEST_F(PlotqE2E, MineListsOnlyOwnJobs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to submit as two users";
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  // The two other users must be able to enter the directory and read the file, or their submits
  // would fail before owners matter.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string file = dir_.file("own.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  auto as = [&](int uid, std::vector<std::string> args) {
    return plotq_as(uid, args, {"VKSY_HTTP=127.0.0.1:" + std::to_string(daemon_.http_port())});
  };
  RunResult a = as(54321, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  RunResult b = as(54322, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  RunResult r = as(54321, {"jobs", "-d", node_of(daemon_), "--mine", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["jobs"].size(), 1u) << r.out;
  // The id is taken from the first user's own submit output, so the test does not depend on how
  // ids are numbered.
  EXPECT_EQ(doc["jobs"][0]["id"], id_of(lines(a.out)[0]));
}

}  // namespace
