// SQLite store of the daemon: schema, loading and the per-change statements.
#include "store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

namespace vd {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queues ("
    "  qid INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, profile BLOB NOT NULL, closed INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS jobs ("
    "  id INTEGER PRIMARY KEY, qid INTEGER NOT NULL, seq INTEGER NOT NULL, name BLOB NOT NULL,"
    "  comment BLOB NOT NULL, media INTEGER, priority INTEGER, copies INTEGER, released INTEGER,"
    "  file TEXT NOT NULL, stopped INTEGER, copies_done INTEGER, offset INTEGER);"
    "CREATE TABLE IF NOT EXISTS autorun (name BLOB PRIMARY KEY);"
    // The bytes of small job files, made durable by the commit that stores
    // the job; the spool file is restored from them after an interruption.
    "CREATE TABLE IF NOT EXISTS job_data (id INTEGER PRIMARY KEY, data BLOB NOT NULL);";

// Statements are prepared per call: the store is used under the node's lock
// and changes are rare next to reads, which the in-memory model answers.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

std::string queue_key(const QueueProfile& p) {
  return std::string(p.queue_name.data(), strnlen(p.queue_name.data(), p.queue_name.size()));
}

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

bool Store::open(const std::string& path, std::string& err, int busy_ms) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    err = "cannot open store " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, busy_ms);
  if (!exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") || !exec(kSchema)) {
    err = "cannot prepare store " + path + ": " + last_error();
    return false;
  }
  return true;
}

void Store::set_error(const char* msg) {
  std::lock_guard lk(error_mu_);
  error_ = msg;
}

bool Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    set_error(msg ? msg : "unknown error");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

sqlite3_stmt* Store::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
    set_error(sqlite3_errmsg(db_));
    return nullptr;
  }
  return st;
}

bool Store::step_done(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    set_error(sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

bool Store::load(std::vector<StoredQueue>& queues, std::vector<StoredJob>& jobs,
                 std::set<std::string>& autorun) {
  {
    Stmt s{prepare("SELECT qid, profile, closed FROM queues ORDER BY qid")};
    if (!s.st) return false;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      StoredQueue q;
      q.qid = sqlite3_column_int64(s.st, 0);
      const void* blob = sqlite3_column_blob(s.st, 1);
      int n = sqlite3_column_bytes(s.st, 1);
      if (blob && n == static_cast<int>(sizeof q.profile))
        std::memcpy(&q.profile, blob, sizeof q.profile);
      else
        continue;  // a row from an incompatible layout is skipped
      q.closed = sqlite3_column_int(s.st, 2);
      queues.push_back(q);
    }
    if (rc != SQLITE_DONE) return false;
  }
  {
    Stmt s{
        prepare("SELECT id, qid, seq, name, comment, media, priority, copies, released, file, stopped,"
                " copies_done, offset FROM jobs ORDER BY id")};
    if (!s.st) return false;
    int rc;
    auto text = [&](int col) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(s.st, col));
      int n = sqlite3_column_bytes(s.st, col);
      return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    };
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      StoredJob j;
      j.id = sqlite3_column_int(s.st, 0);
      j.qid = sqlite3_column_int64(s.st, 1);
      j.seq = sqlite3_column_int64(s.st, 2);
      j.name = text(3).substr(0, PQ_NAME_WIDTH);
      j.comment = text(4).substr(0, PQ_COMMENT_WIDTH);
      j.media = sqlite3_column_int(s.st, 5);
      j.priority = sqlite3_column_int(s.st, 6);
      j.copies = sqlite3_column_int(s.st, 7);
      j.released = sqlite3_column_int(s.st, 8);
      j.file = text(9);
      j.stopped = sqlite3_column_int(s.st, 10);
      j.copies_done = sqlite3_column_int(s.st, 11);
      j.offset = sqlite3_column_int64(s.st, 12);
      jobs.push_back(std::move(j));
    }
    if (rc != SQLITE_DONE) return false;
  }
  {
    Stmt s{prepare("SELECT name FROM autorun")};
    if (!s.st) return false;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(s.st, 0));
      if (p) autorun.emplace(p, static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0)));
    }
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

bool Store::begin() {
  tx_mu_.lock();
  if (exec("BEGIN IMMEDIATE;")) return true;
  tx_mu_.unlock();
  return false;
}

bool Store::commit() {
  const auto t0 = std::chrono::steady_clock::now();
  if (!exec("COMMIT;")) return false;
  commit_latency_.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  tx_mu_.unlock();
  return true;
}

void Store::rollback() {
  exec("ROLLBACK;");
  tx_mu_.unlock();
}

bool Store::insert_queue(StoredQueue& q) {
  Stmt s{prepare("INSERT INTO queues (name, profile, closed) VALUES (?, ?, ?)")};
  if (!s.st) return false;
  std::string key = queue_key(q.profile);
  sqlite3_bind_blob(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.st, 2, &q.profile, sizeof q.profile, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 3, q.closed);
  if (!step_done(s.st)) return false;
  q.qid = sqlite3_last_insert_rowid(db_);
  return true;
}

bool Store::update_queue(const StoredQueue& q) {
  Stmt s{prepare("UPDATE queues SET name = ?, profile = ?, closed = ? WHERE qid = ?")};
  if (!s.st) return false;
  std::string key = queue_key(q.profile);
  sqlite3_bind_blob(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.st, 2, &q.profile, sizeof q.profile, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 3, q.closed);
  sqlite3_bind_int64(s.st, 4, q.qid);
  return step_done(s.st);
}

bool Store::delete_queue(std::int64_t qid) {
  Stmt d{prepare("DELETE FROM job_data WHERE id IN (SELECT id FROM jobs WHERE qid = ?)")};
  Stmt a{prepare("DELETE FROM jobs WHERE qid = ?")};
  Stmt b{prepare("DELETE FROM queues WHERE qid = ?")};
  if (!d.st || !a.st || !b.st) return false;
  sqlite3_bind_int64(d.st, 1, qid);
  sqlite3_bind_int64(a.st, 1, qid);
  sqlite3_bind_int64(b.st, 1, qid);
  return step_done(d.st) && step_done(a.st) && step_done(b.st);
}

bool Store::put_job(const StoredJob& j) {
  Stmt s{
      prepare("INSERT OR REPLACE INTO jobs (id, qid, seq, name, comment, media, priority, copies, released,"
              " file, stopped, copies_done, offset) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, j.id);
  sqlite3_bind_int64(s.st, 2, j.qid);
  sqlite3_bind_int64(s.st, 3, j.seq);
  sqlite3_bind_blob(s.st, 4, j.name.data(), static_cast<int>(j.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.st, 5, j.comment.data(), static_cast<int>(j.comment.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 6, j.media);
  sqlite3_bind_int(s.st, 7, j.priority);
  sqlite3_bind_int(s.st, 8, j.copies);
  sqlite3_bind_int(s.st, 9, j.released);
  sqlite3_bind_text(s.st, 10, j.file.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 11, j.stopped);
  sqlite3_bind_int(s.st, 12, j.copies_done);
  sqlite3_bind_int64(s.st, 13, j.offset);
  return step_done(s.st);
}

bool Store::delete_job(int id) {
  Stmt s{prepare("DELETE FROM jobs WHERE id = ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, id);
  return step_done(s.st) && put_job_data(id, std::nullopt);
}

bool Store::put_job_data(int id, std::optional<std::string_view> data) {
  Stmt s{prepare(data ? "INSERT OR REPLACE INTO job_data (id, data) VALUES (?, ?)" : "DELETE FROM job_data WHERE id = ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, id);
  if (data) sqlite3_bind_blob(s.st, 2, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
  return step_done(s.st);
}

bool Store::for_each_job_data(const std::function<void(int, std::string_view)>& fn) {
  Stmt s{prepare("SELECT id, data FROM job_data ORDER BY id")};
  if (!s.st) return false;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(s.st, 1);
    const int n = sqlite3_column_bytes(s.st, 1);
    fn(sqlite3_column_int(s.st, 0), std::string_view(static_cast<const char*>(blob), blob ? static_cast<std::size_t>(n) : 0));
  }
  return rc == SQLITE_DONE;
}

bool Store::set_autorun(const std::string& name, bool on) {
  Stmt s{
      prepare(on ? "INSERT OR IGNORE INTO autorun (name) VALUES (?)" : "DELETE FROM autorun WHERE name = ?")};
  if (!s.st) return false;
  sqlite3_bind_blob(s.st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  return step_done(s.st);
}

}  // namespace vd
