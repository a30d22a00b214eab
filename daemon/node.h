// The plot node: queues, jobs and despoolers held in memory in front of the
// store. Every operation takes the node's lock, changes memory and store in
// one transaction and answers with the request's status.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shar/pq_records.h"
#include "store.h"

namespace vd {

struct NodeConfig {
  std::string store_path;  // SQLite file
  std::string spool_dir;   // job files
  std::string upload_dir;  // job files being uploaded
  int max_queues = 256;
  long throttle = 0;      // bytes per second, 0 unthrottled
  std::string host_name;  // shown for despoolers in the users list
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
  int cursor = 0;  // 1-based position in despooler order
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

// Status codes the node answers beyond 0.
enum : int {
  kNotFound = -1,  // no such queue or job; or a refusal
  kNoQueues = -2,
  kEndOfFile = -23,
};

class Node {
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

  const NodeConfig& config() const { return cfg_; }

  // Queue fetches: 0, -1 not found / no more, -2 (by name) no queues at all.
  int get_queue(const std::string& name, QueueView& out, std::int64_t& qid);
  int first_queue(QueueView& out, std::int64_t& qid);
  int next_queue(int cursor, QueueView& out, std::int64_t& qid);

  // Add / modify (the queue qid) / delete / purge. 0 or negative.
  int add_queue(const QueueProfile& p);
  int modify_queue(std::int64_t qid, const QueueProfile& p);
  int delete_queue(const std::string& name);
  int purge_queue(const std::string& name);
  int set_njt(const std::string& name, const char* njt_name, const char* njt_id, int media, int priority);
  int set_closed(const std::string& name, int closed);
  int set_all_directories(const std::string& dir);
  int set_all_message_lines(const std::string& line);

  // Job walk of queue qid (name, when not empty, selects the queue instead).
  // 0 with out filled; -1 no (further) job, count still set; -2 no queue.
  int first_job(std::int64_t& qid, const std::string& name, const Selection& sel, JobView& out);
  int next_job(std::int64_t qid, const Selection& sel, int cursor, JobView& out);

  // Submit the complete upload file at upload_path into queue name: the id
  // (1..9999) or negative; on success the file has become the job's.
  int submit(const std::string& name, const std::string& upload_path, const JobAttrs& a);
  int delete_job(const std::string& name, int id);
  int move_job(const std::string& from, const std::string& to, int id);
  int modify_job(const std::string& name, int id, const std::string& new_name, int media, int copies,
                 int released, int priority);
  // The spool file of job id in queue name, for reading; "" when none.
  std::string job_file(const std::string& name, int id);

  // Despoolers. raise: 0, -2 already up, -1 with message set; status words
  // 1-6 of the queue after the request go to qs.
  int raise(const std::string& name, std::string& message, QueueStatus& qs);
  // stop: 0 accepted; -1 no such queue or a word without timing or action;
  // -2 despooler not up. A stop at once, or any stop while no job is in
  // progress, is answered once the despooler has applied it (at most about
  // 2 s later), so the status words that follow show it.
  int stop(const std::string& name, int stop_word);
  // reset_stops: 0, -1 no such queue. restart: 0; -1 no such queue or a
  // choice outside 1 to 4; -2 no stopped job.
  int reset_stops(const std::string& name);
  int restart(const std::string& name, int choice);
  std::vector<DespoolerInfo> despoolers();

  // Counts for benchmarks and tests.
  int job_count();

 private:
  int set_all_field(PqField QueueProfile::*field, const std::string& text, const char* what);
  struct Job;
  struct Queue;
  enum class Outcome { kDone, kStopped, kFailed, kShutdown };

  Queue* find_queue(const std::string& name);
  Queue* find_queue(std::int64_t qid);
  int queue_index(const Queue* q) const;
  void fill_view(const Queue* q, QueueView& out);
  void fill_status(const Queue* q, QueueStatus& s);
  const std::vector<int>& order(Queue* q);
  bool matches_njt(const Queue* q, const Job& j) const;
  int job_walk(Queue* q, const Selection& sel, int after, JobView& out);
  void touch(Queue* q);
  bool persist_job(const Job& j);
  void remove_job(Job* j, bool remove_file);
  int lowest_free_id() const;
  std::set<int> reserved_ids_;  // ids of submissions in progress
  bool autorun_of(const Queue* q) const;

  void despooler_main(Queue* q);
  bool apply_idle_stop(Queue* q);
  Job* pick_job(Queue* q);
  Outcome plot_job(Queue* q, Job* j, std::unique_lock<std::mutex>& lk, std::string& why);
  void notify_line(const Queue* q, const std::string& text);
  void join_exited(Queue* q);
  void await_despooler(Queue* q, std::unique_lock<std::mutex>& lk);
  void settled(Queue* q);

  std::mutex mu_;
  NodeConfig cfg_;
  Store store_;
  std::vector<std::unique_ptr<Queue>> queues_;  // in name order
  std::array<std::unique_ptr<Job>, PQ_MAX_JOB_ID + 1> jobs_;
  int live_jobs_ = 0;
  std::int64_t next_seq_ = 1;
  std::set<std::string> autorun_;
  bool shutdown_ = false;
  // A despooler applied or cleared a stop, decided what to do next, or
  // came down.
  std::condition_variable despooler_cv_;
};

}  // namespace vd
