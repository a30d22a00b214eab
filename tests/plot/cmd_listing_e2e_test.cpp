// BRIEF and FULL against a real daemon (and, for a job id no real daemon
// hands out, a scripted peer): queue lines, headers, job lines, comments,
// held and active jobs, the next job template line and the totals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_text.h"
#include "fake_peer.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"

namespace {

using vktest::brief_until;

using namespace vktest::text;

using vktest::qadd_hp;
using vktest::run;
using vktest::run_in_child_alone;

// Checks the listings of BRIEF and FULL down to the column, mostly by comparing the whole output
// of a command. A test creates its queues with QADD, places jobs through submit, which talks to
// the daemon directly, and then reads the listings from qadmin runs. Queues must exist before
// submit is called, and ids follow the order of the JobSpecs. The expected text is put together
// from row and cols, which place each text at its column, and from E for line ends. The last test
// replaces the daemon by a scripted peer.
struct JobSpec {
  std::string queue, name, comment;
  // The defaults equal those of an ADD without attributes. Braced lists fill the fields in
  // declaration order, so {"Q1", "BETA", "", 4, 1000, 2, 0} means media 4, priority 1000, two
  // copies, held.
  int media = 1, priority = 50, copies = 1, released = 1;
};

// Submits jobs with comments (which no command sets) through the job file
// requests, in a child connected to the daemon.
void submit(const std::string& node, const std::vector<JobSpec>& jobs) {
  auto r = run_in_child_alone([&] {
    setenv("VKSY_PLOT_NODE", node.c_str(), 1);
    char prompt[kPqiPromptSize];
    int st = 0;
    pqi_ftn_init_dmn_(prompt, st);
    // An assertion in the child would not fail the test, so the exit code tells the parent which
    // step failed: 3 for the connection, 4 for a submission.
    if (st != 0) std::_Exit(3);
    pqd_ftn_qad_login_(st, std::string_view("test"));
    for (const JobSpec& j : jobs) {
      PqField q;
      // The field has a fixed width and no terminator, so the rest must be blanks; the queue name
      // must not be longer than the field.
      q.fill(' ');
      std::memcpy(q.data(), j.queue.data(), j.queue.size());
      CountedString remote;
      // The order is fixed: create the job file, write its block, close it, then submit it with
      // its attributes.
      pqd_ftn_create_(q.data(), remote, PQ_CREATE_CODE1, PQ_XFER_CODE2, st);
      const std::string block = vktest::plot_bytes(512);
      pqd_ftn_write_(nullptr, 0, 512, block.data(), st);
      pqd_ftn_close_(nullptr, 0, st);
      // jbinfo is shared state from which the submission takes the attributes; only the queue is
      // passed to it. Clearing it for each job keeps the end of a longer name or comment from
      // showing up in the next one.
      pq_clear(jbinfo);
      std::memcpy(jbinfo.job_name.data(), j.name.data(), j.name.size());
      std::memcpy(jbinfo.comment.data(), j.comment.data(), j.comment.size());
      jbinfo.media = j.media;
      jbinfo.priority = j.priority;
      jbinfo.copies = j.copies;
      jbinfo.released = j.released;
      pqd_ftn_submit_(q.data(), st);
      // A successful submission returns the new job id, so only a negative status is a failure.
      if (st < 0) std::_Exit(4);
    }
    pqd_ftn_qad_logout_(st);
  });
  // This leaves submit only, not the calling test, which goes on after the failure is recorded.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(CmdListing, NoQueuesOnTheNode) {
  VK_DAEMON(d);
  const auto r = run(d.node(), "brief\nfull\nbrief nosuch\n");
  EXPECT_EQ(r[1], E + E + "There are no queues on the plot node! (CALLED FROM PQ612)" + E + E + E + E);
  EXPECT_EQ(r[2], r[1]);
  // With no queue at all, even a named one gets the general message. Once Q1 exists, the same
  // command reports the unknown name.
  EXPECT_EQ(r[3], r[1]);
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  EXPECT_EQ(run(d.node(), "brief nosuch\n")[1],
            E + E + "NOSUCH is not defined as a queue on the plot node!" + E + E + E + E);
}

TEST(CmdListing, BriefAndFullWithCommentsHeldJobsAndTotals) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()) + qadd_hp("Q3", d.data_dir()));
  // The comment of ALPHA has 22 characters and just fits the column; BETA's has 23, so its W moves
  // to a row of its own.
  submit(d.node(), {{"Q1", "ALPHA", "ABCDEFGHIJKLMNOPQRSTUV", 1, 50, 1, 1},
                    {"Q1", "BETA", "ABCDEFGHIJKLMNOPQRSTUVW", 4, 1000, 2, 0},
                    {"Q1", "GAMMA", "", 2, 7, 3, 1}});
  const auto r = run(d.node(), "brief\nfull q1\nbrief q3\n");
  const std::string q1 = "Q1 (Stopped) (Down) " + E;
  // Released jobs come first, by falling priority: ALPHA with 50, then GAMMA with 7. BETA is held
  // and comes last in spite of its priority of 1000, of which three digits fit, "000". The totals
  // of 2 queues and 3 jobs appear because no queue was named.
  EXPECT_EQ(r[1],
            E + E + q1 + E + cols({{3, "Job Name        Job ID  Pri   Seq   Comments"}}) + E +
                row({{3, "ALPHA"}, {20, "   1"}, {27, " 50"}, {33, "  1"}, {39, "ABCDEFGHIJKLMNOPQRSTUV"}}) +
                row({{3, "GAMMA"}, {20, "   3"}, {27, "  7"}, {33, "  2"}}) +
                row({{3, "BETA"}, {20, "   2"}, {27, "000"}, {32, "Held"}, {39, "ABCDEFGHIJKLMNOPQRSTUV"}}) +
                row({{39, "W"}}) + E + "3 job(s) entered in this queue." + E + E + E +
                "Q3 (Stopped) (Down) " + E + E + "0 job(s) entered in this queue." + E + E + E +
                "2 queue(s) in the queueing system." + E + "3 total job(s) entered in all queues." + E + E +
                E);
  // The same jobs in the same order. The media and copies columns push the comments from column 39
  // to 51 and "Held" from 32 to 44; naming the queue drops the totals.
  EXPECT_EQ(r[2], E + E + q1 + E +
                      cols({{3, "Job Name        Job ID  Media  Pri  Cop   Seq"}, {51, "Comments"}}) + E +
                      row({{3, "ALPHA"},
                           {20, "   1"},
                           {28, "  1"},
                           {34, " 50"},
                           {39, "  1"},
                           {45, "  1"},
                           {51, "ABCDEFGHIJKLMNOPQRSTUV"}}) +
                      row({{3, "GAMMA"}, {20, "   3"}, {28, "  2"}, {34, "  7"}, {39, "  3"}, {45, "  2"}}) +
                      row({{3, "BETA"},
                           {20, "   2"},
                           {28, "  4"},
                           {34, "000"},
                           {39, "  2"},
                           {44, "Held"},
                           {51, "ABCDEFGHIJKLMNOPQRSTUV"}}) +
                      row({{51, "W"}}) + E + "3 job(s) entered in this queue." + E + E + E);
  // A queue without jobs: its line and a count of 0, no header, no totals.
  EXPECT_EQ(r[3], E + E + "Q3 (Stopped) (Down) " + E + E + "0 job(s) entered in this queue." + E + E + E);
}

TEST(CmdListing, ActiveJobAndNextJobTemplate) {
  VK_DAEMON(d, std::vector<std::string>{"--throttle", "20"});
  run(d.node(), qadd_hp("Q2", d.data_dir()) + qadd_hp("Q4", d.data_dir()));
  submit(d.node(), {{"Q2", "BUSY", "NOT SHOWN", 1, 50, 1, 1},
                    {"Q2", "NEXT", "", 1, 50, 1, 1},
                    {"Q4", "HELD1", "", 1, 5, 1, 0},
                    {"Q4", "HELD2", "", 1, 9, 1, 0}});
  run(d.node(), "start q2\n");
  // The job's own comment, "NOT SHOWN", gives way to "Active". The active job keeps sequence 1, so
  // NEXT is 2.
  const std::string active = brief_until(d.node(), "Active", "Q2");
  EXPECT_EQ(active, E + E + "Q2 " + E + E + cols({{3, "Job Name        Job ID  Pri   Seq   Comments"}}) + E +
                        row({{1, "*"}, {3, "BUSY"}, {20, "   1"}, {27, " 50"}, {33, "  1"}, {40, "Active"}}) +
                        row({{3, "NEXT"}, {20, "   2"}, {27, " 50"}, {33, "  2"}}) + E +
                        "2 job(s) entered in this queue." + E + E + E);

  // A next job template of a priority only: no NJT line in BRIEF, the line
  // and the "-" marks of the jobs that do not match in FULL.
  const auto r = run(d.node(), "start q4,pr=9\nbrief q4\nfull q4\nstart q4\nfull q4\n");
  EXPECT_EQ(r[2], E + E + "Q4 " + E + E + cols({{3, "Job Name        Job ID  Pri   Seq   Comments"}}) + E +
                      row({{3, "HELD2"}, {20, "   4"}, {27, "  9"}, {32, "Held"}}) +
                      row({{3, "HELD1"}, {20, "   3"}, {27, "  5"}, {32, "Held"}}) + E +
                      "2 job(s) entered in this queue." + E + E + E);
  // Ends before the first row, because the template line stands between the header and the jobs in
  // one listing and is missing in the other.
  const std::string full_head =
      E + E + "Q4 " + E + E + cols({{3, "Job Name        Job ID  Media  Pri  Cop   Seq"}, {51, "Comments"}}) +
      E;
  // The template asks for priority 9: HELD2 matches and has no mark, HELD1 with 5 gets the "-".
  EXPECT_EQ(
      r[3],
      full_head + row({{34, "  9"}, {51, "Next Job Template (NJT)"}}) + E +
          row({{3, "HELD2"}, {20, "   4"}, {28, "  1"}, {34, "  9"}, {39, "  1"}, {44, "Held"}}) +
          row({{1, "-"}, {3, "HELD1"}, {20, "   3"}, {28, "  1"}, {34, "  5"}, {39, "  1"}, {44, "Held"}}) +
          E + "2 job(s) entered in this queue." + E + E + E);
  // START with only the queue name clears the template.
  EXPECT_EQ(r[5], full_head +
                      row({{3, "HELD2"}, {20, "   4"}, {28, "  1"}, {34, "  9"}, {39, "  1"}, {44, "Held"}}) +
                      row({{3, "HELD1"}, {20, "   3"}, {28, "  1"}, {34, "  5"}, {39, "  1"}, {44, "Held"}}) +
                      E + "2 job(s) entered in this queue." + E + E + E);
}

// With next-job requests sent ahead BRIEF and FULL write what the serial
// walk writes: every queue, a queue of 100 jobs, templates whose cursors
// jump (media, priority, a single name) and a next job template.
TEST(CmdListing, ReadAheadWritesWhatTheSerialWalkWrites) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()) + qadd_hp("Q2", d.data_dir()) + qadd_hp("Q3", d.data_dir()));
  std::vector<JobSpec> jobs;
  for (int k = 0; k < 100; ++k) {
    // The remainders spread the attributes so that templates skip jobs: media 1 to 3, priority 10
    // to 14, every eleventh job held, every seventh with a comment that needs a second row.
    jobs.push_back({"Q1", "JOB" + std::to_string(k), k % 7 == 0 ? "A COMMENT OF MORE THAN 22 CHARACTERS" : "",
                    1 + k % 3, 10 + k % 5, 1 + k % 2, k % 11 != 0 ? 1 : 0});
  }
  jobs.push_back({"Q2", "ONLY", "", 1, 50, 1, 1});
  submit(d.node(), jobs);
  // Q3 has no jobs, so starting it only sets a template. Q1 and Q2 stay stopped, which keeps the
  // jobs unchanged over the three runs compared below.
  run(d.node(), "start q3,me=2\n");
  const std::string commands =
      "brief\nfull\nbrief q1,me=2\nfull q1,pr=12\nbrief q1,nam=JOB42\nfull q1,me=3,pr=99\nfull q3\n";
  // A window of 1 gives the serial walk, the reference for the other two runs.
  const auto serial = run(d.node(), commands, {"VKSY_PLOT_WINDOW=1"});
  const auto ahead = run(d.node(), commands, {"VKSY_PLOT_WINDOW=16"});
  const auto announced = run(d.node(), commands);  // the daemon's window
  EXPECT_EQ(ahead.result.out, serial.result.out);
  EXPECT_EQ(announced.result.out, serial.result.out);
  EXPECT_NE(serial[1].find("100 job(s) entered in this queue."), std::string::npos) << serial[1];
  // The 100 jobs of Q1 and the one of Q2.
  EXPECT_NE(serial[1].find("101 total job(s) entered in all queues."), std::string::npos) << serial[1];
  EXPECT_NE(serial[2].find("JOB99 "), std::string::npos) << serial[2];
  // The media template lists every third job, the name template one.
  auto lines_with = [](const std::string& text, const std::string& what) {
    // Counts occurrences, not lines. The two blanks searched for with "JOB" stand before the name
    // in an unmarked job row.
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Media 2 means k % 3 == 1, that is 1, 4, up to 97: 33 jobs. Priority 12 means k % 5 == 2, which
  // gives 20. No job has priority 99, so the last count is 0.
  EXPECT_EQ(lines_with(serial[3], "  JOB"), 33) << serial[3];
  EXPECT_EQ(lines_with(serial[4], "  JOB"), 20) << serial[4];
  EXPECT_EQ(lines_with(serial[5], "  JOB"), 1) << serial[5];
  EXPECT_EQ(lines_with(serial[6], "  JOB"), 0) << serial[6];
}

// A job id of 12345 and a priority of 1000 print their last digits; only a
// scripted peer can hand out such an id.
TEST(CmdListing, WideNumbersKeepTheirLastDigits) {
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), "LP1", 3);
  QueueStatus s{};
  // With both flags set, the queue line shows neither "(Stopped)" nor "(Down)".
  s.despooler_up = 1;
  s.despooler_running = 1;
  JobRecord j{};
  std::memcpy(j.job_name.data(), "BIG", 3);
  j.job_id = 12345;
  j.media = 1;
  j.priority = 1000;
  j.copies = 1;
  j.released = 1;
  std::string qr(4096, '\0');
  qr.resize(static_cast<std::size_t>(pq_encode_queue_reply(qr.data(), 4096, q, 1, s)));
  std::string jr(4096, '\0');
  jr.resize(static_cast<std::size_t>(pq_encode_job_reply(jr.data(), 4096, j, 1, 1, 1)));
  // The queue is asked for twice, once for the name and once by the walk. Then comes the one job,
  // and the status -1 for the next job ends the walk.
  vkpeer::FakePeer peer({vkpeer::ok(qr), vkpeer::ok(qr), vkpeer::ok(jr), vkpeer::st(-1, " 0 ")});
  auto r = run_in_child_alone([&] {
    vkpeer::Connection c(peer);
    char line[kQadLineWidth];
    // The routine gets a fixed-width line filled with blanks and no terminator; 10 is the length
    // of the text and 5 the index of its first comma.
    std::memset(line, ' ', sizeof line);
    std::memcpy(line, "BRIEF,LP1,", 10);
    int st = 0;
    pq612_(line, 10, 5, 1, st);
    std::printf("<%d>", st);
  });
  peer.join();
  // The closing "<-1>" is the status that ended the walk; it is left in st and no error message is
  // printed for it.
  EXPECT_EQ(r.out, E + E + "LP1 " + E + E + cols({{3, "Job Name        Job ID  Pri   Seq   Comments"}}) + E +
                       row({{3, "BIG"}, {20, "2345"}, {27, "000"}, {33, "  1"}}) + E +
                       "1 job(s) entered in this queue." + E + E + E + "<-1>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{35, 35, 25, 26}));
}

}  // namespace
