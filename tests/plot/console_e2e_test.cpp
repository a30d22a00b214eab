// End-to-end runs of the real qadmin against a real virader on a loopback
// port: start-up, the command loop's built-in words, recognition, the
// node-wide commands, paging answers, the users display, and a scripted
// peer for a refused stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../shar/pq_fake_peer.h"
#include "console_support.h"
#include "plot/console.h"
#include "plot/plot.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_stream.h"
#include "shar/pqi_upd.h"

namespace {

using console_test::ReservedPort;
using console_test::Session;
using vktest::Daemon;
using vktest::run_in_child;
using vktest::run_qadmin;

template <std::size_t N>
void put(std::array<char, N>& field, const std::string& s) {
  field.fill('\0');
  std::memcpy(field.data(), s.data(), std::min(N, s.size()));
}

// Adds queues to the daemon through the client's own requests (in a child:
// the connection state is process-wide). Returns false when it failed.
bool add_queues(const Daemon& d, const std::vector<std::string>& names, const std::string& dir = "/tmp") {
  auto r = run_in_child([&] {
    PQI_login login;
    if (PQI__Attach(d.node().c_str(), "Testing.", login, 2) != 0) std::_Exit(2);
    for (const std::string& name : names) {
      pq_clear(qinfo);
      put(qinfo.queue_name, name);
      put(qinfo.despooler_name, "DSP1");
      put(qinfo.vendor, "HEWLETT-PACKARD");
      put(qinfo.plotter_type, "P");
      put(qinfo.media_control, "C");
      put(qinfo.output_mode, "3");
      put(qinfo.directory, dir);
      qinfo.pens = 8;
      qinfo.density = 1600;
      int status = 0;
      pqd_ftn_add_queue_(status);
      if (status != 0) std::_Exit(3);
    }
    xiPQI__Logout(0);
  });
  return r.status == 0;
}

// What qadmin writes from start-up to its first prompt for node.
std::string banner(const std::string& node) {
  return "\nConnecting to Plot Queuing System at Node: " + node +
         " ...  Connected.\n\nPlot Queue Manager V13.0 \nEnter Command or \"help\" \n";
}

std::string prompt(const std::string& node) { return "QAD_" + node + "-*>"; }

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

// A users display row: node, kind and activity in their columns, 78 wide.
std::string user_row(const std::string& node, const std::string& kind, const std::string& activity) {
  std::string line = "    " + node.substr(0, 16);
  line.resize(23, ' ');
  line += kind;
  line.resize(36, ' ');
  line += activity;
  line.resize(78, ' ');
  return line + " \n";
}

// This workstation's name as the daemon reports it for its clients.
std::string host_name() {
  char host[65];
  udnode_(host);
  std::string node(host, 64);
  return node.substr(0, node.find(' '));
}

const std::string kNotResponding = "\n *** ERROR, Plot Daemon Not Responding\n\n";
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
  std::string p() const { return prompt(d.node()); }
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
    EXPECT_EQ(r.out, banner(d.node()) + prompt(d.node())) << word;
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
  EXPECT_EQ(run("node " + other.node() + "\n"), p() + prompt(other.node()));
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
  EXPECT_EQ(r.out, banner(d.node()) + prompt(d.node()) + kRevision + kNotResponding + prompt(d.node()));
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

}  // namespace

namespace {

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

const std::string kQuestion = "\n\nCONTINUE PAGING?  (Y/N/Q)  ";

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
  const std::string p = prompt(d.node());
  EXPECT_EQ(r.out, banner(d.node()) + p + " \n \nShutting Down All Despoolers At EOJ...  \n \n" +
                       row("AQ", "Shutting Down At EOJ.") + " \n \n" + p +
                       " \n \nStarting All Despoolers...  \n \n" + row("AQ", "** FAILED **") +
                       row("BQ", "** FAILED **") + " \n \n" + p);
}

}  // namespace

namespace {

// The daemon dies between commands: the next login fails and the loop
// says so; TERM then cannot log in either and ends the program.
TEST(ConsoleE2ESession, DaemonDiesBetweenCommands) {
  Daemon d;
  ASSERT_TRUE(d.ok());
  vktest::ScopedTempDir tmp;
  Session s(d.node(), tmp.path());
  ASSERT_TRUE(s.ok());
  const std::string p = prompt(d.node());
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
  const std::string p = prompt(d.node());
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
    ASSERT_TRUE(s.wait_for(prompt(d.node()))) << s.out;
    kill(s.pid(), c.signal);
    EXPECT_EQ(s.finish(), c.status) << c.signal;
    EXPECT_EQ(s.err.substr(0, std::strlen(c.err)), c.err) << c.signal;
  }
}

}  // namespace
namespace {

// A -4 left by a routine is followed by the report in the unprefixed form
// only; the stop rows DOWN, EOP, EOJ and RESET always leave 0.
TEST_F(ConsoleE2E, DispatcherStatusRules) {
  const std::string report = "\n Command Not Recognized: ";
  EXPECT_EQ(run("copy\nplot copy\ndown\neoj\nstop\nreset\nplot stop\nqres\n"),
            p() + report + "COPY    \n\n\n" + p() + p() + p() + p() + report + "STOP    \n\n\n" + p() + p() +
                p() + p());
}

}  // namespace

namespace {

// The reply text of a queue fetch: fields 1-15, 17, 16, the ten integers,
// the queue index and the seven status words.
std::string queue_reply(const std::string& name, int index, int up) {
  QueueProfile q{};
  put(q.queue_name, name);
  int words[7] = {up, up, 0, 0, 0, 0, 0};
  std::string out(4096, '\0');
  const int n = xiEnStream(out.data(), " %17b %18d ", 132, q.queue_name.data(), 132, q.reserved.data(), 132,
                           q.despooler_name.data(), 132, q.vendor.data(), 132, q.plotter_type.data(), 132,
                           q.controller_id.data(), 132, q.plotter_model.data(), 132,
                           q.plotter_switches.data(), 132, q.media_control.data(), 4, q.output_mode.data(),
                           132, q.plotter_line.data(), 132, q.system_queue.data(), 132, q.directory.data(), 4,
                           q.message_interval.data(), 132, q.message_line.data(), 4, q.njt_id.data(), 16,
                           q.njt_name.data(), q.pens, q.distance, q.density, q.horizontal_max, q.vertical_max,
                           q.steps_per_inch, q.optimization, q.njt_media, q.njt_priority, q.spare, index,
                           words[0], words[1], words[2], words[3], words[4], words[5], words[6]);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A daemon that refuses one stop: a real one cannot be brought to that, so
// a scripted peer answers the walk of ALL STOP.
TEST(ConsoleAllFakePeer, RefusedStopIsMarkedFailed) {
  pqtest::FakePeer peer({
      pqtest::ok(),                         // activity
      pqtest::ok(queue_reply("Q1", 1, 1)),  // first queue, running
      pqtest::st(-1),                       // its stop is refused
      pqtest::ok(queue_reply("Q2", 2, 1)),  // next queue, running
      pqtest::ok(),                         // stopped
      pqtest::ok(queue_reply("Q3", 3, 0)),  // not running: not selected
      pqtest::st(-1),                       // no more queues
  });
  auto r = run_in_child([&] {
    xvPQD_set_delay([](int) {});
    char port[17] = "15625";
    if (PQI__connect(peer.node().c_str(), port, 0) != 0) std::_Exit(2);
    char line[kQadLineWidth + 1] = "ALL,STOP,";
    int status = 1;
    pqd_ftn_all_cmds_(line, 9, 0, status);
    std::printf("<%d>", status);
    PQI__disconnect(0);
  });
  peer.join();
  auto row = [](const std::string& q, const std::string& result) {
    std::string head = "     " + q + "... ";
    head.resize(34, ' ');
    return head + result + " \n";
  };
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " \nStopping All Despoolers Now...  \n \n" + row("Q1", "** FAILED **") +
                       row("Q2", "Stopped Now.") + " \n<0>");
  const std::vector<int> expected_codes = {46, 36, 10, 37, 10, 37, 37};
  std::vector<int> codes = peer.codes();
  codes.resize(std::min(codes.size(), expected_codes.size()));
  EXPECT_EQ(codes, expected_codes);
  // The stop word of STOP NOW: stop (0x10) at once (0x01).
  const std::vector<std::string> texts = peer.texts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[2], " 2 Q1  17 ");
}

}  // namespace

namespace {

// One client of a scripted users list.
struct ListedUser {
  std::string node;
  int kind;
  std::string activity;
};

// The users list as the daemon sends it: " %2d " (entry count, offset of
// the first entry), then per entry " %2d %2S %d " (unused, kind, node,
// activity, offset of the next entry). Offsets are settled by re-encoding
// until they no longer change.
std::string users_list(const std::vector<ListedUser>& users) {
  std::vector<int> offsets(users.size() + 1, 0);
  std::string list;
  for (int round = 0; round < 8; ++round) {
    char buf[4096];
    list.assign(
        buf, static_cast<std::size_t>(xiEnStream(buf, " %2d ", static_cast<int>(users.size()), offsets[0])));
    std::vector<int> found{static_cast<int>(list.size())};
    for (std::size_t i = 0; i < users.size(); ++i) {
      const int n = xiEnStream(buf, " %2d %2S %d ", 0, users[i].kind, users[i].node.c_str(),
                               users[i].activity.c_str(), offsets[i + 1]);
      list.append(buf, static_cast<std::size_t>(n));
      found.push_back(static_cast<int>(list.size()));
    }
    if (found == offsets) break;
    offsets = found;
  }
  return list;
}

// Kind texts, the node cut to 16 and the split of long activities, from a
// scripted list (a real daemon lists only its own kinds of client).
TEST(ConsoleUsersFakePeer, KindsNodesAndSplits) {
  const std::string at20 = std::string(20, 'A') + " " + std::string(19, 'B');  // 40, blank at index 20
  const std::string long_one = std::string(10, 'W') + " " + std::string(89, 'X');
  const std::vector<ListedUser> users = {
      {"ABCDEFGHIJKLMNOPQRS", 1, at20},
      {"DSPNODE", 3, long_one},
      {"OTHER", 7, ""},
      {"LAST", 2, "Displaying USERS."},
  };
  const std::string list = users_list(users);
  char text[4096];
  const int n = xiEnStream(text, " %B ", static_cast<int>(list.size()), list.data());
  pqtest::FakePeer peer(
      {pqtest::st(static_cast<int>(list.size()), std::string(text, static_cast<std::size_t>(n)))});
  auto r = run_in_child([&] {
    xvPQD_set_delay([](int) {});
    char port[17] = "15625";
    if (PQI__connect(peer.node().c_str(), port, 0) != 0) std::_Exit(2);
    int status = 1;
    pq660_(status);
    std::printf("<%d>", status);
    PQI__disconnect(0);
  });
  peer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " \n" + user_row("Node", "Client", "Activity") + user_row("====", "======", "========") +
                       user_row("ABCDEFGHIJKLMNOP", "VK", std::string(20, 'A')) +
                       user_row("", "", " " + std::string(19, 'B')) +
                       user_row("DSPNODE", "Despooler", "WWWWWWWWWW") +
                       user_row("", "", " " + std::string(39, 'X')) + user_row("OTHER", "Unknown", "") +
                       user_row("LAST", "QADMIN", "Displaying USERS.") + " \n<0>");
}

// The list request fails: the three-line message, status -1.
TEST(ConsoleUsersFakePeer, RefusedListIsReported) {
  pqtest::FakePeer peer({pqtest::st(-1)});
  auto r = run_in_child([&] {
    xvPQD_set_delay([](int) {});
    char port[17] = "15625";
    if (PQI__connect(peer.node().c_str(), port, 0) != 0) std::_Exit(2);
    int status = 0;
    pq660_(status);
    std::printf("<%d>", status);
    PQI__disconnect(0);
  });
  peer.join();
  EXPECT_EQ(r.out, "\n*** ERROR, PLOT DAEMON NOT RESPONDING\n\n<-1>");
}

}  // namespace

namespace {

// The activity the dispatcher reports (request 46) before it runs the
// routine of a command word, or none; the routine then finds the peer gone.
std::vector<std::string> dispatched_requests(const std::string& typed, std::vector<int>* codes) {
  pqtest::FakePeer peer({pqtest::ok(), pqtest::hang_up()});
  auto r = run_in_child([&] {
    xvPQD_set_delay([](int) {});
    char port[17] = "15625";
    if (PQI__connect(peer.node().c_str(), port, 0) != 0) std::_Exit(2);
    char raw[kQadLineWidth];
    std::memset(raw, ' ', sizeof raw);
    std::memcpy(raw, typed.data(), typed.size());
    raw[typed.size()] = ',';
    char line[kQadLineWidth + 1] = {};
    const int n = qad_normalise(raw, static_cast<int>(typed.size()) + 1, line);
    int status = 0;
    pq601_(line, n, status);
    PQI__disconnect(0);
  });
  peer.join();
  *codes = peer.codes();
  return peer.texts();
}

TEST(ConsoleDispatchFakePeer, ActivityOfEveryCommandWord) {
  struct Case {
    const char* typed;
    const char* activity;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {"plot brief", "Displaying BRIEF Listing."},
      {"plo copy", "Copying Job(s)."},
      {"plot cp", "Copying Job(s)."},
      {"plot delete", "Deleting Job."},
      {"plot full", "Displaying FULL Listing."},
      {"plot modify", "Modifying Job."},
      {"plot move", "Moving Job(s)."},
      {"plot profile", "Displaying PROFILE Information."},
      {"plot start", "Starting Despooler."},
      {"plot stop", "Setting Job Stop."},
      {"plot help", "Displaying HELP Information."},
      {"plot add", "Adding Job."},
      {"plot save", "Saving Job."},
      {"qmg add", "Adding Queue."},
      {"qmg delete", "Deleting Queue."},
      {"qmg modify", "Modifying Queue."},
      {"qmg reset", nullptr},
      {"qmg help", "Displaying HELP Information."},
      {"add", "Adding Job."},
      {"brief", "Displaying BRIEF Listing."},
      {"copy", "Copying Job(s)."},
      {"cp", "Copying Job(s)."},
      {"delete", "Deleting Job."},
      {"full", "Displaying FULL Listing."},
      {"help", "Displaying HELP Information."},
      {"modify", "Modifying Job."},
      {"move", "Moving Job(s)."},
      {"profile", "Displaying PROFILE Information."},
      {"sta", "Starting Despooler."},
      {"status", "Starting Despooler."},
      {"stop", "Setting Job Stop."},
      {"store", "Setting Job Stop."},
      {"stx", nullptr},
      {"down", "Downing Despooler."},
      {"eop", "Setting STOP/DOWN At End_Of_Plot."},
      {"eoj", "Setting STOP/DOWN At End_Of_Job."},
      {"reset", "Killing Despooler."},
      {"qadd", "Adding Queue."},
      {"qdel", "Deleting Queue."},
      {"qhelp", "Displaying HELP Information."},
      {"qmod", "Modifying Queue."},
      {"qres", nullptr},
      {"save", "Saving Job."},
      {"mset", "Setting All Message Lines."},
      {"user", "Displaying USERS."},
  };
  for (const Case& c : cases) {
    std::vector<int> codes;
    const std::vector<std::string> texts = dispatched_requests(c.typed, &codes);
    if (c.activity == nullptr) {
      EXPECT_TRUE(codes.empty() || codes[0] != 46) << c.typed;
      continue;
    }
    ASSERT_FALSE(codes.empty()) << c.typed;
    EXPECT_EQ(codes[0], 46) << c.typed;
    ASSERT_FALSE(texts.empty()) << c.typed;
    const std::string activity = c.activity;
    EXPECT_EQ(texts[0], " " + std::to_string(activity.size()) + " " + activity + " ") << c.typed;
  }
}

}  // namespace

namespace {

// Every despooler-all variant over one running queue: the activity line,
// the result line and the stop word sent (scripted peer).
TEST(ConsoleAllFakePeer, ActivityResultAndStopWordOfEachVariant) {
  struct Case {
    const char* line;  // as the dispatcher hands it on
    const char* activity;
    const char* result;
    int flags;
  };
  const Case cases[] = {
      {"ALL,STOP,", "Stopping All Despoolers Now.", "Stopped Now.", 0x11},
      {"ALL,STOP,EOJ,", "Stopping All Despoolers At EOJ.", "Stopped At EOJ.", 0x14},
      {"ALL,STOP=EOP,", "Stopping All Despoolers At EOP.", "Stopped At EOP.", 0x12},
      {"ALL,DOWN,", "Shutting Down All Despoolers At EOJ.", "Shutting Down At EOJ.", 0x24},
      {"ALL,DOWN,NOW,", "Shutting Down All Despoolers Now.", "Shutting Down Now.", 0x21},
      {"ALL,DOWN,EOP,", "Shutting Down All Despoolers At EOP.", "Shutting Down At EOP.", 0x22},
      {"ALL,KILL,", "Killing All Despoolers.", "Killed.", 0x40},
  };
  for (const Case& c : cases) {
    pqtest::FakePeer peer({
        pqtest::ok(),                         // activity
        pqtest::ok(queue_reply("Q1", 1, 1)),  // a running queue
        pqtest::ok(),                         // stopped
        pqtest::st(-1),                       // no more queues
    });
    auto r = run_in_child([&] {
      xvPQD_set_delay([](int) {});
      char port[17] = "15625";
      if (PQI__connect(peer.node().c_str(), port, 0) != 0) std::_Exit(2);
      char line[kQadLineWidth + 1] = {};
      std::strncpy(line, c.line, kQadLineWidth);
      int status = 1;
      pqd_ftn_all_cmds_(line, static_cast<int>(std::strlen(c.line)), 0, status);
      std::printf("<%d>", status);
      PQI__disconnect(0);
    });
    peer.join();
    std::string head = "     Q1... ";
    head.resize(34, ' ');
    EXPECT_EQ(r.out, std::string(" \n") + c.activity + "..  \n \n" + head + c.result + " \n \n<0>") << c.line;
    const std::vector<std::string> texts = peer.texts();
    ASSERT_GE(texts.size(), 3U) << c.line;
    const std::string activity = c.activity;
    EXPECT_EQ(texts[0], " " + std::to_string(activity.size()) + " " + activity + " ") << c.line;
    EXPECT_EQ(texts[2], " 2 Q1  " + std::to_string(c.flags) + " ") << c.line;
  }
}

}  // namespace
