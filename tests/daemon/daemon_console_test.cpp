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
  std::string input = "qmg add\nQ1\nDSP1\nHP\nP\n\n\n\nC\n\n3\n" + work.path() + "\n\n\n0\n" +
                      "add q1 " + plot + " nam=plot1,co=2\n" + "add q1 " + plot + " nam=plot2,ho\n" +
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
