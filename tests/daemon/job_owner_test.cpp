// Jobs that belong to someone, in process: the owner the network side fixes
// at submit (two local users told apart through the peer-lookup seam), the
// rights of owners and operators, ids that follow the last one given and
// serials never given twice, the accounting record of every ended job, and
// the migration of a store of the first layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "accounting.h"
#include "daemon_client.h"
#include "http_view.h"
#include "log.h"
#include "log_capture.h"
#include "node.h"
#include "node_fakes.h"
#include "server.h"
#include "spool.h"
#include "test_support.h"

using vd::Status;
using namespace vdtest;

namespace {

using vktest::contains;

// The ids are expected to have no account, so an owner shows as the number itself, such as
// "54321".
constexpr uid_t kAlice = 54321, kBob = 54322, kOperator = 54399;

// A node and its plot port in process; the peer lookup names the user
// next_uid for each new connection, so one process plays several users.
class JobRights : public ::testing::Test {
 protected:
  void SetUp() override {
    vd::NodeConfig cfg;
    cfg.store_path = tmp.file("queues.db");
    cfg.spool_dir = tmp.file("spool");
    cfg.upload_dir = tmp.file("spool/upload");
    cfg.outputs = std::make_shared<FakeOutputs>();
    cfg.host_name = "plotnode";
    cfg.accounting_log = tmp.file("accounting.log");
    ASSERT_TRUE(vd::make_dirs(cfg.upload_dir));
    std::string err;
    ASSERT_TRUE(node.open(cfg, {}, {}, err)) << err;
    vd::ServerConfig scfg;
    // Port 0 lets the system pick a free port; as() asks the server for the one it got, which is
    // why listen comes before any client.
    scfg.port = 0;
    scfg.listen = "127.0.0.1";
    scfg.accept_versions = {"VKv10.0p11a"};
    scfg.host_name = "plotnode";
    // The group is meant not to exist, so operator rights come from daemon_user alone: kOperator
    // has them, alice and bob do not.
    scfg.operator_group = "no-such-group-here";
    scfg.daemon_user = kOperator;
    // Runs on the server's side of a new connection, while the test's thread sets next_uid; hence
    // the atomic. The socket is ignored, so every connection gets the user set last.
    scfg.peer_lookup = [this](int, std::string&) {
      vd::PeerCred cred;
      cred.uid = next_uid.load();
      return std::optional<vd::PeerCred>(cred);
    };
    server = std::make_unique<vd::Server>(node, scfg);
    ASSERT_TRUE(server->listen(err)) << err;
    thread = std::thread([this] { server->run(stop); });
  }
  void TearDown() override {
    stop = 1;
    // The thread uses server and node, so it must end before they are destroyed. It is not
    // joinable when SetUp stopped at a failed assertion before starting it.
    if (thread.joinable()) thread.join();
  }
  // A logged-in connection of user uid.
  std::unique_ptr<Client> as(uid_t uid) {
    // The user is set before the connection is made, and the login's answer is awaited before
    // returning. Otherwise a second as() could change next_uid before the first connection was
    // looked up, and alice's connection would become bob's.
    next_uid = uid;
    auto c = std::make_unique<Client>(server->port());
    EXPECT_EQ(c->login(), 0);  // answered: the connection was identified
    return c;
  }
  std::string owner_of(int id) {
    // Asks the node directly and not over the plot port, and searches every queue, so a job is
    // also found after a move.
    vd::NodeSnapshot s;
    node.view(s);
    for (const auto& q : s.queues)
      for (const auto& j : q.jobs)
        if (j.id == id) return j.owner;
    return "(none)";
  }
  std::vector<vd::AccountingRecord> records(const std::string& queue = "") {
    std::vector<vd::AccountingRecord> out;
    // An empty queue name selects the records of all queues.
    EXPECT_TRUE(node.accounting(0, queue, 0, 100, out));
    return out;
  }

  vktest::ScopedTempDir tmp;
  LogCapture log{tmp.file("log")};
  vd::Node node;
  std::unique_ptr<vd::Server> server;
  std::atomic<uid_t> next_uid{kAlice};
  volatile int stop = 0;
  std::thread thread;
};

int del(Client& c, const std::string& q, int id) {
  // Four characters and the closing zero: id 1 is sent as "   1", and 9999, the highest id, just
  // fits.
  char text[5];
  std::snprintf(text, sizeof text, "%4d", id);
  return c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, q.c_str(), 4, text);
}
int modify(Client& c, const std::string& q, int id, const char* name, int released) {
  return c.request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, q.c_str(), name, id, 3, 2, released, 70);
}
int move(Client& c, const std::string& from, const std::string& to, int id) {
  return c.request(PQ_REQ_MOVE_JOB, psCmd[PQ_REQ_MOVE_JOB].encode, from.c_str(), to.c_str(), id);
}
int open_job(Client& c, const std::string& q, int id) {
  return c.request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, q.c_str(), id, 1, 2034);
}

// Every field of the job as a listing shows it, to compare whole.
std::string listed(Client& c, const std::string& q, int id) {
  // A missing queue or job gives a text of its own, which differs from any listing with its bars,
  // so a job that vanished does not compare equal to one listed before.
  if (get_queue(c, q).status != 0) return "no queue";
  JobReply r = first_job(c, "", std::to_string(id));
  if (r.status != 0) return "no job";
  std::ostringstream o;
  o << r.job.job_name.data() << '|' << r.job.job_id << '|' << r.job.media << '|' << r.job.priority << '|'
    << r.job.copies << '|' << r.job.released << '|' << r.job.active << '|' << r.job.comment.data();
  return o.str();
}

}  // namespace

TEST_F(JobRights, OthersAreRefusedEveryChangeAndTheJobStaysAsItWas) {
  auto alice = as(kAlice);
  // The same request succeeds for the operator two lines on, so the refusal is due to who asks and
  // not to the profile.
  ASSERT_EQ(add_queue(*alice, make_profile("Q1", 3, "", "/tmp")), -1) << "alice is no operator";
  auto op = as(kOperator);
  ASSERT_EQ(add_queue(*op, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(add_queue(*op, make_profile("Q2", 3, "", "/tmp")), 0);
  const int id = upload(*alice, "Q1", plot_data(700), {"ALICE", 1, 50, 1, 1, "hers"});
  ASSERT_EQ(id, 1);
  EXPECT_EQ(owner_of(id), "54321") << "an account-less user is named by its id";
  const std::string before = listed(*alice, "Q1", id);

  auto bob = as(kBob);
  EXPECT_EQ(listed(*bob, "Q1", id), before) << "listings stay open";
  EXPECT_EQ(del(*bob, "Q1", id), -1);
  EXPECT_EQ(modify(*bob, "Q1", id, "BOB", 0), -1);
  EXPECT_EQ(move(*bob, "Q1", "Q2", id), -1);
  EXPECT_EQ(open_job(*bob, "Q1", id), -1);
  // A refused open must leave nothing open on bob's connection, or this read would return the
  // job's bytes after all.
  EXPECT_EQ(bob->request(PQ_REQ_READ, psCmd[PQ_REQ_READ].encode, 0, 512), -1) << "no file was opened";
  EXPECT_EQ(listed(*bob, "Q1", id), before);
  EXPECT_EQ(owner_of(id), "54321");
  // One log line is expected for each of the four refused requests. It names the user found by the
  // peer lookup apart from the host the client merely claims.
  for (const char* what : {"delete", "modify", "move", "reading the file"})
    EXPECT_TRUE(contains(log.text(), std::string(what) +
                                         " of job 1 on queue Q1 refused: uid 54322 at 127.0.0.1, "
                                         "claims host") &&
                contains(log.text(), "is neither its owner (54321) nor an operator"))
        << what << "\n"
        << log.text();
  EXPECT_TRUE(records().empty()) << "nothing ended";

  // Bob's own job is his; a copy he submits of hers would be his too.
  EXPECT_EQ(upload(*bob, "Q1", plot_data(512), {"BOB", 1, 50, 1, 1, ""}), 2);
  EXPECT_EQ(owner_of(2), "54322");
  EXPECT_EQ(modify(*bob, "Q1", 2, "BOB2", 0), 0);

  // An operator may change anyone's job; the owner changes, reads, moves and
  // deletes her own; the owner travels with a move.
  EXPECT_EQ(modify(*op, "Q1", id, "BYOP", 0), 0);
  std::string file;
  EXPECT_EQ(download(*alice, "Q1", id, file), -23);
  // The 700 bytes travel in blocks of 512, so the job's file holds two whole blocks, 1024 bytes.
  // The accounting record below counts the same.
  EXPECT_EQ(file.size(), 1024u);
  // Q1 is never raised here, so setting released to 1 plots nothing and the job can still be moved
  // and deleted.
  EXPECT_EQ(modify(*alice, "Q1", id, "MINE", 1), 0);
  EXPECT_EQ(move(*alice, "Q1", "Q2", id), 0);
  EXPECT_EQ(owner_of(id), "54321");
  EXPECT_EQ(del(*bob, "Q2", id), -1);
  EXPECT_EQ(del(*alice, "Q2", id), 0);
  EXPECT_EQ(del(*op, "Q1", 2), 0);

  const auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  // The record shows the job as it ended: in Q2, where the move put it, and under the last of its
  // names ALICE, BYOP and MINE.
  EXPECT_EQ(rs[0].queue, "Q2");
  EXPECT_EQ(rs[0].id, 1);
  EXPECT_EQ(rs[0].serial, 1);
  EXPECT_EQ(rs[0].name, "MINE");
  EXPECT_EQ(rs[0].owner, "54321");
  EXPECT_EQ(rs[0].node, "plotnode");
  EXPECT_EQ(rs[0].bytes, 1024);
  EXPECT_EQ(rs[0].outcome, vd::JobOutcome::kDeleted);
  EXPECT_TRUE(contains(rs[0].reason, "deleted by uid 54321 at 127.0.0.1")) << rs[0].reason;
  EXPECT_EQ(rs[0].started, 0) << "never plotted";
  EXPECT_GT(rs[0].submitted, 0);
  EXPECT_GE(rs[0].ended, rs[0].submitted);
  EXPECT_EQ(rs[1].serial, 2);
  EXPECT_EQ(rs[1].owner, "54322");
  EXPECT_TRUE(contains(rs[1].reason, "deleted by uid 54399")) << rs[1].reason;

  // After the deletes the ids are not given again at once.
  EXPECT_EQ(upload(*alice, "Q1", plot_data(512)), 3);
}

namespace {

// A node of its own with fake outputs, for the ends of jobs and for ids.
class NodeJobs : public ::testing::Test {
 protected:
  // Each call names the same store and log and shares the same files and outputs, so
  // open(config()) a second time acts as a restart of the node on what the first one left.
  vd::NodeConfig config() const {
    vd::NodeConfig cfg;
    cfg.store_path = tmp.file("queues.db");
    cfg.files = files;
    cfg.outputs = out;
    cfg.host_name = "plotnode";
    cfg.accounting_log = tmp.file("accounting.log");
    return cfg;
  }
  void open(vd::NodeConfig cfg) {
    // Assigning the new node destroys the one before it, so the old node has let go of the store
    // before open reads it again.
    node = std::make_unique<vd::Node>();
    std::string err;
    ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  }
  // Gives the job id, or the status code when the submission fails. The counter numbers the names
  // PLOT1, PLOT2 and so on over the whole test, also across a reopen.
  int submit(const std::string& queue, int released = 1, const vd::Requester& by = alice()) {
    auto up = kept_upload(*files, plot_data(600));
    ++uploads;
    vd::JobAttrs a;
    a.name = "PLOT" + std::to_string(uploads);
    a.copies = 2;
    a.media = 3;
    a.released = released;
    int id = 0;
    const Status st = node->submit(queue, *up, a, id, by);
    return st == Status::kOk ? id : vd::code(st);
  }
  static vd::Requester alice() { return {"alice", "uid 54321", false, "alice (uid 54321) at 127.0.0.1"}; }
  static vd::Requester bob() { return {"bob", "uid 54322", false, "bob (uid 54322) at 127.0.0.1"}; }
  std::vector<vd::AccountingRecord> records() {
    std::vector<vd::AccountingRecord> rs;
    EXPECT_TRUE(node->accounting(0, "", 0, 1000, rs));
    return rs;
  }

  vktest::ScopedTempDir tmp;
  std::shared_ptr<FakeOutputs> out = std::make_shared<FakeOutputs>();
  std::shared_ptr<MemoryJobFiles> files = std::make_shared<MemoryJobFiles>();
  std::unique_ptr<vd::Node> node;
  int uploads = 0;
};

}  // namespace

// One record per end: plotted, failed (held, its reason kept), deleted,
// purged, and purged with a deleted queue; a move is no end. Each is in the
// store, in accounting.log and in the counters by queue and outcome.
TEST_F(NodeJobs, EveryEndedJobLeavesOneAccountingRecord) {
  open(config());
  for (const char* q : {"Q1", "Q2", "Q3"})
    ASSERT_EQ(node->add_queue(make_profile(q, 1, tmp.file("line"))), Status::kOk);
  // Both jobs are submitted unreleased, so raising Q1 later does not plot them. They get ids 1 and
  // 2.
  const int held = submit("Q1", 0);
  const int moved = submit("Q1", 0);
  ASSERT_EQ(node->move_job("Q1", "Q2", moved, alice()), Status::kOk);
  std::string msg;
  QueueStatus qs{};
  ASSERT_EQ(node->raise("Q1", msg, qs), Status::kOk) << msg;
  const int plotted = submit("Q1");
  // The queue must be at rest before the outputs are made to fail; otherwise the failure could hit
  // this job, and the order of the records would not be fixed.
  ASSERT_TRUE(node->await_rest("Q1", std::chrono::seconds(10)));
  out->fail_open(true);
  const int failed = submit("Q1");
  ASSERT_TRUE(node->await_rest("Q1", std::chrono::seconds(10)));
  // Deletes the job held from the start, not the one that failed. That one stays in its queue and
  // has its record already.
  ASSERT_EQ(node->delete_job("Q1", held, alice()), Status::kOk);
  const int purged = submit("Q3", 0, bob());
  ASSERT_EQ(node->purge_queue("Q3"), Status::kOk);
  ASSERT_EQ(node->delete_queue("Q2"), Status::kOk);

  struct Want {
    int id;
    vd::JobOutcome outcome;
    const char* queue;
    const char* reason;
    bool started;
  };
  // In the order the jobs ended, not in that of submission: the ids run 3, 4, 1, 5, 2. Only the
  // two that reached the output have a start time.
  const Want want[] = {
      {plotted, vd::JobOutcome::kPlotted, "Q1", "", true},
      {failed, vd::JobOutcome::kFailed, "Q1", "cannot open the line: Permission denied", true},
      {held, vd::JobOutcome::kDeleted, "Q1", "deleted by alice (uid 54321) at 127.0.0.1", false},
      {purged, vd::JobOutcome::kPurged, "Q3", "queue purged", false},
      {moved, vd::JobOutcome::kPurged, "Q2", "queue deleted", false},
  };
  const auto rs = records();
  ASSERT_EQ(rs.size(), std::size(want));
  std::istringstream log(vktest::read_file(tmp.file("accounting.log")));
  for (std::size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rs[i];
    EXPECT_EQ(r.id, want[i].id);
    EXPECT_EQ(r.outcome, want[i].outcome);
    EXPECT_EQ(r.queue, want[i].queue);
    EXPECT_EQ(r.reason, want[i].reason);
    EXPECT_EQ(r.started > 0, want[i].started);
    // In a fresh store ids and serials both count from 1, so the two agree here; they part once
    // ids wrap.
    EXPECT_EQ(r.serial, want[i].id) << "one serial per submission, in order";
    EXPECT_EQ(r.owner, r.id == purged ? "bob" : "alice");
    EXPECT_EQ(r.node, "plotnode");
    EXPECT_EQ(r.bytes, 600);
    EXPECT_EQ(r.copies, 2);
    EXPECT_EQ(r.media, 3);
    std::string line;
    // The log is read in step with the records. It has no header line, as its first line must
    // already equal the first record's row.
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, vd::accounting_csv_row(r)) << "accounting.log holds the same row";
  }
  std::string extra;
  // A further line would mean an end was logged twice, or that the move was logged as one.
  EXPECT_FALSE(std::getline(log, extra)) << extra;

  vd::NodeSnapshot s;
  node->view(s);
  std::map<std::string, std::uint64_t> ended;
  // The key joins queue and outcome, as in "Q1 plotted". The moved job counts under Q2, where it
  // ended, and leaves no entry under Q1 for the move.
  for (const auto& e : s.counters.ended) ended[e.queue + " " + std::string(e.outcome)] = e.count;
  EXPECT_EQ(ended,
            (std::map<std::string, std::uint64_t>{
                {"Q1 plotted", 1}, {"Q1 failed", 1}, {"Q1 deleted", 1}, {"Q2 purged", 1}, {"Q3 purged", 1}}));
  const std::string metrics = vd::render_metrics(s, {});
  EXPECT_TRUE(contains(metrics, "virader_jobs_ended_total{queue=\"Q1\",outcome=\"failed\"} 1")) << metrics;

  // The records outlive the node; a query selects by queue after a record.
  node.reset();
  open(config());
  EXPECT_EQ(records().size(), std::size(want));
  std::vector<vd::AccountingRecord> q1;
  // The record number is a lower bound that is itself left out. Q1 has the records plotted, failed
  // and deleted; after the first, the last two remain.
  ASSERT_TRUE(node->accounting(0, "Q1", rs[0].record, 10, q1));
  ASSERT_EQ(q1.size(), 2u) << "after the first record, only Q1's";
  EXPECT_EQ(q1[0].id, failed);
}

TEST_F(NodeJobs, RecordsOlderThanTheRetentionAreDropped) {
  vd::NodeConfig cfg = config();
  cfg.accounting_days = 2;
  open(cfg);
  // The first open only creates the store with its tables. The node is closed again so that the
  // records can be written to the store directly.
  node.reset();
  {
    // Two records written three and one day ago.
    vd::Store store;
    std::string err;
    ASSERT_TRUE(store.open(cfg.store_path, err)) << err;
    vd::Transaction tx(store);
    vd::AccountingRecord old, recent;
    // With two days kept the limit is 172800 seconds: this record is 259200 seconds old and past
    // it, the other 86400 and within it.
    old.ended = std::time(nullptr) - 3 * 86400;
    recent.ended = std::time(nullptr) - 86400;
    // The chain stops at the first step that fails, so the commit is reached only when both
    // records were added.
    ASSERT_TRUE(tx && store.add_accounting(old, 0) && store.add_accounting(recent, 0) && tx.commit());
  }
  open(cfg);
  // Opening the store drops nothing: both records are still there. The old one goes when the next
  // job's end is recorded.
  ASSERT_EQ(records().size(), 2u);
  ASSERT_EQ(node->add_queue(make_profile("Q1", 3, "", "/tmp")), Status::kOk);
  // The inner submit runs first and gives the id to delete. That end adds a third record and drops
  // the oldest, which leaves two.
  ASSERT_EQ(node->delete_job("Q1", submit("Q1", 0)), Status::kOk);
  const auto rs = records();
  ASSERT_EQ(rs.size(), 2u) << "the record of three days ago went with the new one";
  EXPECT_EQ(rs[1].outcome, vd::JobOutcome::kDeleted);
}

namespace {

// Writes a store of the first layout, as the daemon wrote it before jobs had
// owners: queue Q1 and jobs of the given ids, in submission order, with
// their spool files.
void write_first_layout(const std::string& db, MemoryJobFiles& files, const std::vector<int>& ids) {
  sqlite3* s = nullptr;
  // In a void helper a failed ASSERT leaves only the helper, not the test that called it.
  ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE queues (qid INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, profile BLOB NOT NULL,"
      "  closed INTEGER NOT NULL);"
      "CREATE TABLE jobs (id INTEGER PRIMARY KEY, qid INTEGER NOT NULL, seq INTEGER NOT NULL, name BLOB NOT "
      "NULL,"
      "  comment BLOB NOT NULL, media INTEGER, priority INTEGER, copies INTEGER, released INTEGER,"
      "  file TEXT NOT NULL, stopped INTEGER, copies_done INTEGER, offset INTEGER);"
      "CREATE TABLE autorun (name BLOB PRIMARY KEY);";
  // The schema sets no user_version, so SQLite keeps its default of 0; the test checks for that 0
  // before the migration.
  ASSERT_EQ(sqlite3_exec(s, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(s);
  const QueueProfile p = make_profile("Q1", 3, "", "/tmp");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(s, "INSERT INTO queues VALUES (1, ?, ?, 0)", -1, &st, nullptr), SQLITE_OK);
  // Bound as a blob to match the column: SQLite never treats a text and a blob as equal, even with
  // the same bytes. The static binding holds because the literal and p outlive the step.
  sqlite3_bind_blob(st, 1, "Q1", 2, SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, &p, sizeof p, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  int seq = 0;
  for (int id : ids) {
    const std::string file = files.job_path(id);
    files.put(file, plot_data(512));
    ASSERT_EQ(sqlite3_prepare_v2(s, "INSERT INTO jobs VALUES (?, 1, ?, ?, '', 1, 50, 1, 0, ?, 0, 0, 0)", -1,
                                 &st, nullptr),
              SQLITE_OK);
    const std::string name = "OLD" + std::to_string(id);
    sqlite3_bind_int(st, 1, id);
    // The sequence counts the places in the list and ignores the ids: {9999, 1, 9998} gets 1, 2,
    // 3. This is what lets the test tell submission order from id order.
    sqlite3_bind_int(st, 2, ++seq);
    sqlite3_bind_blob(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // Every statement is finalized before this, as sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_close(s);
}

int user_version(const std::string& db) {
  sqlite3* s = nullptr;
  sqlite3_open(db.c_str(), &s);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s, "PRAGMA user_version", -1, &st, nullptr);
  // -1 stands for a version that could not be read, and no layout expected in these tests has it.
  int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(s);
  return v;
}

}  // namespace

// A store of the first layout keeps its jobs, which get serials in
// submission order and no owner (only operators may change them); the next
// id follows the newest job's, wraps after 9999 and skips the ids in use.
TEST_F(NodeJobs, AStoreOfTheFirstLayoutIsMigratedAndIdsWrapPastTheIdsInUse) {
  const vd::NodeConfig cfg = config();
  // The newest job is 9998, the last in the list, although 9999 is the highest id. Numbering
  // therefore starts just below the wrap, with the next two ids taken.
  write_first_layout(cfg.store_path, *files, {9999, 1, 9998});
  ASSERT_EQ(user_version(cfg.store_path), 0);
  open(cfg);
  EXPECT_EQ(user_version(cfg.store_path), vd::Store::kSchemaVersion);
  EXPECT_EQ(node->job_count(), 3);
  EXPECT_EQ(node->delete_job("Q1", 1, alice()), Status::kRefused) << "a job without an owner";
  EXPECT_EQ(node->modify_job("Q1", 1, "NEW", 0, 0, -1, 0, alice()), Status::kRefused);
  EXPECT_EQ(submit("Q1"), 2) << "after 9998: 9999 and 1 are in use";
  EXPECT_EQ(submit("Q1"), 3);
  // Without a requester the delete goes through, although alice was refused on a job that has no
  // owner.
  ASSERT_EQ(node->delete_job("Q1", 9999), Status::kOk);
  ASSERT_EQ(node->delete_job("Q1", 1), Status::kOk);

  // Opened again: nothing migrates twice; counters and owners were kept.
  open(cfg);
  // Three old jobs and two new ones, less the two deleted: 9998, 2 and 3 remain.
  EXPECT_EQ(node->job_count(), 3);
  // Ids 9999 and 1 are free again, but the count goes on from 3 and does not look back for gaps.
  EXPECT_EQ(submit("Q1"), 4);
  const auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, 9999);
  EXPECT_EQ(rs[0].serial, 1) << "the first submitted of the old jobs";
  EXPECT_EQ(rs[0].name, "OLD9999");
  EXPECT_EQ(rs[0].owner, "");
  EXPECT_GT(rs[0].submitted, 0) << "the job file's time";
  // Job 1 was the second submitted, so it has serial 2 although its id is the lowest.
  EXPECT_EQ(rs[1].serial, 2);
  vd::NodeSnapshot s;
  node->view(s);
  ASSERT_EQ(s.queues.size(), 1u);
  std::map<int, std::string> owners;
  for (const auto& j : s.queues[0].jobs) owners[j.id] = j.owner;
  EXPECT_EQ(owners, (std::map<int, std::string>{{2, "alice"}, {3, "alice"}, {4, "alice"}, {9998, ""}}));
  // The node is closed before the version is changed through a connection of the test's own.
  node.reset();

  // A store of a later layout is refused, not changed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  vd::Node later;
  std::string err;
  // Opening must fail before anything is written: the message names the schema found, and the
  // version read afterwards is still 7.
  EXPECT_FALSE(later.open(cfg, {}, {}, err));
  EXPECT_TRUE(contains(err, "written by a later version (schema 7")) << err;
  EXPECT_EQ(user_version(cfg.store_path), 7);
}

// The serial never repeats, also when the node held no job at its reopen.
TEST_F(NodeJobs, SerialsAreNeverGivenTwice) {
  open(config());
  ASSERT_EQ(node->add_queue(make_profile("Q1", 3, "", "/tmp")), Status::kOk);
  const int a = submit("Q1", 0);
  ASSERT_EQ(node->delete_job("Q1", a), Status::kOk);
  // No job is left in the store at this point, so the next serial cannot be worked out from the
  // jobs and has to be kept apart from them.
  open(config());
  const int b = submit("Q1", 0);
  ASSERT_EQ(node->delete_job("Q1", b), Status::kOk);
  const auto rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].serial, 1);
  EXPECT_EQ(rs[1].serial, 2);
  EXPECT_EQ(b, 2);
}

TEST(AccountingQuery, ParametersAreCheckedAndBounded) {
  struct Case {
    const char* query;
    bool ok;
    std::time_t since;
    const char* queue;
    int limit;
    bool csv;
  };
  // A date alone means midnight UTC, so 2026-01-01 equals 1767225600, and ten seconds past it ends
  // in 610. Without a limit 1000 applies; 1 to 10000 is accepted, while 0 and 10001 are refused.
  // Also refused are a time without its Z, a day that does not exist, a name of 17 letters, a
  // parameter given twice, an unknown one and a broken percent escape.
  const Case cases[] = {
      {"", true, 0, "", 1000, false},
      {"since=1767225600&queue=Q1&format=csv", true, 1767225600, "Q1", 1000, true},
      {"since=2026-01-01", true, 1767225600, "", 1000, false},
      {"since=2026-01-01T00%3A00%3A10Z&limit=10000&format=json", true, 1767225610, "", 10000, false},
      {"queue=A%2FB", true, 0, "A/B", 1000, false},
      {"since=2026-02-30", false, 0, "", 0, false},
      {"since=-1", false, 0, "", 0, false},
      {"since=99999999999999999999", false, 0, "", 0, false},
      {"since=2026-01-01T00:00:00", false, 0, "", 0, false},
      {"queue=", false, 0, "", 0, false},
      {"queue=A%20B", false, 0, "", 0, false},
      {"queue=ABCDEFGHIJKLMNOPQ", false, 0, "", 0, false},
      {"limit=0", false, 0, "", 0, false},
      {"limit=10001", false, 0, "", 0, false},
      {"format=xml", false, 0, "", 0, false},
      {"user=alice", false, 0, "", 0, false},
      {"queue=Q1&queue=Q2", false, 0, "", 0, false},
      {"since", false, 0, "", 0, false},
      {"queue=%zz", false, 0, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    vd::AccountingQuery q;
    std::string err;
    ASSERT_EQ(vd::parse_accounting_query(c.query, q, err), c.ok) << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      // For a refused query only the message counts. The other values of its row are fillers and
      // are not compared.
      continue;
    }
    EXPECT_EQ(q.since, c.since);
    EXPECT_EQ(q.queue, c.queue);
    EXPECT_EQ(q.limit, c.limit);
    EXPECT_EQ(q.csv, c.csv);
  }
}

TEST(AccountingCsv, TextsAreQuotedAndNeverReadAsFormulas) {
  vd::AccountingRecord r;
  r.record = 7;
  r.node = "plotnode";
  r.queue = "Q1";
  r.id = 12;
  r.serial = 40;
  // A spreadsheet would take a leading equals sign for a formula, so the row must carry the name
  // with an apostrophe before it.
  r.name = "=SUM(A1)";
  r.owner = "10.1.2.3 (ws7, claimed)";
  r.bytes = 1024;
  r.copies = 2;
  r.media = 1;
  r.submitted = 1767225600;
  r.ended = 1767225660;
  r.outcome = vd::JobOutcome::kFailed;
  r.reason = "refused \"/x\": no\nway";
  EXPECT_EQ(
      vd::accounting_csv_header(),
      "record,node,queue,id,serial,name,owner,bytes,copies,media,submitted,started,ended,outcome,reason");
  // Only fields that need quotes get them: the owner for its comma, the reason for its quotes,
  // which are doubled, and for its line break, which is kept. The start time was left at 0 and
  // becomes an empty field, hence the two commas in a row.
  EXPECT_EQ(vd::accounting_csv_row(r),
            "7,plotnode,Q1,12,40,'=SUM(A1),\"10.1.2.3 (ws7, claimed)\",1024,2,1,2026-01-01T00:00:00Z,,"
            "2026-01-01T00:01:00Z,failed,\"refused \"\"/x\"\": no\nway\"");
  // The byte 0xFF never occurs in valid UTF-8; the row holds U+FFFD in its place, the three bytes
  // EF BF BD.
  r.name = "A\xff";
  EXPECT_TRUE(contains(vd::accounting_csv_row(r), ",A\xEF\xBF\xBD,")) << "invalid UTF-8 replaced";
}
