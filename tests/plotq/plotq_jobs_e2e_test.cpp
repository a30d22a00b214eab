// plotq end to end, job changes: cancel, hold and release of own jobs, the
// refusals with their cause, another user's job refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plot_client.h"
#include "plotq_e2e_support.h"
#include "test_support.h"

namespace {

using namespace plotq_e2e;

TEST_F(PlotqE2E, CancelsHoldsAndReleasesOwnJobs) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q2"}));
  const std::string file = dir_.file("b.plt");
  vktest::write_file(file, plot_bytes(100));
  // The queue as the console names it, whatever the case written.
  RunResult r = plotq({"submit", "-d", node_of(daemon_), "-q", "q1", file, file, file});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> ids = lines(r.out);
  ASSERT_EQ(ids, (std::vector<std::string>{"Q1-1", "Q1-2", "Q1-3"}));
  const std::string bare = std::to_string(id_of(ids[1]));

  // Each job's id and state, in id order (held jobs plot after released ones).
  RunResult l;
  auto states = [&] {
    std::vector<std::string> s;
    l = plotq({"jobs", "-d", node_of(daemon_), "--json"});
    const json doc = json::parse(l.out);
    for (const json& j : doc["jobs"])
      s.push_back(std::to_string(j["id"].get<int>()) + " " + j["state"].get<std::string>());
    std::sort(s.begin(), s.end());
    return s;
  };
  r = plotq({"hold", "-d", node_of(daemon_), ids[0], bare});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(states(), (std::vector<std::string>{std::to_string(id_of(ids[0])) + " held", bare + " held",
                                                std::to_string(id_of(ids[2])) + " released"}))
      << l.out << l.err;
  r = plotq({"release", "-d", node_of(daemon_), ids[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  r = plotq({"cancel", "-d", node_of(daemon_), ids[2], bare});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(states(), (std::vector<std::string>{std::to_string(id_of(ids[0])) + " released"}));

  // A job that is not there (or not in the queue named) fails; the others still go.
  r = plotq(
      {"cancel", "-d", node_of(daemon_), ids[2], "Q2-" + std::to_string(id_of(ids[0])), "NOQ-1", ids[0]});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plotq: " + ids[2] + ": no such job\nplotq: Q2-" + std::to_string(id_of(ids[0])) +
                       ": no such job\nplotq: NOQ-1: no queue NOQ on the plot node " + node_of(daemon_) +
                       "\n");
  EXPECT_TRUE(states().empty());
}

TEST_F(PlotqE2E, RefusalsNameTheirCause) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "QC"}));
  ASSERT_TRUE(set_closed(daemon_, "QC", 1));
  const std::string good = dir_.file("good.plt");
  const std::string text = dir_.file("notes.txt");
  const std::string empty = dir_.file("empty.plt");
  vktest::write_file(good, plot_bytes(64));
  vktest::write_file(text, "not a plot\n");
  vktest::write_file(empty, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;   // the messages, in order
    std::size_t jobs;  // lines on standard output
  };
  const std::string n = node_of(daemon_);
  const Case cases[] = {
      {{"-q", "QC", good}, 1, "plotq: queue QC is closed: it takes no new jobs; nothing was submitted\n", 0},
      {{"-q", "QX", good}, 1, "plotq: no queue QX on the plot node " + n + "; nothing was submitted\n", 0},
      {{"-q", "Q1", text, good, empty, dir_.file("absent.plt"), dir_.path()},
       1,
       "plotq: " + text + ": not a generic plot file (its first byte is none of F3, 01, E2 hexadecimal)\n" +
           "plotq: " + empty + ": the file is empty; nothing was submitted\n" +
           "plotq: " + dir_.file("absent.plt") + ": No such file or directory\n" + "plotq: " + dir_.path() +
           ": Is a directory\n",
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"submit", "-d", n};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = plotq(args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(lines(r.out).size(), c.jobs) << r.out;
  }
}

// The daemon refuses DELETE to anyone but the job's owner (or an operator)
// with the request's failure status, which plotq names.
// Two numeric users of this machine, each a peer the daemon tells apart.
TEST_F(PlotqE2E, CancelOfAnotherUsersJobIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to submit as two users";
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string file = dir_.file("theirs.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  auto as = [&](int uid, std::vector<std::string> args) { return plotq_as(uid, args); };
  RunResult a = as(54321, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string job = lines(a.out).at(0);
  RunResult r = as(54322, {"cancel", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "plotq: " + job + ": the plot node refused to delete it (only the job's owner may cancel it)\n");
  r = as(54322, {"hold", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 1);
  r = as(54321, {"cancel", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
