// The plot node: queues, jobs and despoolers held in memory in front of the
// store. Every operation takes the node's lock and answers with the
// request's status once its change is durable. Submissions, deletes, queue
// and job changes from clients are committed without the lock, together
// with those of other connections (group commit); memory takes the change
// once its commit has ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "job_files.h"
#include "output.h"
#include "settings.h"
#include "status.h"
#include "store.h"
#include "wire/records.h"

namespace vd {

struct NodeSnapshot;

// The node's settings (settings.h) and what start-up adds to them.
struct NodeConfig : NodeSettings {
  std::string store_path;            // SQLite file
  std::string spool_dir;             // job files
  std::string upload_dir;            // job files being uploaded
  std::shared_ptr<JobFiles> files;   // null: the job files in the two folders above
  std::string host_name;             // shown for despoolers in the users list
  std::int64_t max_spool_bytes = 0;  // the spool quota: job files and uploads together; 0 none
  int store_busy_ms = 5000;          // longest wait for another process's store transaction
  // For crash tests: the daemon kills itself (SIGKILL) right after this step
  // of a submission: "rename", "flush" or "commit". Empty: never.
  std::string crash_after;
  std::shared_ptr<Outputs> outputs;  // null: the system's, under output_policy
  OutputPolicy output_policy;        // where the system's outputs may write
  std::shared_ptr<Clock> clock;      // null: real time
  std::string accounting_log;        // one line per accounting record appended here; empty: none
};

// Who sends a request that submits, changes or reads a job, as the network
// side identified the peer (never what the client claims).
struct Requester {
  std::string owner;      // kept with a job it submits: "alice", "10.1.2.3 (ws7, claimed)"
  std::string owner_key;  // compared for the rights: "uid 1000", "addr 10.1.2.3"; empty: owns nothing
  bool is_operator = false;
  std::string who;  // for log lines: the user or address, and the host it claimed
  // The node itself (in-process callers): an operator owning nothing.
  static Requester node_itself() { return {"", "", true, "the node"}; }
  // True when it may change job j or read its file: an operator, or its owner.
  bool may_change(const StoredJob& j) const {
    return is_operator || (!owner_key.empty() && owner_key == j.owner_key);
  }
};

// A queue as a fetch answers it.
struct QueueView {
  QueueProfile profile{};
  int index = 0;  // 1-based position in name order (the queue cursor)
  QueueStatus status{};
};

// A job as a job fetch answers it.
struct JobView {
  JobRecord record{};
  int count = 0;   // jobs in the queue
  int match = 0;   // matches the queue's next job template
  int cursor = 0;  // 1-based position in the walk's order (despooler order at its first job)
};

// One connection's job walk: the queue's jobs in despooler order as its
// first-job request found them, each by id and submission number. Next-job
// cursors are positions in it, so jobs that others add, delete or reorder
// meanwhile move no job of the walk: a job that stays in the queue is
// listed once, at its place; one that goes is passed over; one added later
// is not listed.
struct JobWalk {
  struct Entry {
    int id = 0;
    std::int64_t seq = 0;
  };
  std::int64_t qid = 0;  // 0: no walk
  std::vector<Entry> jobs;

  // The connection's own delete or move of job id: the jobs after it move
  // up by one, as the client lowers its cursor after such a change.
  void remove(int id);
  // Ends the walk and gives its memory back.
  void clear();
};

// One connection's queue walk: the queues' ids in name order as its
// first-queue request found them; next-queue cursors are positions in it,
// so queues added or deleted meanwhile neither repeat nor hide one that
// stays.
struct QueueWalk {
  bool started = false;               // by a first-queue request
  std::vector<std::uint64_t> queues;  // the queues' serials (never reused)
};

// The selection a first-job request carries.
struct Selection {
  std::string name;  // empty: any
  int id = 0;        // 0: any; -1: a text that is no id (matches nothing)
  int media = 0;
  int priority = 0;
};

// Attributes of a submitted job.
struct JobAttrs {
  std::string name, comment;
  int media = 0, priority = 0, copies = 1, released = 1;
};

// One despooler line of the users list.
struct DespoolerInfo {
  std::string activity;
};

class Node {
  struct Job;

 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Opens the store, loads it, cleans the spool of partial uploads and of
  // files no job owns, applies the autorun settings. false with err set.
  bool open(const NodeConfig& cfg, const std::vector<std::string>& autorun_on,
            const std::vector<std::string>& autorun_off, std::string& err);
  // Raises the despoolers of the autorun queues.
  void start_autorun();
  // Brings every despooler down at once (their jobs stay queued) and waits.
  void shutdown();
  // After shutdown: flushes the spool and marks the stop as clean, so the
  // next start trusts the small jobs' files without reading them.
  void mark_clean_stop();

  const NodeConfig& config() const { return cfg_; }

  // Queue fetches: kOk, kNotFound (also: no more), kNoQueues (by name, on a
  // node without queues).
  Status get_queue(const std::string& name, QueueView& out, std::int64_t& qid);
  // With a walk, first_queue fills it and next_queue walks it once started
  // (index: the position in it); otherwise positions are those of the
  // moment.
  Status first_queue(QueueView& out, std::int64_t& qid, QueueWalk* walk = nullptr);
  Status next_queue(int cursor, QueueView& out, std::int64_t& qid, QueueWalk* walk = nullptr);

  // Add / modify (the queue qid) / delete / purge.
  Status add_queue(const QueueProfile& p);
  Status modify_queue(std::int64_t qid, const QueueProfile& p);
  Status delete_queue(const std::string& name);
  Status purge_queue(const std::string& name);
  Status set_njt(const std::string& name, const char* njt_name, const char* njt_id, int media, int priority);
  Status set_closed(const std::string& name, int closed);
  Status set_all_directories(const std::string& dir);
  Status set_all_message_lines(const std::string& line);

  // Job walk of queue qid (name, when not empty, selects the queue instead).
  // kOk with out filled; kNotFound no (further) job, count still set;
  // kNoQueues no such queue. With a walk, first_job fills it and next_job
  // walks it while it is of queue qid (ending it after its last job);
  // otherwise next_job counts positions in the queue's order of the moment.
  Status first_job(std::int64_t& qid, const std::string& name, const Selection& sel, JobView& out,
                   JobWalk* walk = nullptr);
  Status next_job(std::int64_t qid, const Selection& sel, int cursor, JobView& out, JobWalk* walk = nullptr);

  // Submit the kept upload into queue name: kOk with the id (1..9999) in
  // id; on success the upload's file has become the job's and counts in the
  // spool quota as the job's; on failure it is still the upload's. A file
  // that is empty or whose first byte is not a plot file's is refused
  // (kInvalid). The job takes by's owner. Its id is the next free one after
  // the id given last (wrapping after 9999), its serial the next never given.
  Status submit(const std::string& name, Upload& upload, const JobAttrs& a, int& id,
                const Requester& by = Requester::node_itself());
  // A submission in two steps, so that one connection's submissions sent
  // back to back share one commit: prepare_submission checks it, reserves
  // its id and places its file (as submit does before its commit);
  // commit_submissions commits a batch of prepared ones in one transaction
  // and publishes each. Every prepared submission must be committed, its
  // upload alive until then.
  class PreparedSubmission {
   public:
    PreparedSubmission();
    ~PreparedSubmission();
    PreparedSubmission(PreparedSubmission&&) noexcept;
    PreparedSubmission& operator=(PreparedSubmission&&) noexcept;
    // After commit_submissions: submit's status, and the id on kOk.
    Status status = Status::kInvalid;
    int id = 0;

   private:
    friend class Node;
    std::string queue;
    Upload* upload = nullptr;
    std::unique_ptr<Job> job;
  };
  // kOk with p prepared, else the status submit answers (nothing to commit).
  Status prepare_submission(const std::string& name, Upload& upload, const JobAttrs& a, PreparedSubmission& p,
                            const Requester& by = Requester::node_itself());
  // Commits the prepared submissions together (one flush); a failed commit
  // fails each as a single submit's would (kSpoolFailed). Sets each one's
  // status and id.
  void commit_submissions(const std::vector<PreparedSubmission*>& batch);
  // Delete, move and modify are allowed to the job's owner and to
  // operators; another requester gets kRefused (logged), the job unchanged.
  Status delete_job(const std::string& name, int id, const Requester& by = Requester::node_itself());
  Status move_job(const std::string& from, const std::string& to, int id,
                  const Requester& by = Requester::node_itself());
  Status modify_job(const std::string& name, int id, const std::string& new_name, int media, int copies,
                    int released, int priority, const Requester& by = Requester::node_itself());
  // The spool file of job id in queue name, for reading; "" when none or
  // when by is neither its owner nor an operator (logged).
  std::string job_file(const std::string& name, int id, const Requester& by = Requester::node_itself());
  // Accounting records (see Store::accounting); false when the store
  // cannot be read.
  bool accounting(std::time_t since, const std::string& queue, std::int64_t after, int limit,
                  std::vector<AccountingRecord>& out);

  // Despoolers. raise: kOk, kBusy already up, kRefused with message set;
  // status words 1-6 of the queue after the request go to qs.
  Status raise(const std::string& name, std::string& message, QueueStatus& qs);
  // stop: kOk accepted; kNotFound no such queue, kInvalid a word without
  // timing or action; kNotUp despooler not up. A stop at once, or any stop
  // while no job is in progress, is answered once it is applied, so the
  // status words that follow show it: at once when the despooler waits for
  // work (the request applies it), else by the despooler (at most about 2 s
  // later).
  Status stop(const std::string& name, int stop_word);
  // reset_stops: kOk, kNotFound. restart: kOk; kNotFound / kInvalid (a
  // choice outside 1 to 4); kNotUp no stopped job.
  Status reset_stops(const std::string& name);
  Status restart(const std::string& name, int choice);
  std::vector<DespoolerInfo> despoolers();

  // Waits, at most limit, until the despooler of queue name is down or
  // waits for work (idle, or stopped). false when it did not come to rest.
  bool await_rest(const std::string& name, std::chrono::milliseconds limit);

  // The job files: uploads, reads, the spool quota.
  JobFiles& files() { return *files_; }
  std::int64_t spool_used() const { return files_->used(); }

  // Counts for benchmarks and tests.
  int job_count();

  // Copies every queue with its status words and its jobs in plotting order,
  // the despoolers' progress and the counters into out, under the node's
  // lock as a listing reads them (http_source.cpp).
  void view(NodeSnapshot& out);

 private:
  struct Queue;
  class QueueDespoolModel;

  // Model (node.cpp, node_jobs.cpp, node_walk.cpp).
  Status set_all_field(PqField QueueProfile::*field, const std::string& text, const char* what);
  Queue* find_queue(const std::string& name);
  Queue* find_queue(std::int64_t qid);
  Job* find_job(const Queue* q, int id);
  void sort_queues();
  int queue_index(const Queue* q) const;
  void fill_view(const Queue* q, QueueView& out);
  void fill_status(const Queue* q, QueueStatus& s);
  const std::vector<int>& order(Queue* q);
  bool matches_njt(const Queue* q, const Job& j) const;
  void fill_job(const Queue* q, const Job& j, std::size_t pos, JobView& out) const;
  void touch(Queue* q);
  bool persist_job(const Job& j, AccountingRecord* rec = nullptr);
  struct CommitSlot;
  // data: a small job's bytes, kept in the store by the same commit (null:
  // the job's file was flushed before).
  bool commit_prepared(const std::vector<PreparedSubmission*>& batch, std::string& error);
  bool group_commit(CommitSlot& me);
  bool commit_batch(const std::vector<CommitSlot*>& batch, std::string& error);
  bool commit_grouped(std::unique_lock<std::mutex>& lk, std::function<bool(Store&)> write,
                      std::string& error);
  // A change committed in a group commit while what it touches is marked:
  // mark(true) before (under the lock), mark(false) after, then the changes
  // waiting on the marks are woken. A failed commit is logged as
  // "cannot <what>: <why>". Returns whether the commit is durable.
  bool commit_marked(std::unique_lock<std::mutex>& lk, const std::function<void(bool)>& mark,
                     std::function<bool(Store&)> write, const std::string& what);
  Status commit_queue_change(std::unique_lock<std::mutex>& lk, Queue* q, const StoredQueue& updated,
                             const std::function<bool(Store&)>& also, const char* what);
  Queue* settled_queue(std::unique_lock<std::mutex>& lk, const std::string& name, bool with_jobs);
  void submission_step(const char* step) const;
  // The steps of submit: the checks and the id reserved under the lock, the
  // job made durable without it, then the job added to its queue.
  Status reserve_submission(const std::string& name, const JobAttrs& a, bool file_ok, const std::string& why,
                            Job& j);
  bool place_submission(const std::string& name, Upload& upload, const Job& j);
  void abandon_submission(Upload& upload, int id);
  Status publish_submission(std::unique_ptr<Job> j);
  bool forget_job(int id, AccountingRecord* rec);
  bool remove_job(Job* j, JobOutcome o, const std::string& reason, bool even_if_store_fails = false);
  void drop_job(Job* j);
  void hold_job(Queue* q, Job* j, std::string reason, time_t when = 0, AccountingRecord* rec = nullptr);
  int next_free_id() const;
  bool refused(const Job& j, const Requester& by, const char* what, const std::string& queue) const;
  AccountingRecord accounting_record(const Queue* q, const Job& j, JobOutcome o, std::string reason) const;
  std::time_t accounting_horizon() const;
  void accounted(const AccountingRecord& r);
  bool autorun_of(const Queue* q) const;
  void load_jobs(std::vector<StoredJob>& js);
  void restore_small_jobs();
  std::string store_dir() const;
  std::set<int> reserved_ids_;  // ids of submissions in progress
  // Queue changes being committed: names taken by adds and renames, adds.
  std::set<std::string> pending_names_;
  int pending_adds_ = 0;
  // A queue or job change being committed has ended.
  std::condition_variable change_cv_;

  // The node's side of the despoolers (node_despoolers.cpp).
  std::unique_ptr<Queue> new_queue();
  Queue* settled_down(std::unique_lock<std::mutex>& lk, const std::string& name, bool with_jobs);
  void await_despooler(Queue* q, std::unique_lock<std::mutex>& lk);
  std::string check_output(const Queue* q, OutputTarget& t);

  std::mutex mu_;
  NodeConfig cfg_;
  std::shared_ptr<Outputs> outputs_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<JobFiles> files_;
  Store store_;
  std::vector<std::unique_ptr<Queue>> queues_;  // in name order
  std::array<std::unique_ptr<Job>, PQ_MAX_JOB_ID + 1> jobs_;
  int live_jobs_ = 0;
  std::int64_t next_seq_ = 1;
  int last_id_ = 0;               // the id given last
  std::int64_t last_serial_ = 0;  // the serial given last
  std::uint64_t next_queue_serial_ = 1;
  std::set<std::string> autorun_;
  bool shutdown_ = false;
  // Group commit: the first waiting member commits every change queued
  // meanwhile in one transaction.
  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  std::vector<CommitSlot*> commit_queue_;
  bool committing_ = false;
  // Since start, under the lock: jobs taken, plotted to their end, failed;
  // bytes written by the despoolers.
  struct Stats {
    std::uint64_t jobs_started = 0, jobs_finished = 0, jobs_failed = 0, bytes_plotted = 0;
    // Accounting records written, by queue name and outcome.
    std::map<std::pair<std::string, JobOutcome>, std::uint64_t> ended;
  } stats_;
  // A despooler changed state: applied or cleared a stop, decided what to
  // do next, or came down.
  std::condition_variable despooler_cv_;
};

}  // namespace vd
