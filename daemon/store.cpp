// SQLite store of the daemon: schema, loading and the per-change statements.
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vd {
namespace {

// Keeps queues, jobs and autorun names in three SQLite tables, with a preallocated reserve file
// beside the database that can be given up to make room for deletions. begin() takes tx_mu_ and
// the database's write lock, the change methods prepare, bind and step their statements, and
// commit() or rollback() ends the transaction and releases the mutex. A growing transaction
// commits only while the reserve is whole. Profiles are stored as the raw bytes of their struct,
// so load() can judge a row only by its size. exec(), prepare() and step_done() record failure
// messages through set_error().
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queues ("
    "  qid INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, profile BLOB NOT NULL, closed INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS jobs ("
    "  id INTEGER PRIMARY KEY, qid INTEGER NOT NULL, seq INTEGER NOT NULL, name BLOB NOT NULL,"
    "  comment BLOB NOT NULL, media INTEGER, priority INTEGER, copies INTEGER, released INTEGER,"
    "  file TEXT NOT NULL, stopped INTEGER, copies_done INTEGER, offset INTEGER);"
    "CREATE TABLE IF NOT EXISTS autorun (name BLOB PRIMARY KEY);";

// Statements are prepared per call: the store is used under the node's lock
// and changes are rare next to reads, which the in-memory model answers.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  // Finalizing null is a no-op, so a failed prepare() needs no special case. Since each Stmt dies
  // with its method, no statement is still pending when COMMIT runs.
  ~Stmt() { sqlite3_finalize(st); }
};

// Free bytes of the file system of fd for an unprivileged writer; -1 when
// unknown.
long long free_bytes(int fd) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) return -1;
  // f_bavail counts units of f_frsize, so 1000 available blocks of 4096 bytes give 4096000. Both
  // are widened before the product is formed.
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

std::string queue_key(const QueueProfile& p) {
  // strnlen stops at the array's end, so a name that fills the whole field without a NUL is still
  // read correctly.
  return std::string(p.queue_name.data(), strnlen(p.queue_name.data(), p.queue_name.size()));
}

}  // namespace

Store::~Store() {
  // sqlite3_close refuses a connection with unfinalized statements; Stmt has finalized them all by
  // now.
  if (db_) sqlite3_close(db_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

bool Store::open(const std::string& path, std::string& err, int busy_ms) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and the message is read from
    // it. The destructor closes that handle.
    err = "cannot open store " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, busy_ms);
  // With WAL, synchronous=FULL syncs the log at each commit; a lower level could lose the latest
  // commits in a power failure.
  if (!exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") || !exec(kSchema)) {
    err = "cannot prepare store " + path + ": " + last_error();
    return false;
  }
  const std::string reserve = path + "-reserve";
  reserve_fd_ = ::open(reserve.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (reserve_fd_ < 0) {
    err = "cannot open the store's reserve " + reserve + ": " + strerror(errno);
    return false;
  }
  // The result is ignored on purpose: a store on a nearly full disk still opens, and deletions
  // remain possible.
  take_reserve();
  return true;
}

bool Store::take_reserve() {
  if (reserve_bytes_ >= kReserveBytes) return true;
  // posix_fallocate allocates real blocks, where extending the file with ftruncate could leave a
  // hole that holds no space. Ranges already allocated are left as they are.
  if (posix_fallocate(reserve_fd_, 0, kReserveBytes) == 0) {
    reserve_bytes_ = kReserveBytes;
    return true;
  }
  // A disk shorter of space than the reserve: as much of it as there is,
  // for the next deletion.
  const long long have = free_bytes(reserve_fd_) / 4096 * 4096 + reserve_bytes_;
  // Free space is rounded down to whole 4096-byte units: 10000 bytes free beside 8192 already
  // reserved give 8192 + 8192 = 16384, capped at kReserveBytes. An unknown free space of -1
  // divides to 0, so have equals reserve_bytes_ and nothing is tried. A partial reserve still
  // returns false.
  if (have > reserve_bytes_ && posix_fallocate(reserve_fd_, 0, std::min(have, kReserveBytes)) == 0)
    reserve_bytes_ = std::min(have, kReserveBytes);
  return false;
}

// Gives the reserve back when the disk has less free than the reserve: the
// deletion then has room to write its journal pages.
void Store::free_space_for_deletion() {
  if (reserve_bytes_ == 0) return;
  const long long free = free_bytes(reserve_fd_);
  if (free >= kReserveBytes) return;
  // The count drops to 0 only when the truncation worked, so reserve_bytes_ keeps matching the
  // file and a later take_reserve() knows to allocate again.
  if (ftruncate(reserve_fd_, 0) == 0) reserve_bytes_ = 0;
}

void Store::set_error(const char* msg) {
  // error_mu_ is separate from tx_mu_, so last_error() can be read while another thread is inside
  // a transaction.
  std::lock_guard lk(error_mu_);
  error_ = msg;
}

bool Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // set_error() copies the text, so msg can be freed right after; it may be null when SQLite had
    // no memory for it.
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
  // Only SQLITE_DONE counts as success. The statements passed here return no rows, so a busy
  // database, a constraint violation and a full disk all end in this branch.
  if (rc != SQLITE_DONE) {
    set_error(sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

// Appends to the three containers without clearing them. On false they may hold part of the data,
// so the caller must not use them as a complete load.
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
      // The size must match exactly, because the bytes are copied straight over the struct. Any
      // change to QueueProfile's size makes the rows stored before it unreadable here.
      if (blob && n == static_cast<int>(sizeof q.profile))
        std::memcpy(&q.profile, blob, sizeof q.profile);
      else
        continue;  // a row from an incompatible layout is skipped
      q.closed = sqlite3_column_int(s.st, 2);
      queues.push_back(q);
    }
    // The loop ends on the first result that is not a row; only SQLITE_DONE means that the table
    // was read to its end.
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
      // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
      // empty string.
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

// On success the mutex stays locked until commit() succeeds or rollback() runs, on the same
// thread. On failure it is already released, so rollback() must not follow.
bool Store::begin() {
  tx_mu_.lock();
  grows_ = false;
  // IMMEDIATE takes the write lock now, so waiting for another process happens here and not at the
  // first change, half-way through.
  if (exec("BEGIN IMMEDIATE;")) return true;
  tx_mu_.unlock();
  return false;
}

// A false return leaves both the transaction and tx_mu_ held; the caller must then call
// rollback(), as Transaction's destructor does.
bool Store::commit() {
  const auto t0 = std::chrono::steady_clock::now();
  // A change that adds or alters rows may not use the reserve.
  if (grows_ && !take_reserve()) {
    set_error("database or disk is full: the store keeps its reserve for deletions");
    return false;
  }
  if (!exec("COMMIT;")) return false;
  commit_latency_.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Refills what a deletion may have given back, still under the mutex. The changes are already
  // durable, so a shortfall here does not make the commit fail.
  take_reserve();
  tx_mu_.unlock();
  return true;
}

void Store::rollback() {
  exec("ROLLBACK;");
  take_reserve();
  tx_mu_.unlock();
}

// A name already in use violates the UNIQUE column and returns false.
bool Store::insert_queue(StoredQueue& q) {
  grows();
  Stmt s{prepare("INSERT INTO queues (name, profile, closed) VALUES (?, ?, ?)")};
  if (!s.st) return false;
  std::string key = queue_key(q.profile);
  sqlite3_bind_blob(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.st, 2, &q.profile, sizeof q.profile, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 3, q.closed);
  if (!step_done(s.st)) return false;
  // qid is an INTEGER PRIMARY KEY and thus the rowid SQLite assigned. The transaction's mutex
  // keeps another thread's insert from coming between.
  q.qid = sqlite3_last_insert_rowid(db_);
  return true;
}

// The name column is rewritten along with the profile, so the two cannot drift apart. A qid
// without a row matches nothing and still returns true.
bool Store::update_queue(const StoredQueue& q) {
  grows();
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
  // A transaction marked as growing may not draw on the reserve, even for its deletions.
  if (!grows_) free_space_for_deletion();
  Stmt a{prepare("DELETE FROM jobs WHERE qid = ?")};
  Stmt b{prepare("DELETE FROM queues WHERE qid = ?")};
  if (!a.st || !b.st) return false;
  sqlite3_bind_int64(a.st, 1, qid);
  sqlite3_bind_int64(b.st, 1, qid);
  // The schema has no foreign key, so the jobs are deleted explicitly. If the second statement
  // fails, the caller's rollback restores them.
  return step_done(a.st) && step_done(b.st);
}

// Replaces the whole row with the same id, so the caller must pass every field and not just the
// changed ones.
bool Store::put_job(const StoredJob& j) {
  grows();
  Stmt s{
      prepare("INSERT OR REPLACE INTO jobs (id, qid, seq, name, comment, media, priority, copies, released,"
              " file, stopped, copies_done, offset) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, j.id);
  sqlite3_bind_int64(s.st, 2, j.qid);
  sqlite3_bind_int64(s.st, 3, j.seq);
  // Bound by length, so NULs inside the name survive; the file text below is bound up to its first
  // NUL.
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
  if (!grows_) free_space_for_deletion();
  Stmt s{prepare("DELETE FROM jobs WHERE id = ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, id);
  return step_done(s.st);
}

// Repeating a call is harmless: an existing name is ignored on insert, and deleting an absent one
// succeeds.
bool Store::set_autorun(const std::string& name, bool on) {
  if (on)
    grows();
  else if (!grows_)
    free_space_for_deletion();
  Stmt s{
      prepare(on ? "INSERT OR IGNORE INTO autorun (name) VALUES (?)" : "DELETE FROM autorun WHERE name = ?")};
  if (!s.st) return false;
  sqlite3_bind_blob(s.st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  return step_done(s.st);
}

}  // namespace vd
