// The real daemon on a shared machine, who may change it: only operators
// change the node, a peer that closed at once never borrows root, the console
// shows the refusals, only the owner or an operator changes a job.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "daemon_client.h"
#include "security_daemon_support.h"
#include "test_support.h"

using namespace vdtest;
using namespace security_daemon;

namespace {

TEST_F(SecurityDaemon, OnlyOperatorsChangeTheNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_daemon({"--verbose"});  // the login lines are at debug level
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  const int port = d->port();
  vktest::RunResult r = as_other_user([&] {
    Client o(port);
    std::printf("login %d\n", o.login());
    std::printf("add %d\n", add_queue(o, make_profile("Q2", 3, "", "/tmp")));
    std::string msg;
    const int started = start(o, "Q1", &msg);
    std::printf("start %d %s\n", started, msg.c_str());
    std::printf("stop %d reset %d restart %d\n", stop(o, "Q1", 0, 0), reset_stops(o, "Q1"),
                restart(o, "Q1", 1));
    std::printf("purge %d delete %d\n", o.request(PQ_REQ_PURGE, " %S ", "Q1"),
                o.request(PQ_REQ_DEL_QUEUE, " %S ", "Q1"));
    std::printf("closed %d dir %d mcl %d\n", o.request(PQ_REQ_SET_CLOSED, " %S %d ", "Q1", 1),
                o.request(PQ_REQ_SET_DIR, " %S ", "/tmp"), o.request(PQ_REQ_SET_MCL, " %S ", "/dev/null"));
    std::printf("terminate %d\n", o.request(PQ_REQ_TERMINATE, ""));
    // What every admitted client may do.
    std::printf("get %d submit %d\n", get_queue(o, "Q1").status, upload(o, "Q1", plot_data(600)));
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "login 0\nadd -1\nstart -1 Only plot operators may start despoolers (group plotadm)\n"
            "stop -1 reset -1 restart -1\npurge -1 delete -1\nclosed -1 dir -1 mcl -1\nterminate -1\n"
            "get 0 submit 1\n");
  EXPECT_EQ(get_queue(*c, "Q2").status, -1) << "not added";
  EXPECT_EQ(get_queue(*c, "Q1").qs.closed, 0);
  EXPECT_EQ(list_jobs(*c, "Q1").size(), 1u) << "not purged";
  const std::string log = d->log();
  EXPECT_TRUE(contains(log,
                       "add queue refused: uid 54321 (127.0.0.1, testhost) is not an operator; operators "
                       "are root, the daemon's user and members of group plotadm"))
      << log;
  EXPECT_TRUE(contains(log, "user uid 54321, not an operator: Testing.")) << log;
  // The operator's own requests go through.
  EXPECT_TRUE(contains(log, "user root (uid 0), operator: Testing.")) << log;
  EXPECT_EQ(add_queue(*c, make_profile("Q2", 3, "", "/tmp")), 0);
  EXPECT_EQ(c->request(PQ_REQ_PURGE, " %S ", "Q1"), 0);
}

// A non-operator that sends login, an operator request and logout in one
// write and closes at once leaves a socket the kernel reports as root's
// (FIN_WAIT2, TIME_WAIT: uid 0, inode 0) by the time the daemon looks. The
// daemon is paused before some tries so that its lookup surely comes late;
// the others close after a seeded pause. None may close the queue.
TEST_F(SecurityDaemon, APeerThatClosedAtOnceNeverBorrowsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_daemon();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  const std::string burst =
      request_frame(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2, "VKv10.0p11a", "ws", "Racing.", 0, "") +
      request_frame(PQ_REQ_SET_CLOSED, " %S %d ", "Q1", 1) + request_frame(PQ_REQ_LOGOUT, "");
  const int port = d->port();
  std::mt19937 rng(2101);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int tries = 0;
  for (; tries < 30 && std::chrono::steady_clock::now() < until; ++tries) {
    const bool pause_daemon = tries % 3 == 0;
    const int delay_us = static_cast<int>(rng() % 400);
    if (pause_daemon) {
      ASSERT_EQ(kill(d->pid(), SIGSTOP), 0);
    }
    vktest::RunResult r = as_other_user([&] {
      Client o(port);
      if (!o.ok() || !o.send_raw(burst)) std::_Exit(4);
      if (!pause_daemon) usleep(static_cast<useconds_t>(delay_us));
    });
    if (pause_daemon) {
      // The client's FIN is acknowledged late (delayed ACK): then its socket
      // is the kernel's FIN_WAIT2 entry, reported as uid 0.
      usleep(100000);
      ASSERT_EQ(kill(d->pid(), SIGCONT), 0);
    }
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Each try is taken before a later connection is served; the last one's
  // requests are done once this client's request is answered after it.
  Client after(port);
  ASSERT_EQ(after.login(), 0);
  usleep(200000);
  EXPECT_EQ(get_queue(*c, "Q1").qs.closed, 0) << d->log();
  const std::string log = d->log();
  EXPECT_TRUE(contains(log, "its user cannot be found (the peer's socket is in state")) << log;
  EXPECT_TRUE(contains(log, "refused: an unknown user")) << log;
}

// The console of a user who is not an operator reports each refusal as that
// request's failure, with the daemon's explanation for a start.
TEST_F(SecurityDaemon, TheConsoleOfANonOperatorShowsTheRefusals) {
  if (geteuid() != 0 || !vktest::file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  start_daemon();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  vktest::ScopedTempDir tmp, bin;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  auto r = vktest::run_program(
      {"/usr/bin/setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kGroup),
       "--clear-groups", vktest::program_copy("qadmin", bin), d->node()},
      {"VKSY_TMP_DIR=" + tmp.path(), "LINES"}, "start q1\nterm\n", 60);
  EXPECT_TRUE(contains(r.out, "Error while raising the despooler!")) << r.out;
  EXPECT_TRUE(contains(r.out, "Only plot operators may start despoolers (group plotadm)")) << r.out;
  EXPECT_TRUE(contains(r.out, "*** ERROR, Unable To Terminate Plot Daemon, Exiting QADMIN")) << r.out;
  EXPECT_EQ(get_queue(*c, "Q1").qs.despooler_up, 0);
  EXPECT_TRUE(contains(d->log(), "terminate refused: uid 54321")) << d->log();
}

// Two users who are not operators: each may change, move, read and delete
// only the jobs they submitted; the other's requests are refused, the
// console reports them as each command's failure, and the job stays as it
// was. Root, an operator, may change any.
TEST_F(SecurityDaemon, OnlyTheOwnerOrAnOperatorChangesAJob) {
  if (geteuid() != 0 || !vktest::file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  start_daemon();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q2", 3, "", "/tmp")), 0);
  const int port = d->port();
  auto owner = as_user(kUser, [&] {
    Client o(port);
    o.login();
    const int first = upload(o, "Q1", plot_data(600), {"HERS", 1, 50, 1, 1, ""});
    std::printf("%d %d\n", first, upload(o, "Q1", plot_data(600), {"MINE2", 1, 50, 1, 1, ""}));
  });
  ASSERT_EQ(owner.out, "1 2\n") << owner.err;
  auto jobs_now = [&] {
    std::string s;
    for (const auto& j : list_jobs(*c, "Q1"))
      s += std::to_string(j.id) + " " + j.name + " " + std::to_string(j.released) + " " +
           std::to_string(j.priority) + "\n";
    return s;
  };
  const std::string before = jobs_now();
  ASSERT_EQ(before, "1 HERS 1 50\n2 MINE2 1 50\n");
  auto other = as_user(kOtherUser, [&] {
    Client o(port);
    o.login();
    std::printf("delete %d ", o.request(PQ_REQ_DEL_JOB, " %S %b ", "Q1", 4, "   1"));
    std::printf("modify %d ", o.request(PQ_REQ_MOD_JOB, " %2S %5d ", "Q1", "X", 1, 2, 2, 0, 70));
    std::printf("move %d ", o.request(PQ_REQ_MOVE_JOB, " %2S %d ", "Q1", "Q2", 1));
    std::string file;
    std::printf("save %d listed %zu\n", download(o, "Q1", 1, file), list_jobs(o, "Q1").size());
  });
  EXPECT_EQ(other.out, "delete -1 modify -1 move -1 save -1 listed 2\n") << other.err;
  // The console of the other user, as a user would try it.
  // From a copy the user may run, in a folder the user may enter (the file
  // layer starts from the current folder, which in a checkout below /root
  // it could not).
  vktest::ScopedTempDir tmp, bin;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  auto r = vktest::run_program(
      {"/usr/bin/setpriv", "--reuid", std::to_string(kOtherUser), "--regid", std::to_string(kGroup),
       "--clear-groups", "/usr/bin/env", "--chdir=" + tmp.path(), vktest::program_copy("qadmin", bin),
       d->node()},
      {"VKSY_TMP_DIR=" + tmp.path(), "LINES"},
      "save id=1," + tmp.file("out.plt") + "\nmodify q1,id=1,hold,nam=x\nmove q1,q2\ndelete q1\ng\ny\nexit\n",
      60);
  EXPECT_TRUE(contains(r.out, "ERROR READING INPUT FILE")) << r.out;
  EXPECT_FALSE(vktest::file_exists(tmp.file("out.plt")));
  EXPECT_TRUE(contains(r.out, "0 JOB(S) WERE MOVED")) << r.out;
  EXPECT_EQ(jobs_now(), before) << "every refused change left the jobs as they were";
  const std::string log = d->log();
  EXPECT_TRUE(contains(log,
                       "delete of job 1 on queue Q1 refused: uid 54323 at 127.0.0.1, claims host testhost "
                       "is neither its owner (54321) nor an operator"))
      << log;
  EXPECT_TRUE(contains(log, "reading the file of job 1 on queue Q1 refused: uid 54323 at 127.0.0.1")) << log;

  // The owner's own requests and the operator's go through.
  auto own = as_user(kUser, [&] {
    Client o(port);
    o.login();
    std::string file;
    std::printf("save %d ", download(o, "Q1", 1, file));
    std::printf("modify %d ", o.request(PQ_REQ_MOD_JOB, " %2S %5d ", "Q1", "NEW", 1, 0, 0, 1, 0));
    std::printf("move %d ", o.request(PQ_REQ_MOVE_JOB, " %2S %d ", "Q1", "Q2", 1));
    std::printf("delete %d\n", o.request(PQ_REQ_DEL_JOB, " %S %b ", "Q2", 4, "   1"));
  });
  EXPECT_EQ(own.out, "save -23 modify 0 move 0 delete 0\n") << own.err;
  EXPECT_EQ(c->request(PQ_REQ_MOD_JOB, " %2S %5d ", "Q1", "BYROOT", 2, 0, 0, 0, 0), 0);
  EXPECT_EQ(jobs_now(), "2 BYROOT 0 50\n");
  EXPECT_EQ(upload(*c, "Q1", plot_data(600)), 3) << "job 1's id is not given again at once";
}

}  // namespace
