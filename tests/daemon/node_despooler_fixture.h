// The node despooler tests' fixture: a node in a folder of its own with fake
// outputs, a fake clock pacing throttled output and job files in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>

#include "daemon_client.h"
#include "http_view.h"
#include "log.h"
#include "node.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"
#include "wire/field_text.h"

namespace node_test {

using vd::Status;

constexpr long kBps = 640;          // 64-byte blocks (the smallest), each 0.1 s of fake time
constexpr std::size_t kSize = 256;  // four blocks a copy
constexpr int kAtOnce = 1, kEndOfPlot = 2, kEndOfJob = 4;
constexpr int kStop = 16, kDown = 32, kKill = 64;

class NodeDespooler : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir + "/" + name; }
  vd::NodeConfig config(long throttle) const {
    vd::NodeConfig cfg;
    cfg.store_path = file("queues.db");
    cfg.files = files;
    cfg.throttle = throttle;
    cfg.outputs = out;
    cfg.clock = clock;
    return cfg;
  }
  void open(long throttle) {
    vd::NodeConfig cfg = config(throttle);
    std::string err;
    ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
    ASSERT_EQ(node->add_queue(vdtest::make_profile("Q1", 1, file("line"), "", "", file("msgs"))),
              Status::kOk);
  }
  // A new node, outputs and clock in a folder of their own, for the next
  // case of a table.
  void fresh_node() {
    node = std::make_unique<vd::Node>();
    dir = tmp.file("case" + std::to_string(++cases));
    ASSERT_TRUE(vd::make_dirs(dir));
    out = std::make_shared<vdtest::FakeOutputs>();
    clock = std::make_shared<vdtest::FakeClock>();
    files = std::make_shared<vdtest::MemoryJobFiles>();
    uploads = 0;
    open(kBps);
  }
  void SetUp() override { open(kBps); }

  int submit(const std::string& data, int copies, int released = 1) {
    auto up = vdtest::kept_upload(*files, data);
    vd::JobAttrs a;
    a.name = "PLOT" + std::to_string(++uploads);
    a.copies = copies;
    a.released = released;
    int id = 0;
    EXPECT_EQ(node->submit("Q1", *up, a, id), Status::kOk);
    return id;
  }
  void raise() {
    std::string msg;
    QueueStatus qs{};
    ASSERT_EQ(node->raise("Q1", msg, qs), Status::kOk) << msg;
  }
  QueueStatus status() {
    vd::QueueView v;
    std::int64_t qid = 0;
    EXPECT_EQ(node->get_queue("Q1", v, qid), Status::kOk);
    return v.status;
  }
  // The job's record, or job_id 0 when the queue does not hold it.
  JobRecord job(int id) {
    vd::Selection sel;
    sel.id = id;
    vd::JobView v;
    std::int64_t qid = 0;
    return node->first_job(qid, "Q1", sel, v) == Status::kOk ? v.record : JobRecord{};
  }
  bool rest() { return node->await_rest("Q1", std::chrono::seconds(10)); }
  // Q1 and its jobs as the HTTP view takes them.
  vd::QueueSnapshot view() {
    vd::NodeSnapshot s;
    node->view(s);
    return s.queues.at(0);
  }
  static const vd::JobSnapshot* job_in(const vd::QueueSnapshot& q, int id) {
    for (const auto& j : q.jobs)
      if (j.id == id) return &j;
    return nullptr;
  }
  bool has_message(const std::string& m) {
    for (const auto& x : out->messages())
      if (x == m) return true;
    return false;
  }
  // Starts a two-copy job and leaves it paced after its first block.
  int job_in_progress() {
    raise();
    int id = submit(data, 2);
    EXPECT_TRUE(clock->await_sleeper());
    return id;
  }

  vktest::ScopedTempDir tmp;
  std::string dir = tmp.path();
  int cases = 0;
  std::shared_ptr<vdtest::FakeOutputs> out = std::make_shared<vdtest::FakeOutputs>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<vdtest::MemoryJobFiles> files = std::make_shared<vdtest::MemoryJobFiles>();
  std::unique_ptr<vd::Node> node = std::make_unique<vd::Node>();
  std::string data = vdtest::plot_data(kSize);
  int uploads = 0;
};

class NodeDespoolerUnthrottled : public NodeDespooler {
 protected:
  void SetUp() override { open(0); }
};

}  // namespace node_test
