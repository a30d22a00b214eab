// The node's submissions in two steps, as a connection's pipeline uses
// them: a batch prepared and committed in one transaction, and a failed
// commit failing each of them as a single submit fails, ids and uploads
// given back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <set>
#include <vector>

#include "daemon_client.h"
#include "node.h"
#include "node_fakes.h"
#include "test_support.h"

using vd::Status;

namespace {

struct Prepared {
  std::unique_ptr<vd::Upload> upload;
  vd::Node::PreparedSubmission sub;
};

// Prepares n submissions of small and large files into Q1; each must be
// accepted.
std::vector<std::unique_ptr<Prepared>> prepare(vd::Node& node, vd::JobFiles& files, int n) {
  std::vector<std::unique_ptr<Prepared>> out;
  for (int k = 0; k < n; ++k) {
    auto p = std::make_unique<Prepared>();
    p->upload = vdtest::kept_upload(files, vdtest::plot_data(k == 1 ? 40 * 1024 : 1024));
    vd::JobAttrs a;
    a.name = "J" + std::to_string(k);
    EXPECT_EQ(node.prepare_submission("Q1", *p->upload, a, p->sub), Status::kOk);
    out.push_back(std::move(p));
  }
  return out;
}

void commit(vd::Node& node, std::vector<std::unique_ptr<Prepared>>& batch) {
  std::vector<vd::Node::PreparedSubmission*> subs;
  for (auto& p : batch) subs.push_back(&p->sub);
  node.commit_submissions(subs);
}

}  // namespace

TEST(NodeSubmissionBatch, ABatchCommitsTogetherAndAFailedCommitFailsEachSubmission) {
  vktest::ScopedTempDir t;
  auto files = std::make_shared<vdtest::MemoryJobFiles>();
  vd::NodeConfig cfg;
  cfg.store_path = t.file("queues.db");
  cfg.files = files;
  cfg.outputs = std::make_shared<vdtest::FakeOutputs>();
  cfg.clock = std::make_shared<vdtest::FakeClock>();
  cfg.store_busy_ms = 20;
  vd::Node node;
  std::string err;
  ASSERT_TRUE(node.open(cfg, {}, {}, err)) << err;
  ASSERT_EQ(node.add_queue(vdtest::make_profile("Q1", 1, t.file("line"))), Status::kOk);

  // Another process holds the store's write lock: the batch's one commit
  // fails, and each submission with it, as a single submit would (-4).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.store_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto failed = prepare(node, *files, 3);
  commit(node, failed);
  for (const auto& p : failed) EXPECT_EQ(p->sub.status, Status::kSpoolFailed);
  EXPECT_EQ(node.job_count(), 0);
  int single = 0;
  const auto alone = vdtest::kept_upload(*files, vdtest::plot_data(1024));
  EXPECT_EQ(node.submit("Q1", *alone, vd::JobAttrs{}, single), Status::kSpoolFailed);
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The failed ones' files are uploads again, removed with them.
  failed.clear();
  for (const std::string& p : files->paths()) EXPECT_EQ(p.rfind("/spool/upload/", 0), 0u) << p;

  auto batch = prepare(node, *files, 4);
  commit(node, batch);
  std::set<int> ids;
  for (const auto& p : batch) {
    EXPECT_EQ(p->sub.status, Status::kOk);
    EXPECT_GT(p->sub.id, 0);
    ids.insert(p->sub.id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(node.job_count(), 4);
  batch.clear();
  // Held by the store: a node opened again finds every job of the batch.
  node.shutdown();
  vd::Node again;
  ASSERT_TRUE(again.open(cfg, {}, {}, err)) << err;
  EXPECT_EQ(again.job_count(), 4);
  again.shutdown();
}
