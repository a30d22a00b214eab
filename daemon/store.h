// The daemon's durable store: queue profiles, jobs and node settings in
// SQLite, each change one transaction.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http_histogram.h"
#include "shar/pq_records.h"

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
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when absent) the store file. A change waits at most
  // busy_ms for another process's transaction on the file. false with err
  // set on failure.
  bool open(const std::string& path, std::string& err, int busy_ms = 5000);

  // Loads everything. false on a read failure.
  bool load(std::vector<StoredQueue>& queues, std::vector<StoredJob>& jobs, std::set<std::string>& autorun);

  // Every change below runs inside a Transaction (at the end of this file).
  // Transactions of different threads follow one another.
  // Each returns false when the statement failed (the caller rolls back).
  bool insert_queue(StoredQueue& q);  // fills q.qid
  bool update_queue(const StoredQueue& q);
  bool delete_queue(std::int64_t qid);  // and its jobs
  bool put_job(const StoredJob& j);     // insert or replace
  bool delete_job(int id);
  bool set_autorun(const std::string& name, bool on);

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
  sqlite3_stmt* prepare(const char* sql);
  bool step_done(sqlite3_stmt* st);
  sqlite3* db_ = nullptr;
  std::mutex tx_mu_;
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
