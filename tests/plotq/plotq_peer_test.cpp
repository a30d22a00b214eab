// plotq against fake daemons: its login, daemon texts that carry control
// bytes, a refused revision, a connection that ends mid-command and walk
// cursors that do not advance.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "plotq/plotq.h"
#include "record_builder.h"
#include "shar/pq_records.h"
#include "test_support.h"

namespace {

using vkpeer::FakeDaemon;
using vkpeer::reply;
using vkpeer::Request;
using vktest::put;

// Runs plotq's entry in a child with the retry pauses skipped.
vktest::RunResult run(std::vector<std::string> args) {
  return vktest::run_in_child_alone([&] {
    vkpeer::NoPauses no_pauses;
    setenv("VKSY_ENV_FILE", "/nonexistent/vksy_env.dat", 1);
    unsetenv("VKSY_PLOT_NODE");
    std::vector<const char*> argv{"plotq"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::fflush(stdout);
    std::_Exit(plotq_main(static_cast<int>(argv.size()), argv.data()));
  });
}

// A node of one queue q holding one job j. The next-queue and next-job
// requests answer "no more", or with `stuck` the first reply again, cursor
// and all.
std::optional<std::string> one_job(const Request& r, const QueueProfile& q, const JobRecord& j,
                                   bool stuck = false) {
  char text[4096];
  switch (r.code) {
    case PQ_REQ_LOGIN:
      return reply(0, " 0  ");
    case PQ_REQ_PROBE:
      return std::nullopt;
    case PQ_REQ_NEXT_QUEUE:
      if (!stuck) return reply(-1, " 0 ");
      [[fallthrough]];
    case PQ_REQ_FIRST_QUEUE:
    case PQ_REQ_GET_QUEUE: {
      const int n = pq_encode_queue_reply(text, sizeof text, q, 1, QueueStatus{});
      return reply(0, std::string(text, static_cast<std::size_t>(n)));
    }
    case PQ_REQ_NEXT_JOB:
      if (!stuck) return reply(-1, " 0 ");
      [[fallthrough]];
    case PQ_REQ_FIRST_JOB: {
      const int n = pq_encode_job_reply(text, sizeof text, j, 1, 0, 1);
      return reply(0, std::string(text, static_cast<std::size_t>(n)));
    }
    default:
      return reply(0);
  }
}

// One queue and one job whose texts hold terminal control sequences.
std::optional<std::string> hostile(const Request& r) {
  QueueProfile q{};
  put(q.queue_name, "EVIL\x1b[2J");
  put(q.output_mode, "3");
  put(q.directory, "/tmp/\x1b]0;owned\x07");
  JobRecord j{};
  put(j.job_name, "N\x1b]0;t\x07");
  put(j.comment, "line\rover");
  j.job_id = 7;
  j.released = 1;
  return one_job(r, q, j);
}

TEST(PlotqPeer, DaemonTextsReachTheTerminalWithoutControlBytes) {
  FakeDaemon d(hostile);
  ASSERT_TRUE(d.ok());
  vktest::RunResult r = run({"jobs", "-d", d.node()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("EVIL?[2J-7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("N?]0;t?"), std::string::npos) << r.out;
  for (const char c : r.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= ' ') << int(c);

  r = run({"queues", "-d", d.node(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char c : r.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= ' ') << int(c);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["queues"][0]["name"], "EVIL\xEF\xBF\xBD[2J");
  EXPECT_EQ(doc["queues"][0]["output"]["targets"][0], "/tmp/\xEF\xBF\xBD]0;owned\xEF\xBF\xBD");

  // The login names plotq a client of the product's applications (kind 1).
  const std::vector<Request> seen = d.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].code, PQ_REQ_LOGIN);
  EXPECT_EQ(seen[0].text().rfind(" 2 1 ", 0), 0u) << seen[0].text();
}

TEST(PlotqPeer, ARefusedRevisionOrALostConnectionExitsThree) {
  FakeDaemon refusing([](const Request& r) -> std::optional<std::string> {
    if (r.code == PQ_REQ_LOGIN) return reply(-4);
    return reply(0);
  });
  vktest::RunResult r = run({"status", "-d", refusing.node()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "plotq: cannot reach the plot node " + refusing.node() +
                       ": the plot daemon no longer supports this client's revision\n");

  FakeDaemon vanishing([](const Request& r) -> std::optional<std::string> {
    if (r.code == PQ_REQ_PROBE) return std::nullopt;
    if (r.code == PQ_REQ_LOGIN) return reply(0, " 0  ");
    return FakeDaemon::hang_up();
  });
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"queues"}, {"submit", "-q", "Q1", "/dev/null"}, {"cancel", "Q1-3"}, {"hold", "3"}}) {
    std::vector<std::string> a = args;
    a.insert(a.begin() + 1, {"-d", vanishing.node()});
    r = run(a);
    EXPECT_EQ(r.status, 3) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.rfind("plotq: connection to the plot node " + vanishing.node() + " lost: ", 0), 0u)
        << args[0] << ": " << r.err;
  }
}

// A daemon whose next-queue and next-job replies repeat the first ones,
// cursor and all: the walks end as a failed exchange instead of running on.
TEST(PlotqPeer, WalkCursorsThatDoNotAdvanceEndTheWalk) {
  FakeDaemon stuck([](const Request& r) {
    QueueProfile q{};
    put(q.queue_name, "Q1");
    JobRecord j{};
    put(j.job_name, "J");
    j.job_id = 7;
    j.released = 1;
    return one_job(r, q, j, true);
  });
  vktest::RunResult r = run({"queues", "-d", stuck.node()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not be read (status -120)"), std::string::npos) << r.err;
  r = run({"jobs", "-d", stuck.node(), "-q", "Q1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the jobs of queue Q1 could not be read (status -120)"), std::string::npos) << r.err;
}

}  // namespace
