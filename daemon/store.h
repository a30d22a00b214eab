// The daemon's durable store: queue profiles, jobs and node settings in
// SQLite, each change one transaction, with a reserve of disk space so that
// deletions commit on a full disk.
#pragma once

#include <cstdint>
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
  bool load(std::vector<StoredQueue>& queues, std::vector<StoredJob>& jobs, std::set<std::string>& autorun);

  // Every change below runs inside a Transaction (at the end of this file).
  // Transactions of different threads follow one another.
  // Each returns false when the statement failed (the caller rolls back).
  // Deletions may use the reserve; the others may not.
  bool insert_queue(StoredQueue& q);  // fills q.qid
  bool update_queue(const StoredQueue& q);
  bool delete_queue(std::int64_t qid);  // and its jobs
  bool put_job(const StoredJob& j);     // insert or replace
  bool delete_job(int id);
  bool set_autorun(const std::string& name, bool on);  // on: adds; off: deletes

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
