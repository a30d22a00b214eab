// The node's changes against its store, in process: changes the store
// refuses, files that are no plot files, concurrent changes in group commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "daemon_client.h"
#include "http_view.h"
#include "log.h"
#include "log_capture.h"
#include "node.h"
#include "node_despooler_fixture.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"
#include "wire/field_text.h"

using namespace node_test;
using vd::Status;
using vdtest::FakeCopy;
using vdtest::LogCapture;

// Every change the store cannot take (here: another process holds its write
// lock) answers a failure the console reports, and memory stays as it was.
TEST_F(NodeDespoolerUnthrottled, ChangesTheStoreRefusesAnswerAFailureAndChangeNothing) {
  // The assignment destroys the fixture's node before open runs, so two nodes never work on the
  // store together. A new one is needed because the busy wait is part of the config handed to
  // open.
  node = std::make_unique<vd::Node>();
  vd::NodeConfig cfg = config(0);
  // The lock is held through the whole table, so a longer wait would only slow the test down.
  cfg.store_busy_ms = 20;
  std::string err;
  ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  ASSERT_EQ(node->add_queue(vdtest::make_profile("Q2", 1, file("line"))), Status::kOk);
  const int id = submit(data, 1, 0);
  // Made before the lock is taken and used twice: the refused submission must leave it usable for
  // the one that succeeds at the end.
  const auto spare = vdtest::kept_upload(*files, data);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once. A plain BEGIN takes no lock until a
  // statement needs one, so the node's changes would still go through.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  vd::QueueView v;
  std::int64_t qid = 0;
  // modify_queue takes the queue's id, not its name, so the id is looked up here. The table's
  // lambda captures qid by reference, so it must keep this value until the table has run.
  ASSERT_EQ(node->get_queue("Q2", v, qid), Status::kOk);
  QueueProfile renamed = v.profile;
  // Three bytes are copied, "Q3" and its terminating NUL, so the field ends right after the new
  // name.
  std::memcpy(renamed.queue_name.data(), "Q3", 3);
  int new_id = 0;
  struct Case {
    const char* what;
    std::function<Status()> change;
    // The number vd::code makes of the answer: -1 for the refused queue and job changes, -4 for
    // the refused submission.
    int want;
  } cases[] = {
      {"add queue", [&] { return node->add_queue(vdtest::make_profile("Q9", 1, file("line"))); }, -1},
      {"modify queue", [&] { return node->modify_queue(qid, renamed); }, -1},
      {"delete queue", [&] { return node->delete_queue("Q2"); }, -1},
      {"purge", [&] { return node->purge_queue("Q1"); }, -1},
      {"next job template", [&] { return node->set_njt("Q1", "X", "   1", 0, 0); }, -1},
      {"closed", [&] { return node->set_closed("Q1", 1); }, -1},
      {"directories", [&] { return node->set_all_directories("/tmp"); }, -1},
      {"delete job", [&] { return node->delete_job("Q1", id); }, -1},
      {"move job", [&] { return node->move_job("Q1", "Q2", id); }, -1},
      {"modify job", [&] { return node->modify_job("Q1", id, "NEW", 0, 2, -1, 0); }, -1},
      {"submit", [&] { return node->submit("Q1", *spare, vd::JobAttrs{}, new_id); }, -4},
  };
  // The changes run one after another on this thread, so each is refused by itself. The failed
  // group commit has its own test below.
  for (auto& k : cases) EXPECT_EQ(vd::code(k.change()), k.want) << k.what;
  // Gives the write lock back with nothing written. This must come before the delete and the
  // submission at the end, which expect kOk.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // One record shows three refusals: the delete and the move left the job in Q1, and the modify
  // left its name and its single copy instead of "NEW" and 2.
  JobRecord r = job(id);
  EXPECT_EQ(r.job_id, id) << "the job is still in Q1";
  EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "PLOT1");
  EXPECT_EQ(r.copies, 1);
  // Q9 would exist after the refused add, Q2 would be gone after the refused delete, and Q3 would
  // exist after the refused rename.
  EXPECT_EQ(node->get_queue("Q9", v, qid), Status::kNotFound);
  EXPECT_EQ(node->get_queue("Q2", v, qid), Status::kOk);
  EXPECT_EQ(node->get_queue("Q3", v, qid), Status::kNotFound);
  EXPECT_EQ(status().closed, 0);
  EXPECT_EQ(node->job_count(), 1);
  EXPECT_EQ(files->contents(spare->name()), data) << "a failed submission leaves the upload in place";
  // Once the store takes changes again they go through.
  EXPECT_EQ(node->delete_job("Q1", id), Status::kOk);
  // The same upload is accepted now, and new_id names the job whose spool file must hold the
  // upload's bytes.
  EXPECT_EQ(node->submit("Q1", *spare, vd::JobAttrs{}, new_id), Status::kOk);
  EXPECT_EQ(files->contents(files->job_path(new_id)), data);
}

TEST_F(NodeDespoolerUnthrottled, SubmitRefusesFilesThatAreNoPlotFiles) {
  // The accepted rows differ from "hello" in their first byte. Each hex escape ends before the p,
  // which is no hex digit, so "\xF3plot" is five bytes long.
  struct Case {
    std::string data;
    Status want;
  } cases[] = {
      {"", Status::kInvalid},    {"hello", Status::kInvalid}, {"\xF3plot", Status::kOk},
      {"\x01plot", Status::kOk}, {"\xE2plot", Status::kOk},
  };
  for (const auto& k : cases) {
    auto up = vdtest::kept_upload(*files, k.data);
    int id = 0;
    EXPECT_EQ(node->submit("Q1", *up, vd::JobAttrs{}, id), k.want) << k.data;
  }
  EXPECT_EQ(node->job_count(), 3);
  // Three accepted files of 5 bytes make 15; had "hello" been counted too, it would be 20.
  EXPECT_EQ(node->spool_used(), 15) << "the jobs' bytes count in the spool quota";
}

// Deletes of several connections share commits; each is durable once
// answered, and a job being deleted takes no other change.
TEST_F(NodeDespoolerUnthrottled, ConcurrentDeletesAllLandAndAreDurable) {
  constexpr int kJobs = 32;
  std::vector<int> ids;
  // The jobs are submitted held and no despooler is raised, so nothing but the deletes takes them
  // out of the queue.
  for (int i = 0; i < kJobs; ++i) ids.push_back(submit(data, 1, 0));
  std::vector<std::thread> deleters;
  std::atomic<int> deleted{0};
  for (int t = 0; t < 8; ++t)
    deleters.emplace_back([&, t] {
      // Thread t takes the jobs t, t + 8, t + 16 and t + 24, so thread 3 deletes indexes 3, 11, 19
      // and 27. No two threads share a job, which is why all 32 deletes must answer kOk.
      for (int i = t; i < kJobs; i += 8)
        if (node->delete_job("Q1", ids[static_cast<std::size_t>(i)]) == Status::kOk) ++deleted;
    });
  for (auto& t : deleters) t.join();
  EXPECT_EQ(deleted, kJobs);
  EXPECT_EQ(node->job_count(), 0);
  EXPECT_EQ(node->delete_job("Q1", ids[0]), Status::kNotFound);
  EXPECT_EQ(node->spool_used(), 0);
  // Memory goes with the old node, so what the new one knows of the jobs comes from the store.
  node = std::make_unique<vd::Node>();
  std::string err;
  ASSERT_TRUE(node->open(config(0), {}, {}, err)) << err;
  EXPECT_EQ(node->job_count(), 0) << "every answered delete is in the store";
  // The jobs had the ids 1 to 32 and are all deleted, so 33 cannot be derived from the jobs still
  // present; the last id given has to be kept apart from them.
  EXPECT_EQ(submit(data, 1), kJobs + 1) << "the next id after the last one given, also after a reopen";
}

namespace {

// The name sits in a fixed-size field; as a std::string it can be compared with the expected
// lists.
std::string queue_name(const vd::QueueView& v) {
  return pqw::field_text(v.profile.queue_name.data(), v.profile.queue_name.size());
}

}  // namespace

// Queue and job changes of several connections share group commits: each
// lands once answered, two changes of the same queue both stay, and all of
// it is in the store after a reopen.
TEST_F(NodeDespoolerUnthrottled, ConcurrentQueueAndJobChangesAllLandAndSurviveAReopen) {
  constexpr int kThreads = 8;
  std::vector<int> ids;
  // Two jobs for each thread: thread t moves ids[2t] and modifies ids[2t + 1], so thread 3 works
  // on indexes 6 and 7 and no job is touched twice.
  for (int i = 0; i < 2 * kThreads; ++i) ids.push_back(submit(data, 1, 0));
  std::atomic<int> failures{0};
  // A fatal assertion inside a thread would leave only its lambda, so failures are counted here
  // and checked after the joins.
  auto expect_ok = [&](Status st) {
    if (st != Status::kOk) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string n = std::to_string(t);
      // The steps of one thread build on each other: A must exist to be looked up, and B exists
      // only after the rename. Each change must therefore be visible to its caller as soon as it
      // is answered.
      expect_ok(node->add_queue(vdtest::make_profile("A" + n, 1, file("line"))));
      expect_ok(node->add_queue(vdtest::make_profile("D" + n, 1, file("line"))));
      vd::QueueView v;
      std::int64_t qid = 0;
      expect_ok(node->get_queue("A" + n, v, qid));
      // One modify both renames the queue and gives it a message line; the checks below look for
      // both.
      QueueProfile p = vdtest::make_profile("B" + n, 1, file("line"), "", "", file("msgs" + n));
      expect_ok(node->modify_queue(qid, p));
      expect_ok(node->set_njt("B" + n, ("N" + n).c_str(), "    ", 0, t + 1));
      expect_ok(node->set_closed("B" + n, 1));
      expect_ok(node->delete_queue("D" + n));
      // The target was closed two steps earlier, and the move is still expected to succeed.
      expect_ok(node->move_job("Q1", "B" + n, ids[static_cast<std::size_t>(2 * t)]));
      expect_ok(node->modify_job("Q1", ids[static_cast<std::size_t>(2 * t + 1)], "M" + n, 0, t + 2, -1, 0));
      // Two connections change the same queue at once.
      if (t == 0) expect_ok(node->set_closed("Q1", 1));
      if (t == 1) expect_ok(node->set_njt("Q1", "X", "    ", 0, 0));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  // Round 0 checks the node that answered the changes. The reopen at the end of the loop body
  // makes round 1 repeat the same checks on what the store kept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a reopen" : "as answered");
    vd::QueueView v;
    std::int64_t qid = 0;
    std::vector<std::string> names;
    for (Status st = node->first_queue(v, qid); st == Status::kOk; st = node->next_queue(v.index, v, qid))
      names.push_back(queue_name(v));
    // The queues come in name order although Q1 was there first. No A is left because each was
    // renamed, and no D because each was deleted.
    EXPECT_EQ(names, (std::vector<std::string>{"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7", "Q1"}));
    ASSERT_EQ(node->get_queue("Q1", v, qid), Status::kOk);
    // Threads 0 and 1 changed different fields of Q1. If either change had written back an older
    // copy of the whole queue, one of these two values would be lost.
    EXPECT_EQ(v.status.closed, 1);
    EXPECT_EQ(pqw::field_text(v.profile.njt_name.data(), v.profile.njt_name.size()), "X");
    for (int t = 0; t < kThreads; ++t) {
      const std::string n = std::to_string(t);
      ASSERT_EQ(node->get_queue("B" + n, v, qid), Status::kOk);
      EXPECT_EQ(v.status.closed, 1) << n;
      EXPECT_EQ(v.profile.njt_priority, t + 1) << n;
      EXPECT_EQ(pqw::field_text(v.profile.message_line.data(), v.profile.message_line.size()),
                file("msgs" + n));
      vd::Selection sel;
      vd::JobView jv;
      // The moved job is the only one in its B queue, so the first job found must be it.
      ASSERT_EQ(node->first_job(qid, "B" + n, sel, jv), Status::kOk) << n;
      EXPECT_EQ(jv.record.job_id, ids[static_cast<std::size_t>(2 * t)]);
      JobRecord r = job(ids[static_cast<std::size_t>(2 * t + 1)]);
      EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "M" + n);
      EXPECT_EQ(r.copies, t + 2);
    }
    EXPECT_EQ(node->job_count(), 2 * kThreads);
    node = std::make_unique<vd::Node>();
    std::string err;
    ASSERT_TRUE(node->open(config(0), {}, {}, err)) << err;
  }
}

// A commit the store refuses (another process holds its write lock) fails
// every change it holds, each answered with the failure it gets alone, and
// memory stays as it was.
TEST_F(NodeDespoolerUnthrottled, AFailedGroupCommitAnswersEveryMemberWithItsFailure) {
  node = std::make_unique<vd::Node>();
  vd::NodeConfig cfg = config(0);
  cfg.store_busy_ms = 50;
  std::string err;
  ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  for (const char* q : {"Q2", "Q3", "Q4"})
    ASSERT_EQ(node->add_queue(vdtest::make_profile(q, 1, file("line"))), Status::kOk);
  // The order matters: the second submission is the one named PLOT2, which the check of the
  // refused modify relies on.
  const int moved = submit(data, 1, 0), changed = submit(data, 1, 0), doomed = submit(data, 1, 0);
  const auto spare = vdtest::kept_upload(*files, data);
  vd::QueueView v;
  // q2 is kept apart from qid because the checks overwrite qid, while the modify case runs once
  // more at the end and still needs the id of Q2.
  std::int64_t qid = 0, q2 = 0;
  ASSERT_EQ(node->get_queue("Q2", v, q2), Status::kOk);
  QueueProfile renamed = v.profile;
  std::memcpy(renamed.queue_name.data(), "Q9", 3);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  int new_id = 0;
  // No case needs another's result: the queue changes use separate queues or separate parts of Q4,
  // and each job change has its own job. They can run in any order here and in table order later.
  struct Case {
    const char* what;
    std::function<Status()> change;
    int want;
    // Written by the case's own thread and read after the joins. The default lets the table rows
    // leave it out.
    std::atomic<int> got{0};
  } cases[] = {
      {"add queue", [&] { return node->add_queue(vdtest::make_profile("Q8", 1, file("line"))); }, -1},
      {"modify queue", [&] { return node->modify_queue(q2, renamed); }, -1},
      {"delete queue", [&] { return node->delete_queue("Q3"); }, -1},
      {"next job template", [&] { return node->set_njt("Q4", "X", "   1", 0, 0); }, -1},
      {"closed", [&] { return node->set_closed("Q4", 1); }, -1},
      {"move job", [&] { return node->move_job("Q1", "Q4", moved); }, -1},
      {"modify job", [&] { return node->modify_job("Q1", changed, "NEW", 0, 2, -1, 0); }, -1},
      {"delete job", [&] { return node->delete_job("Q1", doomed); }, -1},
      {"submit", [&] { return node->submit("Q1", *spare, vd::JobAttrs{}, new_id); }, -4},
  };
  std::vector<std::thread> threads;
  // The capture refers to the array element, not to the loop's own variable, so it stays valid
  // after the iteration ends.
  for (auto& k : cases) threads.emplace_back([&k] { k.got = vd::code(k.change()); });
  for (auto& t : threads) t.join();
  // Only after the joins, or a change still waiting for the lock could get through.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;

  std::vector<std::string> names;
  for (Status st = node->first_queue(v, qid); st == Status::kOk; st = node->next_queue(v.index, v, qid))
    names.push_back(queue_name(v));
  // Neither the added Q8 nor the new name Q9 shows, and Q3 outlived its refused delete.
  EXPECT_EQ(names, (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
  ASSERT_EQ(node->get_queue("Q4", v, qid), Status::kOk);
  EXPECT_EQ(v.status.closed, 0);
  EXPECT_EQ(v.status.word4, 0) << "the moved job is still in Q1";
  EXPECT_EQ(v.profile.njt_name[0], '\0');
  JobRecord r = job(changed);
  EXPECT_EQ(pqw::field_text(r.job_name.data(), r.job_name.size()), "PLOT2");
  EXPECT_EQ(job(doomed).job_id, doomed);
  EXPECT_EQ(node->job_count(), 3);
  // Once the store takes changes again, the same changes go through.
  for (auto& k : cases) EXPECT_EQ(k.change(), Status::kOk) << k.what;
}
