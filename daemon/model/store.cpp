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

// The first layout, as stores written before owners and accounting hold
// it; migrate() brings it to kSchemaVersion.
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

// Version 0 -> 1: the job's owner, serial, held reason and time, submission
// and start times; the counters; the accounting records. Jobs kept from
// before get serials in submission order and no owner (only operators may
// change them); the last id given is the newest job's.
constexpr const char* kMigration1 =
    "ALTER TABLE jobs ADD COLUMN owner BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE jobs ADD COLUMN owner_key BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE jobs ADD COLUMN serial INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE jobs ADD COLUMN hold_reason BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE jobs ADD COLUMN hold_time INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE jobs ADD COLUMN submitted INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE jobs ADD COLUMN started INTEGER NOT NULL DEFAULT 0;"
    "UPDATE jobs SET serial = (SELECT COUNT(*) FROM jobs AS o"
    "  WHERE o.seq < jobs.seq OR (o.seq = jobs.seq AND o.id <= jobs.id));"
    "CREATE TABLE counters (one INTEGER PRIMARY KEY CHECK (one = 1), last_id INTEGER NOT NULL,"
    "  last_serial INTEGER NOT NULL);"
    "INSERT INTO counters VALUES (1, COALESCE((SELECT id FROM jobs ORDER BY seq DESC, id DESC LIMIT 1), 0),"
    "  (SELECT COUNT(*) FROM jobs));"
    "CREATE TABLE accounting (record INTEGER PRIMARY KEY AUTOINCREMENT, node BLOB NOT NULL,"
    "  queue BLOB NOT NULL, id INTEGER NOT NULL, serial INTEGER NOT NULL, name BLOB NOT NULL,"
    "  owner BLOB NOT NULL, bytes INTEGER NOT NULL, copies INTEGER NOT NULL, media INTEGER NOT NULL,"
    "  submitted INTEGER NOT NULL, started INTEGER NOT NULL, ended INTEGER NOT NULL, outcome TEXT NOT NULL,"
    "  reason BLOB NOT NULL);"
    "CREATE INDEX accounting_ended ON accounting (ended);"
    "PRAGMA user_version = 1;";

// Indexed by the value of JobOutcome, so the words must stand in the order of that enum. They are
// also what the outcome column holds: accounting() compares stored words with these, and a word
// changed here no longer matches the rows already written.
constexpr const char* kOutcomeNames[] = {"plotted", "failed", "deleted", "purged"};

// Statements are prepared per call: the store is used under the node's lock
// and changes are rare next to reads, which the in-memory model answers.
struct Stmt {
  // Stays null when preparing failed. Finalizing null does nothing, so callers may return early
  // without cleaning up.
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// SQLite takes its own copy (SQLITE_TRANSIENT), so v need not outlive the call. The length is
// passed along, so bytes after a NUL are kept, and an empty string is stored as an empty blob, not
// as NULL, which the NOT NULL columns would refuse.
void bind_blob(sqlite3_stmt* st, int col, const std::string& v) {
  sqlite3_bind_blob(st, col, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Free bytes of the file system of fd for an unprivileged writer; -1 when
// unknown.
long long free_bytes(int fd) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) return -1;
  // f_bavail counts units of f_frsize, not of f_bsize. Both are widened before multiplying so that
  // a large disk does not overflow.
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

// The value of the queues.name column: the profile's name up to its first NUL. The search is
// bounded by the field, since a name that fills it has no terminator.
std::string queue_key(const QueueProfile& p) {
  return std::string(p.queue_name.data(), strnlen(p.queue_name.data(), p.queue_name.size()));
}

}  // namespace

// The pointer is to static storage and never expires, which add_accounting() and the counter
// snapshots rely on. The value is not checked against the table's range.
const char* outcome_name(JobOutcome o) { return kOutcomeNames[static_cast<int>(o)]; }

// Also cleans up after an open() that failed half way: SQLite usually hands back a handle even
// when opening fails, and that handle must be closed too.
Store::~Store() {
  if (reader_) sqlite3_close(reader_);
  if (db_) sqlite3_close(db_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

// The order matters: the writing connection and the first layout, then the reserve, then the
// migration, and the reading connection last. Both connections are opened without SQLite's own
// mutex, so callers must serialize the use of each. After a failure err holds the message and
// whatever was opened is left to the destructor.
bool Store::open(const std::string& path, std::string& err, int busy_ms) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // Only when SQLite had no memory for a handle is db_ null, and then there is no handle to ask
    // for a message.
    err = "cannot open store " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, busy_ms);
  // WAL lets the reading connection work while a change is being written, and FULL syncs the log
  // at each commit, so a committed change outlasts a power loss. The schema creates only what is
  // absent and can run at every start.
  if (!exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") || !exec(kSchema)) {
    err = "cannot prepare store " + path + ": " + last_error();
    return false;
  }
  const std::string reserve = path + "-reserve";
  // O_NOFOLLOW makes the open fail if the reserve's path is a symbolic link. The file stays beside
  // the store between runs.
  reserve_fd_ = ::open(reserve.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (reserve_fd_ < 0) {
    err = "cannot open the store's reserve " + reserve + ": " + strerror(errno);
    return false;
  }
  // The result is ignored on purpose: a disk too short for the whole reserve does not stop the
  // start. Later commits that add or alter rows are refused until the reserve can be filled.
  take_reserve();
  if (!migrate(err)) {
    err = "cannot prepare store " + path + ": " + err;
    return false;
  }
  // Opened read-only, this connection cannot create anything, so it comes after the file and its
  // tables exist. Only accounting() reads through it.
  if (sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    err = "cannot open store " + path +
          " for reading: " + (reader_ ? sqlite3_errmsg(reader_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(reader_, busy_ms);
  return true;
}

// Brings the store from the version it holds to kSchemaVersion, each step
// one transaction. A store of a later version is refused, not changed.
bool Store::migrate(std::string& err) {
  // A file just created also reports user_version 0, so a new store takes the same path as an old
  // one: first layout, then migration.
  int version = -1;
  {
    // The inner block finalizes the statement before the migration's transaction begins.
    Stmt s{prepare("PRAGMA user_version")};
    if (!s.st || sqlite3_step(s.st) != SQLITE_ROW) {
      err = last_error();
      return false;
    }
    version = sqlite3_column_int(s.st, 0);
  }
  if (version > kSchemaVersion) {
    err = "it was written by a later version (schema " + std::to_string(version) + ", this daemon knows " +
          std::to_string(kSchemaVersion) + ")";
    return false;
  }
  if (version == 0) {
    Transaction tx(*this);
    // The migration sets user_version as its last statement, inside the transaction. If a step
    // fails and the transaction is rolled back, the store still says 0 and the next start runs the
    // whole step again.
    if (!tx || !exec(kMigration1) || !tx.commit()) {
      err = "cannot bring it to schema 1: " + last_error();
      return false;
    }
  }
  return true;
}

// Fills the reserve file up to kReserveBytes and returns true only when all of it is held.
// commit() uses that answer to admit or refuse a growing change.
bool Store::take_reserve() {
  if (reserve_bytes_ >= kReserveBytes) return true;
  // posix_fallocate claims real disk blocks, where merely setting the length could leave a hole
  // that holds no space. Ranges already allocated are left as they are, so repeating the call from
  // offset 0 is harmless.
  if (posix_fallocate(reserve_fd_, 0, kReserveBytes) == 0) {
    reserve_bytes_ = kReserveBytes;
    return true;
  }
  // A disk shorter of space than the reserve: as much of it as there is,
  // for the next deletion.
  const long long have = free_bytes(reserve_fd_) / 4096 * 4096 + reserve_bytes_;
  // The target is the free space in whole 4096-byte blocks plus what is held already. With 10000
  // bytes free and 8192 held, 10000 / 4096 * 4096 is 8192, so 16384 is tried, capped at
  // kReserveBytes. An unknown free space of -1 divides to 0, and nothing is tried.
  if (have > reserve_bytes_ && posix_fallocate(reserve_fd_, 0, std::min(have, kReserveBytes)) == 0)
    reserve_bytes_ = std::min(have, kReserveBytes);
  // Reported as false even when the file has just grown, so growing changes stay refused for this
  // attempt.
  return false;
}

// Gives the reserve back when the disk has less free than the reserve: the
// deletion then has room to write its journal pages.
void Store::free_space_for_deletion() {
  if (reserve_bytes_ == 0) return;
  const long long free = free_bytes(reserve_fd_);
  // An unknown free space (-1) also falls below the reserve, so in doubt the reserve is given up.
  if (free >= kReserveBytes) return;
  // If truncating fails, reserve_bytes_ keeps its value, because the blocks are still held. After
  // a success, commit() or rollback() tries to take the space back.
  if (ftruncate(reserve_fd_, 0) == 0) reserve_bytes_ = 0;
}

// The message has a lock of its own because accounting() reports errors under reader_mu_, while
// changes report theirs under other locks.
void Store::set_error(const char* msg) {
  std::lock_guard lk(error_mu_);
  error_ = msg;
}

// Runs every statement in sql and stops at the first that fails. Those before it have taken effect
// unless a surrounding transaction is rolled back.
bool Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    set_error(msg ? msg : "unknown error");
    // The message is allocated by SQLite and belongs to the caller; set_error has to copy it
    // before this line frees it.
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// Returns null after recording the error. The caller owns the statement and hands it to a Stmt,
// which finalizes it.
sqlite3_stmt* Store::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
    set_error(sqlite3_errmsg(db_));
    return nullptr;
  }
  return st;
}

// For statements that yield no rows: a returned row counts as failure just as an error does. An
// UPDATE or DELETE that matches nothing still ends in SQLITE_DONE and so succeeds.
bool Store::step_done(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    set_error(sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

// Appends to the containers without clearing them. On false they may hold part of the store, so
// the caller must not use them as a complete model.
bool Store::load(std::vector<StoredQueue>& queues, std::vector<StoredJob>& jobs,
                 std::set<std::string>& autorun, StoredCounters& counters) {
  {
    Stmt s{prepare("SELECT qid, profile, closed FROM queues ORDER BY qid")};
    if (!s.st) return false;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      StoredQueue q;
      q.qid = sqlite3_column_int64(s.st, 0);
      const void* blob = sqlite3_column_blob(s.st, 1);
      int n = sqlite3_column_bytes(s.st, 1);
      // The profile is stored as the raw bytes of the struct, so the blob's length is what tells
      // whether it fits this layout.
      if (blob && n == static_cast<int>(sizeof q.profile))
        std::memcpy(&q.profile, blob, sizeof q.profile);
      else
        continue;  // a row from an incompatible layout is skipped
      q.closed = sqlite3_column_int(s.st, 2);
      queues.push_back(q);
    }
    // The loop ends at any result other than a row. Only SQLITE_DONE means the table was read to
    // its end; anything else is a read error.
    if (rc != SQLITE_DONE) return false;
  }
  {
    Stmt s{
        prepare("SELECT id, qid, seq, name, comment, media, priority, copies, released, file, stopped,"
                " copies_done, offset, owner, owner_key, serial, hold_reason, hold_time, submitted, started"
                " FROM jobs ORDER BY id")};
    if (!s.st) return false;
    int rc;
    // Copies the column, since SQLite's pointer lasts only until the next step. An empty blob
    // comes back as a null pointer and becomes an empty string.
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
      // Name and comment are cut to the widths of their record fields, so an overlong stored value
      // does not enter the model.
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
      j.owner = text(13);
      j.owner_key = text(14);
      j.serial = sqlite3_column_int64(s.st, 15);
      j.hold_reason = text(16);
      j.hold_time = static_cast<std::time_t>(sqlite3_column_int64(s.st, 17));
      j.submitted = static_cast<std::time_t>(sqlite3_column_int64(s.st, 18));
      j.started = static_cast<std::time_t>(sqlite3_column_int64(s.st, 19));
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
      // A name of zero length gives a null pointer and is passed over.
      if (p) autorun.emplace(p, static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0)));
    }
    if (rc != SQLITE_DONE) return false;
  }
  {
    Stmt s{prepare("SELECT last_id, last_serial FROM counters WHERE one = 1")};
    if (!s.st) return false;
    int rc = sqlite3_step(s.st);
    // Without the row, counters keeps the values the caller gave it and the load still succeeds.
    if (rc == SQLITE_ROW) {
      counters.last_id = sqlite3_column_int(s.st, 0);
      counters.last_serial = sqlite3_column_int64(s.st, 1);
    } else if (rc != SQLITE_DONE) {
      return false;
    }
  }
  return true;
}

// On success tx_mu_ stays locked until commit() succeeds or rollback() runs, so one transaction is
// open at a time. On failure it is already released and neither may be called.
bool Store::begin() {
  tx_mu_.lock();
  grows_ = false;
  // IMMEDIATE takes SQLite's write lock now, so a busy database shows here and not at the first
  // change inside the transaction.
  if (exec("BEGIN IMMEDIATE;")) return true;
  tx_mu_.unlock();
  return false;
}

// On false the transaction is still open and tx_mu_ still locked: rollback() must follow, or the
// next begin() blocks for ever.
bool Store::commit() {
  const auto t0 = std::chrono::steady_clock::now();
  // A change that adds or alters rows may not use the reserve.
  if (grows_ && !take_reserve()) {
    set_error("database or disk is full: the store keeps its reserve for deletions");
    return false;
  }
  if (!exec("COMMIT;")) return false;
  // Measured in seconds and only for commits that succeeded; the time includes the reserve check
  // above.
  commit_latency_.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Takes back what a deletion gave up, still under tx_mu_. The change is already stored, so a
  // shortfall does not alter the result.
  take_reserve();
  tx_mu_.unlock();
  return true;
}

void Store::rollback() {
  // The result is ignored because SQLite may have ended the transaction by itself after an error
  // such as a full disk. The lock has to be released either way.
  exec("ROLLBACK;");
  take_reserve();
  tx_mu_.unlock();
}

// SQLite picks the qid, which is written back to q only on success. A second queue of the same
// name fails on the UNIQUE constraint.
bool Store::insert_queue(StoredQueue& q) {
  grows();
  Stmt s{prepare("INSERT INTO queues (name, profile, closed) VALUES (?, ?, ?)")};
  if (!s.st) return false;
  // The name column is derived from the profile each time, here and in update_queue(), so the two
  // cannot drift apart.
  std::string key = queue_key(q.profile);
  sqlite3_bind_blob(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.st, 2, &q.profile, sizeof q.profile, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 3, q.closed);
  if (!step_done(s.st)) return false;
  q.qid = sqlite3_last_insert_rowid(db_);
  return true;
}

// The row is found by qid, so the name itself may change. A qid without a row changes nothing and
// still returns true.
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
  // A transaction that has already grown keeps the reserve, since commit() would demand it back in
  // full.
  if (!grows_) free_space_for_deletion();
  // The stored bytes go first: their rows are found through the queue's jobs, and once those are
  // deleted the subquery would match nothing and leave the bytes behind.
  Stmt d{prepare("DELETE FROM job_data WHERE id IN (SELECT id FROM jobs WHERE qid = ?)")};
  Stmt a{prepare("DELETE FROM jobs WHERE qid = ?")};
  Stmt b{prepare("DELETE FROM queues WHERE qid = ?")};
  if (!d.st || !a.st || !b.st) return false;
  sqlite3_bind_int64(d.st, 1, qid);
  sqlite3_bind_int64(a.st, 1, qid);
  sqlite3_bind_int64(b.st, 1, qid);
  return step_done(d.st) && step_done(a.st) && step_done(b.st);
}

// Inserts the job or replaces the row with the same id. A replacement drops the old row entirely,
// so a column added to the table must be added here too, or each save would reset it to its
// default.
bool Store::put_job(const StoredJob& j) {
  grows();
  Stmt s{prepare(
      "INSERT OR REPLACE INTO jobs (id, qid, seq, name, comment, media, priority, copies, released,"
      " file, stopped, copies_done, offset, owner, owner_key, serial, hold_reason, hold_time, submitted,"
      " started) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")};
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
  // Bound as text up to the first NUL, unlike the name and comment, which are blobs with a length.
  sqlite3_bind_text(s.st, 10, j.file.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.st, 11, j.stopped);
  sqlite3_bind_int(s.st, 12, j.copies_done);
  sqlite3_bind_int64(s.st, 13, j.offset);
  bind_blob(s.st, 14, j.owner);
  bind_blob(s.st, 15, j.owner_key);
  sqlite3_bind_int64(s.st, 16, j.serial);
  bind_blob(s.st, 17, j.hold_reason);
  sqlite3_bind_int64(s.st, 18, static_cast<std::int64_t>(j.hold_time));
  sqlite3_bind_int64(s.st, 19, static_cast<std::int64_t>(j.submitted));
  sqlite3_bind_int64(s.st, 20, static_cast<std::int64_t>(j.started));
  return step_done(s.st);
}

bool Store::delete_job(int id) {
  if (!grows_) free_space_for_deletion();
  Stmt s{prepare("DELETE FROM jobs WHERE id = ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, id);
  // Removes the stored bytes along with the job, so a later job given the same id does not inherit
  // them. A job without stored bytes is no error.
  return step_done(s.st) && put_job_data(id, std::nullopt);
}

// Stores or replaces the job's bytes, or deletes them when data is nullopt. Only storing counts as
// growth, so delete_job() can come through here without needing the reserve at commit.
bool Store::put_job_data(int id, std::optional<std::string_view> data) {
  if (data) grows();
  Stmt s{prepare(data ? "INSERT OR REPLACE INTO job_data (id, data) VALUES (?, ?)"
                      : "DELETE FROM job_data WHERE id = ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, id);
  if (data) sqlite3_bind_blob(s.st, 2, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
  return step_done(s.st);
}

// Calls fn in ascending id order while the query is still open. The view points into SQLite's
// memory and ends with the call, so fn must copy what it wants to keep.
bool Store::for_each_job_data(const std::function<void(int, std::string_view)>& fn) {
  Stmt s{prepare("SELECT id, data FROM job_data ORDER BY id")};
  if (!s.st) return false;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(s.st, 1);
    const int n = sqlite3_column_bytes(s.st, 1);
    fn(sqlite3_column_int(s.st, 0),
       std::string_view(static_cast<const char*>(blob), blob ? static_cast<std::size_t>(n) : 0));
  }
  return rc == SQLITE_DONE;
}

// Repeating a call is harmless: switching on a name already present is ignored, and switching off
// an absent one deletes nothing. Both return true.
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

// The counters only move forward. With 41 stored as last_serial, a call with 40 or 41 changes
// nothing and still returns true, while 42 replaces both values. The one row is updated in place,
// and the call is not marked as growth.
bool Store::put_counters(const StoredCounters& c) {
  Stmt s{prepare("UPDATE counters SET last_id = ?, last_serial = ? WHERE one = 1 AND last_serial < ?")};
  if (!s.st) return false;
  sqlite3_bind_int(s.st, 1, c.last_id);
  sqlite3_bind_int64(s.st, 2, c.last_serial);
  sqlite3_bind_int64(s.st, 3, c.last_serial);
  return step_done(s.st);
}

// Writes one record and drops those that ended before drop_before. It does not call grows(), so a
// deletion can commit its record even while the reserve is given up.
bool Store::add_accounting(AccountingRecord& r, std::time_t drop_before) {
  Stmt s{
      prepare("INSERT INTO accounting (node, queue, id, serial, name, owner, bytes, copies, media, submitted,"
              " started, ended, outcome, reason) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)")};
  Stmt d{prepare("DELETE FROM accounting WHERE ended < ?")};
  if (!s.st || !d.st) return false;
  bind_blob(s.st, 1, r.node);
  bind_blob(s.st, 2, r.queue);
  sqlite3_bind_int(s.st, 3, r.id);
  sqlite3_bind_int64(s.st, 4, r.serial);
  bind_blob(s.st, 5, r.name);
  bind_blob(s.st, 6, r.owner);
  sqlite3_bind_int64(s.st, 7, r.bytes);
  sqlite3_bind_int(s.st, 8, r.copies);
  sqlite3_bind_int(s.st, 9, r.media);
  sqlite3_bind_int64(s.st, 10, static_cast<std::int64_t>(r.submitted));
  sqlite3_bind_int64(s.st, 11, static_cast<std::int64_t>(r.started));
  sqlite3_bind_int64(s.st, 12, static_cast<std::int64_t>(r.ended));
  // SQLITE_STATIC makes no copy, which is right here because the word lives in a static table.
  sqlite3_bind_text(s.st, 13, outcome_name(r.outcome), -1, SQLITE_STATIC);
  bind_blob(s.st, 14, r.reason);
  sqlite3_bind_int64(d.st, 1, static_cast<std::int64_t>(drop_before));
  if (!step_done(s.st)) return false;
  // Read straight after the insert, because the value belongs to the connection and a later insert
  // would change it. AUTOINCREMENT does not reuse the numbers of dropped records, so r.record
  // stays unique.
  r.record = sqlite3_last_insert_rowid(db_);
  return step_done(d.st);
}

// Appends up to limit records in ascending record number, beginning after the number given. To
// page, pass the last number received: after 0 with limit 100 may end at record 120 if some were
// filtered out, and the next call passes 120. It uses the reading connection under its own lock,
// so it does not wait for tx_mu_ and sees committed records only.
bool Store::accounting(std::time_t since, const std::string& queue, std::int64_t after, int limit,
                       std::vector<AccountingRecord>& out) {
  std::lock_guard lk(reader_mu_);
  Stmt s;
  if (sqlite3_prepare_v2(
          reader_,
          "SELECT record, node, queue, id, serial, name, owner, bytes, copies, media, submitted,"
          " started, ended, outcome, reason FROM accounting WHERE ended >= ? AND record > ?"
          " AND (length(?) = 0 OR queue = ?) ORDER BY record LIMIT ?",
          -1, &s.st, nullptr) != SQLITE_OK) {
    set_error(sqlite3_errmsg(reader_));
    return false;
  }
  sqlite3_bind_int64(s.st, 1, static_cast<std::int64_t>(since));
  sqlite3_bind_int64(s.st, 2, after);
  // The queue is bound twice: first for the length test, which switches the filter off for an
  // empty name, then for the comparison.
  bind_blob(s.st, 3, queue);
  bind_blob(s.st, 4, queue);
  sqlite3_bind_int(s.st, 5, limit);
  auto text = [&](int col) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(s.st, col));
    int n = sqlite3_column_bytes(s.st, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  };
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    AccountingRecord r;
    r.record = sqlite3_column_int64(s.st, 0);
    r.node = text(1);
    r.queue = text(2);
    r.id = sqlite3_column_int(s.st, 3);
    r.serial = sqlite3_column_int64(s.st, 4);
    r.name = text(5);
    r.owner = text(6);
    r.bytes = sqlite3_column_int64(s.st, 7);
    r.copies = sqlite3_column_int(s.st, 8);
    r.media = sqlite3_column_int(s.st, 9);
    r.submitted = static_cast<std::time_t>(sqlite3_column_int64(s.st, 10));
    r.started = static_cast<std::time_t>(sqlite3_column_int64(s.st, 11));
    r.ended = static_cast<std::time_t>(sqlite3_column_int64(s.st, 12));
    const std::string o = text(13);
    // A stored word found in no entry leaves r.outcome at its initial value.
    for (int i = 0; i < 4; ++i)
      if (o == kOutcomeNames[i]) r.outcome = static_cast<JobOutcome>(i);
    r.reason = text(14);
    out.push_back(std::move(r));
  }
  // Records read before the error stay in out, so a false result can come with a partial list.
  if (rc != SQLITE_DONE) {
    set_error(sqlite3_errmsg(reader_));
    return false;
  }
  return true;
}

}  // namespace vd
