// What no client can use up: the log (refusals folded, a budget of refused
// requests per connection), the outputs (copies of a job bounded) and the
// disk the node needs to free space (the store's reserve).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.h"
#include "fake_peer.h"
#include "test_support.h"

using namespace vdtest;

namespace {

using vktest::contains;
using vktest::count_of;

// Sends n requests of code without waiting for their answers on a new
// connection that never logs in, and counts the answers read.
int flood(int port, int code, int n) {
  Client c(port);
  std::string burst;
  for (int i = 0; i < n; ++i) burst += vkpeer::frame(vkpeer::request_body(code, ""));
  std::thread writer([&] { c.send_raw(burst); });
  int answered = 0;
  while (answered < n && c.read_reply(20000)) ++answered;
  writer.join();
  return answered;
}

// 80,000 refused requests on four connections at once, every one answered:
// the log grows by a few lines, not by a line each.
TEST(SecurityLog, AFloodOfRefusalsGrowsTheLogByABoundedAmount) {
  VK_DAEMON(d, {"--max-refusals", "0"});
  const std::size_t before = d.log().size();
  constexpr int kConnections = 4, kEach = 20000;
  std::vector<int> answered(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&, i] { answered[i] = flood(d.port(), PQ_REQ_FIRST_QUEUE, kEach); });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(answered[i], kEach) << i;
  const std::string log = d.log();
  const std::string grown = log.substr(before);
  EXPECT_LT(grown.size(), 4096u) << grown;
  EXPECT_EQ(count_of(grown, "first queue refused: not logged in"), 5) << grown;
  // The rest is told as a count once the 10 s have passed.
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  EXPECT_TRUE(wait_for([&] { return contains(d.log(), " more in the last 10 s"); }, 15000)) << d.log();
  EXPECT_TRUE(contains(d.log(), "requests refused before a login from uid ")) << d.log();
}

// Past its budget of refusals a connection is closed, logged once; other
// clients go on.
TEST(SecurityLog, AConnectionIsClosedAfterItsBudgetOfRefusals) {
  VK_DAEMON(d, {"--max-refusals", "40"});
  Client good(d.port());
  ASSERT_EQ(good.login(), 0);
  Client bad(d.port());
  int answered = 0;
  while (answered < 1000 && bad.request(PQ_REQ_FIRST_QUEUE, "") == -1) ++answered;
  EXPECT_EQ(answered, 40);
  EXPECT_TRUE(bad.closed_by_peer());
  EXPECT_EQ(count_of(d.log(), "41 requests refused within 10 s, more than 40 (--max-refusals)"), 1)
      << d.log();
  // Reconnecting floods are closed the same way and their lines folded.
  for (int i = 0; i < 20; ++i) EXPECT_LE(flood(d.port(), PQ_REQ_FIRST_QUEUE, 500), 40) << i;
  EXPECT_LE(count_of(d.log(), "(--max-refusals)"), 5) << d.log();
  EXPECT_LE(count_of(d.log(), "refused: not logged in"), 5) << d.log();
  EXPECT_EQ(good.request(PQ_REQ_VERSION, ""), 0);
}

// Copies beyond --max-copies are refused as a bad submission or job change
// is, and logged; up to the bound they are kept.
TEST(SecurityCopies, CopiesBeyondTheNodesBoundAreRefused) {
  vktest::ScopedTempDir out;
  VK_DAEMON(d, {"--max-copies", "20"});
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", out.path())), 0);
  EXPECT_EQ(upload(c, "Q1", plot_data(600), {"MANY", 1, 50, 9999, 0, ""}), -1);
  EXPECT_EQ(upload(c, "Q1", plot_data(600), {"OVER", 1, 50, 21, 0, ""}), -1);
  ASSERT_EQ(upload(c, "Q1", plot_data(600), {"MOST", 1, 50, 20, 0, ""}), 1);
  EXPECT_EQ(c.request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q1", "MOST", 1, 0, 21, 2, 0), -1);
  EXPECT_EQ(c.request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q1", "MOST", 1, 0, 5, 2, 0), 0);
  ASSERT_EQ(list_jobs(c, "Q1").size(), 1u);
  EXPECT_EQ(first_job(c).job.copies, 5);
  EXPECT_TRUE(
      contains(d.log(), "submission to Q1 refused: 9999 copies, the node plots at most 20 (--max-copies)"))
      << d.log();
  EXPECT_TRUE(contains(d.log(), "modification of job 1 refused: 21 copies, the node plots at most 20"))
      << d.log();
  // The default serves real work and stops the flood of outputs.
  VK_DAEMON(plain);
  Client p(plain.port());
  ASSERT_EQ(p.login(), 0);
  ASSERT_EQ(add_queue(p, make_profile("Q1", 3, "", out.path())), 0);
  EXPECT_EQ(upload(p, "Q1", plot_data(600), {"J", 1, 50, 100, 0, ""}), 1);
  EXPECT_EQ(upload(p, "Q1", plot_data(600), {"J", 1, 50, 101, 0, ""}), -1);
}

// Fills the file system of dir: a file grown until nothing more fits.
void fill(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  static const std::string chunk(64 * 1024, 'f');
  for (std::size_t n = chunk.size(); n > 0; n /= 2)
    while (write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
    }
  close(fd);
}

// On a full disk, DELETE, purge and queue delete still commit (the store
// gives its reserve back for them) while additions are refused; once space
// returns, ADD works again and the reserve is held again. On a small file
// system of the test's own, in a mount namespace of its own.
TEST(SecurityDisk, DeletionsCommitOnAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  vktest::ScopedTempDir disk;
  auto r = vktest::run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=24m,mode=0755") != 0) {
      std::printf("no mount namespace\n");
      return;
    }
    const std::string data = disk.file("data");
    vktest::Daemon d({"--data-dir", data});
    if (!d.ok()) {
      std::printf("no daemon: %s\n", d.log().c_str());
      return;
    }
    Client c(d.port());
    c.login();
    add_queue(c, make_profile("Q1", 3, "", "/tmp"));
    add_queue(c, make_profile("Q2", 3, "", "/tmp"));
    for (int i = 0; i < 4; ++i) upload(c, "Q1", plot_data(2048));
    upload(c, "Q2", plot_data(2048));
    fill(disk.path());
    std::printf("add %s\n", upload(c, "Q1", plot_data(2048)) < 0 ? "refused" : "taken");
    std::printf("queue add %d\n", add_queue(c, make_profile("Q3", 3, "", "/tmp")));
    for (const char* id : {"   1", "   2"}) {
      fill(disk.path());
      std::printf("delete %d\n", c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, id));
    }
    fill(disk.path());
    std::printf("purge %d\n", c.request(PQ_REQ_PURGE, " %S ", "Q1"));
    fill(disk.path());
    std::printf("queue delete %d\n", c.request(PQ_REQ_DEL_QUEUE, " %S ", "Q2"));
    unlink(disk.file("filler").c_str());
    std::printf("add %s\n", upload(c, "Q1", plot_data(2048)) > 0 ? "taken" : "refused");
    std::printf("jobs %zu\n", list_jobs(c, "Q1").size());
    struct stat st {};
    stat((data + "/queues/plotq.db-reserve").c_str(), &st);
    std::printf("reserve %lld\n", static_cast<long long>(st.st_blocks) * 512);
    std::fflush(stdout);
    d.stop();
  });
  if (r.out == "no mount namespace\n") GTEST_SKIP() << "mount namespaces are not allowed here";
  EXPECT_EQ(r.out,
            "add refused\nqueue add -1\ndelete 0\ndelete 0\npurge 0\nqueue delete 0\nadd taken\njobs 1\n"
            "reserve 4194304\n")
      << r.err;
}

}  // namespace
