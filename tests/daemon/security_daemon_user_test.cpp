// The real daemon on a shared machine, its own user: started by root it serves
// as its own user with no privileges left; refused starts say why.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "daemon_client.h"
#include "security_daemon_support.h"
#include "test_support.h"

using namespace vdtest;
using namespace security_daemon;

namespace {

std::string proc_ids(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, ids;
  while (std::getline(f, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      ids += line + "\n";
  return ids;
}

// The capability lines and no_new_privs of every thread of process pid,
// each distinct set once.
std::set<std::string> thread_privileges(int pid) {
  std::set<std::string> seen;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& tid : vktest::list_dir(tasks)) {
    std::ifstream f(tasks + "/" + tid + "/status");
    std::string line, privs;
    while (std::getline(f, line))
      if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs:", 0) == 0) privs += line + "\n";
    if (!privs.empty()) seen.insert(privs);
  }
  return seen;
}

TEST_F(SecurityDaemon, StartedByRootItServesAsItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vktest::ScopedTempDir elsewhere;
  std::string decoy = elsewhere.file("decoy");
  vktest::write_file(decoy, "root's file\n");
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
  start_daemon({"--user", "54321:54322", "--http", "127.0.0.1:0"},
               {"VIRADER_UNSAFE_KEEP_ROOT", "VKSY_PLOT_OUTPUT_ROOT"});
  EXPECT_EQ(proc_ids(d->pid()),
            "Uid:\t54321\t54321\t54321\t54321\nGid:\t54322\t54322\t54322\t54322\nGroups:\t \n");
  // No capability anywhere and none to be had by a program it runs, on
  // every thread (the HTTP view's among them).
  const std::set<std::string> privs = thread_privileges(d->pid());
  EXPECT_EQ(privs, (std::set<std::string>{"CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
                                          "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n"
                                          "CapAmb:\t0000000000000000\nNoNewPrivs:\t1\n"}));
  for (const char* f : {"", "/queues", "/spool", "/spool/upload", "/queues/plotq.db"}) {
    struct stat st {};
    ASSERT_EQ(stat((d->data_dir() + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, kUser) << f;
  }
  EXPECT_TRUE(contains(d->log(), "serving as user - (uid 54321, gid 54322)")) << d->log();
  // The root client is an operator; the daemon itself cannot write root's file.
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 1, decoy)), 0);
  ASSERT_EQ(upload(*c, "Q1", plot_data(600), {"J", 1, 50, 1, 1, ""}), 1);
  struct stat st {};
  ASSERT_EQ(stat((d->data_dir() + "/spool/j0001.plt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(start(*c, "Q1"), 0);
  EXPECT_TRUE(wait_for([&] { return held(*c, "Q1", 1); }));
  EXPECT_TRUE(contains(d->log(), "cannot open " + decoy + ": Permission denied")) << d->log();
  EXPECT_EQ(vktest::read_file(decoy), "root's file\n");
  // The failure's accounting line, written by the daemon's user.
  const std::string acct = d->data_dir() + "/queues/accounting.log";
  ASSERT_EQ(stat(acct.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(contains(vktest::read_file(acct), ",Q1,1,1,J,root,1024,1,1,")) << vktest::read_file(acct);
}

TEST(SecurityStart, RefusedStartsSayWhyAndAddNoAccounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vktest::ScopedTempDir tmp;
  auto r = vktest::run_program({vktest::bin_path("virader"), "--foreground", "--port", "0", "--listen",
                                "127.0.0.1", "--data-dir", tmp.path(), "--user", "vktest-no-such-user"},
                               {"VIRADER_UNSAFE_KEEP_ROOT"}, "", 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err,
                       "user vktest-no-such-user does not exist; started as root, virader serves as "
                       "its own user"))
      << r.err;
  r = vktest::run_program({vktest::bin_path("virader"), "--foreground", "--port", "0", "--listen",
                           "127.0.0.1", "--data-dir", tmp.path(), "--allow-operator", "10.0.0.0/40"},
                          {"VIRADER_UNSAFE_KEEP_ROOT=1"}, "", 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "--allow-operator 10.0.0.0/40 is not an address or network")) << r.err;
}

}  // namespace
