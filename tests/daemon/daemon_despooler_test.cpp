// Despooler behaviour with throttled jobs: output modes, every stop timing
// and action, the four restart choices, autorun.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

constexpr int kBps = 20000;          // throttle of these tests, bytes per second
constexpr std::size_t kSize = 8192;  // one copy takes about 0.4 s

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return s;
}

long file_size(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class Despooler : public ::testing::Test {
 protected:
  explicit Despooler(std::vector<std::string> args = {"--throttle", std::to_string(kBps)},
                     std::vector<std::string> env = {})
      : d(std::move(args), std::move(env)) {}
  void SetUp() override {
    ASSERT_TRUE(d.ok()) << d.log();
    c = std::make_unique<Client>(d.port());
    ASSERT_EQ(c->login(), 0);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  QueueStatus qs(const std::string& q = "Q1") { return get_queue(*c, q).qs; }
  // Waits until the plotter line has received at least n bytes.
  bool line_has(const std::string& path, long n) {
    return wait_for([&] { return file_size(path) >= n; });
  }
  // A direct-output queue Q1 whose plotter line is out.dat in the output
  // folder, given upper-cased as the console sends it.
  void direct_queue(const std::string& mcl = "") {
    ASSERT_EQ(add_queue(*c, make_profile("Q1", 1, upper(line), "", "", mcl.empty() ? "" : upper(mcl))), 0);
  }
  vktest::Daemon d;
  vktest::ScopedTempDir out;
  std::string line = out.file("out.dat");
  std::unique_ptr<Client> c;
};

}  // namespace

TEST_F(Despooler, DirectModeWritesEveryCopyToTheLineAndReportsOnTheMessageLine) {
  std::string mcl = out.file("messages.txt");
  direct_queue(mcl);
  std::string data = plot_data(kSize);
  ASSERT_EQ(upload(*c, "Q1", data, {"PLOT1", 1, 50, 2, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  QueueStatus s = qs();
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.despooler_running, 1);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); })) << "job not finished";
  EXPECT_EQ(vktest::read_file(line), data + data);
  std::string m = vktest::read_file(mcl);
  EXPECT_NE(m.find("Job 1 PLOT1 started on queue Q1"), std::string::npos) << m;
  EXPECT_NE(m.find("Job 1 PLOT1 ended on queue Q1"), std::string::npos) << m;
  // The job's spool file went with it.
  EXPECT_FALSE(vktest::file_exists(d.data_dir() + "/spool/j0001.plt"));
  EXPECT_EQ(start(*c, "Q1"), -2) << "already started";
}

TEST_F(Despooler, DiskModeWritesOneFilePerCopy) {
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", upper(out.path()))), 0);
  std::string data = plot_data(1024);
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 2, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  EXPECT_EQ(vktest::read_file(out.file("j0001-1.plt")), data);
  EXPECT_EQ(vktest::read_file(out.file("j0001-2.plt")), data);
}

TEST_F(Despooler, RaiseRefusesAProfileThatCannotBeUsed) {
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/NO/SUCH/DIR")), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q2", 1, "/NO/SUCH/LINE")), 0);
  std::string msg;
  EXPECT_EQ(start(*c, "Q1", &msg), -1);
  EXPECT_NE(msg.find("does not exist"), std::string::npos) << msg;
  EXPECT_EQ(start(*c, "Q2", &msg), -1);
  EXPECT_NE(msg.find("cannot be opened"), std::string::npos) << msg;
  EXPECT_EQ(start(*c, "NOPE", &msg), -1);
  EXPECT_EQ(qs("Q1").despooler_up, 0);
}

// A plotter line that cannot take output at once (a pipe nobody reads) fails
// its job, held, instead of holding the despooler and the node; a job name
// with control characters reaches the message line without them.
TEST_F(Despooler, ALineThatIsNotReadyFailsTheJobAndTheNodeGoesOn) {
  std::string fifo = out.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string mcl = out.file("messages.txt");
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 1, fifo, "", "", mcl)), 0);
  ASSERT_EQ(upload(*c, "Q1", plot_data(kSize), {"P\x1b[2J", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(wait_for([&] {
    auto jobs = list_jobs(*c, "Q1");
    return jobs.size() == 1 && jobs[0].released == 0 && jobs[0].active == 0;
  })) << "the job is held";
  EXPECT_EQ(qs().despooler_running, 1) << "the despooler goes on";
  std::string m = vktest::read_file(mcl);
  EXPECT_NE(m.find("Job 1 P?[2J failed, held: cannot open"), std::string::npos) << m;
  EXPECT_EQ(m.find('\x1b'), std::string::npos);
}

// Requests that let an idle despooler take a job are answered once it has,
// so a listing right after the reply shows the job active.
TEST_F(Despooler, RequestsThatWakeTheDespoolerAreAnsweredOnceItHasTakenAJob) {
  direct_queue();
  std::string data = plot_data(4 * kSize);
  auto active = [&] {
    auto jobs = list_jobs(*c, "Q1");
    return jobs.empty() ? std::string("none") : jobs[0].name + (jobs[0].active ? " active" : " waiting");
  };
  ASSERT_EQ(upload(*c, "Q1", data, {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  EXPECT_EQ(active(), "A active") << "raise";
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_EQ(restart(*c, "Q1", 4), 0);  // retained, held: the despooler idles
  EXPECT_EQ(active(), "A waiting");
  ASSERT_EQ(upload(*c, "Q1", data, {"B", 1, 50, 1, 1, ""}), 2);
  EXPECT_EQ(active(), "B active") << "submit to an idle despooler";
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_EQ(restart(*c, "Q1", 3), 0);  // B deleted; A is held
  EXPECT_EQ(active(), "A waiting");
  ASSERT_EQ(c->request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q1", "A", 1, 0, 0, 1, 0), 0);
  EXPECT_EQ(active(), "A active") << "released by modify";
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_EQ(restart(*c, "Q1", 2), 0);
  EXPECT_EQ(active(), "A active") << "started over";
}

TEST_F(Despooler, StopAtOnceAndTheFourRestartChoices) {
  direct_queue();
  std::string data = plot_data(kSize);
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(line_has(line, 1));
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  // Answered once applied: the very next fetch shows the stopped job.
  QueueStatus s = qs();
  EXPECT_EQ(s.job_stopped, 1);
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.despooler_running, 0);
  EXPECT_EQ(s.stop_requested, 1);
  long part = file_size(line);
  EXPECT_GT(part, 0);
  EXPECT_LT(part, static_cast<long>(kSize));
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].active, 1);
  // A stopped active job can be neither deleted nor moved.
  EXPECT_LT(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, "   1"), 0);
  // Choices outside 1 to 4 are refused and change nothing.
  EXPECT_EQ(restart(*c, "Q1", 0), -1);
  EXPECT_EQ(restart(*c, "Q1", 5), -1);
  EXPECT_EQ(qs().job_stopped, 1);
  // 1: continue where it stopped; the line gets the rest, nothing twice.
  EXPECT_EQ(restart(*c, "Q1", 1), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  EXPECT_EQ(vktest::read_file(line), data);

  // 2: start over from the beginning.
  unlink(line.c_str());
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 1, 1, ""}), 2);
  ASSERT_TRUE(line_has(line, 1));
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_TRUE(wait_for([&] { return qs().job_stopped == 1; }));
  part = file_size(line);
  EXPECT_EQ(restart(*c, "Q1", 2), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  EXPECT_EQ(file_size(line), part + static_cast<long>(kSize));

  // 3: delete the job and its file.
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 1, 1, ""}), 3);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").size() == 1 && list_jobs(*c, "Q1")[0].active; }));
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_TRUE(wait_for([&] { return qs().job_stopped == 1; }));
  EXPECT_EQ(restart(*c, "Q1", 3), 0);
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  EXPECT_FALSE(vktest::file_exists(d.data_dir() + "/spool/j0003.plt"));
  EXPECT_EQ(qs().despooler_running, 1);

  // 4: retain the job, held, for later.
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 1, 1, ""}), 4);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").size() == 1 && list_jobs(*c, "Q1")[0].active; }));
  ASSERT_EQ(stop(*c, "Q1", 0, 0), 0);
  ASSERT_TRUE(wait_for([&] { return qs().job_stopped == 1; }));
  EXPECT_EQ(restart(*c, "Q1", 4), 0);
  jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].active, 0);
  EXPECT_EQ(jobs[0].released, 0);
  s = qs();
  EXPECT_EQ(s.job_stopped, 0);
  EXPECT_EQ(s.despooler_running, 1);
  // Restart with no stopped job is refused.
  EXPECT_LT(restart(*c, "Q1", 1), 0);
}

TEST_F(Despooler, StopAtEndOfPlotStopsBetweenCopies) {
  direct_queue();
  std::string data = plot_data(kSize);
  ASSERT_EQ(upload(*c, "Q1", data, {"P", 1, 50, 2, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(line_has(line, 1));
  ASSERT_EQ(stop(*c, "Q1", 1, 0), 0);
  QueueStatus s = qs();
  EXPECT_EQ(s.stop_requested, 1) << "pending until the plot ends";
  EXPECT_EQ(s.despooler_running, 1);
  ASSERT_TRUE(wait_for([&] { return qs().job_stopped == 1; }));
  EXPECT_EQ(file_size(line), static_cast<long>(kSize)) << "exactly the first copy";
  EXPECT_EQ(qs().stop_requested, 1) << "in force until the restart choice";
  EXPECT_EQ(restart(*c, "Q1", 1), 0);
  EXPECT_EQ(qs().stop_requested, 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
  EXPECT_EQ(vktest::read_file(line), data + data);
}

TEST_F(Despooler, StopAtEndOfJobFinishesTheJobAndTakesNoOther) {
  direct_queue();
  std::string data = plot_data(kSize);
  ASSERT_EQ(upload(*c, "Q1", data, {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(upload(*c, "Q1", data, {"B", 1, 50, 1, 1, ""}), 2);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(line_has(line, 1));
  ASSERT_EQ(stop(*c, "Q1", 2, 0), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").size() == 1 && qs().despooler_running == 0; }));
  QueueStatus s = qs();
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.job_stopped, 0);
  EXPECT_EQ(file_size(line), static_cast<long>(kSize));
  EXPECT_EQ(list_jobs(*c, "Q1")[0].id, 2);
  // A stopped despooler without a stopped job resumes on reset.
  EXPECT_EQ(reset_stops(*c, "Q1"), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(*c, "Q1").empty(); }));
}

TEST_F(Despooler, DownKeepsTheStoppedJobAndKillHoldsIt) {
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 4, upper(line), upper(out.path()))), 0);
  std::string data = plot_data(kSize);
  ASSERT_EQ(upload(*c, "Q1", data, {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(line_has(line, 1));
  // Down at once: the despooler comes down, the job stays stopped part-way.
  ASSERT_EQ(stop(*c, "Q1", 0, 1), 0);
  EXPECT_EQ(qs().despooler_up, 0) << "down once answered";
  EXPECT_EQ(qs().job_stopped, 1);
  EXPECT_LT(c->request(PQ_REQ_DEL_QUEUE, psCmd[PQ_REQ_DEL_QUEUE].encode, "Q9"), 0);
  // Raised again, it waits for the operator's choice.
  ASSERT_EQ(start(*c, "Q1"), 0);
  QueueStatus s = qs();
  EXPECT_EQ(s.despooler_up, 1);
  EXPECT_EQ(s.despooler_running, 0);
  EXPECT_EQ(s.job_stopped, 1);
  EXPECT_LT(c->request(PQ_REQ_DEL_QUEUE, psCmd[PQ_REQ_DEL_QUEUE].encode, "Q1"), 0) << "despooler is up";
  // Kill abandons the output and keeps the job, held; the despooler goes down.
  ASSERT_EQ(stop(*c, "Q1", 0, 2), 0);
  EXPECT_EQ(qs().despooler_up, 0) << "down once answered";
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].active, 0);
  EXPECT_EQ(jobs[0].released, 0);
  EXPECT_EQ(qs().job_stopped, 0);
  EXPECT_FALSE(vktest::file_exists(out.file(".j0001-1.part")));
  EXPECT_FALSE(vktest::file_exists(out.file("j0001-1.plt")));
  // A stop request to a despooler that is down fails.
  EXPECT_EQ(stop(*c, "Q1", 0, 0), -2);
}

TEST_F(Despooler, StopWordsOfTheNodeWideCommands) {
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", out.path())), 0);
  auto send = [&](int word) { return c->request(PQ_REQ_STOP, psCmd[PQ_REQ_STOP].encode, "Q1", word); };
  ASSERT_EQ(start(*c, "Q1"), 0);
  EXPECT_EQ(send(0), -1) << "neither timing nor action";
  EXPECT_EQ(send(128), -1) << "unknown bit";
  EXPECT_EQ(send(0x11), 0);  // ALL STOP: at once, stop
  ASSERT_TRUE(wait_for([&] { return qs().despooler_running == 0; }));
  EXPECT_EQ(qs().despooler_up, 1);
  EXPECT_EQ(send(0x40), 0);  // ALL KILL: kill, no timing bit
  ASSERT_TRUE(wait_for([&] { return qs().despooler_up == 0; }));
  ASSERT_EQ(start(*c, "Q1"), 0);
  EXPECT_EQ(send(0x24), 0);  // ALL DOWN: at end of job, down; idle, so at once
  ASSERT_TRUE(wait_for([&] { return qs().despooler_up == 0; }));
}

TEST_F(Despooler, KillWhilePlottingHoldsTheJobAndStopsTheDespooler) {
  direct_queue();
  ASSERT_EQ(upload(*c, "Q1", plot_data(kSize), {"A", 1, 50, 3, 1, ""}), 1);
  ASSERT_EQ(start(*c, "Q1"), 0);
  ASSERT_TRUE(line_has(line, 1));
  ASSERT_EQ(stop(*c, "Q1", 1, 2), 0);  // kill at end of plot
  ASSERT_TRUE(wait_for([&] { return qs().despooler_up == 0; }));
  EXPECT_EQ(file_size(line), static_cast<long>(kSize));
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].released, 0);
}

TEST_F(Despooler, SystemQueueModeRunsLpOnceWithTheCopies) {
  // A stand-in lp on PATH records its arguments.
  std::string bin = out.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  std::string args = out.file("lp.args");
  vktest::write_file(bin + "/lp", "#!/bin/sh\necho \"$@\" >> " + args + "\nexit 0\n");
  chmod((bin + "/lp").c_str(), 0755);
  vktest::Daemon lpd({}, {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(lpd.ok());
  Client k(lpd.port());
  ASSERT_EQ(k.login(), 0);
  ASSERT_EQ(add_queue(k, make_profile("Q1", 2, "", "", "LASER1")), 0);
  ASSERT_EQ(upload(k, "Q1", plot_data(512), {"A", 1, 50, 3, 1, ""}), 1);
  ASSERT_EQ(start(k, "Q1"), 0);
  ASSERT_TRUE(wait_for([&] { return list_jobs(k, "Q1").empty(); })) << lpd.log();
  EXPECT_EQ(vktest::read_file(args), "-d LASER1 -n 3 " + lpd.data_dir() + "/spool/j0001.plt\n");
}

TEST_F(Despooler, SystemQueueFailuresAreClear) {
  std::string bin = out.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  // No lp at all: the despooler refuses to come up and says why.
  {
    vktest::Daemon nolp({}, {"PATH=" + bin});
    ASSERT_TRUE(nolp.ok());
    Client k(nolp.port());
    ASSERT_EQ(k.login(), 0);
    ASSERT_EQ(add_queue(k, make_profile("Q1", 2, "", "", "LASER1")), 0);
    std::string msg;
    EXPECT_EQ(start(k, "Q1", &msg), -1);
    EXPECT_NE(msg.find("lp was not found"), std::string::npos) << msg;
  }
  // An lp that fails: the job is kept, held, and the log says why.
  vktest::write_file(bin + "/lp", "#!/bin/sh\necho 'lp: The printer or class does not exist.' >&2\nexit 1\n");
  chmod((bin + "/lp").c_str(), 0755);
  vktest::Daemon bad({}, {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(bad.ok());
  Client k(bad.port());
  ASSERT_EQ(k.login(), 0);
  ASSERT_EQ(add_queue(k, make_profile("Q1", 2, "", "", "LASER1")), 0);
  ASSERT_EQ(upload(k, "Q1", plot_data(512), {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(start(k, "Q1"), 0);
  ASSERT_TRUE(wait_for([&] {
    auto j = list_jobs(k, "Q1");
    return j.size() == 1 && j[0].released == 0;
  }));
  EXPECT_NE(bad.log().find("lp exited with status 1: lp: The printer or class does not exist."),
            std::string::npos)
      << bad.log();
}

TEST_F(Despooler, AutorunQueuesAreRaisedAtStartAndShowTheirState) {
  vktest::Daemon a({"--autorun", "Q1"});
  ASSERT_TRUE(a.ok());
  {
    Client k(a.port());
    ASSERT_EQ(k.login(), 0);
    ASSERT_EQ(add_queue(k, make_profile("Q1", 3, "", out.path())), 0);
    ASSERT_EQ(add_queue(k, make_profile("Q2", 3, "", out.path())), 0);
    EXPECT_EQ(get_queue(k, "Q1").qs.autorun, 2) << "autorun, despooler down";
    EXPECT_EQ(get_queue(k, "Q2").qs.autorun, 0);
  }
  // The setting persists: a restart without the option raises Q1.
  ASSERT_TRUE(a.restart());
  Client k(a.port());
  ASSERT_EQ(k.login(), 0);
  QueueReply r = get_queue(k, "Q1");
  EXPECT_EQ(r.qs.autorun, 1);
  EXPECT_EQ(r.qs.despooler_up, 1);
  EXPECT_EQ(get_queue(k, "Q2").qs.despooler_up, 0);
}

// Every stop timing against every stop action, on a job of two copies that
// is plotting its first copy when the request arrives. The nine queues run
// side by side: each is raised and stopped in turn while the ones before it
// go on, so a stop arrives a few exchanges after the first bytes of its
// copy (well within the copy's 0.4 s), not after the set-up of later queues.
TEST_F(Despooler, EveryStopTimingAndAction) {
  struct Case {
    int timing, action;
    long bytes;  // on the line once settled, in copies
    int up, running, job_stopped;
    int jobs, released;  // jobs left in the queue and whether the one left is released
  } cases[] = {
      // at once: cut part-way (bytes < 1 copy)
      {0, 0, 0, 1, 0, 1, 1, 1},
      {0, 1, 0, 0, 0, 1, 1, 1},
      {0, 2, 0, 0, 0, 0, 1, 0},
      // end of plot: after the first copy
      {1, 0, 1, 1, 0, 1, 1, 1},
      {1, 1, 1, 0, 0, 1, 1, 1},
      {1, 2, 1, 0, 0, 0, 1, 0},
      // end of job: the job finishes
      {2, 0, 2, 1, 0, 0, 0, 0},
      {2, 1, 2, 0, 0, 0, 0, 0},
      {2, 2, 2, 0, 0, 0, 0, 0},
  };
  const std::string data = plot_data(kSize);
  auto q = [](int i) { return "Q" + std::to_string(i); };
  auto l = [&](int i) { return out.file("line" + std::to_string(i)); };
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(add_queue(*c, make_profile(q(i), 1, l(i))), 0);
    ASSERT_GT(upload(*c, q(i), data, {"J", 1, 50, 2, 1, ""}), 0);
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(start(*c, q(i)), 0) << i;
    ASSERT_TRUE(line_has(l(i), 1));
    ASSERT_EQ(stop(*c, q(i), cases[i].timing, cases[i].action), 0) << i;
  }
  for (int i = 0; i < 9; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE("timing " + std::to_string(k.timing) + " action " + std::to_string(k.action));
    ASSERT_TRUE(wait_for([&] {
      QueueStatus s = qs(q(i));
      return s.despooler_up == 0 || s.despooler_running == 0;
    }));
    QueueStatus s = qs(q(i));
    EXPECT_EQ(s.despooler_up, k.up);
    EXPECT_EQ(s.stop_requested, k.up) << "a stopped despooler that stays up keeps its stop in force";
    EXPECT_EQ(s.despooler_running, k.running);
    EXPECT_EQ(s.job_stopped, k.job_stopped);
    long bytes = file_size(l(i));
    if (k.bytes == 0) {
      EXPECT_GT(bytes, 0);
      EXPECT_LT(bytes, static_cast<long>(kSize));
    } else {
      EXPECT_EQ(bytes, k.bytes * static_cast<long>(kSize));
    }
    auto jobs = list_jobs(*c, q(i));
    ASSERT_EQ(static_cast<int>(jobs.size()), k.jobs);
    if (k.jobs) {
      EXPECT_EQ(jobs[0].released, k.released);
    }
  }
}

TEST_F(Despooler, AJobCreatedInOneQueueCanBeSubmittedToAnother) {
  // COPY creates the job file in the source queue and submits it to the target.
  ASSERT_EQ(add_queue(*c, make_profile("SRC", 3, "", out.path())), 0);
  ASSERT_EQ(add_queue(*c, make_profile("DST", 3, "", out.path())), 0);
  ASSERT_EQ(c->request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "SRC", 3, 2034), 0);
  char block[512] = {static_cast<char>(0xF3)};
  ASSERT_EQ(c->request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block), 0);
  ASSERT_EQ(c->request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0), 0);
  char name[16] = {'C'}, comment[44] = {};
  EXPECT_EQ(c->request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, "DST", 16, name, 44, comment, 1, 50, 1, 1),
            1);
  EXPECT_TRUE(list_jobs(*c, "SRC").empty());
  EXPECT_EQ(list_jobs(*c, "DST").size(), 1u);
}
