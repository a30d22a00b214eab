// End-to-end runs of the real qadmin against a real virader on a loopback
// port: start-up, the command loop's built-in words, recognition, the
// node-wide commands, paging answers and the users display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_text.h"
#include "plot/console.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "wire/stream.h"

namespace {

using namespace vktest::text;
using vktest::add_queues;
using vktest::banner;
using vktest::Daemon;
using vktest::kNotResponding;
using vktest::ReservedPort;
using vktest::run_qadmin;
using vktest::Session;

// Another client of the daemon, logged in under an activity text until it
// goes out of scope (a child process: the connection state is process-wide).
class HeldClient {
 public:
  HeldClient(const std::string& node, const std::string& activity) {
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(hold[1]);
      close(ready[0]);
      PQI_login login;
      const char ok = PQI__Attach(node.c_str(), activity, login, 2) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) std::_Exit(3);
      char c;
      const ssize_t ignored = read(hold[0], &c, 1);
      (void)ignored;
      std::_Exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    hold_ = hold[1];
    char c = 'n';
    logged_in_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~HeldClient() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;
  bool logged_in() const { return logged_in_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool logged_in_ = false;
};

// This workstation's name as the daemon reports it for its clients.
std::string host_name() {
  char host[65];
  udnode_(host);
  std::string node(host, 64);
  return node.substr(0, node.find(' '));
}

const std::string kRevision =
    " *** ERROR, Unable To Connect With Plot Daemon\n     Client Revision No Longer Supported\n"
    "     QADMIN Update required.\n";

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.ok()) << d.log(); }
  // Runs qadmin on input; returns what it wrote after the banner.
  std::string run(const std::string& input, const std::vector<std::string>& env = {}) {
    auto r = run_qadmin(d.node(), input, env, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string b = banner(d.node());
    EXPECT_EQ(r.out.substr(0, b.size()), b);
    return r.out.size() >= b.size() ? r.out.substr(b.size()) : r.out;
  }
  std::string p() const { return qad_prompt(d.node()); }
  Daemon d;
};

TEST_F(ConsoleE2E, EndWordsAndEndOfInput) {
  struct Case {
    const char* input;
    int prompts;
  };
  const Case cases[] = {
      {"", 1},          {"b\n", 1},       {"q\n", 1},        {"e\n", 1},
      {"bye\n", 1},     {"  bye\n", 1},   {"quit now\n", 1}, {"exit\nxyzzy\n", 1},
      {"\n\nBYE\n", 3}, {"   \nEX\n", 2}, {"bye", 1},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += p();
    EXPECT_EQ(run(c.input), expected) << c.input;
  }
}

TEST_F(ConsoleE2E, NotRecognizedAndMissingSubCommand) {
  const std::string report = "\n Command Not Recognized: ";
  const std::string message21 = " \nCommand requires parameter(s)! \n \n \n";
  EXPECT_EQ(run(" b\nxyzzy\nABCDEFGHIJKL\nplotter brief\nqmgr add\nplot\nqmg\n"),
            p() + report + "B       \n\n\n" + p() + report + "XYZZY   \n\n\n" + p() + report +
                "ABCDEFGH\n\n\n" + p() + report + "ER BRIEF\n\n\n" + p() + report + " ADD    \n\n\n" + p() +
                message21 + p() + message21 + p());
}

TEST_F(ConsoleE2E, OverlongAndOddBytes) {
  // 200 characters: cut at 132, the last of those replaced by the terminator.
  const std::string longword(200, 'z');
  const std::string odd = std::string("\x01\x7f\xff", 3) + "abc\t";
  EXPECT_EQ(run(longword + "\n" + odd + "\n"),
            p() + "\n Command Not Recognized: ZZZZZZZZ\n\n\n" + p() +
                "\n Command Not Recognized: " + std::string("\x01\x7f\xff", 3) + "ABC\t \n\n\n" + p());
}

TEST_F(ConsoleE2E, NodeWideGrammarErrors) {
  const std::string all_start_now =
      " \n\nERROR: Options Not Allowed.\n \n\n Command Not Recognized: ALL     \n\n\n";
  EXPECT_EQ(run("all\nall foo\nallstop\nall stop later\nall stop eoj now\nall start now\n"),
            p() + " \n\nERROR: Command Requires Keyword.\n \n" + p() + " \n\nERROR: Unknown Keyword.\n \n" +
                p() + " \n\nERROR: Unknown Command.\n \n" + p() + " \n\nERROR: Unknown Sub-Keyword.\n \n" +
                p() + " \n\nERROR: Too Many Arguments.\n \n" + p() + all_start_now + p());
  EXPECT_EQ(run("page 2\npage 2x\npages 20\n"), p() + "\nERROR: Invalid line count.\n" + p() +
                                                    "\nERROR: Invalid line count.\n" + p() +
                                                    "\nERROR: Unknown Command.\n" + p());
}

TEST_F(ConsoleE2E, AllOnANodeWithoutQueues) {
  EXPECT_EQ(run("all stop\nall down\n"), p() + " \n \nStopping All Despoolers Now...  \n \n \n \n" + p() +
                                             " \n \nShutting Down All Despoolers At EOJ...  \n \n \n \n" +
                                             p());
}

TEST_F(ConsoleE2E, AllStartAndStopOverSeveralQueues) {
  ASSERT_TRUE(add_queues(d, {"Q1", "Q2", "QUEUE3"}));
  auto block = [](const std::string& activity, const std::string& result) {
    std::string s = " \n \n" + activity + ".. " + " \n \n";
    for (const char* q : {"Q1", "Q2", "QUEUE3"}) {
      std::string head = std::string("     ") + q + "... ";
      head.resize(34, ' ');
      s += head + result + " \n";
    }
    return s + " \n \n";
  };
  const std::string start = block("Starting All Despoolers.", "Started.");
  const std::string stop = block("Stopping All Despoolers Now.", "Stopped Now.");
  // The second start finds every despooler running: nothing is selected.
  EXPECT_EQ(run("all start\nall start\nall stop\n"),
            p() + start + p() + " \n \nStarting All Despoolers...  \n \n \n \n" + p() + stop + p());
}

TEST_F(ConsoleE2E, AllDirAndMess) {
  const std::string dir =
      " \n \nSetting All Output Directories...  \n \nAll Directories Set - ( Restart Despooler(s) ). \n \n "
      "\n";
  const std::string mess =
      " \n \nSetting All Message Communication Lines...  \n \n"
      "All Message Lines Set - ( Restart Despooler(s) ). \n \n \n";
  EXPECT_EQ(run("all dir=/tmp/plots\nall dir /tmp/a=b\nall mess /dev/ttys0\nall dir\n"),
            p() + dir + p() + dir + p() + mess + p() + " \n\nERROR: Command Requires Argument.\n \n" + p());
}

// The users display: heading, this client, and a second client whose
// 40-character activity is split at its last blank.
TEST_F(ConsoleE2E, UsersDisplayWithSplitActivity) {
  const std::string activity = "Reading Plot Files 1234 Queue Status ABC";  // 40, blank at 36
  ASSERT_EQ(activity.size(), 40U);
  HeldClient other(d.node(), activity);
  ASSERT_TRUE(other.logged_in());
  const std::string out = run("user\n");
  const std::string node = host_name();
  const std::string head = user_row("Node", "Client", "Activity") + user_row("====", "======", "========");
  const std::string own = user_row(node, "QADMIN", "Displaying USERS.");
  const std::string split =
      user_row(node, "QADMIN", "Reading Plot Files 1234 Queue Status") + user_row("", "", " ABC");
  // Page start, the heading after an empty line, the rows, an empty line
  // after the last, page end. The order of the two clients is the daemon's.
  const std::string a = " \n \n" + head + split + own + " \n \n";
  const std::string b = " \n \n" + head + own + split + " \n \n";
  EXPECT_TRUE(out == p() + a + p() || out == p() + b + p()) << out;
}

TEST_F(ConsoleE2E, UsersDisplayLongActivityWithoutBlanks) {
  const std::string activity(60, 'X');
  HeldClient other(d.node(), activity);
  ASSERT_TRUE(other.logged_in());
  const std::string out = run("user\n");
  // An empty activity on the first line, its first 40 characters below.
  const std::string rows = user_row(host_name(), "QADMIN", "") + user_row("", "", std::string(40, 'X'));
  EXPECT_NE(out.find(rows), std::string::npos) << out;
}

TEST_F(ConsoleE2E, TermAloneEndsTheDaemon) {
  EXPECT_EQ(run("term\nxyzzy\n"), p());
  EXPECT_EQ(d.stop() >= 0, true);
}

// "t" alone and any line beginning with TE ask the daemon to terminate too.
TEST(ConsoleE2ETerm, ShortAndLongerTermWords) {
  for (const char* word : {"t", "TE", "terminate everything"}) {
    Daemon d;
    ASSERT_TRUE(d.ok());
    auto r = run_qadmin(d.node(), std::string(word) + "\nxyzzy\n");
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, banner(d.node()) + qad_prompt(d.node())) << word;
    EXPECT_GE(d.stop(), 0) << word;
  }
}

TEST_F(ConsoleE2E, TermWithOtherClientsConnected) {
  HeldClient first(d.node(), "Waiting.");
  HeldClient second(d.node(), "Waiting.");
  ASSERT_TRUE(first.logged_in() && second.logged_in());
  EXPECT_EQ(run("term\nbye\n"),
            p() + "\n *** ERROR, UNABLE TO TERMINATE PLOT DAEMON,   2 OTHER USER(S) CONNECTED\n\n" + p());
}

TEST_F(ConsoleE2E, NodeChanges) {
  // NODE alone and "n" are grammar errors, then the loop's block.
  EXPECT_EQ(run("node\nn\nnothing here\n"), p() + "\nERROR: Command Requires Argument.\n" + kNotResponding +
                                                p() + "\nERROR: Unknown Command.\n" + kNotResponding + p() +
                                                "\nERROR: Unknown Command.\n" + kNotResponding + p());
  // A node that answers: the prompt changes.
  Daemon other;
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(run("node " + other.node() + "\n"), p() + qad_prompt(other.node()));
}

TEST_F(ConsoleE2E, NodeToUnreachableNodeKeepsThePrompt) {
  // Port string of a port nobody listens on: the daemon's own, after it stops.
  Daemon gone;
  ASSERT_TRUE(gone.ok());
  const std::string node = gone.node();
  gone.stop();
  ReservedPort hold(gone.port());
  ASSERT_TRUE(hold.ok());
  const std::string out = run("node " + node + "\nbye\n");
  EXPECT_EQ(out.substr(0, p().size()), p());
  EXPECT_EQ(out.substr(out.size() - kNotResponding.size() - p().size()), kNotResponding + p());
}

TEST(ConsoleE2EStart, RevisionRefusedAtStart) {
  Daemon d({"--accept-version", "VKv99.0"});
  ASSERT_TRUE(d.ok());
  auto r = run_qadmin(d.node(), "bye\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nConnecting to Plot Queuing System at Node: " + d.node() + " ...\n" + kRevision + "\n");
}

TEST(ConsoleE2EStart, RevisionRefusedOnNodeChange) {
  Daemon d;
  Daemon old({"--accept-version", "VKv99.0"});
  ASSERT_TRUE(d.ok() && old.ok());
  auto r = run_qadmin(d.node(), "node " + old.node() + "\nbye\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            banner(d.node()) + qad_prompt(d.node()) + kRevision + kNotResponding + qad_prompt(d.node()));
}

TEST(ConsoleE2EStart, NoDaemonAtStart) {
  Daemon gone;
  ASSERT_TRUE(gone.ok());
  const std::string node = gone.node();
  gone.stop();
  ReservedPort hold(gone.port());
  ASSERT_TRUE(hold.ok());
  auto r = run_qadmin(node, "bye\n");
  EXPECT_EQ(r.status, 0);
  const std::string head = "\nConnecting to Plot Queuing System at Node: " + node + " ...";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  const std::string tail = " *** ERROR, Unable To Initialize Plot Daemon\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Position of the k-th (1-based) counted line end " \n" of text at or after
// from; npos when there are fewer.
std::size_t line_end(const std::string& text, int k, std::size_t from = 0) {
  std::size_t at = from;
  for (int i = 1;; ++i) {
    at = text.find(" \n", at);
    if (at == std::string::npos || i == k) return at;
    at += 2;
  }
}

TEST_F(ConsoleE2E, PagedListingAnswers) {
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i) names.push_back("PQ" + std::to_string(i));
  ASSERT_TRUE(add_queues(d, names));
  // Unpaged, the page start and end are one line end each; paged they write
  // nothing, and the question comes at the 22nd line end of a page.
  const std::string unpaged = run("brief\n");
  const std::string framing = p() + " \n";
  ASSERT_EQ(unpaged.substr(0, framing.size()), framing);
  ASSERT_EQ(unpaged.substr(unpaged.size() - 2 - p().size()), " \n" + p());
  const std::string body = unpaged.substr(framing.size(), unpaged.size() - framing.size() - 2 - p().size());
  const std::size_t first = line_end(body, 22);
  const std::size_t second = line_end(body, 22, first + 2);
  ASSERT_NE(second, std::string::npos) << "the listing must run over two pages";

  const std::string asked_once = body.substr(0, first) + kQuestion + body.substr(first);
  const std::string asked_twice = body.substr(0, first) + kQuestion + body.substr(first, second - first) +
                                  kQuestion + body.substr(second);
  const std::string page = p() + p();  // PAGE 24 writes nothing
  EXPECT_EQ(run("page 24\nbrief\ny\ny\n"), page + asked_twice + p());
  EXPECT_EQ(run("page 24\nbrief\n"), page + asked_twice + p()) << "end of input answers Y";
  EXPECT_EQ(run("page 24\nbrief\nn\nbrief\nno\n"), page + asked_once + p() + asked_once + p());
  EXPECT_EQ(run("page 24\nbrief\nq\nxyzzy\n"), page + body.substr(0, first) + kQuestion + " \n" + p() +
                                                   "\n Command Not Recognized: XYZZY   \n\n\n" + p());
  // PAGE 0 switches paging off again; PAGE 20 30 complains and sets 17.
  EXPECT_EQ(run("page 24\npage 0\nbrief\n"), page + unpaged);
  const std::size_t at18 = line_end(body, 18);
  EXPECT_EQ(run("page 20 30\nbrief\nn\n"), p() + "\nERROR: Too Many Arguments.\n" + p() +
                                               body.substr(0, at18) + kQuestion + body.substr(at18) + p());
  // PAGE alone takes LINES: 21 terminal lines give pages of 18 line ends.
  const std::size_t at19 = line_end(body, 19);
  EXPECT_EQ(run("page\nbrief\nn\n", {"LINES=21"}),
            page + body.substr(0, at19) + kQuestion + body.substr(at19) + p());
}

// ALL DOWN also selects queues that are down but marked autorun; ALL START
// marks every queue whose despooler cannot be raised as failed.
TEST(ConsoleE2EAll, DownSelectsAutorunAndStartFailures) {
  Daemon d({"--autorun", "AQ"});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(add_queues(d, {"AQ", "BQ"}, "/nonexistent/dir"));
  auto r = run_qadmin(d.node(), "all down\nall start\n");
  EXPECT_EQ(r.status, 0);
  auto row = [](const std::string& q, const std::string& result) {
    std::string head = "     " + q + "... ";
    head.resize(34, ' ');
    return head + result + " \n";
  };
  const std::string p = qad_prompt(d.node());
  EXPECT_EQ(r.out, banner(d.node()) + p + " \n \nShutting Down All Despoolers At EOJ...  \n \n" +
                       row("AQ", "Shutting Down At EOJ.") + " \n \n" + p +
                       " \n \nStarting All Despoolers...  \n \n" + row("AQ", "** FAILED **") +
                       row("BQ", "** FAILED **") + " \n \n" + p);
}

// A -4 left by a routine is followed by the report in the unprefixed form
// only; the stop rows DOWN, EOP, EOJ and RESET always leave 0.
TEST_F(ConsoleE2E, DispatcherStatusRules) {
  const std::string report = "\n Command Not Recognized: ";
  EXPECT_EQ(run("copy\nplot copy\ndown\neoj\nstop\nreset\nplot stop\nqres\n"),
            p() + report + "COPY    \n\n\n" + p() + p() + p() + p() + report + "STOP    \n\n\n" + p() + p() +
                p() + p());
}

}  // namespace
