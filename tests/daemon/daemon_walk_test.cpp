// Listing walks under concurrent change: connections walk a queue's jobs
// (or the node's queues) while others add and delete; every walk must show
// each job (queue) at most once, and every one that stayed for the whole
// walk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

constexpr auto kRunFor = std::chrono::milliseconds(2500);

// What the changers did, stamped with ticks of one counter: an item is
// known present from its add's answer until its delete is sent.
class Ledger {
 public:
  struct Item {
    long added = 0;    // tick of the add's answer
    long leaving = 0;  // tick at which its delete was sent; 0 still there
  };
  long tick() { return ++clock_; }
  void added(int key) {
    std::lock_guard g(mu_);
    items_[key] = {tick(), 0};
  }
  // Takes a random item that no one deletes yet and stamps its leaving;
  // false when there is none.
  bool take(std::mt19937& rng, int& key) {
    std::lock_guard g(mu_);
    std::vector<int> there;
    for (const auto& [k, it] : items_)
      if (it.leaving == 0) there.push_back(k);
    if (there.empty()) return false;
    key = there[std::uniform_int_distribution<std::size_t>(0, there.size() - 1)(rng)];
    items_[key].leaving = tick();
    return true;
  }
  void gone(int key) {
    std::lock_guard g(mu_);
    items_.erase(key);
  }
  // Items present now, with their add ticks (to tell a later add of the
  // same key apart).
  std::map<int, long> present() {
    std::lock_guard g(mu_);
    std::map<int, long> out;
    for (const auto& [k, it] : items_)
      if (it.leaving == 0) out[k] = it.added;
    return out;
  }
  // Of before (taken when a walk began), the items still present, added
  // no later and not leaving: present for the whole walk.
  std::set<int> stayed(const std::map<int, long>& before) {
    std::lock_guard g(mu_);
    std::set<int> out;
    for (const auto& [k, added] : before) {
      auto it = items_.find(k);
      if (it != items_.end() && it->second.added == added && it->second.leaving == 0) out.insert(k);
    }
    return out;
  }

 private:
  std::atomic<long> clock_{0};
  std::mutex mu_;
  std::map<int, Item> items_;
};

// The faults seen by the walkers, kept for the report.
struct Faults {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> walks{0};
  void note(const std::string& s) {
    std::lock_guard g(mu);
    if (seen.size() < 10) seen.push_back(s);
  }
  std::string text() {
    std::string out;
    for (const auto& s : seen) out += s + "\n";
    return out;
  }
};

// Checks one walk's listed keys against the ledger's view.
void check_walk(const std::vector<int>& listed, const std::set<int>& stayed, const char* what, Faults& f) {
  std::set<int> once;
  for (int k : listed)
    if (!once.insert(k).second) f.note(std::string(what) + " " + std::to_string(k) + " listed twice");
  for (int k : stayed)
    if (!once.count(k)) f.note(std::string(what) + " " + std::to_string(k) + " stayed but was not listed");
  ++f.walks;
}

}  // namespace

// Adders submit jobs of random priorities (so new jobs land anywhere in the
// despooler order), deleters delete random ones, walkers list the queue
// with the client's cursor rule, all at once for a bounded time with fixed
// seeds.
TEST(DaemonWalk, JobWalksUnderConcurrentAddsAndDeletesListEachJobOnce) {
  VK_DAEMON(d);
  Ledger ledger;
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
    std::mt19937 rng(7);
    for (int i = 0; i < 150; ++i) {
      const int id = upload(c, "Q1", plot_data(512), {"J", 1, 1 + static_cast<int>(rng() % 99), 1, 0, ""});
      ASSERT_GT(id, 0);
      ledger.added(id);
    }
  }
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  auto running = [&] { return std::chrono::steady_clock::now() < until; };
  Faults faults;
  std::atomic<int> adds{0}, deletes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client c(d.port());
      if (c.login() != 0) return void(++failures);
      std::mt19937 rng(100 + static_cast<unsigned>(t));
      while (running()) {
        const int id = upload(c, "Q1", plot_data(512), {"J", 1, 1 + static_cast<int>(rng() % 99), 1, 0, ""});
        if (id <= 0) return void(++failures);
        ledger.added(id);
        ++adds;
      }
    });
    threads.emplace_back([&, t] {
      Client c(d.port());
      if (c.login() != 0) return void(++failures);
      std::mt19937 rng(200 + static_cast<unsigned>(t));
      int id = 0;
      while (running()) {
        if (!ledger.take(rng, id)) continue;
        char text[5];
        snprintf(text, sizeof text, "%4d", id);
        if (c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, text) != 0)
          return void(++failures);
        ledger.gone(id);
        ++deletes;
      }
    });
  }
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Client c(d.port());
      if (c.login() != 0) return void(++failures);
      while (running()) {
        const auto before = ledger.present();
        if (get_queue(c, "Q1").status != 0) return void(++failures);
        std::vector<int> listed;
        JobReply r = first_job(c);
        while (r.status == 0 && listed.size() < 20000) {
          listed.push_back(r.job.job_id);
          r = next_job(c, r.cursor);
        }
        if (r.status != -1) return void(++failures);
        check_walk(listed, ledger.stayed(before), "job", faults);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << d.log();
  EXPECT_GT(adds, 0);
  EXPECT_GT(deletes, 0);
  EXPECT_GT(faults.walks, 8);
  EXPECT_TRUE(faults.seen.empty()) << faults.text();
}

// The connection's own deletes during its walk still follow the client's
// rule (the cursor lowered by one after each): deleting every second job
// listed leaves exactly the others, each listed once.
TEST(DaemonWalk, OwnDeletesDuringAWalkKeepTheClientsCursorRule) {
  VK_DAEMON(d);
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(upload(c, "Q1", plot_data(512)), i + 1);
  ASSERT_EQ(get_queue(c, "Q1").status, 0);
  std::vector<int> listed;
  JobReply r = first_job(c);
  while (r.status == 0 && listed.size() < 100) {
    listed.push_back(r.job.job_id);
    int cursor = r.cursor;
    if (r.job.job_id % 2 == 0) {
      char id[5];
      snprintf(id, sizeof id, "%4d", r.job.job_id);
      ASSERT_EQ(c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, id), 0);
      if (cursor > 0) --cursor;
    }
    r = next_job(c, cursor);
  }
  EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::vector<int> left;
  for (const Listed& j : list_jobs(c, "Q1")) left.push_back(j.id);
  EXPECT_EQ(left, (std::vector<int>{1, 3, 5, 7, 9}));
}

// Queue walks while other connections add and delete queues whose names
// fall before, among and after the queues that stay.
TEST(DaemonWalk, QueueWalksUnderConcurrentQueueAddsAndDeletesListEachQueueOnce) {
  VK_DAEMON(d);
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    for (const char* q : {"B", "D", "F", "H"}) ASSERT_EQ(add_queue(c, make_profile(q, 3, "", "/tmp")), 0);
  }
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  auto running = [&] { return std::chrono::steady_clock::now() < until; };
  Faults faults;
  std::atomic<int> changes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client c(d.port());
      if (c.login() != 0) return void(++failures);
      // Each changer its own names, placed around the stable ones.
      const std::string names[] = {"A" + std::to_string(t), "C" + std::to_string(t), "I" + std::to_string(t)};
      std::mt19937 rng(300 + static_cast<unsigned>(t));
      while (running()) {
        const std::string& n = names[rng() % 3];
        if (add_queue(c, make_profile(n, 3, "", "/tmp")) != 0) return void(++failures);
        if (c.request(PQ_REQ_DEL_QUEUE, psCmd[PQ_REQ_DEL_QUEUE].encode, n.c_str()) != 0)
          return void(++failures);
        ++changes;
      }
    });
  }
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      Client c(d.port());
      if (c.login() != 0) return void(++failures);
      // The four stable queues are keyed by their first letter.
      const std::set<int> stable = {'B', 'D', 'F', 'H'};
      while (running()) {
        std::vector<int> listed;
        QueueReply q = first_queue(c);
        while (q.status == 0 && listed.size() < 1000) {
          const std::string n(q.profile.queue_name.data(), strnlen(q.profile.queue_name.data(), 132));
          // Changers' names count by their whole name, stable ones by letter.
          listed.push_back(n.size() == 1 ? n[0] : 1000 + n[0] * 10 + (n[1] - '0'));
          q = next_queue(c, q.index);
        }
        if (q.status != -1) return void(++failures);
        check_walk(listed, stable, "queue", faults);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << d.log();
  EXPECT_GT(changes, 0);
  EXPECT_GT(faults.walks, 6);
  EXPECT_TRUE(faults.seen.empty()) << faults.text();
}
