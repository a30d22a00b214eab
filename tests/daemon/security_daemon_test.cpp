// The real daemon on a shared machine: who may change the node, where its
// outputs may go, the switch to its own user, client texts, slot shares.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs fn in a child serving as user kUser (no groups), with its output.
vktest::RunResult as_other_user(const std::function<void()>& fn) {
  return vktest::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
        setresuid(kUser, kUser, kUser) != 0)
      std::_Exit(3);
    fn();
    std::fflush(stdout);
  });
}

bool held(Client& c, const std::string& queue, int id) {
  for (const auto& j : list_jobs(c, queue))
    if (j.id == id) return j.released == 0 && j.active == 0;
  return false;
}

class SecurityDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && d) std::cerr << "daemon log:\n" << d->log();
  }
  void start_daemon(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    d = std::make_unique<vktest::Daemon>(std::move(args), std::move(env));
    ASSERT_TRUE(d->ok()) << d->log();
    c = std::make_unique<Client>(d->port());
    ASSERT_EQ(c->login(), 0);
  }
  std::unique_ptr<vktest::Daemon> d;
  std::unique_ptr<Client> c;
};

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
  const std::string first = plot_data(1024, 'a'), second = plot_data(1024, 'b');
  for (const std::string& data : {first, second}) {
    ASSERT_EQ(upload(*c, "Q1", data), 1) << "job ids are reused once a job is gone";
    ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  }
  EXPECT_EQ(vktest::read_file(out.file("j0001-1.plt")), first);
  EXPECT_EQ(vktest::read_file(out.file("j0001-1_1.plt")), second);
}

std::string proc_ids(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line, ids;
  while (std::getline(f, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      ids += line + "\n";
  return ids;
}

TEST_F(SecurityDaemon, StartedByRootItServesAsItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vktest::ScopedTempDir elsewhere;
  std::string decoy = elsewhere.file("decoy");
  vktest::write_file(decoy, "root's file\n");
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
  start_daemon({"--user", "54321:54322"}, {"VIRADER_UNSAFE_KEEP_ROOT", "VKSY_PLOT_OUTPUT_ROOT"});
  EXPECT_EQ(proc_ids(d->pid()),
            "Uid:\t54321\t54321\t54321\t54321\nGid:\t54322\t54322\t54322\t54322\nGroups:\t \n");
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

TEST_F(SecurityDaemon, ControlBytesInClientTextsAreNeitherStoredNorShown) {
  start_daemon();
  Client other(d->port());
  const char* host = "ws\x1b]0;owned\x07\x1b[2J";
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
  std::string list(c->text(), static_cast<std::size_t>(c->text_len()));
  EXPECT_TRUE(contains(list, "ws?]0;owned??[2J")) << list;
  EXPECT_TRUE(contains(list, "Reading?[31m.")) << list;
  for (char ch : list) EXPECT_FALSE(ch == '\x1b' || ch == '\x07') << list;
}

TEST_F(SecurityDaemon, FullSlotsCloseTheLongestIdleLoggedInConnection) {
  start_daemon({"--max-clients", "4", "--max-clients-per-peer", "3"});
  // Three slots of one user (the fixture's client is the first): its share.
  Client second(d->port()), third(d->port());
  ASSERT_EQ(second.login(), 0);
  ASSERT_EQ(third.login(), 0);
  ASSERT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  ASSERT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  // A fourth connection of the same user takes the place of the one idle longest.
  Client fourth(d->port());
  ASSERT_EQ(fourth.login(), 0);
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  EXPECT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  EXPECT_TRUE(contains(d->log(), "idle the longest")) << d->log();
}

}  // namespace
