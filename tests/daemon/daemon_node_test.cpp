// The node's despoolers in process: a fake output records the copies, a
// fake clock paces throttled output, so every stop timing and action, the
// restart choices, copies and failures are seen without real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "daemon_client.h"
#include "http_view.h"
#include "log.h"
#include "node.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"
#include "wire/field_text.h"

using vd::Status;
using vdtest::FakeCopy;

namespace {

constexpr long kBps = 640;          // 64-byte blocks (the smallest), each 0.1 s of fake time
constexpr std::size_t kSize = 256;  // four blocks a copy
// A stop word is a timing or-ed with an action: kAtOnce | kKill is 1 + 64 = 65. An action without
// a timing acts at once.
constexpr int kAtOnce = 1, kEndOfPlot = 2, kEndOfJob = 4;
constexpr int kStop = 16, kDown = 32, kKill = 64;

// Gives each test a node on a store and spool in its own temporary folder, with one queue, Q1. The
// fake outputs and clock are shared with the node through the config, so they outlive a node that
// a test replaces, and copies recorded before a reopen can still be checked after it.
class NodeDespooler : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir + "/" + name; }
  // Reads dir, out and clock at each call, so a reopen gets the same store and fakes, while
  // fresh_node gets the new ones it has just set.
  vd::NodeConfig config(long throttle) const {
    vd::NodeConfig cfg;
    cfg.store_path = file("queues.db");
    cfg.spool_dir = file("spool");
    cfg.upload_dir = file("spool/upload");
    cfg.throttle = throttle;
    cfg.outputs = out;
    cfg.clock = clock;
    return cfg;
  }
  // For a new store only, since it adds Q1. Tests that reopen a store call node->open themselves,
  // because Q1 is already in it.
  void open(long throttle) {
    vd::NodeConfig cfg = config(throttle);
    // submit writes its files here with an ofstream, which creates no directories.
    ASSERT_TRUE(vd::make_dirs(cfg.upload_dir));
    std::string err;
    ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
    ASSERT_EQ(node->add_queue(vdtest::make_profile("Q1", 1, file("line"), "", "", file("msgs"))),
              Status::kOk);
  }
  // A new node, outputs and clock in a folder of their own, for the next
  // case of a table.
  void fresh_node() {
    // The old node is destroyed first. The folder, outputs and clock must then be replaced before
    // open, whose config is built from them.
    node = std::make_unique<vd::Node>();
    dir = tmp.file("case" + std::to_string(++cases));
    out = std::make_shared<vdtest::FakeOutputs>();
    clock = std::make_shared<vdtest::FakeClock>();
    // With a new store and the count at 0, the first job is again job 1 named PLOT1, so each row
    // of a table can expect the same messages.
    uploads = 0;
    open(kBps);
  }
  void SetUp() override { open(kBps); }

  // Numbers the uploads for both file and job name: the second call writes u2.tmp and submits
  // PLOT2. The job is released unless the caller passes 0.
  int submit(const std::string& data, int copies, int released = 1) {
    std::string path = file("spool/upload/u" + std::to_string(++uploads) + ".tmp");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the node is given its path.
    std::ofstream(path, std::ios::binary) << data;
    vd::JobAttrs a;
    a.name = "PLOT" + std::to_string(uploads);
    a.copies = copies;
    a.released = released;
    int id = 0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(node->submit("Q1", path, a, id), Status::kOk);
    return id;
  }
  // A failed assertion here ends only this helper; the calling test goes on with its failure
  // recorded.
  void raise() {
    std::string msg;
    QueueStatus qs{};
    ASSERT_EQ(node->raise("Q1", msg, qs), Status::kOk) << msg;
  }
  // Returns a copy taken at the time of the call, so a test has to ask again after each change.
  QueueStatus status() {
    vd::QueueView v;
    std::int64_t qid = 0;
    EXPECT_EQ(node->get_queue("Q1", v, qid), Status::kOk);
    return v.status;
  }
  // The job's record, or job_id 0 when the queue does not hold it.
  JobRecord job(int id) {
    vd::Selection sel;
    // Narrows the search to this id, so the first job found is the wanted one or there is none.
    sel.id = id;
    vd::JobView v;
    std::int64_t qid = 0;
    return node->first_job(qid, "Q1", sel, v) == Status::kOk ? v.record : JobRecord{};
  }
  // False means the despooler did not come to rest within the limit. Callers assert the result,
  // because what they check next is settled only at rest.
  bool rest() { return node->await_rest("Q1", std::chrono::seconds(10)); }
  // Q1 and its jobs as the HTTP view takes them.
  vd::QueueSnapshot view() {
    vd::NodeSnapshot s;
    node->view(s);
    // at(0) is Q1 only while it is the sole queue, as in the tests that use this view.
    return s.queues.at(0);
  }
  // The pointer leads into q.jobs, so it is valid only as long as the snapshot; it is null when
  // the job is not there.
  static const vd::JobSnapshot* job_in(const vd::QueueSnapshot& q, int id) {
    for (const auto& j : q.jobs)
      if (j.id == id) return &j;
    return nullptr;
  }
  bool has_message(const std::string& m) {
    // Compares whole messages, not parts of them, so tests give the full text.
    for (const auto& x : out->messages())
      if (x == m) return true;
    return false;
  }
  // Starts a two-copy job and leaves it paced after its first block.
  int job_in_progress() {
    // The despooler is raised first so that it takes the job as soon as it is submitted.
    raise();
    int id = submit(data, 2);
    // Waits until the despooler sleeps on the fake clock, with 64 of the first copy's 256 bytes
    // written. It stays there until the clock runs free or a request wakes it, so later steps meet
    // the job at a known byte.
    EXPECT_TRUE(clock->await_sleeper());
    return id;
  }

  // Members are built in this order and destroyed in reverse: dir needs tmp, and the node goes
  // before the clock, the outputs and the folder it works with.
  vktest::ScopedTempDir tmp;
  std::string dir = tmp.path();
  int cases = 0;
  std::shared_ptr<vdtest::FakeOutputs> out = std::make_shared<vdtest::FakeOutputs>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  // Held by pointer so that a test can replace it to play a restart on the same store.
  std::unique_ptr<vd::Node> node = std::make_unique<vd::Node>();
  std::string data = vdtest::plot_data(kSize);
  int uploads = 0;
};

class NodeDespoolerUnthrottled : public NodeDespooler {
 protected:
  // Does not call the base SetUp, which would open the node throttled. With throttle 0 the copies
  // run through without waiting on the fake clock.
  void SetUp() override { open(0); }
};

// The daemon log goes to a file while it lives.
class LogCapture {
 public:
  // The file is opened through path_, not the moved-from parameter, so path_ must stay declared
  // before fd_.
  explicit LogCapture(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    vd::log_open(fd_, vd::LogLevel::kInfo);
  }
  ~LogCapture() {
    // The log goes back to standard error before the descriptor is closed; the other way round, a
    // line logged in between would go to a closed or reused descriptor.
    vd::log_open(2, vd::LogLevel::kInfo);
    ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines that contain text.
  int count(const std::string& text) const {
    // Reads the file afresh on each call, so the result covers what has been logged up to now.
    std::istringstream in(vktest::read_file(path_));
    int n = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

TEST_F(NodeDespoolerUnthrottled, WritesEveryCopyWholeAndEndsTheJob) {
  raise();
  int id = submit(data, 3);
  ASSERT_TRUE(rest());
  auto copies = out->copies();
  ASSERT_EQ(copies.size(), 3u);
  // Copies are numbered from 1, so index 0 must hold copy 1. Each starts anew and carries the full
  // data.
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
  // At rest the despooler is idle but still up, and it counts as running because no stop is in
  // force.
  QueueStatus s = status();
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.despooler_running, 1);
}

TEST_F(NodeDespoolerUnthrottled, TakesReleasedJobsOnlyAndHoldsAJobWhoseOutputFails) {
  raise();
  int held = submit(data, 1, 0);
  // The copy has 256 bytes, so the output fails part-way through it.
  out->fail_after(100);
  int failing = submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_TRUE(has_message("Job 2 PLOT2 failed, held: output failed: No space left on device"));
  JobRecord r = job(failing);
  EXPECT_EQ(r.released, 0);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(job(held).job_id, held) << "a held job is not taken";
  // Only the failing job reached the output. Its copy ends as dropped, neither complete nor kept
  // for a later restart.
  ASSERT_EQ(out->copies().size(), 1u);
  EXPECT_EQ(out->copies()[0].end, FakeCopy::End::kDropped);

  // -1 takes the byte limit away, so the third job fails at the open alone.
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
  // The time before the failure and the time read after it enclose the recorded one, so the check
  // needs no exact second.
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
  // Queue and job carry the same time for one failure.
  EXPECT_EQ(job_in(q, id)->hold_time, q.failure_time);
  EXPECT_EQ(log.count("WARN  [despooler] queue Q1: Job 1 PLOT1 failed, held: " + why), 1);
  EXPECT_TRUE(has_message("Job 1 PLOT1 failed, held: " + why));
  EXPECT_EQ(status().despooler_running, 1) << "the status words stay as they were";

  // The output works again: the job, released, plots and the queue runs.
  out->fail_open(false);
  // The fifth number releases the job: 1 releases, 0 holds. The despooler is still up and takes
  // the job without a new raise.
  ASSERT_EQ(node->modify_job("Q1", id, "PLOT1", 0, 0, 1, 0), Status::kOk);
  ASSERT_TRUE(rest());
  q = view();
  EXPECT_EQ(vd::despooler_state(q), "running");
  EXPECT_EQ(q.failure, "");
  // -1 stands for no failure on record.
  EXPECT_EQ(q.failure_time, -1);
  EXPECT_TRUE(q.jobs.empty());

  // Failing again, then down and raised: the raise starts afresh.
  out->fail_open(true);
  submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_EQ(vd::despooler_state(view()), "failing");
  // The failure is not cleared yet, but for a despooler that is not up the state "down" comes
  // before "failing".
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
  // The jobs get the ids 1 to 4 in the order of their submission, which is why the modify requests
  // below name PLOT1 and PLOT4.
  const int submitted = submit(data, 1, 0);
  const int killed = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kKill), Status::kOk);
  ASSERT_TRUE(rest());
  // The kill brought the despooler down; job_in_progress raises it again before it submits.
  const int retained = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  // Choice 4 holds the stopped job and lets the despooler run again, so it has to be stopped once
  // more below.
  ASSERT_EQ(node->restart("Q1", 4), Status::kOk);
  ASSERT_TRUE(rest());
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);  // a job released now stays queued
  ASSERT_TRUE(rest());
  const int modified = submit(data, 1, 0);
  ASSERT_EQ(node->modify_job("Q1", modified, "PLOT4", 0, 0, 1, 0), Status::kOk);
  // The snapshot is a temporary that lives to the end of this statement, long enough for the
  // pointer into it.
  EXPECT_EQ(job_in(view(), modified)->hold_reason, "") << "released";
  ASSERT_EQ(node->modify_job("Q1", modified, "PLOT4", 0, 0, 0, 0), Status::kOk);
  // This job is held already, so the request must not replace "submitted held" by the reason of a
  // modify.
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

// Each stop timing, with the action stop, against a two-copy job cut after
// the first block of its first copy.
TEST_F(NodeDespooler, StopTimings) {
  // At once cuts copy 1 after 64 bytes. End of plot finishes copy 1 and stops before copy 2 is
  // opened, so the output still sees one copy. End of job lets both copies through, and no job is
  // left to be stopped.
  struct Case {
    int timing;
    std::size_t copies_written;  // copies the output saw
    bool job_stays;              // stopped part-way (else it ended)
    const char* message;
  } cases[] = {
      {kAtOnce, 1, true, "Job 1 PLOT1 stopped at copy 1, byte 64"},
      {kEndOfPlot, 1, true, "Job 1 PLOT1 stopped at copy 2, byte 0"},
      {kEndOfJob, 2, false, "Job 1 PLOT1 ended on queue Q1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing);
    fresh_node();
    int id = job_in_progress();
    ASSERT_EQ(node->stop("Q1", c.timing | kStop), Status::kOk);
    // Only after the stop: with the clock free earlier, both copies could be written before the
    // request arrives.
    clock->run_free();
    ASSERT_TRUE(rest());
    auto copies = out->copies();
    ASSERT_EQ(copies.size(), c.copies_written);
    // A copy cut by the action stop is kept, so that a restart can continue it.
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
  // Stop leaves the despooler up and the job stopped part-way. Down keeps the job the same way but
  // ends the despooler. Kill ends the despooler, discards the part written and holds the job.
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
    // The clock is never let run here, so coming to rest shows that an at-once stop also ends the
    // pacing wait.
    ASSERT_TRUE(rest());
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_up, c.up);
    EXPECT_EQ(s.job_stopped, c.job_stopped);
    JobRecord r = job(id);
    EXPECT_EQ(r.job_id, id) << "the job stays queued";
    EXPECT_EQ(r.released, c.released);
    // A job stopped part-way stays active; a killed one does not.
    EXPECT_EQ(r.active, c.job_stopped);
    EXPECT_EQ(out->discarded().size(), c.part_discarded ? 1u : 0u);
    // A despooler that is still up takes a further stop; one that is down answers kNotUp.
    EXPECT_EQ(node->stop("Q1", kAtOnce | kStop), c.up ? Status::kOk : Status::kNotUp);
  }
}

TEST_F(NodeDespooler, AnActionAloneActsAtOnceAndAWordWithNeitherIsRefused) {
  int id = job_in_progress();
  // 8 is neither a timing nor an action.
  EXPECT_EQ(node->stop("Q1", 8), Status::kInvalid);
  // An unknown bit makes the whole word invalid, even next to a valid action.
  EXPECT_EQ(node->stop("Q1", 0x100 | kStop), Status::kInvalid);
  EXPECT_EQ(node->stop("NOQ", kStop), Status::kNotFound);
  ASSERT_EQ(node->stop("Q1", kKill), Status::kOk);
  // The clock stands still, so the kill cannot have waited for the end of the copy or the job.
  ASSERT_TRUE(rest());
  EXPECT_EQ(status().despooler_up, 0);
  EXPECT_EQ(job(id).released, 0);
}

TEST_F(NodeDespooler, KillOfAStoppedDespoolerHoldsItsStoppedJob) {
  int id = job_in_progress();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  // The job is stopped already and will not reach its end, so the kill takes effect without
  // waiting for it.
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
    // The added 1000 tells rows with the same word apart: kAtOnce | kDown traces as 33 for an idle
    // despooler and as 1033 with a stopped job.
    SCOPED_TRACE(c.word + (c.stopped_job ? 1000 : 0));
    fresh_node();
    // Made after fresh_node, since file() then names a path in this row's own folder, and the
    // counts start from nothing.
    LogCapture log(file("log"));
    int id = 0;
    if (c.stopped_job) {
      id = job_in_progress();
      ASSERT_EQ(node->stop("Q1", kAtOnce | kStop), Status::kOk);
      ASSERT_TRUE(rest());
    } else {
      raise();
    }
    // The earlier steps may have sent messages of their own, so only the increase is checked.
    const std::size_t messages = out->messages().size();
    ASSERT_EQ(node->stop("Q1", c.word), Status::kOk);
    // No rest() comes between the stop and these checks: they would fail if the thread still had
    // to carry the request out.
    QueueStatus s = status();
    EXPECT_EQ(s.despooler_up, c.up);
    EXPECT_EQ(s.despooler_running, 0);
    EXPECT_EQ(s.stop_requested, c.up) << "in force, nothing pending";
    EXPECT_EQ(s.job_stopped, c.job_stopped);
    // Only despoolers that are up are listed, so the list is empty after a down or a kill.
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
    // Ends the thread, so whatever it logs on its way out is in the file. A despooler that was
    // only stopped reports coming down here; one already down must add no second line.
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
    // The thread of the round before may still be ending when this raise comes.
    raise();
    ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
    ASSERT_EQ(status().despooler_up, 0);
  }
  raise();
  // Plots one job to show that the despooler works after the quick downs and raises, and that a
  // single copy comes out.
  const int id = submit(data, 1);
  ASSERT_TRUE(rest());
  EXPECT_EQ(job(id).job_id, 0) << "the raised despooler plots";
  EXPECT_EQ(out->copies().size(), 1u);
  ASSERT_EQ(node->stop("Q1", kAtOnce | kKill), Status::kOk);

  for (int round = 0; round < kRounds; ++round) {
    // The name is free again in each round only if the delete of the round before went through.
    ASSERT_EQ(node->add_queue(vdtest::make_profile("Q2", 1, file("line2"))), Status::kOk);
    std::string msg;
    QueueStatus qs{};
    ASSERT_EQ(node->raise("Q2", msg, qs), Status::kOk) << msg;
    ASSERT_EQ(node->stop("Q2", kAtOnce | kDown), Status::kOk);
    ASSERT_EQ(node->delete_queue("Q2"), Status::kOk);
    vd::QueueView v;
    std::int64_t qid = 0;
    ASSERT_EQ(node->get_queue("Q2", v, qid), Status::kNotFound);
  }

  raise();
  ASSERT_EQ(node->stop("Q1", kAtOnce | kDown), Status::kOk);
  node->shutdown();
  // Twenty rounds, the kill after the plotted job and the down just before the shutdown make 22
  // lines for Q1. Q2 came down once a round, 20 times.
  EXPECT_EQ(log.count("queue Q1: despooler down"), kRounds + 2);
  EXPECT_EQ(log.count("queue Q2: despooler down"), kRounds);
  EXPECT_EQ(status().despooler_up, 0);
}

// The four choices for a job stopped at byte 64 of its first copy.
TEST_F(NodeDespooler, RestartChoices) {
  // Choice 1 continues at byte 64, 2 begins the copy again at byte 0, 3 ends the job without more
  // output, and 4 leaves it in the queue, held. Choices 1 and 2 both write two further copies, the
  // one that was cut and the second.
  struct Case {
    int choice;
    bool job_stays;              // in the queue once the despooler rests
    std::size_t copies_written;  // after the stopped one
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
    // A refused choice leaves the stopped job as it was, so the valid choice below still finds it.
    EXPECT_EQ(node->restart("Q1", 5), Status::kInvalid);
    // The remaining blocks are paced too, and without this the restarted job would sleep on the
    // clock.
    clock->run_free();
    ASSERT_EQ(node->restart("Q1", c.choice), Status::kOk);
    ASSERT_TRUE(rest());
    auto copies = out->copies();
    ASSERT_EQ(copies.size(), 1 + c.copies_written);
    // Choices 3 and 4 write nothing more, so there is no copies[1] to look at, and their -1 must
    // not reach substr as an offset.
    if (c.copies_written) {
      EXPECT_EQ(copies[1].copy, 1);
      EXPECT_EQ(copies[1].first_offset, c.resumed_at);
      EXPECT_EQ(copies[1].fresh, c.resumed_at == 0);
      // For choice 1 these are the last 192 bytes, from 64 to 255; for choice 2 the whole 256.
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
    // Each of the choices sets the despooler running again, also the two that write nothing.
    EXPECT_EQ(s.despooler_running, 1);
    EXPECT_EQ(s.job_stopped, 0);
    EXPECT_EQ(node->restart("Q1", 1), Status::kNotUp) << "no stopped job any more";
  }
}

TEST_F(NodeDespooler, ResetStopsRunsAStoppedDespoolerAgain) {
  raise();
  // No job is in progress, so even an end-of-job stop takes effect at once.
  ASSERT_EQ(node->stop("Q1", kEndOfJob | kStop), Status::kOk);
  ASSERT_TRUE(rest());
  EXPECT_EQ(status().despooler_running, 0);
  int id = submit(data, 1);
  EXPECT_EQ(job(id).active, 0) << "a stopped despooler takes no job";
  // The job is paced once it is taken, so the clock has to run before the reset lets the despooler
  // have it.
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
  // The new node knows of the stopped job and its byte only from the store.
  node = std::make_unique<vd::Node>();
  std::string err;
  ASSERT_TRUE(node->open(config(kBps), {}, {}, err)) << err;
  // The stopped job shows before any despooler is raised.
  EXPECT_EQ(status().job_stopped, 1);
  raise();
  EXPECT_EQ(status().despooler_running, 0) << "raised with a stopped job: not running";
  clock->run_free();
  ASSERT_EQ(node->restart("Q1", 1), Status::kOk);
  ASSERT_TRUE(rest());
  auto copies = out->copies();
  // The fake outputs outlived the first node, so its cut copy still counts: that one, the rest of
  // copy 1 from byte 64, and copy 2.
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[1].first_offset, 64);
  EXPECT_EQ(job(id).job_id, 0);
}

TEST_F(NodeDespooler, ShutdownLeavesTheJobQueuedFromTheStart) {
  int id = job_in_progress();
  // Comes in the middle of the first copy. Unlike a stop, it keeps no place to continue from: the
  // copy is dropped and the job is no longer active, but it stays released.
  node->shutdown();
  JobRecord r = job(id);
  EXPECT_EQ(r.job_id, id);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(out->copies()[0].end, FakeCopy::End::kDropped);
}

// Every change the store cannot take (here: another process holds its write
// lock) answers a failure the console reports, and memory stays as it was.
TEST_F(NodeDespoolerUnthrottled, ChangesTheStoreRefusesAnswerAFailureAndChangeNothing) {
  // The busy wait is set at open, so the fixture's node is replaced; it is gone before the new one
  // opens the same store.
  node = std::make_unique<vd::Node>();
  vd::NodeConfig cfg = config(0);
  cfg.store_busy_ms = 20;
  std::string err;
  ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  ASSERT_EQ(node->add_queue(vdtest::make_profile("Q2", 1, file("line"))), Status::kOk);
  const int id = submit(data, 1, 0);
  const std::string spare = file("spool/upload/spare.tmp");
  // The stream is a temporary, so the file is complete and closed before the submission in the
  // table gets its path.
  std::ofstream(spare, std::ios::binary) << data;

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &other), SQLITE_OK);
  // Takes the write lock without writing anything; the node can still be asked for its queues
  // while it is held.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  vd::QueueView v;
  std::int64_t qid = 0;
  ASSERT_EQ(node->get_queue("Q2", v, qid), Status::kOk);
  QueueProfile renamed = v.profile;
  // Copies the terminating NUL along with the two letters.
  std::memcpy(renamed.queue_name.data(), "Q3", 3);
  int new_id = 0;
  struct Case {
    const char* what;
    std::function<Status()> change;
    int want;
  } cases[] = {
      {"add queue", [&] { return node->add_queue(vdtest::make_profile("Q9", 1, file("line"))); }, -1},
      {"modify queue", [&] { return node->modify_queue(qid, renamed); }, -1},
      {"delete queue", [&] { return node->delete_queue("Q2"); }, -1},
      {"purge", [&] { return node->purge_queue("Q1"); }, -1},
      {"next job template", [&] { return node->set_njt("Q1", "X", "   1", 0, 0); }, -1},
      {"closed", [&] { return node->set_closed("Q1", 1); }, -1},
      {"directories", [&] { return node->set_all_directories("/tmp"); }, -1},
      {"delete job", [&] { return node->delete_job("Q1", id); }, -1},
      {"move job", [&] { return node->move_job("Q1", "Q2", id); }, -1},
      {"modify job", [&] { return node->modify_job("Q1", id, "NEW", 0, 2, -1, 0); }, -1},
      {"submit", [&] { return node->submit("Q1", spare, vd::JobAttrs{}, new_id); }, -4},
  };
  // what names the failing row in the report, since the loop gives no other hint.
  for (auto& k : cases) EXPECT_EQ(vd::code(k.change()), k.want) << k.what;
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  JobRecord r = job(id);
  EXPECT_EQ(r.job_id, id) << "the job is still in Q1";
  EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "PLOT1");
  EXPECT_EQ(r.copies, 1);
  // Answers for the refused add, delete and rename, in that order.
  EXPECT_EQ(node->get_queue("Q9", v, qid), Status::kNotFound);
  EXPECT_EQ(node->get_queue("Q2", v, qid), Status::kOk);
  EXPECT_EQ(node->get_queue("Q3", v, qid), Status::kNotFound);
  EXPECT_EQ(status().closed, 0);
  EXPECT_EQ(node->job_count(), 1);
  EXPECT_TRUE(vktest::file_exists(spare)) << "a failed submission leaves the upload in place";
  // Once the store takes changes again they go through.
  EXPECT_EQ(node->delete_job("Q1", id), Status::kOk);
  // The refused submission and this one use the same file, so the first must not have moved or
  // removed it.
  EXPECT_EQ(node->submit("Q1", spare, vd::JobAttrs{}, new_id), Status::kOk);
}

TEST_F(NodeDespoolerUnthrottled, SubmitRefusesFilesThatAreNoPlotFiles) {
  struct Case {
    std::string data;
    Status want;
  } cases[] = {
      {"", Status::kInvalid},    {"hello", Status::kInvalid}, {"\xF3plot", Status::kOk},
      {"\x01plot", Status::kOk}, {"\xE2plot", Status::kOk},
  };
  for (const auto& k : cases) {
    std::string path = file("spool/upload/x.tmp");
    // The path is the same for each row, so trunc clears whatever an earlier row left there.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << k.data;
    int id = 0;
    EXPECT_EQ(node->submit("Q1", path, vd::JobAttrs{}, id), k.want) << k.data;
  }
  EXPECT_EQ(node->job_count(), 3);
  // The refused rows add nothing: 3 jobs of 5 bytes each.
  EXPECT_EQ(node->spool_used(), 15) << "the jobs' bytes count in the spool quota";
}

// Deletes of several connections share commits; each is durable once
// answered, and a job being deleted takes no other change.
TEST_F(NodeDespoolerUnthrottled, ConcurrentDeletesAllLandAndAreDurable) {
  constexpr int kJobs = 32;
  std::vector<int> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(submit(data, 1, 0));
  std::vector<std::thread> deleters;
  std::atomic<int> deleted{0};
  for (int t = 0; t < 8; ++t)
    deleters.emplace_back([&, t] {
      // Steps of 8 give each of the eight threads four jobs of its own, so a delete that is not
      // kOk cannot be blamed on another thread's delete.
      for (int i = t; i < kJobs; i += 8)
        if (node->delete_job("Q1", ids[static_cast<std::size_t>(i)]) == Status::kOk) ++deleted;
    });
  for (auto& t : deleters) t.join();
  EXPECT_EQ(deleted, kJobs);
  EXPECT_EQ(node->job_count(), 0);
  // A second delete of the same id finds nothing, rather than answering kOk again.
  EXPECT_EQ(node->delete_job("Q1", ids[0]), Status::kNotFound);
  EXPECT_EQ(node->spool_used(), 0);
  node = std::make_unique<vd::Node>();
  std::string err;
  ASSERT_TRUE(node->open(config(0), {}, {}, err)) << err;
  EXPECT_EQ(node->job_count(), 0) << "every answered delete is in the store";
  // Ids of deleted jobs are not given out again: after 1 to 32 comes 33, though the store holds no
  // job.
  EXPECT_EQ(submit(data, 1), kJobs + 1) << "the next id after the last one given, also after a reopen";
}

namespace {

std::string queue_name(const vd::QueueView& v) {
  return pqw::field_text(v.profile.queue_name.data(), v.profile.queue_name.size());
}

}  // namespace

// Queue and job changes of several connections share group commits: each
// lands once answered, two changes of the same queue both stay, and all of
// it is in the store after a reopen.
TEST_F(NodeDespoolerUnthrottled, ConcurrentQueueAndJobChangesAllLandAndSurviveAReopen) {
  constexpr int kThreads = 8;
  std::vector<int> ids;
  // Sixteen jobs, the even indexes to be moved and the odd ones to be modified.
  for (int i = 0; i < 2 * kThreads; ++i) ids.push_back(submit(data, 1, 0));
  std::atomic<int> failures{0};
  auto expect_ok = [&](Status st) {
    // The counter is atomic because the eight threads share it.
    if (st != Status::kOk) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string n = std::to_string(t);
      expect_ok(node->add_queue(vdtest::make_profile("A" + n, 1, file("line"))));
      expect_ok(node->add_queue(vdtest::make_profile("D" + n, 1, file("line"))));
      vd::QueueView v;
      std::int64_t qid = 0;
      // The id found under the name A stays good for the rename, after which only the name B leads
      // to the queue.
      expect_ok(node->get_queue("A" + n, v, qid));
      QueueProfile p = vdtest::make_profile("B" + n, 1, file("line"), "", "", file("msgs" + n));
      expect_ok(node->modify_queue(qid, p));
      // The priority is t + 1 and the copies below are t + 2, so a value that ended up in another
      // thread's queue or job would show.
      expect_ok(node->set_njt("B" + n, ("N" + n).c_str(), "    ", 0, t + 1));
      expect_ok(node->set_closed("B" + n, 1));
      expect_ok(node->delete_queue("D" + n));
      expect_ok(node->move_job("Q1", "B" + n, ids[static_cast<std::size_t>(2 * t)]));
      expect_ok(node->modify_job("Q1", ids[static_cast<std::size_t>(2 * t + 1)], "M" + n, 0, t + 2, -1, 0));
      // Two connections change the same queue at once.
      if (t == 0) expect_ok(node->set_closed("Q1", 1));
      if (t == 1) expect_ok(node->set_njt("Q1", "X", "    ", 0, 0));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a reopen" : "as answered");
    vd::QueueView v;
    std::int64_t qid = 0;
    std::vector<std::string> names;
    // next_queue continues from the index of the queue in v and overwrites v with the one it
    // finds; the first answer other than kOk ends the walk.
    for (Status st = node->first_queue(v, qid); st == Status::kOk; st = node->next_queue(v.index, v, qid))
      names.push_back(queue_name(v));
    EXPECT_EQ(names, (std::vector<std::string>{"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7", "Q1"}));
    ASSERT_EQ(node->get_queue("Q1", v, qid), Status::kOk);
    // Both changes of Q1 must be there, whichever thread came first.
    EXPECT_EQ(v.status.closed, 1);
    EXPECT_EQ(pqw::field_text(v.profile.njt_name.data(), v.profile.njt_name.size()), "X");
    for (int t = 0; t < kThreads; ++t) {
      const std::string n = std::to_string(t);
      ASSERT_EQ(node->get_queue("B" + n, v, qid), Status::kOk);
      EXPECT_EQ(v.status.closed, 1) << n;
      EXPECT_EQ(v.profile.njt_priority, t + 1) << n;
      EXPECT_EQ(pqw::field_text(v.profile.message_line.data(), v.profile.message_line.size()),
                file("msgs" + n));
      vd::Selection sel;
      vd::JobView jv;
      ASSERT_EQ(node->first_job(qid, "B" + n, sel, jv), Status::kOk) << n;
      EXPECT_EQ(jv.record.job_id, ids[static_cast<std::size_t>(2 * t)]);
      JobRecord r = job(ids[static_cast<std::size_t>(2 * t + 1)]);
      EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "M" + n);
      EXPECT_EQ(r.copies, t + 2);
    }
    // Moves and modifies neither add nor remove jobs.
    EXPECT_EQ(node->job_count(), 2 * kThreads);
    // Runs after both rounds; what matters is the one after round 0, which sends round 1 to the
    // store.
    node = std::make_unique<vd::Node>();
    std::string err;
    ASSERT_TRUE(node->open(config(0), {}, {}, err)) << err;
  }
}

// A commit the store refuses (another process holds its write lock) fails
// every change it holds, each answered with the failure it gets alone, and
// memory stays as it was.
TEST_F(NodeDespoolerUnthrottled, AFailedGroupCommitAnswersEveryMemberWithItsFailure) {
  node = std::make_unique<vd::Node>();
  vd::NodeConfig cfg = config(0);
  cfg.store_busy_ms = 50;
  std::string err;
  ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  // Q2 is there to be renamed, Q3 to be deleted, and Q4 takes the template, the closing and the
  // moved job.
  for (const char* q : {"Q2", "Q3", "Q4"})
    ASSERT_EQ(node->add_queue(vdtest::make_profile(q, 1, file("line"))), Status::kOk);
  const int moved = submit(data, 1, 0), changed = submit(data, 1, 0), doomed = submit(data, 1, 0);
  const std::string spare = file("spool/upload/spare.tmp");
  std::ofstream(spare, std::ios::binary) << data;
  vd::QueueView v;
  // Unlike qid, q2 is not written again, so the rename still has the right queue when the table is
  // run a second time.
  std::int64_t qid = 0, q2 = 0;
  ASSERT_EQ(node->get_queue("Q2", v, q2), Status::kOk);
  QueueProfile renamed = v.profile;
  std::memcpy(renamed.queue_name.data(), "Q9", 3);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  int new_id = 0;
  struct Case {
    const char* what;
    std::function<Status()> change;
    int want;
    std::atomic<int> got{0};
  } cases[] = {
      {"add queue", [&] { return node->add_queue(vdtest::make_profile("Q8", 1, file("line"))); }, -1},
      {"modify queue", [&] { return node->modify_queue(q2, renamed); }, -1},
      {"delete queue", [&] { return node->delete_queue("Q3"); }, -1},
      {"next job template", [&] { return node->set_njt("Q4", "X", "   1", 0, 0); }, -1},
      {"closed", [&] { return node->set_closed("Q4", 1); }, -1},
      {"move job", [&] { return node->move_job("Q1", "Q4", moved); }, -1},
      {"modify job", [&] { return node->modify_job("Q1", changed, "NEW", 0, 2, -1, 0); }, -1},
      {"delete job", [&] { return node->delete_job("Q1", doomed); }, -1},
      {"submit", [&] { return node->submit("Q1", spare, vd::JobAttrs{}, new_id); }, -4},
  };
  std::vector<std::thread> threads;
  // One thread per case, so changes can meet in the same commit while the lock is held.
  for (auto& k : cases) threads.emplace_back([&k] { k.got = vd::code(k.change()); });
  for (auto& t : threads) t.join();
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;

  std::vector<std::string> names;
  for (Status st = node->first_queue(v, qid); st == Status::kOk; st = node->next_queue(v.index, v, qid))
    names.push_back(queue_name(v));
  EXPECT_EQ(names, (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
  ASSERT_EQ(node->get_queue("Q4", v, qid), Status::kOk);
  EXPECT_EQ(v.status.closed, 0);
  EXPECT_EQ(v.status.word4, 0) << "the moved job is still in Q1";
  // An empty name means that the template "X" was not set.
  EXPECT_EQ(v.profile.njt_name[0], '\0');
  JobRecord r = job(changed);
  // The job to be modified was submitted second, hence PLOT2 and not "NEW".
  EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "PLOT2");
  EXPECT_EQ(job(doomed).job_id, doomed);
  EXPECT_EQ(node->job_count(), 3);
  // Once the store takes changes again, the same changes go through.
  for (auto& k : cases) EXPECT_EQ(k.change(), Status::kOk) << k.what;
}
