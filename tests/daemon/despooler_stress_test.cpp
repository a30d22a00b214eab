// The node's despoolers under concurrent requests: raises, every stop word,
// resets, restart choices, submissions, queue deletes and listings from
// several threads for a bounded time (fixed seeds), then a shutdown. No
// deadlock, every request answered, and the jobs left as the state
// machine allows: an active job only as its queue's one stopped job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "daemon_client.h"
#include "http_view.h"
#include "node.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"

using vd::Status;

namespace {

constexpr int kQueues = 3;
constexpr auto kRun = std::chrono::milliseconds(1500);

std::string queue_name(int i) { return "Q" + std::to_string(i + 1); }

class DespoolerStress : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.store_path = tmp.file("queues.db");
    cfg.files = std::make_shared<vdtest::MemoryJobFiles>();
    cfg.throttle = 20000;  // 1,000-byte blocks, 50 ms each
    cfg.outputs = std::make_shared<vdtest::FakeOutputs>();
    std::string err;
    ASSERT_TRUE(node.open(cfg, {}, {}, err)) << err;
    for (int i = 0; i < kQueues; ++i) add_queue(i);
  }
  void add_queue(int i) {
    node.add_queue(vdtest::make_profile(queue_name(i), 1, tmp.file("line" + std::to_string(i))));
  }
  void submit(int q, std::uint64_t n) {
    auto up = vdtest::kept_upload(*cfg.files, data);  // removed unless it becomes a job's
    vd::JobAttrs a;
    a.name = "P" + std::to_string(n);
    a.copies = 2;
    int id = 0;
    node.submit(queue_name(q), *up, a, id);
  }
  // One request chosen by r on queue q.
  void control(std::mt19937& r, int q) {
    static constexpr int kWords[] = {1 | 16, 1 | 32, 1 | 64, 2 | 16, 2 | 32,
                                     2 | 64, 4 | 16, 4 | 32, 4 | 64, 64};
    const std::string name = queue_name(q);
    std::string msg;
    QueueStatus qs{};
    switch (r() % 6) {
      case 0:
      case 1:
        node.raise(name, msg, qs);
        break;
      case 2:
        node.stop(name, kWords[r() % std::size(kWords)]);
        break;
      case 3:
        node.reset_stops(name);
        break;
      case 4:
        node.restart(name, static_cast<int>(r() % 4) + 1);
        break;
      default:
        if (node.delete_queue(name) == Status::kOk) add_queue(q);
    }
  }

  vktest::ScopedTempDir tmp;
  vd::NodeConfig cfg;
  vd::Node node;
  std::string data = vdtest::plot_data(3000);
};

}  // namespace

TEST_F(DespoolerStress, ConcurrentRequestsLeaveAConsistentNode) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + kRun;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 r(1234 + t);
      std::uint64_t n = 0;
      while (std::chrono::steady_clock::now() < until) {
        const int q = static_cast<int>(r() % kQueues);
        if (t == 0)
          submit(q, ++n);
        else
          control(r, q);
        ++answered;
        // Pauses of up to 20 ms let some jobs end between the requests.
        std::this_thread::sleep_for(std::chrono::microseconds(r() % (t == 0 ? 4000 : 20000)));
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      vd::NodeSnapshot s;
      node.view(s);
      node.despoolers();
      ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  done = true;
  threads.back().join();
  EXPECT_GT(answered.load(), 300u);
  node.shutdown();
  {
    vd::NodeSnapshot s;
    node.view(s);
    EXPECT_GT(s.counters.jobs_started, 0u) << "the despoolers plotted meanwhile";
  }

  // The node as it ended, and as the store brings it back.
  vd::Node again;
  std::string err;
  ASSERT_TRUE(again.open(cfg, {}, {}, err)) << err;
  for (vd::Node* n : {&node, &again}) {
    vd::NodeSnapshot s;
    n->view(s);
    ASSERT_EQ(s.queues.size(), static_cast<std::size_t>(kQueues));
    for (const auto& q : s.queues) {
      SCOPED_TRACE(q.name);
      EXPECT_EQ(q.up, 0);
      int active = 0;
      for (const auto& j : q.jobs) {
        active += j.active ? 1 : 0;
        EXPECT_EQ(j.active, j.stopped) << "job " << j.id << ": only a job stopped part-way stays active";
      }
      EXPECT_LE(active, 1);
      EXPECT_EQ(active, q.job_stopped);
    }
  }
}
