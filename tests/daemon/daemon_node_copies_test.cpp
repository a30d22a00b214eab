// The node's despoolers in process, their output: every copy written whole,
// released jobs only, a failed output shown on the queue, held jobs' reasons.
#include <gtest/gtest.h>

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

TEST_F(NodeDespoolerUnthrottled, WritesEveryCopyWholeAndEndsTheJob) {
  raise();
  int id = submit(data, 3);
  ASSERT_TRUE(rest());
  auto copies = out->copies();
  ASSERT_EQ(copies.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(copies[i].copy, i + 1);
    EXPECT_TRUE(copies[i].fresh);
    EXPECT_EQ(copies[i].bytes, data);
    EXPECT_EQ(copies[i].end, FakeCopy::End::kComplete);
  }
  EXPECT_EQ(job(id).job_id, 0) << "an ended job leaves the queue";
  EXPECT_EQ(node->job_count(), 0);
  EXPECT_TRUE(has_message("Job 1 PLOT1 started on queue Q1"));
  EXPECT_TRUE(has_message("Job 1 PLOT1 ended on queue Q1"));
  QueueStatus s = status();
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.despooler_running, 1);
}

TEST_F(NodeDespoolerUnthrottled, TakesReleasedJobsOnlyAndHoldsAJobWhoseOutputFails) {
  raise();
  int held = submit(data, 1, 0);
  out->fail_after(100);
  int failing = submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_TRUE(has_message("Job 2 PLOT2 failed, held: output failed: No space left on device"));
  JobRecord r = job(failing);
  EXPECT_EQ(r.released, 0);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(job(held).job_id, held) << "a held job is not taken";
  ASSERT_EQ(out->copies().size(), 1u);
  EXPECT_EQ(out->copies()[0].end, FakeCopy::End::kDropped);

  out->fail_after(-1);
  out->fail_open(true);
  submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_TRUE(has_message("Job 3 PLOT3 failed, held: cannot open the line: Permission denied"));
  EXPECT_EQ(status().despooler_running, 1) << "the despooler goes on after a failed job";
}

// A failed output: the queue shows failing with the reason and its time, the
// job is held with the same reason, the log has it at WARN and the message
// line gets it; a job that ends well, or a new raise, clears the failure.
TEST_F(NodeDespoolerUnthrottled, AFailedOutputShowsTheQueueFailingUntilAJobEndsWell) {
  LogCapture log(file("daemon.log"));
  const std::string why = "cannot open the line: Permission denied";
  raise();
  const std::int64_t before = time(nullptr);
  out->fail_open(true);
  const int id = submit(data, 1);
  ASSERT_TRUE(rest());
  vd::QueueSnapshot q = view();
  EXPECT_EQ(vd::despooler_state(q), "failing");
  EXPECT_EQ(q.failure, why);
  EXPECT_GE(q.failure_time, before);
  EXPECT_LE(q.failure_time, static_cast<std::int64_t>(time(nullptr)));
  ASSERT_NE(job_in(q, id), nullptr);
  EXPECT_EQ(job_in(q, id)->hold_reason, why);
  EXPECT_EQ(job_in(q, id)->hold_time, q.failure_time);
  EXPECT_EQ(log.count("WARN  [despooler] queue Q1: Job 1 PLOT1 failed, held: " + why), 1);
  EXPECT_TRUE(has_message("Job 1 PLOT1 failed, held: " + why));
  EXPECT_EQ(status().despooler_running, 1) << "the status words stay as they were";

  // The output works again: the job, released, plots and the queue runs.
  out->fail_open(false);
  ASSERT_EQ(node->modify_job("Q1", id, "PLOT1", 0, 0, 1, 0), Status::kOk);
  ASSERT_TRUE(rest());
  q = view();
  EXPECT_EQ(vd::despooler_state(q), "running");
  EXPECT_EQ(q.failure, "");
  EXPECT_EQ(q.failure_time, -1);
  EXPECT_TRUE(q.jobs.empty());

  // Failing again, then down and raised: the raise starts afresh.
  out->fail_open(true);
  submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_EQ(vd::despooler_state(view()), "failing");
  ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
  EXPECT_EQ(vd::despooler_state(view()), "down");
  raise();
  EXPECT_EQ(vd::despooler_state(view()), "running");
  EXPECT_EQ(view().failure, "");
}

// Every way a job comes to be held leaves its reason and time; a release
// clears them, a hold of a held job keeps the first reason.
TEST_F(NodeDespooler, EveryHeldJobKeepsWhyAndWhen) {
  const std::int64_t before = time(nullptr);
  const int submitted = submit(data, 1, 0);
  const int killed = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kKill), Status::kOk);
  ASSERT_TRUE(rest());
  const int retained = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  ASSERT_EQ(node->restart("Q1", 4), Status::kOk);
  ASSERT_TRUE(rest());
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);  // a job released now stays queued
  ASSERT_TRUE(rest());
  const int modified = submit(data, 1, 0);
  ASSERT_EQ(node->modify_job("Q1", modified, "PLOT4", 0, 0, 1, 0), Status::kOk);
  EXPECT_EQ(job_in(view(), modified)->hold_reason, "") << "released";
  ASSERT_EQ(node->modify_job("Q1", modified, "PLOT4", 0, 0, 0, 0), Status::kOk);
  ASSERT_EQ(node->modify_job("Q1", submitted, "PLOT1", 0, 0, 0, 0), Status::kOk);
  struct Case {
    int id;
    const char* reason;
  } cases[] = {
      {submitted, "submitted held"},
      {killed, "killed by a stop request"},
      {retained, "retained for later by a restart choice"},
      {modified, "held by a modify request"},
  };
  const vd::QueueSnapshot q = view();
  for (const auto& c : cases) {
    const vd::JobSnapshot* j = job_in(q, c.id);
    ASSERT_NE(j, nullptr) << c.reason;
    EXPECT_EQ(vd::job_state(q, *j), "held") << c.reason;
    EXPECT_EQ(j->hold_reason, c.reason);
    EXPECT_GE(j->hold_time, before) << c.reason;
    EXPECT_LE(j->hold_time, static_cast<std::int64_t>(time(nullptr))) << c.reason;
  }
}
