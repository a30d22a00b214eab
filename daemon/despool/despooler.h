// A queue's despooler: its state machine, its stop request, its thread and
// wake-up, and the writing of one job's copies through the output seam. It
// reaches the node's model only through DespoolModel, so it runs against a
// fake model as well as the node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "job_files.h"
#include "output.h"

namespace vd {

// When a requested stop takes effect. The values are the stop word's bits.
enum class StopTiming : int { kNone = 0, kAtOnce = 1, kEndOfPlot = 2, kEndOfJob = 4 };
// What the despooler does then. kShutdown is the node's own stop at its
// end (never in a stop word): the job being plotted is queued again from
// its start, and the despooler comes down.
enum class StopAction : int { kNone = 0, kStop = 16, kDown = 32, kKill = 64, kShutdown = 128 };

struct StopRequest {
  StopTiming timing = StopTiming::kNone;
  StopAction action = StopAction::kNone;

  bool pending() const { return timing != StopTiming::kNone; }
  bool at_once() const { return timing == StopTiming::kAtOnce; }
  // Reads a stop word: the earliest timing and the strongest action of its
  // bits. A word with an action and no timing (ALL KILL sends 64 alone)
  // acts at once; one with a timing and no action stops. false when the
  // word has neither, or bits outside them.
  static bool from_word(int word, StopRequest& out);
  // Adds a further request: the earlier timing, the stronger action.
  void merge(const StopRequest& r);
};

// A job as the despooler plots it: attributes and progress as the model
// holds them now (a modify may change the copies and the name meanwhile).
struct PlotJob {
  int id = 0;
  std::string name;
  std::string file;
  int copies = 1;
  int copies_done = 0;
  std::int64_t offset = 0;  // bytes of the copy after copies_done already written
};

// How a job the despooler holds is settled.
enum class JobSettle {
  kPlotted,     // every copy written: the job ends
  kFailed,      // its output failed: held with the reason and time, its end accounted
  kKilled,      // a kill: held, its progress reset
  kStopped,     // cut part-way: stays active with its progress, marked stopped
  kRequeued,    // the node's shutdown: released, not active, from its start next time
  kDeleted,     // restart choice 3: the job and its file removed
  kRetained,    // restart choice 4: held for later
  kContinued,   // restart choice 1: no longer stopped, its progress kept
  kStartedOver  // restart choice 2: no longer stopped, from its start
};

// What a despooler needs of the model. Every call is made with the lock
// the despooler was given held.
class DespoolModel {
 public:
  virtual ~DespoolModel() = default;
  // Takes job `first` when the queue still holds it (0: none), else the
  // first released job in despooler order that no change holds; marks it
  // active. false when there is none.
  virtual bool take_job(int first, PlotJob& out) = 0;
  // The job's attributes and progress; false when the queue has no such job.
  virtual bool job(int id, PlotJob& out) = 0;
  // The job's progress: copies written whole, bytes of the next one.
  virtual void progress(int id, int copies_done, std::int64_t offset) = 0;
  // Settles the job. reason: why it is held or ended; when: the time of a
  // failure. false when the store cannot take it (the job is unchanged).
  virtual bool settle(int id, JobSettle how, const std::string& reason = {}, std::time_t when = 0) = 0;
  // A line for the log (at WARN when warn) and the queue's message line.
  virtual void message(const OutputTarget& t, const std::string& text, bool warn) = 0;
};

// What a restart choice did.
enum class RestartResult {
  kDone,          // the choice is carried out; the despooler runs again
  kBadChoice,     // a choice outside 1 to 4: nothing changes
  kNoStoppedJob,  // no job stopped part-way waits for a choice
  kStoreFailed    // the delete could not be committed: nothing changes
};

// The states of a despooler. Up: every state but kDown and kEnding;
// running: kDeciding, kIdle and kPlotting.
enum class DespoolerState {
  kDown,      // no thread runs
  kEnding,    // brought down: down to every request, its thread still ending
  kDeciding,  // about to take a job (the job it holds first, when set) or to wait
  kIdle,      // waits for a job
  kPlotting,  // plots the job it holds, without the lock
  kStopped    // up, takes no job: a stop with the action stop is in force
};

// The lock, conditions and services a despooler shares with its node.
struct DespoolerEnv {
  std::mutex& mu;                    // the model's lock
  std::condition_variable& changed;  // notified at every change of state or stop
  std::shared_ptr<Outputs> outputs;
  std::shared_ptr<Clock> clock;
  long throttle = 0;                // bytes per second, 0 unthrottled
  std::shared_ptr<JobFiles> files;  // where the jobs' files are read
};

class Despooler : public std::enable_shared_from_this<Despooler> {
 public:
  Despooler(DespoolModel& model, DespoolerEnv env);
  // Joins a thread that has ended; destroyed only down.
  ~Despooler();
  Despooler(const Despooler&) = delete;
  Despooler& operator=(const Despooler&) = delete;

  // Readings, with the lock held.
  DespoolerState state() const { return state_; }
  bool up() const { return state_ != DespoolerState::kDown && state_ != DespoolerState::kEnding; }
  bool running() const;
  // The job stopped part-way, waiting for a restart choice (up or down); 0 none.
  int stopped_job() const;
  // Status word 6: a stop pending, or one in force.
  bool stop_requested() const { return stop_.pending() || state_ == DespoolerState::kStopped; }
  // Down, or waiting (idle or stopped) with no stop pending.
  bool at_rest() const;
  const std::string& activity() const { return activity_; }
  // The output failure of the last job it ended, and when; "" once a job
  // ends well or the despooler is raised again.
  const std::string& failure() const { return failure_; }
  std::time_t failure_time() const { return failure_time_; }

  // Transitions, each with the lock held in lk.
  // Raise: down -> deciding, or stopped when a job stopped part-way waits.
  // false with message set when the thread cannot be started. The caller
  // checked that it is down and ended().
  bool start(std::unique_lock<std::mutex>& lk, const std::string& name, const OutputTarget& target,
             std::string& message);
  // A stop request: applied at once unless a job is being plotted; then at
  // its timing by the thread, and waited for (about 2 s at most) when at once.
  void stop(std::unique_lock<std::mutex>& lk, const StopRequest& r);
  // Clears a pending stop; stopped with no stopped job -> deciding.
  void reset_stops(std::unique_lock<std::mutex>& lk);
  // The choice for the stopped job: 1 continue, 2 start over, 3 delete,
  // 4 retain held.
  RestartResult restart(std::unique_lock<std::mutex>& lk, int choice);
  // A job may have become takeable: an idle despooler decides again, and
  // the caller waits (about 2 s at most) until it has taken one or found none.
  void wake(std::unique_lock<std::mutex>& lk);
  // Wakes the thread without waiting (its queue's jobs changed).
  void poke() { wake_.notify_all(); }
  // The node's end: a stop that requeues the job being plotted, then waits
  // for the thread to end and joins it.
  void shutdown(std::unique_lock<std::mutex>& lk);
  // Joins a thread that has ended; true when no thread remains.
  bool ended();
  // While down: the job stopped part-way that the node's start found in
  // the store; false when one is held already.
  bool adopt_stopped_job(int id);
  // The model dropped the job: the despooler no longer holds it, unless plotting it.
  void job_gone(int id);

 private:
  enum class Outcome { kDone, kStopped, kFailed };
  enum class Interrupt { kNone, kStop, kShutdown };

  void run();
  void decide();
  void plot(std::unique_lock<std::mutex>& lk);
  void end_job(Outcome o, const std::string& why);
  void apply_stop(bool cut);
  void settled();
  std::string head(int id);
  std::string stopped_activity() const;
  Outcome plot_job(const PlotJob& s, std::string& why);
  Outcome plot_copies(const PlotJob& s, JobReader& in, std::string& why);
  Outcome plot_copy(const PlotJob& s, int copy, bool fresh, JobReader& in, std::int64_t& offset,
                    std::string& why);
  bool next_copy(int id, int& copy, bool& fresh);
  Interrupt after_block(int id, int copy, std::int64_t offset, std::int64_t size, bool paced,
                        Clock::TimePoint due);
  bool copy_ended(int id, int copy);

  DespoolModel& model_;
  DespoolerEnv env_;
  DespoolerState state_ = DespoolerState::kDown;
  StopRequest stop_;  // pending, not yet in force
  // The job it holds: plotting it (kPlotting), stopped part-way (kStopped,
  // kEnding, kDown), or to take first after a restart choice (kDeciding).
  int job_ = 0;
  std::string name_;  // the queue's, fixed while up (a queue is renamed only down)
  std::string activity_;
  std::string failure_;
  std::time_t failure_time_ = 0;
  OutputTarget target_;  // taken from the profile when raised
  std::thread thread_;
  std::condition_variable wake_;
};

}  // namespace vd
