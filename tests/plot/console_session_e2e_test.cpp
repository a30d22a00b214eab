// Interactive qadmin sessions against a real virader, written step by step:
// the daemon dies between commands or at a paging question, and signals
// reach the running program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "console_text.h"
#include "plot_client.h"
#include "qadmin_session.h"

namespace {

using namespace vktest::text;
using vktest::banner;
using vktest::Daemon;
using vktest::kNotResponding;
using vktest::ReservedPort;
using vktest::Session;

// The daemon dies between commands: the next login fails and the loop
// says so; TERM then cannot log in either and ends the program.
TEST(ConsoleE2ESession, DaemonDiesBetweenCommands) {
  Daemon d;
  ASSERT_TRUE(d.ok());
  vktest::ScopedTempDir tmp;
  Session s(d.node(), tmp.path());
  ASSERT_TRUE(s.ok());
  const std::string p = qad_prompt(d.node());
  ASSERT_TRUE(s.wait_for(p)) << s.out;
  d.kill_hard();
  ReservedPort hold(d.port());
  ASSERT_TRUE(hold.ok());
  s.send("brief\n");
  ASSERT_TRUE(s.wait_for(kNotResponding + p)) << s.out;
  s.send("term\n");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.out, banner(d.node()) + p + kNotResponding + p +
                       "\n *** ERROR, Unable To Terminate Plot Daemon, Exiting QADMIN\n\n");
}

// The daemon dies while ALL START waits at the paging question: the walk
// ends at the failed fetch (after the exchange's retries, about 10 s) with
// its closing line end, the logout fails quietly, the next command cannot
// log in, and end of input ends the run with status 0.
TEST(ConsoleE2ESession, DaemonDiesDuringAllStart) {
  Daemon d;
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(add_queues(d, {"Q1", "Q2", "Q3"}));
  vktest::ScopedTempDir tmp;
  Session s(d.node(), tmp.path());
  ASSERT_TRUE(s.ok());
  const std::string p = qad_prompt(d.node());
  ASSERT_TRUE(s.wait_for(p)) << s.out;
  s.send("page 7\n");  // 4 line ends per page
  ASSERT_TRUE(s.wait_for(p + p)) << s.out;
  s.send("all start\n");
  ASSERT_TRUE(s.wait_for(kQuestion)) << s.out;
  d.kill_hard();
  ReservedPort hold(d.port());
  ASSERT_TRUE(hold.ok());
  s.send("y\n");
  ASSERT_TRUE(s.wait_for(kQuestion + " \n \n" + p, 60000)) << s.out;
  s.send("brief\n");
  ASSERT_TRUE(s.wait_for(kNotResponding + p)) << s.out;
  EXPECT_EQ(s.finish(), 0);
  auto row = [](const std::string& q) {
    std::string head = "     " + q + "... ";
    head.resize(34, ' ');
    return head + "Started.";
  };
  EXPECT_EQ(s.out, banner(d.node()) + p + p + " \nStarting All Despoolers...  \n \n" + row("Q1") + " \n" +
                       row("Q2") + kQuestion + " \n \n" + p + kNotResponding + p);
}

// SIGFPE stays with the process entry for the whole run; a termination
// request after start-up is a normal end.
TEST(ConsoleE2ESession, Signals) {
  Daemon d;
  ASSERT_TRUE(d.ok());
  struct Case {
    int signal;
    int status;
    const char* err;
  };
  const Case cases[] = {{SIGFPE, 1, "Floating Exception\n"}, {SIGTERM, 0, ""}};
  for (const Case& c : cases) {
    vktest::ScopedTempDir tmp;
    Session s(d.node(), tmp.path());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.wait_for(qad_prompt(d.node()))) << s.out;
    kill(s.pid(), c.signal);
    EXPECT_EQ(s.finish(), c.status) << c.signal;
    EXPECT_EQ(s.err.substr(0, std::strlen(c.err)), c.err) << c.signal;
  }
}

}  // namespace
