// The real daemon on a shared machine: who may change the node, where its
// outputs may go, the switch to its own user, client texts, slot shares.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;
constexpr uid_t kOtherUser = 54323;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs fn in a child serving as user uid (group kGroup, no others), with its
// output.
vktest::RunResult as_user(uid_t uid, const std::function<void()>& fn) {
  return vktest::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 || setresuid(uid, uid, uid) != 0)
      std::_Exit(3);
    fn();
    std::fflush(stdout);
  });
}

vktest::RunResult as_other_user(const std::function<void()>& fn) { return as_user(kUser, fn); }

// True only for a job that is still listed and neither released nor active; a job that has left
// the queue gives false, so a finished one is not taken for held.
bool held(Client& c, const std::string& queue, int id) {
  for (const auto& j : list_jobs(c, queue))
    if (j.id == id) return j.released == 0 && j.active == 0;
  return false;
}

class SecurityDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    // d is null when a test was skipped or failed before it started the daemon.
    if (HasFailure() && d) std::cerr << "daemon log:\n" << d->log();
  }
  void start_daemon(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    d = std::make_unique<vktest::Daemon>(std::move(args), std::move(env));
    ASSERT_TRUE(d->ok()) << d->log();
    c = std::make_unique<Client>(d->port());
    ASSERT_EQ(c->login(), 0);
  }
  // Declared before c so that it is destroyed after it: the client's connection goes first, then
  // the daemon.
  std::unique_ptr<vktest::Daemon> d;
  std::unique_ptr<Client> c;
};

TEST_F(SecurityDaemon, OnlyOperatorsChangeTheNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_daemon({"--verbose"});  // the login lines are at debug level
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  const int port = d->port();
  vktest::RunResult r = as_other_user([&] {
    // Opened after the change of user. The inherited client c was connected by the parent and
    // would still count as root.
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
    // The two requests after this one also show that the daemon did not stop.
    std::printf("terminate %d\n", o.request(PQ_REQ_TERMINATE, ""));
    // What every admitted client may do.
    std::printf("get %d submit %d\n", get_queue(o, "Q1").status, upload(o, "Q1", plot_data(600)));
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "login 0\nadd -1\nstart -1 Only plot operators may start despoolers (group plotadm)\n"
            "stop -1 reset -1 restart -1\npurge -1 delete -1\nclosed -1 dir -1 mcl -1\nterminate -1\n"
            "get 0 submit 1\n");
  // A reply of -1 does not prove that nothing was changed, so root's client looks at the queues
  // themselves.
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

// Run as root, the outputs may be regular files only under the output root;
// nothing reaches the daemon's folders, a decoy elsewhere, or a planted link.
TEST_F(SecurityDaemon, OutputsAsRootTouchNothingOutsideTheRootAndHoldTheJob) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root here";
  vktest::ScopedTempDir root, elsewhere;
  // The target of every forbidden route below; its unchanged content at the end shows that none of
  // them wrote to it.
  std::string decoy = elsewhere.file("decoy");
  vktest::write_file(decoy, "root's file\n");
  start_daemon({}, {"VKSY_PLOT_OUTPUT_ROOT=" + root.path()});
  const std::string planted_line = root.file("line"), shared = root.file("shared");
  // The link's own name lies under the output root while its target does not, so a check of the
  // name alone would let it pass.
  ASSERT_EQ(symlink(decoy.c_str(), planted_line.c_str()), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  // The name is that of the part file for job 4, copy 1. It fits the fourth case of the table, so
  // the order of the cases matters: moving QPART would leave the planted link unused.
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
  // Counts 1 to 4: each job ends up held and keeps its id, so the next upload gets the following
  // number.
  int id = 0;
  for (auto& k : cases) {
    ASSERT_EQ(add_queue(*c, k.profile), 0) << k.queue;
    ASSERT_EQ(upload(*c, k.queue, plot_data(700), {"J", 1, 50, 1, 1, ""}), ++id) << k.queue;
    ASSERT_EQ(start(*c, k.queue), 0) << k.queue;
    // The job must stay in its queue, held, rather than be lost when its output is refused.
    EXPECT_TRUE(wait_for([&] { return held(*c, k.queue, id); })) << k.queue;
    EXPECT_TRUE(wait_for([&] { return contains(d->log(), std::string(k.reason)); })) << k.queue;
    EXPECT_TRUE(contains(d->log(), "Job " + std::to_string(id) + " J failed, held: ")) << k.queue;
  }
  EXPECT_EQ(vktest::read_file(decoy), "root's file\n");
  // Paths with ".." or inside the daemon's own folders are not even kept.
  for (const std::string& dir :
       {root.path() + "/../x", d->data_dir() + "/spool", d->data_dir() + "/QUEUES"}) {
    // Each path is tried in both places, first as the queue's directory and then as its line. One
    // of them differs from the queues folder only in letter case and is refused as well.
    EXPECT_EQ(add_queue(*c, make_profile("QBAD", 3, "", dir)), -1) << dir;
    EXPECT_EQ(add_queue(*c, make_profile("QBAD", 1, dir)), -1) << dir;
  }
  // The requests that set a single path must apply the same check as adding a queue.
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

// The Uid and Gid lines hold four ids each: real, effective, saved and file system. Comparing all
// of them shows a root id left in the saved place, from which a process could take it back.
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
  // A prefix of 40 is longer than the 32 bits of an IPv4 address. The start must fail and name the
  // option with its value rather than go on without the entry.
  r = vktest::run_program({vktest::bin_path("virader"), "--foreground", "--port", "0", "--listen",
                           "127.0.0.1", "--data-dir", tmp.path(), "--allow-operator", "10.0.0.0/40"},
                          {"VIRADER_UNSAFE_KEEP_ROOT=1"}, "", 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "--allow-operator 10.0.0.0/40 is not an address or network")) << r.err;
}

TEST_F(SecurityDaemon, ControlBytesInClientTextsAreNeitherStoredNorShown) {
  start_daemon();
  Client other(d->port());
  // ESC (0x1b) and BEL (0x07) form sequences that a terminal would act on when the text is shown.
  // Only these bytes become question marks; the rest, such as ]0;owned, stays as plain text.
  const char* host = "ws\x1b]0;owned\x07\x1b[2J";
  // The login is sent field by field so that the host and the next text can carry control bytes.
  ASSERT_EQ(other.request(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2, "VKv10.0p11a", host,
                          "Reading\x1b[31m.", 0, ""),
            0);
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp\x1b[2J")), 0);
  ASSERT_EQ(upload(*c, "Q1", plot_data(600), {"J\x1b[2J", 1, 50, 1, 0, "note\x07\x7f"}), 1);
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "J?[2J");
  JobReply j = first_job(*c);
  EXPECT_EQ(std::string(j.job.comment.data()), "note??");
  EXPECT_EQ(std::string(get_queue(*c, "Q1").profile.directory.data()), "/tmp?[2J");
  int total = c->request(PQ_REQ_USERS_FIRST, "");
  ASSERT_GT(total, 0);
  // Built with the reply's length, so a zero byte in it would not cut the list short.
  std::string list(c->text(), static_cast<std::size_t>(c->text_len()));
  EXPECT_TRUE(contains(list, "ws?]0;owned??[2J")) << list;
  EXPECT_TRUE(contains(list, "Reading?[31m.")) << list;
  // Looks at the whole list, so an escape in another client's entry fails too.
  for (char ch : list) EXPECT_FALSE(ch == '\x1b' || ch == '\x07') << list;
}

TEST_F(SecurityDaemon, FullSlotsCloseTheLongestIdleLoggedInConnection) {
  start_daemon({"--max-clients", "4", "--max-clients-per-peer", "3"});
  // Three slots of one user (the fixture's client is the first): its share.
  Client second(d->port()), third(d->port());
  ASSERT_EQ(second.login(), 0);
  ASSERT_EQ(third.login(), 0);
  // These two requests renew the idle times of c and third. Without them c, which logged in first,
  // would be the one idle longest; now it is second.
  ASSERT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  ASSERT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  // A fourth connection of the same user takes the place of the one idle longest.
  Client fourth(d->port());
  // One of the four slots is still free, so it is the share of three per user that forces a
  // connection to close.
  ASSERT_EQ(fourth.login(), 0);
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  EXPECT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  EXPECT_TRUE(contains(d->log(), "idle the longest")) << d->log();
}

// Users that each open connections to the daemon and never log in, until
// the test lets them go.
class PeersThatNeverLogIn {
 public:
  PeersThatNeverLogIn(int port, std::initializer_list<uid_t> users, int each) {
    if (pipe(go_) != 0) return;
    for (uid_t uid : users) {
      int ready[2];
      if (pipe(ready) != 0) return;
      const pid_t pid = fork();
      if (pid == 0) {
        close(go_[1]);
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
            setresuid(uid, uid, uid) != 0)
          _exit(3);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < each; ++i) held.push_back(std::make_unique<Client>(port));
        if (write(ready[1], "r", 1) != 1) _exit(4);
        char ch;
        while (read(go_[0], &ch, 1) > 0) {
        }
        _exit(0);
      }
      close(ready[1]);
      char ch = 0;
      if (pid > 0 && read(ready[0], &ch, 1) == 1) children_.push_back(pid);
      close(ready[0]);
    }
  }
  ~PeersThatNeverLogIn() {
    if (go_[1] >= 0) close(go_[1]);
    if (go_[0] >= 0) close(go_[0]);
    for (pid_t p : children_) waitpid(p, nullptr, 0);
  }
  std::size_t ready() const { return children_.size(); }

 private:
  int go_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// Four users hold every slot with connections that never log in: a user
// and an operator still get in, and their connections stay.
TEST_F(SecurityDaemon, ConnectionsThatNeverLogInLockNobodyOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  start_daemon({"--max-clients", "64", "--login-timeout", "60"});
  const int port = d->port();
  PeersThatNeverLogIn idle(port, {kUser + 1, kUser + 2, kUser + 3, kUser + 4}, 17);
  ASSERT_EQ(idle.ready(), 4u);
  ASSERT_TRUE(wait_for([&] { return contains(d->log(), "not logged in for the longest"); })) << d->log();
  vktest::RunResult user = as_other_user([&] {
    Client o(port);
    std::printf("user %d", o.login());
    std::printf(" %d\n", o.request(PQ_REQ_VERSION, ""));
  });
  EXPECT_EQ(user.out, "user 0 0\n") << d->log();
  Client root(port);
  EXPECT_EQ(root.login(), 0) << d->log();
  EXPECT_EQ(root.request(PQ_REQ_VERSION, ""), 0);
  EXPECT_EQ(c->request(PQ_REQ_VERSION, ""), 0) << "the logged-in operator kept its connection";
  EXPECT_FALSE(contains(d->log(), "every connection slot is in use")) << d->log();
}

// Runs a shell command quietly; true when it succeeded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A TCP connection over IPv6 from src to dst, both on interface ifname.
int connect_scoped(const char* src, const char* dst, const char* ifname, int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{}, b{};
  a.sin6_family = b.sin6_family = AF_INET6;
  a.sin6_scope_id = b.sin6_scope_id = if_nametoindex(ifname);
  inet_pton(AF_INET6, src, &a.sin6_addr);
  inet_pton(AF_INET6, dst, &b.sin6_addr);
  b.sin6_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a peer gets for its request: "answered" when any reply came,
// "closed" when the daemon closed without one, "no connection".
std::string outcome(int fd, const std::string& request) {
  if (fd < 0) return "no connection";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 3000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) got = "answered";
  }
  close(fd);
  return got.empty() ? "closed" : got;
}

// A peer on a link of its own (a veth pair into a namespace of its own)
// sends from a copy of the link-local address of another interface of the
// host: neither the plot port nor the HTTP view takes it for this machine.
// The host's own connection over the same link-local route still is local,
// and the peer's own address, admitted with --allow-operator, gets both.
TEST(SecurityScoped, ASpoofedLinkLocalPeerIsNotThisMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  vktest::RunResult r = vktest::run_in_child([] {
    // The host: a namespace with loopback, an interface vketh0 owning
    // fe80::1234 (one end of a pair, the other end up so it has a link),
    // and vkh0 (fe80::aaaa) whose other end vkp0 goes to the peer.
    if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up") ||
        !sh("ip link add vketh0 type veth peer name vketh1") || !sh("ip link set vketh1 up") ||
        !sh("ip link set vketh0 up") || !sh("ip -6 addr add fe80::1234/64 dev vketh0 nodad") ||
        !sh("ip link add vkh0 type veth peer name vkp0") ||
        !sh("ip -6 addr add fe80::aaaa/64 dev vkh0 nodad") ||
        !sh("ip -6 addr add fd00::1/64 dev vkh0 nodad") || !sh("ip link set vkh0 up"))
      std::_Exit(77);
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) std::_Exit(77);
    const pid_t peer = fork();
    if (peer == 0) {
      // The peer's namespace: waits until its end of the link is there.
      if (unshare(CLONE_NEWNET) != 0 || write(done[1], "u", 1) != 1) std::_Exit(1);
      char ports[64] = {};
      if (read(go[0], ports, sizeof ports - 1) <= 0) std::_Exit(1);
      int plot = 0, http = 0;
      if (std::sscanf(ports, "%d %d", &plot, &http) != 2 || !sh("ip link set lo up") ||
          !sh("ip link set vkp0 up") || !sh("ip -6 addr add fe80::1234/64 dev vkp0 nodad") ||
          !sh("ip -6 addr add fd00::2/64 dev vkp0 nodad"))
        std::_Exit(2);
      const std::string login = vdtest::request_frame(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2,
                                                      "VKv10.0p11a", "spoof", "Spoofing.", 0, "");
      std::string o;
      for (int i = 0; i < 50 && (o = outcome(connect_scoped("fe80::1234", "fe80::aaaa", "vkp0", plot),
                                             login)) == "no connection";
           ++i)
        usleep(100000);
      std::printf("spoofed plot: %s\n", o.c_str());
      o = outcome(connect_scoped("fe80::1234", "fe80::aaaa", "vkp0", http),
                  "GET /api/queues HTTP/1.1\r\n\r\n");
      std::printf("spoofed http: %s\n", o.c_str());
      // Its own address, admitted with --allow-operator: on both.
      o = outcome(connect_scoped("fd00::2", "fd00::1", "vkp0", plot), login);
      std::printf("operator network plot: %s\n", o.c_str());
      o = outcome(connect_scoped("fd00::2", "fd00::1", "vkp0", http), "GET /api/queues HTTP/1.1\r\n\r\n");
      std::printf("operator network http: %s\n", o.c_str());
      std::fflush(stdout);
      std::_Exit(0);
    }
    char ch;
    if (peer < 0 || read(done[0], &ch, 1) != 1 || !sh("ip link set vkp0 netns " + std::to_string(peer)))
      std::_Exit(77);
    vktest::Daemon d({"--listen", "::", "--http", "[::]:0", "--allow-operator", "fd00::2"});
    if (!d.ok()) {
      std::printf("daemon did not start: %s\n", d.log().c_str());
      d.kill_hard();
      std::_Exit(3);
    }
    const std::string login = vdtest::request_frame(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2,
                                                    "VKv10.0p11a", "host", "Here.", 0, "");
    std::printf("host plot: %s\n",
                outcome(connect_scoped("fe80::aaaa", "fe80::aaaa", "vkh0", d.port()), login).c_str());
    std::fflush(stdout);
    const std::string ports = std::to_string(d.port()) + " " + std::to_string(d.http_port()) + "\n";
    if (write(go[1], ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) {
      d.kill_hard();
      std::_Exit(4);
    }
    int st = 0;
    waitpid(peer, &st, 0);
    std::fflush(stdout);
    const std::string log = d.log();
    if (log.find("refused connection from fe80::1234: not this machine and not allowed") == std::string::npos)
      std::printf("log without the refusal:\n%s", log.c_str());
    std::fflush(stdout);
    // _Exit runs no destructor: the daemon is stopped here, not left behind.
    d.kill_hard();
    std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
  });
  if (r.status == 77) GTEST_SKIP() << "network namespaces or veth links are not allowed here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "host plot: answered\nspoofed plot: closed\nspoofed http: closed\noperator network plot: "
            "answered\noperator network http: answered\n")
      << r.err;
}

}  // namespace
