// End to end: the real console program against the real daemon.
#include <gtest/gtest.h>

#include "daemon_client.h"
#include "test_support.h"

namespace {

class DaemonWithConsole : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.ok()) << d.log(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  vktest::RunResult qadmin(const std::string& input) { return vktest::run_qadmin(d.node(), input); }
  vktest::Daemon d{{"--throttle", "8000"}};
  vktest::ScopedTempDir work;
};

}  // namespace

TEST_F(DaemonWithConsole, QueueEntryJobsListingDespoolerAndUsers) {
  std::string plot = work.file("plot.dat");
  vktest::write_file(plot, vdtest::plot_data(3000));
  // Queue entry dialogue: name, despooler, vendor, type, pens, model,
  // switches, media, distance, output mode 3, directory, message line,
  // steps per inch, optimization.
  std::string input = "qmg add\nQ1\nDSP1\nHP\nP\n\n\n\nC\n\n3\n" + work.path() + "\n\n\n0\n" + "add q1 " +
                      plot + " nam=plot1,co=2\n" + "add q1 " + plot + " nam=plot2,ho\n" +
                      "brief\nuser\nbye\n";
  auto r = qadmin(input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("JOB HAS BEEN ADDED - UNIQUE ID =    1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("JOB HAS BEEN ADDED - UNIQUE ID =    2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Q1 (Stopped) (Down)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 job(s) entered in this queue."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QADMIN       Displaying USERS."), std::string::npos) << r.out;

  // Started, the despooler takes the released job and marks it active.
  r = qadmin("start q1\nbrief\nbye\n");
  EXPECT_NE(r.out.find("* PLOT1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Active"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(Down)"), std::string::npos) << r.out;
  // The released job is plotted (two copies as disk files), the held one stays.
  ASSERT_TRUE(vdtest::wait_for([&] { return vktest::file_exists(work.file("j0001-2.plt")); }, 20000));
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_TRUE(vdtest::wait_for([&] { return vdtest::list_jobs(c, "Q1").size() == 1; }));
  EXPECT_EQ(vdtest::list_jobs(c, "Q1")[0].name, "PLOT2");
  c.logout();
  // TERM with nobody else connected ends the daemon cleanly.
  r = qadmin("term\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(d.stop(), 0);
}

// STOP, the listing of the stopped queue, and START's menu for the job
// stopped part-way: the status words the console branches on.
TEST_F(DaemonWithConsole, StoppedQueueIsTaggedAndStartOffersTheStoppedJob) {
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile("Q1", 3, "", work.path())), 0);
  ASSERT_EQ(vdtest::upload(c, "Q1", vdtest::plot_data(64 * 1024), {"BIG", 1, 50, 1, 1, ""}), 1);
  auto qs = [&] { return vdtest::get_queue(c, "Q1").qs; };

  auto r = qadmin("start q1\nbrief q1\nbye\n");
  EXPECT_NE(r.out.find("\nQ1  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("* BIG                 1    50     1    Active"), std::string::npos) << r.out;
  // An at-once stop is answered once applied, so a listing right after
  // it shows the queue stopped.
  r = qadmin("stop q1\nbrief q1\nbye\n");
  EXPECT_NE(r.out.find("\nQ1 (Stopped)  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("* BIG                 1    50     1    Active"), std::string::npos) << r.out;

  // Up and not running with the job stopped: START offers the four choices;
  // choice 1 continues it and the queue runs again.
  r = qadmin("start q1\n1\nbrief q1\nbye\n");
  EXPECT_NE(r.out.find("*** AN ACTIVE JOB HAS BEEN STOPPED!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Error while raising the despooler!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nQ1  \n"), std::string::npos) << r.out;
  QueueStatus s = qs();
  EXPECT_EQ(s.despooler_running, 1);
  EXPECT_EQ(s.job_stopped, 0);
  EXPECT_EQ(s.stop_requested, 0);

  // A stop at end of job is pending while the job plots; START clears it.
  r = qadmin("stop q1,eoj\nbrief q1\nstart q1\nbye\n");
  EXPECT_NE(r.out.find("\nQ1  \n"), std::string::npos) << "a pending stop is not shown: " << r.out;
  s = qs();
  EXPECT_EQ(s.stop_requested, 0);
  EXPECT_EQ(s.despooler_running, 1);

  // A queue whose despooler is up cannot be deleted. Down at once keeps the
  // job stopped part-way.
  r = qadmin("qmg del q1\nbye\n");
  EXPECT_NE(r.out.find("Plot queue not down!"), std::string::npos) << r.out;
  r = qadmin("stop q1,dow\nbrief q1\nstart q1\nbrief q1\nstart q1\n4\nbrief q1\nbye\n");
  EXPECT_NE(r.out.find("\nQ1 (Stopped) (Down)  \n"), std::string::npos) << "down at once: " << r.out;
  // Raised again it comes up stopped with the job; the next START asks.
  EXPECT_NE(r.out.find("\nQ1 (Stopped)  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** AN ACTIVE JOB HAS BEEN STOPPED!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  BIG                 1    50  Held"), std::string::npos)
      << "retained, held: " << r.out;

  // An idle despooler takes a stop at end of job at once.
  ASSERT_EQ(vdtest::stop(c, "Q1", 0, 2), 0);  // kill: BIG is held, the despooler down
  r = qadmin("start q1\nstop q1,eoj\nbrief q1\nbye\n");
  EXPECT_NE(r.out.find("\nQ1 (Stopped)  \n"), std::string::npos) << r.out;
  c.logout();
}
