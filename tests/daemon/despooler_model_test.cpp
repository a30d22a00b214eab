// The despooler class against a fake model: every transition (start, the
// stop timings with each action, the restart choices, kill, failure,
// shutdown) seen in what it asks of the model, without the node or its store.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "daemon_client.h"
#include "despooler.h"
#include "node_fakes.h"
#include "test_support.h"

using vd::DespoolerState;
using vd::JobSettle;
using vd::RestartResult;
using vd::StopAction;
using vd::StopTiming;
using vdtest::FakeCopy;

namespace {

constexpr long kBps = 640;          // 64-byte blocks, each 0.1 s of fake time
constexpr std::size_t kSize = 256;  // four blocks a copy

const char* settle_name(JobSettle s) {
  switch (s) {
    case JobSettle::kPlotted:
      return "plotted";
    case JobSettle::kFailed:
      return "failed";
    case JobSettle::kKilled:
      return "killed";
    case JobSettle::kStopped:
      return "stopped";
    case JobSettle::kRequeued:
      return "requeued";
    case JobSettle::kDeleted:
      return "deleted";
    case JobSettle::kRetained:
      return "retained";
    case JobSettle::kContinued:
      return "continued";
    case JobSettle::kStartedOver:
      return "started over";
  }
  return "?";
}

// A queue's jobs in memory: taken in id order, settled as the node would,
// every settle recorded as "ID how[: reason]".
class FakeModel final : public vd::DespoolModel {
 public:
  struct Job {
    vd::PlotJob pj;
    bool released = true, active = false, stopped = false;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::map<int, Job> jobs;
  std::vector<std::string> settles;
  std::vector<std::string> lines;  // message lines, "WARN " before a warning
  std::time_t failed_at = 0;
  bool refuse_delete = false;

  bool take_job(int first, vd::PlotJob& out) override {
    auto it = jobs.find(first);
    if (it == jobs.end())
      for (it = jobs.begin(); it != jobs.end() && !(it->second.released && !it->second.active); ++it) {
      }
    if (it == jobs.end()) return false;
    it->second.active = true;
    out = it->second.pj;
    return true;
  }
  bool job(int id, vd::PlotJob& out) override {
    auto it = jobs.find(id);
    if (it == jobs.end()) return false;
    out = it->second.pj;
    return true;
  }
  void progress(int id, int copies_done, std::int64_t offset) override {
    jobs.at(id).pj.copies_done = copies_done;
    jobs.at(id).pj.offset = offset;
  }
  bool settle(int id, JobSettle how, const std::string& reason, std::time_t when) override {
    if (how == JobSettle::kDeleted && refuse_delete) return false;
    settles.push_back(std::to_string(id) + " " + settle_name(how) + (reason.empty() ? "" : ": " + reason));
    Job& j = jobs.at(id);
    const bool restart = how == JobSettle::kRequeued || how == JobSettle::kStartedOver ||
                         how == JobSettle::kFailed || how == JobSettle::kKilled ||
                         how == JobSettle::kRetained;
    if (restart) j.pj.copies_done = 0, j.pj.offset = 0;
    j.stopped = how == JobSettle::kStopped;
    if (how == JobSettle::kFailed || how == JobSettle::kKilled || how == JobSettle::kRetained) {
      j.released = false;
      j.active = false;
    }
    if (how == JobSettle::kRequeued) j.active = false;
    if (how == JobSettle::kFailed) failed_at = when;
    if (how == JobSettle::kPlotted || how == JobSettle::kDeleted) jobs.erase(id);
    return true;
  }
  void message(const vd::OutputTarget&, const std::string& text, bool warn) override {
    lines.push_back((warn ? "WARN " : "") + text);
  }
};

class DespoolerModel : public ::testing::Test {
 protected:
  DespoolerModel() { make(kBps); }
  void make(long throttle) {
    if (desp) shut();
    model = std::make_unique<FakeModel>();
    out = std::make_shared<vdtest::FakeOutputs>();
    clock = std::make_shared<vdtest::FakeClock>();
    desp = std::make_shared<vd::Despooler>(
        *model, vd::DespoolerEnv{model->mu, model->changed, out, clock, throttle, files});
  }
  ~DespoolerModel() override { shut(); }
  void shut() {
    std::unique_lock lk(model->mu);
    desp->shutdown(lk);
  }
  void add_job(int id, int copies, bool released = true) {
    const std::string file = files->job_path(id);
    files->put(file, data);
    std::lock_guard lk(model->mu);
    model->jobs[id] = {vd::PlotJob{id, "PLOT" + std::to_string(id), file, copies, 0, 0}, released};
  }
  void start() {
    std::unique_lock lk(model->mu);
    std::string msg;
    ASSERT_TRUE(desp->start(lk, "Q1", vd::OutputTarget{1, "line", "", "", ""}, msg)) << msg;
    desp->wake(lk);
  }
  void stop(StopTiming t, StopAction a) {
    std::unique_lock lk(model->mu);
    desp->stop(lk, {t, a});
  }
  RestartResult restart(int choice) {
    std::unique_lock lk(model->mu);
    return desp->restart(lk, choice);
  }
  bool rest() {
    std::unique_lock lk(model->mu);
    return model->changed.wait_for(lk, std::chrono::seconds(10), [&] { return desp->at_rest(); });
  }
  // Job 1, two copies, started and paced after its first block.
  void job_in_progress() {
    add_job(1, 2);
    start();
    ASSERT_TRUE(clock->await_sleeper());
  }
  struct Seen {
    DespoolerState state;
    int stopped_job;
    bool stop_requested;
    std::string activity;
    std::vector<std::string> settles;
  };
  Seen seen() {
    std::lock_guard lk(model->mu);
    return {desp->state(), desp->stopped_job(), desp->stop_requested(), desp->activity(), model->settles};
  }
  bool has_line(const std::string& l) {
    std::lock_guard lk(model->mu);
    return std::find(model->lines.begin(), model->lines.end(), l) != model->lines.end();
  }

  std::shared_ptr<vdtest::MemoryJobFiles> files = std::make_shared<vdtest::MemoryJobFiles>();
  std::string data = vdtest::plot_data(kSize);
  std::unique_ptr<FakeModel> model;
  std::shared_ptr<vdtest::FakeOutputs> out;
  std::shared_ptr<vdtest::FakeClock> clock;
  std::shared_ptr<vd::Despooler> desp;
};

}  // namespace

TEST_F(DespoolerModel, StartTakesTheFirstReleasedJobOrWaitsIdle) {
  add_job(1, 1, false);
  start();
  Seen s = seen();
  EXPECT_EQ(s.state, DespoolerState::kIdle) << "a held job is not taken";
  EXPECT_EQ(s.activity, "Q1: Idle, waiting for jobs");
  add_job(2, 1);
  {
    std::unique_lock lk(model->mu);
    desp->wake(lk);
    EXPECT_EQ(desp->state(), DespoolerState::kPlotting) << "answered once it has taken the job";
  }
  clock->run_free();
  ASSERT_TRUE(rest());
  s = seen();
  EXPECT_EQ(s.settles, std::vector<std::string>{"2 plotted"});
  EXPECT_TRUE(has_line("Job 2 PLOT2 started on queue Q1"));
  EXPECT_TRUE(has_line("Job 2 PLOT2 ended on queue Q1"));
  ASSERT_EQ(out->copies().size(), 1u);
  EXPECT_EQ(out->copies()[0].bytes, data);
}

// A stopped job adopted while down: raised, the despooler is up, not
// running, the job waiting for its restart choice.
TEST_F(DespoolerModel, StartWithAStoppedJobComesUpStopped) {
  add_job(1, 1);
  {
    std::lock_guard lk(model->mu);
    model->jobs[1].active = true;
    ASSERT_TRUE(desp->adopt_stopped_job(1));
    EXPECT_FALSE(desp->adopt_stopped_job(2)) << "one stopped job a queue";
  }
  start();
  ASSERT_TRUE(rest());
  Seen s = seen();
  EXPECT_EQ(s.state, DespoolerState::kStopped);
  EXPECT_EQ(s.stopped_job, 1);
  EXPECT_TRUE(s.stop_requested);
  EXPECT_EQ(s.activity, "Q1: Stopped, job 1 stopped part-way");
  EXPECT_TRUE(out->copies().empty());
}

namespace {

// A stop's timing and action, and what it leaves: the despooler's state, the
// job it keeps stopped, the copies the output saw, the settles, a message line.
struct StopCase {
  StopTiming timing;
  StopAction action;
  DespoolerState state;
  int stopped_job;
  std::size_t copies_seen;
  std::vector<std::string> settles;
  const char* line;
};

// Every timing with every action.
const StopCase kStopCases[] = {
    {StopTiming::kAtOnce,
     StopAction::kStop,
     DespoolerState::kStopped,
     1,
     1,
     {"1 stopped"},
     "Job 1 PLOT1 stopped at copy 1, byte 64"},
    {StopTiming::kAtOnce,
     StopAction::kDown,
     DespoolerState::kDown,
     1,
     1,
     {"1 stopped"},
     "Job 1 PLOT1 stopped at copy 1, byte 64"},
    {StopTiming::kAtOnce,
     StopAction::kKill,
     DespoolerState::kDown,
     0,
     1,
     {"1 killed: killed by a stop request"},
     "Job 1 PLOT1 killed, held"},
    {StopTiming::kEndOfPlot,
     StopAction::kStop,
     DespoolerState::kStopped,
     1,
     1,
     {"1 stopped"},
     "Job 1 PLOT1 stopped at copy 2, byte 0"},
    {StopTiming::kEndOfPlot,
     StopAction::kDown,
     DespoolerState::kDown,
     1,
     1,
     {"1 stopped"},
     "Job 1 PLOT1 stopped at copy 2, byte 0"},
    {StopTiming::kEndOfPlot,
     StopAction::kKill,
     DespoolerState::kDown,
     0,
     1,
     {"1 killed: killed by a stop request"},
     "Job 1 PLOT1 killed, held"},
    {StopTiming::kEndOfJob,
     StopAction::kStop,
     DespoolerState::kStopped,
     0,
     2,
     {"1 plotted"},
     "Job 1 PLOT1 ended on queue Q1"},
    {StopTiming::kEndOfJob,
     StopAction::kDown,
     DespoolerState::kDown,
     0,
     2,
     {"1 plotted"},
     "Job 1 PLOT1 ended on queue Q1"},
    {StopTiming::kEndOfJob,
     StopAction::kKill,
     DespoolerState::kDown,
     0,
     2,
     {"1 plotted"},
     "Job 1 PLOT1 ended on queue Q1"},
};

}  // namespace

// Every timing with every action, against a two-copy job cut after the
// first block of its first copy.
TEST_F(DespoolerModel, StopTimingsTimesActions) {
  for (const auto& c : kStopCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.timing)) + "|" +
                 std::to_string(static_cast<int>(c.action)));
    make(kBps);
    job_in_progress();
    add_job(2, 1);  // never taken: every stop keeps the despooler from the next job
    stop(c.timing, c.action);
    clock->run_free();
    ASSERT_TRUE(rest());
    {
      // A despooler brought down ends its thread.
      std::unique_lock lk(model->mu);
      model->changed.wait_for(lk, std::chrono::seconds(10),
                              [&] { return desp->state() != DespoolerState::kEnding; });
    }
    Seen s = seen();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.stopped_job, c.stopped_job);
    EXPECT_EQ(s.stop_requested, c.state == DespoolerState::kStopped);
    EXPECT_EQ(s.settles, c.settles);
    EXPECT_TRUE(has_line(c.line)) << c.line;
    auto copies = out->copies();
    ASSERT_EQ(copies.size(), c.copies_seen);
    EXPECT_EQ(copies[0].end,
              c.timing == StopTiming::kAtOnce ? FakeCopy::End::kKept : FakeCopy::End::kComplete);
    EXPECT_EQ(out->discarded().size(),
              c.action == StopAction::kKill && c.timing != StopTiming::kEndOfJob ? 1u : 0u);
  }
}

// A stop while no job is in progress is in force when the request returns.
TEST_F(DespoolerModel, AStopOfAnIdleDespoolerIsAppliedByTheRequest) {
  struct Case {
    StopAction action;
    DespoolerState state;
    const char* activity;
  } cases[] = {
      {StopAction::kStop, DespoolerState::kStopped, "Q1: Stopped"},
      {StopAction::kDown, DespoolerState::kEnding, "Q1: Down"},
      {StopAction::kKill, DespoolerState::kEnding, "Q1: Down"},
  };
  for (const auto& c : cases) {
    make(kBps);
    start();
    std::unique_lock lk(model->mu);
    desp->stop(lk, {StopTiming::kEndOfJob, c.action});
    // Checked before the lock is given back: the request applied it.
    EXPECT_TRUE(desp->state() == c.state || (c.state == DespoolerState::kEnding && !desp->up()));
    EXPECT_EQ(desp->activity(), c.activity);
    EXPECT_FALSE(desp->stop_requested() && c.state != DespoolerState::kStopped);
  }
}

// The four choices for a job stopped part-way at byte 64 of its first copy.
TEST_F(DespoolerModel, RestartChoices) {
  struct Case {
    int choice;
    std::vector<std::string> settles;
    std::int64_t next_copy_from;  // where the next copy the output sees starts; -1 none
  } cases[] = {
      {1, {"1 stopped", "1 continued", "1 plotted"}, 64},
      {2, {"1 stopped", "1 started over", "1 plotted"}, 0},
      {3, {"1 stopped", "1 deleted: deleted at the restart choice"}, -1},
      {4, {"1 stopped", "1 retained: retained for later by a restart choice"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    make(kBps);
    EXPECT_EQ(restart(1), RestartResult::kNoStoppedJob) << "down";
    job_in_progress();
    stop(StopTiming::kAtOnce, StopAction::kStop);
    ASSERT_TRUE(rest());
    EXPECT_EQ(restart(0), RestartResult::kBadChoice);
    EXPECT_EQ(restart(5), RestartResult::kBadChoice);
    EXPECT_EQ(seen().settles, std::vector<std::string>{"1 stopped"}) << "a refused choice changes nothing";
    clock->run_free();
    ASSERT_EQ(restart(c.choice), RestartResult::kDone);
    ASSERT_TRUE(rest());
    Seen s = seen();
    EXPECT_EQ(s.state, DespoolerState::kIdle) << "runs again";
    EXPECT_EQ(s.stopped_job, 0);
    EXPECT_EQ(s.settles, c.settles);
    auto copies = out->copies();
    if (c.next_copy_from < 0) {
      EXPECT_EQ(copies.size(), 1u);
    } else {
      ASSERT_EQ(copies.size(), 3u);
      EXPECT_EQ(copies[1].first_offset, c.next_copy_from);
      EXPECT_EQ(copies[1].fresh, c.next_copy_from == 0);
      EXPECT_EQ(copies[1].copy, 1);
      EXPECT_EQ(copies[2].copy, 2);
    }
    EXPECT_EQ(restart(1), RestartResult::kNoStoppedJob) << "no stopped job";
  }
}

// A delete the store refuses leaves the job stopped and the despooler with it.
TEST_F(DespoolerModel, ARefusedDeleteChangesNothing) {
  job_in_progress();
  stop(StopTiming::kAtOnce, StopAction::kStop);
  ASSERT_TRUE(rest());
  {
    std::lock_guard lk(model->mu);
    model->refuse_delete = true;
  }
  EXPECT_EQ(restart(3), RestartResult::kStoreFailed);
  Seen s = seen();
  EXPECT_EQ(s.state, DespoolerState::kStopped);
  EXPECT_EQ(s.stopped_job, 1);
  EXPECT_EQ(s.settles, std::vector<std::string>{"1 stopped"});
}

// A kill of a stopped despooler holds its stopped job and drops its part;
// reset stops runs a stopped despooler without a stopped job again.
TEST_F(DespoolerModel, KillOfAStoppedJobAndResetStops) {
  job_in_progress();
  stop(StopTiming::kAtOnce, StopAction::kStop);
  ASSERT_TRUE(rest());
  stop(StopTiming::kEndOfJob, StopAction::kKill);
  Seen s = seen();
  EXPECT_TRUE(s.state == DespoolerState::kEnding || s.state == DespoolerState::kDown);
  EXPECT_EQ(s.stopped_job, 0);
  EXPECT_EQ(s.settles, (std::vector<std::string>{"1 stopped", "1 killed: killed by a stop request"}));
  EXPECT_TRUE(has_line("Job 1 PLOT1 killed, held"));
  EXPECT_EQ(out->discarded(), std::vector<int>{1});

  make(kBps);
  start();
  stop(StopTiming::kAtOnce, StopAction::kStop);
  add_job(1, 1);
  EXPECT_EQ(seen().state, DespoolerState::kStopped) << "a stopped despooler takes no job";
  clock->run_free();
  {
    std::unique_lock lk(model->mu);
    desp->reset_stops(lk);
    EXPECT_FALSE(desp->stop_requested());
  }
  ASSERT_TRUE(rest());
  EXPECT_EQ(seen().settles, std::vector<std::string>{"1 plotted"});
}

// A failed output holds the job with its reason and time, shows the
// despooler failing, and the despooler goes on; a job that ends well
// clears the failure.
TEST_F(DespoolerModel, AFailureHoldsTheJobAndTheDespoolerGoesOn) {
  make(0);
  out->fail_open(true);
  add_job(1, 1);
  const std::time_t before = std::time(nullptr);
  start();
  ASSERT_TRUE(rest());
  Seen s = seen();
  EXPECT_EQ(s.state, DespoolerState::kIdle);
  EXPECT_EQ(s.settles, std::vector<std::string>{"1 failed: cannot open the line: Permission denied"});
  EXPECT_TRUE(has_line("WARN Job 1 PLOT1 failed, held: cannot open the line: Permission denied"));
  {
    std::lock_guard lk(model->mu);
    EXPECT_EQ(desp->failure(), "cannot open the line: Permission denied");
    EXPECT_GE(desp->failure_time(), before);
    EXPECT_EQ(model->failed_at, desp->failure_time());
  }
  out->fail_open(false);
  add_job(2, 1);
  {
    std::unique_lock lk(model->mu);
    desp->wake(lk);
  }
  ASSERT_TRUE(rest());
  std::lock_guard lk(model->mu);
  EXPECT_EQ(model->settles.back(), "2 plotted");
  EXPECT_EQ(desp->failure(), "");
  EXPECT_EQ(desp->failure_time(), 0);
}

// The node's end: the job being plotted is queued again from its start and
// its part dropped; a job stopped part-way stays stopped.
TEST_F(DespoolerModel, ShutdownRequeuesTheJobBeingPlotted) {
  job_in_progress();
  shut();
  Seen s = seen();
  EXPECT_EQ(s.state, DespoolerState::kDown);
  EXPECT_EQ(s.settles, std::vector<std::string>{"1 requeued"});
  ASSERT_EQ(out->copies().size(), 1u);
  EXPECT_EQ(out->copies()[0].end, FakeCopy::End::kDropped);

  make(kBps);
  job_in_progress();
  stop(StopTiming::kAtOnce, StopAction::kStop);
  ASSERT_TRUE(rest());
  shut();
  s = seen();
  EXPECT_EQ(s.state, DespoolerState::kDown);
  EXPECT_EQ(s.stopped_job, 1);
  EXPECT_EQ(s.settles, std::vector<std::string>{"1 stopped"});
}
