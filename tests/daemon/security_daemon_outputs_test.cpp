// The real daemon on a shared machine, where its outputs may go: regular
// files under the output root only, never replacing an earlier job's output.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon_client.h"
#include "security_daemon_support.h"
#include "test_support.h"

using namespace vdtest;
using namespace security_daemon;

namespace {

// Run as root, the outputs may be regular files only under the output root;
// nothing reaches the daemon's folders, a decoy elsewhere, or a planted link.
TEST_F(SecurityDaemon, OutputsAsRootTouchNothingOutsideTheRootAndHoldTheJob) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root here";
  vktest::ScopedTempDir root, elsewhere;
  std::string decoy = elsewhere.file("decoy");
  vktest::write_file(decoy, "root's file\n");
  start_daemon({}, {"VKSY_PLOT_OUTPUT_ROOT=" + root.path()});
  const std::string planted_line = root.file("line"), shared = root.file("shared");
  ASSERT_EQ(symlink(decoy.c_str(), planted_line.c_str()), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(symlink(decoy.c_str(), (shared + "/.j0004-1.part").c_str()), 0);
  struct Case {
    const char* queue;
    QueueProfile profile;
    const char* reason;
  } cases[] = {
      {"QLINE", make_profile("QLINE", 1, decoy), "outside the output roots and the daemon runs as root"},
      {"QLINK", make_profile("QLINK", 1, planted_line),
       "outside the output roots and the daemon runs as root"},
      {"QMCL", make_profile("QMCL", 3, "", root.path(), "", decoy), "message line refused"},
      {"QPART", make_profile("QPART", 3, "", shared), "is not a part file of the daemon's"},
  };
  int id = 0;
  for (auto& k : cases) {
    ASSERT_EQ(add_queue(*c, k.profile), 0) << k.queue;
    ASSERT_EQ(upload(*c, k.queue, plot_data(700), {"J", 1, 50, 1, 1, ""}), ++id) << k.queue;
    ASSERT_EQ(start(*c, k.queue), 0) << k.queue;
    EXPECT_TRUE(wait_for([&] { return held(*c, k.queue, id); })) << k.queue;
    EXPECT_TRUE(wait_for([&] { return contains(d->log(), std::string(k.reason)); })) << k.queue;
    EXPECT_TRUE(contains(d->log(), "Job " + std::to_string(id) + " J failed, held: ")) << k.queue;
  }
  EXPECT_EQ(vktest::read_file(decoy), "root's file\n");
  // Paths with ".." or inside the daemon's own folders are not even kept.
  for (const std::string& dir :
       {root.path() + "/../x", d->data_dir() + "/spool", d->data_dir() + "/QUEUES"}) {
    EXPECT_EQ(add_queue(*c, make_profile("QBAD", 3, "", dir)), -1) << dir;
    EXPECT_EQ(add_queue(*c, make_profile("QBAD", 1, dir)), -1) << dir;
  }
  EXPECT_EQ(c->request(PQ_REQ_SET_MCL, " %S ", (d->data_dir() + "/queues/plotq.db").c_str()), -1);
  EXPECT_EQ(c->request(PQ_REQ_SET_DIR, " %S ", "/tmp/../etc"), -1);
  EXPECT_TRUE(contains(d->log(), "the path lies inside the daemon's own folders")) << d->log();
}

TEST_F(SecurityDaemon, DiskOutputNeverReplacesAnEarlierJobsOutput) {
  vktest::ScopedTempDir out;
  start_daemon();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", out.path())), 0);
  ASSERT_EQ(start(*c, "Q1"), 0);
  // An earlier job 1's output (of this store before its ids wrapped, or of
  // another node writing to the folder).
  const std::string first = plot_data(1024, 'a'), second = plot_data(1024, 'b');
  vktest::write_file(out.file("j0001-1.plt"), first);
  ASSERT_EQ(upload(*c, "Q1", second), 1);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  EXPECT_EQ(vktest::read_file(out.file("j0001-1.plt")), first);
  EXPECT_EQ(vktest::read_file(out.file("j0001-1_1.plt")), second);
}

}  // namespace
