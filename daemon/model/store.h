// The daemon's durable store: queue profiles, jobs and node settings in
// SQLite, each change one transaction, with a reserve of disk space so that
// deletions commit on a full disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"
#include "wire/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vd {

struct StoredQueue {
  std::int64_t qid = 0;
  QueueProfile profile{};  // texts NUL-padded
  int closed = 0;
};

struct StoredJob {
  int id = 0;
  std::int64_t qid = 0;
  std::int64_t seq = 0;  // submission order
  std::string name;      // at most 16
  std::string comment;   // at most 44
  int media = 0, priority = 0, copies = 1, released = 1;
  std::string file;     // spool file specification
  int stopped = 0;      // stopped part-way by an operator
  int copies_done = 0;  // progress of a stopped job
  std::int64_t offset = 0;
  // Why and when the job was last held (an output failure, a kill, a
  // client's request); "" and 0 while it is released.
  std::string hold_reason;
  time_t hold_time = 0;
  // Who submitted it, fixed by the daemon: owner as shown ("alice", or a
  // remote peer's address and claimed host), owner_key as compared for the
  // rights ("uid 1000", "addr 10.1.2.3"; empty: nobody but operators).
  std::string owner, owner_key;
  std::int64_t serial = 0;    // never given to another job of this store
  std::time_t submitted = 0;  // Unix seconds of the submission
  std::time_t started = 0;    // of the current (or last) plotting run; 0 never
  // Records why and when the job is held (released off is the caller's).
  void set_hold(std::string reason, std::time_t when) {
    hold_reason = std::move(reason);
    hold_time = when;
  }
};

// How a job ended, for its accounting record.
enum class JobOutcome { kPlotted, kFailed, kDeleted, kPurged };
// "plotted", "failed", "deleted", "purged".
const char* outcome_name(JobOutcome o);

// One accounting record: a job that ended.
struct AccountingRecord {
  std::int64_t record = 0;  // the store's number of the record, ascending
  std::string node, queue;
  int id = 0;
  std::int64_t serial = 0;
  std::string name, owner;
  std::int64_t bytes = 0;
  int copies = 0, media = 0;
  std::time_t submitted = 0, started = 0, ended = 0;  // 0: not known / never started
  JobOutcome outcome = JobOutcome::kPlotted;
  std::string reason;
};

// The counters that survive restarts: the id and serial given last.
struct StoredCounters {
  int last_id = 0;
  std::int64_t last_serial = 0;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when absent) the store file. A change waits at most
  // busy_ms for another process's transaction on the file. false with err
  // set on failure. Beside it, PATH-reserve holds kReserveBytes of the disk
  // (not being able to take them at once is no failure: they are taken at
  // the next change).
  bool open(const std::string& path, std::string& err, int busy_ms = 5000);

  // The space kept for deletions: a transaction that only deletes gives the
  // reserve back before it writes when the disk is short of space, so that
  // it commits on a full disk; any other change first takes the reserve
  // again and fails ("the disk is full") when it cannot. 4 MiB: deleting a
  // queue of 9,999 jobs writes about 1.2 MiB of journal pages.
  static constexpr long long kReserveBytes = 4LL << 20;
  // True while the whole reserve is held.
  bool reserve_held() const { return reserve_bytes_ >= kReserveBytes; }

  // Loads everything. false on a read failure.
  bool load(std::vector<StoredQueue>& queues, std::vector<StoredJob>& jobs, std::set<std::string>& autorun,
            StoredCounters& counters);

  // Every change below runs inside a Transaction (at the end of this file).
  // Transactions of different threads follow one another.
  // Each returns false when the statement failed (the caller rolls back).
  // Deletions may use the reserve; the others may not.
  bool insert_queue(StoredQueue& q);  // fills q.qid
  bool update_queue(const StoredQueue& q);
  bool delete_queue(std::int64_t qid);  // and its jobs
  bool put_job(const StoredJob& j);     // insert or replace
  bool delete_job(int id);              // and its data
  // The bytes of a small job's file (nullopt: none kept); kept with the job
  // so that one commit makes the job and its data durable.
  bool put_job_data(int id, std::optional<std::string_view> data);
  // Calls fn for every job's kept bytes, in id order.
  bool for_each_job_data(const std::function<void(int, std::string_view)>& fn);
  bool set_autorun(const std::string& name, bool on);  // on: adds; off: deletes
  // Keeps c unless the stored counters are of a later serial (submissions
  // of one group commit may be written in any order).
  bool put_counters(const StoredCounters& c);
  // Adds an accounting record (numbering it in r.record) and drops those
  // that ended before drop_before (the retention).
  bool add_accounting(AccountingRecord& r, std::time_t drop_before);

  // Accounting records that ended at or after since, of queue (empty: any),
  // after record number after, in record order (the order they ended), at
  // most limit of them. Read on a connection of its own, so that it never
  // holds up a commit (the journal lets readers and the writer overlap);
  // any thread. false on a read failure.
  bool accounting(std::time_t since, const std::string& queue, std::int64_t after, int limit,
                  std::vector<AccountingRecord>& out);

  // The schema version this build writes (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  // The last failure's message; read by any thread.
  std::string last_error() const {
    std::lock_guard lk(error_mu_);
    return error_;
  }
  // Durations of the commits since the store was opened.
  Histogram::Counts commit_latency() const { return commit_latency_.counts(); }

 private:
  // A transaction around several changes; commit() makes them durable
  // before it returns. begin() waits for the transaction in progress. After
  // a successful begin() the transaction ends with commit() or, when a step
  // or the commit failed, rollback().
  friend class Transaction;
  bool begin();
  bool commit();
  void rollback();
  bool exec(const char* sql);
  bool migrate(std::string& err);
  sqlite3_stmt* prepare(const char* sql);
  bool step_done(sqlite3_stmt* st);
  // The reserve: taken (its blocks allocated; on a disk short of space as
  // much as there is, and false) or given back (truncated).
  bool take_reserve();
  void free_space_for_deletion();
  void grows() { grows_ = true; }
  sqlite3* db_ = nullptr;
  int reserve_fd_ = -1;
  long long reserve_bytes_ = 0;  // allocated to the reserve file
  bool grows_ = false;           // the open transaction adds or changes rows
  std::mutex tx_mu_;
  sqlite3* reader_ = nullptr;  // read-only, for the accounting reads
  std::mutex reader_mu_;
  void set_error(const char* msg);
  mutable std::mutex error_mu_;
  std::string error_;
  Histogram commit_latency_;
};

// One store transaction, rolled back at scope exit unless committed:
//   Transaction tx(store);
//   if (!tx || !store.put_job(j) || !tx.commit()) return failure;
class Transaction {
 public:
  explicit Transaction(Store& s) : store_(s), open_(s.begin()) {}
  ~Transaction() {
    if (open_) store_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // False when the transaction could not begin.
  explicit operator bool() const { return open_; }
  // Makes the changes durable. false when it failed (the destructor then
  // rolls back).
  bool commit() {
    if (!open_ || !store_.commit()) return false;
    open_ = false;
    return true;
  }

 private:
  Store& store_;
  bool open_;
};

}  // namespace vd
