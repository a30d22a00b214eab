// The node's despoolers in process, stopped: every stop timing and action,
// a stop while waiting, the restart choices, reset, reopen and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>

#include "daemon_client.h"
#include "http_view.h"
#include "log.h"
#include "log_capture.h"
#include "node.h"
#include "node_despooler_fixture.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"
#include "wire/field_text.h"

using namespace node_test;
using vd::Status;
using vdtest::FakeCopy;
using vdtest::LogCapture;

// Each stop timing, with the action stop, against a two-copy job cut after
// the first block of its first copy.
TEST_F(NodeDespooler, StopTimings) {
  struct Case {
    int timing;
    std::size_t copies_written;  // copies the output saw
    bool job_stays;              // stopped part-way (else it ended)
    // A stop message names the position output had reached. At end of plot that is copy 2, byte 0,
    // although copies_written is 1, because the second copy has not been opened yet.
    const char* message;
  } cases[] = {
      {kAtOnce, 1, true, "Job 1 PLOT1 stopped at copy 1, byte 64"},
      {kEndOfPlot, 1, true, "Job 1 PLOT1 stopped at copy 2, byte 0"},
      {kEndOfJob, 2, false, "Job 1 PLOT1 ended on queue Q1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing);
    // A new node for the case starts job numbers again, which the expected texts rely on: they
    // name job 1 in every row.
    fresh_node();
    int id = job_in_progress();
    ASSERT_EQ(node->stop("Q1", c.timing | kStop), Status::kOk);
    // The clock is let go after the stop is placed, so the request arrives while copy 1 is still
    // part-way. Let go earlier, the job could run past byte 64 or end before the stop; not let go,
    // the end-of-plot and end-of-job rows would lack the output they wait for.
    clock->run_free();
    ASSERT_TRUE(rest());
    auto copies = out->copies();
    ASSERT_EQ(copies.size(), c.copies_written);
    // An at-once stop closes the cut copy as kept, so a later restart can go on behind its 64
    // bytes. The other two timings let copy 1 run to its end.
    EXPECT_EQ(copies[0].end, c.timing == kAtOnce ? FakeCopy::End::kKept : FakeCopy::End::kComplete);
    EXPECT_EQ(copies[0].bytes, c.timing == kAtOnce ? data.substr(0, 64) : data);
    EXPECT_TRUE(has_message(c.message));
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_up, 1);
    EXPECT_EQ(s.despooler_running, 0);
    EXPECT_EQ(s.stop_requested, 1) << "a stop in force shows as requested";
    EXPECT_EQ(s.job_stopped, c.job_stays ? 1 : 0);
    EXPECT_EQ(job(id).job_id, c.job_stays ? id : 0);
  }
}

TEST_F(NodeDespooler, StopActions) {
  struct Case {
    int action;
    int up, job_stopped, released;
    bool part_discarded;
  } cases[] = {
      {kStop, 1, 1, 1, false},
      {kDown, 0, 1, 1, false},
      {kKill, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    fresh_node();
    int id = job_in_progress();
    ASSERT_EQ(node->stop("Q1", kAtOnce | c.action), Status::kOk);
    ASSERT_TRUE(rest());
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_up, c.up);
    EXPECT_EQ(s.job_stopped, c.job_stopped);
    JobRecord r = job(id);
    EXPECT_EQ(r.job_id, id) << "the job stays queued";
    EXPECT_EQ(r.released, c.released);
    // A job stopped part-way stays marked active while it waits for the operator, also with the
    // despooler down. Kill clears both marks together, so one expected value serves for the two.
    EXPECT_EQ(r.active, c.job_stopped);
    EXPECT_EQ(out->discarded().size(), c.part_discarded ? 1u : 0u);
    // A second stop is accepted by a despooler that is up but already stopped; once down or kill
    // has taken it down, the same word gets kNotUp.
    EXPECT_EQ(node->stop("Q1", kAtOnce | kStop), c.up ? Status::kOk : Status::kNotUp);
  }
}

TEST_F(NodeDespooler, AnActionAloneActsAtOnceAndAWordWithNeitherIsRefused) {
  int id = job_in_progress();
  // The value 8 carries neither a timing nor an action. The next word has a valid action, yet one
  // extra bit outside the known ones is enough to refuse it.
  EXPECT_EQ(node->stop("Q1", 8), Status::kInvalid);
  EXPECT_EQ(node->stop("Q1", 0x100 | kStop), Status::kInvalid);
  EXPECT_EQ(node->stop("NOQ", kStop), Status::kNotFound);
  // The clock is still held here, so rest() can succeed only because a kill without a timing does
  // not wait for the plot to end.
  ASSERT_EQ(node->stop("Q1", kKill), Status::kOk);
  ASSERT_TRUE(rest());
  EXPECT_EQ(status().despooler_up, 0);
  EXPECT_EQ(job(id).released, 0);
}

TEST_F(NodeDespooler, KillOfAStoppedDespoolerHoldsItsStoppedJob) {
  int id = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  // The timing says end of job, but a stopped despooler has no output under way to wait for. The
  // kill therefore takes effect without the clock being let go.
  ASSERT_EQ(node->stop("Q1", kEndOfJob | kKill), Status::kOk);
  ASSERT_TRUE(rest());
  QueueStatus s = status();
  EXPECT_EQ(s.despooler_up, 0);
  EXPECT_EQ(s.job_stopped, 0);
  JobRecord r = job(id);
  EXPECT_EQ(r.released, 0);
  EXPECT_EQ(r.active, 0);
  EXPECT_TRUE(has_message("Job 1 PLOT1 killed, held"));
  EXPECT_EQ(out->discarded(), std::vector<int>{1});
}

// A stop while the despooler waits for work, idle or stopped with a job
// stopped part-way, is in force when stop returns: the status words, the
// activity, the held job, its message and the log line of coming down (once,
// also after the thread has ended).
TEST_F(NodeDespooler, AStopOfAWaitingDespoolerIsInForceWhenAnswered) {
  struct Case {
    bool stopped_job;  // a job stopped part-way before the request
    int word;
    int up, job_stopped;
    const char* activity;  // "" when down
    bool killed;           // the stopped job discarded, held, reported
  } cases[] = {
      {false, kAtOnce | kStop, 1, 0, "Q1: Stopped", false},
      {false, kAtOnce | kDown, 0, 0, "", false},
      {false, kEndOfJob | kKill, 0, 0, "", false},
      {true, kEndOfPlot | kStop, 1, 1, "Q1: Stopped, job 1 stopped part-way", false},
      {true, kAtOnce | kDown, 0, 1, "", false},
      {true, kAtOnce | kKill, 0, 0, "", true},
  };
  for (const auto& c : cases) {
    // The word alone does not identify a row: at once with down appears both with and without a
    // stopped job. Adding 1000 keeps the two apart in a failure trace.
    SCOPED_TRACE(c.word + (c.stopped_job ? 1000 : 0));
    fresh_node();
    LogCapture log(file("log"));
    int id = 0;
    if (c.stopped_job) {
      id = job_in_progress();
      ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
      ASSERT_TRUE(rest());
    } else {
      raise();
    }
    // A stopped job has already sent messages by now, so the count is taken just before the
    // request and compared as a difference: one more for a kill that holds a job, none otherwise.
    const std::size_t messages = out->messages().size();
    ASSERT_EQ(node->stop("Q1", c.word), Status::kOk);
    // There must be no rest() between the stop and this fetch. Waiting here would hide a stop that
    // is answered first and applied later, which is what the test checks.
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_up, c.up);
    EXPECT_EQ(s.despooler_running, 0);
    EXPECT_EQ(s.stop_requested, c.up) << "in force, nothing pending";
    EXPECT_EQ(s.job_stopped, c.job_stopped);
    auto desp = node->despoolers();
    ASSERT_EQ(desp.size(), c.up ? 1u : 0u);
    if (c.up) {
      EXPECT_EQ(desp[0].activity, c.activity);
    }
    EXPECT_EQ(log.count("queue Q1: despooler down"), c.up ? 0 : 1);
    EXPECT_EQ(out->messages().size(), messages + (c.killed ? 1 : 0));
    EXPECT_EQ(has_message("Job 1 PLOT1 killed, held"), c.killed);
    EXPECT_EQ(out->discarded(), c.killed ? std::vector<int>{1} : std::vector<int>{});
    if (c.stopped_job) {
      JobRecord r = job(id);
      EXPECT_EQ(r.job_id, id) << "the job stays queued";
      EXPECT_EQ(r.released, c.killed ? 0 : 1);
      EXPECT_EQ(r.active, c.killed ? 0 : 1);
    }
    EXPECT_EQ(node->stop("Q1", kAtOnce | kStop), c.up ? Status::kOk : Status::kNotUp);
    ASSERT_TRUE(rest());
    // The shutdown brings down the despoolers still up, giving those rows their first "despooler
    // down" line. In the rows already down it must add none, so the count is 1 for both.
    node->shutdown();
    EXPECT_EQ(log.count("queue Q1: despooler down"), 1) << "the thread does not report it again";
  }
}

// Right after a stop brought a waiting despooler down, while its thread may
// still be ending, a START raises it again (one thread at a time), a queue
// delete removes the queue, and a shutdown ends it.
TEST_F(NodeDespoolerUnthrottled, StartDeleteAndShutdownRightAfterADown) {
  LogCapture log(file("log"));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    raise();
    // No wait follows the stop, so the next raise can meet a thread that is still ending.
    // Repeating the pair gives that overlap many chances to occur.
    ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
    ASSERT_EQ(status().despooler_up, 0);
  }
  raise();
  const int id = submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_EQ(job(id).job_id, 0) << "the raised despooler plots";
  EXPECT_EQ(out->copies().size(), 1u);
  ASSERT_EQ(node->stop("Q1", kAtOnce | kKill), Status::kOk);

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(node->add_queue(vdtest::make_profile("Q2", 1, file("line2"))), Status::kOk);
    std::string msg;
    QueueStatus qs{};
    ASSERT_EQ(node->raise("Q2", msg, qs), Status::kOk) << msg;
    ASSERT_EQ(node->stop("Q2", kAtOnce | kDown), Status::kOk);
    // The delete comes straight after the down and must not be refused as a queue still up. It
    // must also remove the queue fully, since the next round adds Q2 again under the same name.
    ASSERT_EQ(node->delete_queue("Q2"), Status::kOk);
    vd::QueueView v;
    std::int64_t qid = 0;
    ASSERT_EQ(node->get_queue("Q2", v, qid), Status::kNotFound);
  }

  raise();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
  node->shutdown();
  // The 20 rounds give 20 lines, the kill after the plotted job one and the last down one, 22 in
  // all. The shutdown adds none, as the despooler is down by then.
  EXPECT_EQ(log.count("queue Q1: despooler down"), kRounds + 2);
  EXPECT_EQ(log.count("queue Q2: despooler down"), kRounds);
  EXPECT_EQ(status().despooler_up, 0);
}

// The four choices for a job stopped at byte 64 of its first copy.
TEST_F(NodeDespooler, RestartChoices) {
  struct Case {
    int choice;
    bool job_stays;              // in the queue once the despooler rests
    std::size_t copies_written;  // after the stopped one
    // With choices 3 and 4 nothing further is written, so -1 is a filler that is not compared.
    std::int64_t resumed_at;     // first offset of the first further copy
  } cases[] = {
      {1, false, 2, 64},
      {2, false, 2, 0},
      {3, false, 0, -1},
      {4, true, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    fresh_node();
    int id = job_in_progress();
    ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
    ASSERT_TRUE(rest());
    // A refused choice must leave the stopped job as it was, or the valid restart below would find
    // nothing to act on.
    EXPECT_EQ(node->restart("Q1", 5), Status::kInvalid);
    clock->run_free();
    ASSERT_EQ(node->restart("Q1", c.choice), Status::kOk);
    ASSERT_TRUE(rest());
    auto copies = out->copies();
    // The first entry is the copy that was cut. Choices 1 and 2 add two more: copy 1 again, from
    // byte 64 or from byte 0, then copy 2 whole, which makes three.
    ASSERT_EQ(copies.size(), 1 + c.copies_written);
    if (c.copies_written) {
      EXPECT_EQ(copies[1].copy, 1);
      EXPECT_EQ(copies[1].first_offset, c.resumed_at);
      EXPECT_EQ(copies[1].fresh, c.resumed_at == 0);
      EXPECT_EQ(copies[1].bytes, data.substr(static_cast<std::size_t>(c.resumed_at)));
      EXPECT_EQ(copies[2].bytes, data);
      EXPECT_TRUE(has_message(c.choice == 1 ? "Job 1 PLOT1 continued on queue Q1"
                                            : "Job 1 PLOT1 started on queue Q1"));
    }
    JobRecord r = job(id);
    EXPECT_EQ(r.job_id, c.job_stays ? id : 0);
    if (c.job_stays) {
      EXPECT_EQ(r.released, 0);
    }
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_running, 1);
    EXPECT_EQ(s.job_stopped, 0);
    EXPECT_EQ(node->restart("Q1", 1), Status::kNotUp) << "no stopped job any more";
  }
}

TEST_F(NodeDespooler, ResetStopsRunsAStoppedDespoolerAgain) {
  raise();
  // Nothing is plotting, so the end-of-job stop applies without any job having to end.
  ASSERT_EQ(node->stop("Q1", kEndOfJob | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  EXPECT_EQ(status().despooler_running, 0);
  int id = submit(data, 1);
  EXPECT_EQ(job(id).active, 0) << "a stopped despooler takes no job";
  clock->run_free();
  ASSERT_EQ(node->reset_stops("Q1"), Status::kOk);
  ASSERT_TRUE(rest());
  EXPECT_EQ(status().despooler_running, 1);
  EXPECT_EQ(job(id).job_id, 0) << "taken and ended after the reset";
}

TEST_F(NodeDespooler, AJobStoppedPartWayIsStillStoppedAfterAReopen) {
  int id = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
  ASSERT_TRUE(rest());
  // The assignment destroys the old node before open() is called below, so the two do not have the
  // same data open at once. What the new node knows of the stopped job must come from what was
  // stored.
  node = std::make_unique<vd::Node>();
  std::string err;
  ASSERT_TRUE(node->open(config(kBps), {}, {}, err)) << err;
  EXPECT_EQ(status().job_stopped, 1);
  raise();
  EXPECT_EQ(status().despooler_running, 0) << "raised with a stopped job: not running";
  clock->run_free();
  ASSERT_EQ(node->restart("Q1", 1), Status::kOk);
  ASSERT_TRUE(rest());
  auto copies = out->copies();
  // The output's record spans both nodes: the cut copy, the rest of copy 1 from byte 64, and copy
  // 2.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[1].first_offset, 64);
  EXPECT_EQ(job(id).job_id, 0);
}

TEST_F(NodeDespooler, ShutdownLeavesTheJobQueuedFromTheStart) {
  int id = job_in_progress();
  // Unlike a stop with down, a shutdown does not keep the job stopped part-way. It drops the
  // unfinished copy and clears the active mark but leaves the job released, so no restart choice
  // is needed.
  node->shutdown();
  JobRecord r = job(id);
  EXPECT_EQ(r.job_id, id);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(out->copies()[0].end, FakeCopy::End::kDropped);
}
