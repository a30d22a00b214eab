// START and STOP: raising a down despooler, the stopped-job menu on a
// throttled despooler, the stop forms and words as the daemon receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_text.h"
#include "fake_peer.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"

namespace {

using namespace vktest::text;

using vktest::plot_bytes;
using vktest::qadd_hp;
using vktest::run;
using vktest::run_in_child_alone;
using vktest::wait_for;

const std::string kMenu =
    E + line("*** AN ACTIVE JOB HAS BEEN STOPPED!") + line("Enter 1 To continue with it") +
    line("      2 To start over from the beginning") + line("      3 To delete the job and the file") +
    line("      4 To retain the job for later processing");

// The queue status words of a queue, fetched in a child.
QueueStatus status_of(const std::string& node, const std::string& queue) {
  QueueStatus out{};
  auto r = run_in_child_alone([&] {
    setenv("VKSY_PLOT_NODE", node.c_str(), 1);
    char prompt[kPqiPromptSize];
    int st = 0;
    pqi_ftn_init_dmn_(prompt, st);
    pqd_ftn_qad_login_(st, std::string_view("test"));
    PqField q;
    q.fill(' ');
    std::memcpy(q.data(), queue.data(), queue.size());
    pqd_ftn_get_queue_(q.data(), st);
    std::printf("@@%d %d %d %d %d %d %d", qustat.despooler_up, qustat.despooler_running, qustat.job_stopped,
                qustat.word4, qustat.closed, qustat.stop_requested, qustat.autorun);
  });
  const auto at = r.out.find("@@");
  if (at != std::string::npos) {
    std::sscanf(r.out.c_str() + at + 2, "%d %d %d %d %d %d %d", &out.despooler_up, &out.despooler_running,
                &out.job_stopped, &out.word4, &out.closed, &out.stop_requested, &out.autorun);
  }
  return out;
}

TEST(CmdDespooler, StartRaisesAndRefuses) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()) + "qadd\nq2\nd1\nhp\ne\n\n\nn\n3\n/nonexistent/dir\n\n\n");
  const auto r = run(d.node(), "start q1\nbrief q1\nstart q2\nstart\nstart zz\n");
  EXPECT_EQ(r[1], "");
  EXPECT_EQ(r[2], E + E + "Q1 " + E + E + "0 job(s) entered in this queue." + E + E + E);
  // The daemon's explanation follows the message, then three line ends.
  EXPECT_EQ(r[3].substr(0, check("Error while raising the despooler!").size()),
            check("Error while raising the despooler!"));
  EXPECT_NE(r[3].find("/NONEXISTENT/DIR"), std::string::npos) << r[3];
  EXPECT_EQ(r[3].substr(r[3].size() - 3 * E.size()), E + E + E);
  EXPECT_EQ(r[4], check("Command requires a queuename!"));
  EXPECT_EQ(r[5], check("ZZ is not defined as a queue on the plot node!"));
}

TEST(CmdDespooler, StoppedJobMenuAndStopForms) {
  VK_DAEMON(d, std::vector<std::string>{"--throttle", "20"});
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), plot_bytes(4096));
  run(d.node(), qadd_hp("Q1", d.data_dir()) + "add q1," + t.file("a.plt") + ",nam=j1\nadd q1," +
                    t.file("a.plt") + ",nam=j2\nstart q1\n");
  ASSERT_TRUE(wait_for([&] { return run(d.node(), "brief q1\n")[1].find("Active") != std::string::npos; }));

  // A plain stop at once stops the active job part-way.
  EXPECT_EQ(run(d.node(), "stop q1\n")[1], "");
  ASSERT_TRUE(wait_for([&] { return status_of(d.node(), "Q1").job_stopped != 0; }));
  // 7 shows the menu again; 1 continues with the job.
  auto r = run(d.node(), "start q1\n7\n1\n");
  EXPECT_EQ(r[1], kMenu + kMenu);
  EXPECT_TRUE(wait_for([&] { return status_of(d.node(), "Q1").despooler_running != 0; }));
  for (const char* choice : {"2", "4", "3"}) {
    run(d.node(), "stop q1\n");
    ASSERT_TRUE(wait_for([&] { return status_of(d.node(), "Q1").job_stopped != 0; })) << choice;
    EXPECT_EQ(run(d.node(), std::string("start q1\n") + choice + "\n")[1], kMenu) << choice;
  }
  // Choice 4 kept J1 back (held), choice 3 deleted J2, the next active job.
  EXPECT_TRUE(wait_for([&] {
    const std::string b = run(d.node(), "brief q1\n")[1];
    return b.find("1 job(s) entered") != std::string::npos && b.find("J1") != std::string::npos &&
           b.find("Held") != std::string::npos;
  }));

  // End of job, down: pending while a job plots.
  run(d.node(), "add q1," + t.file("a.plt") + ",nam=j3\n");
  ASSERT_TRUE(wait_for([&] { return run(d.node(), "brief q1\n")[1].find("Active") != std::string::npos; }));
  EXPECT_EQ(run(d.node(), "stop q1,eoj,dow\n")[1], "");
  const QueueStatus s = status_of(d.node(), "Q1");
  EXPECT_NE(s.stop_requested, 0);
  EXPECT_NE(s.despooler_up, 0);
  // The kill form with DOW still kills: the despooler comes down at once.
  EXPECT_EQ(run(d.node(), "reset q1,dow\n")[1], "");
  EXPECT_TRUE(wait_for([&] { return status_of(d.node(), "Q1").despooler_up == 0; }));
}

TEST(CmdDespooler, StartWithARunningDespoolerOnlySetsTheTemplate) {
  VK_DAEMON(d);
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), plot_bytes(600));
  run(d.node(), qadd_hp("Q1", d.data_dir()) + "add q1," + t.file("a.plt") + ",ho\nstart q1\n");
  const auto r = run(d.node(), "start q1,nam=abc,id=7,me=2,pr=3\nfull q1\nstart q1\nfull q1\n");
  EXPECT_EQ(r[1], "");
  std::string njt(50, ' ');
  njt.replace(2, 3, "ABC");
  njt.replace(19, 4, "   7");
  njt.replace(27, 3, "  2");
  njt.replace(33, 3, "  3");
  EXPECT_NE(r[2].find("\n" + njt + "Next Job Template (NJT)"), std::string::npos) << r[2];
  EXPECT_EQ(r[3], "");
  // START with only a queue name clears the template: FULL shows no NJT line.
  EXPECT_EQ(r[4].find("Next Job Template"), std::string::npos) << r[4];
}

// The stop words as sent: a scripted peer answers the queue fetch and
// records the stop request.
TEST(CmdDespooler, StopWords) {
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), "Q1", 2);
  QueueStatus s{};
  std::string qr(4096, '\0');
  qr.resize(static_cast<std::size_t>(pq_encode_queue_reply(qr.data(), 4096, q, 1, s)));
  struct Case {
    std::string line;
    int form;
    std::vector<int> codes;
    std::string word;  // the stop word sent, empty when nothing is
    int status;
  };
  const Case cases[] = {
      {"STOP,Q1,", 0, {35, 10}, "17", 0},
      {"STOP,Q1,EOJ,DOW,", 0, {35, 10}, "36", 0},
      {"RESET,Q1,DOW,", -50, {35, 10}, "65", 0},
      {"DOWN,Q1,EOP,", -47, {35, 10}, "34", 0},
      {"EOJ,Q1,KILL,", -49, {35, 10}, "68", 0},
      {"STOP,Q1,FOO,", 0, {35}, "", -4},
      {"STOP,", 0, {}, "", -4},
  };
  for (const Case& c : cases) {
    vkpeer::FakePeer peer({vkpeer::ok(qr), vkpeer::ok()});
    auto r = run_in_child_alone([&] {
      vkpeer::Connection conn(peer);
      char l[kQadLineWidth];
      std::memset(l, ' ', sizeof l);
      std::memcpy(l, c.line.data(), c.line.size());
      int st = c.form;
      const int pos = static_cast<int>(c.line.find(','));
      pq617_(l, static_cast<int>(c.line.size()), pos, st);
      std::printf("<%d>", st);
    });
    peer.join();
    EXPECT_EQ(r.out, "<" + std::to_string(c.status) + ">") << c.line;
    EXPECT_EQ(peer.codes(), c.codes) << c.line;
    if (!c.word.empty() && peer.texts().size() == 2) {
      EXPECT_NE(peer.texts()[1].find(" " + c.word + " "), std::string::npos) << c.line << peer.texts()[1];
    }
  }
}

}  // namespace
