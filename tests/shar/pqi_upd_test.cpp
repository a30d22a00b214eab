// Tests of the daemon connection and login: the start-up announcement, the
// login text, the attach sequence (probe, logout, node change), the local
// node test, the prompt, host name, revision and release name.
#include "shar/pqi_upd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi.h"
#include "shar/pqt_cpi_c.h"
#include "syss/shar/args.h"
#include "syss/start/sys.h"
#include "test_support.h"

namespace {

using vkpeer::FakeDaemon;
using vkpeer::NoPauses;
using vkpeer::Request;

// The buffer starts zeroed and one byte is kept back from gethostname, so a name cut to fit still
// ends in a zero byte; a failed call gives an empty string.
std::string host_name() {
  char h[256] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

// A node whose port refuses connections (held for the whole run).
std::string refused_node() {
  // Being a function-local static, the reservation is made at the first call and lives to the end
  // of the process, so later calls return the same node string.
  static vktest::ReservedPort hold(0);
  return vktest::port_string(hold.port()) + "@127.0.0.1";
}

std::string connecting(const std::string& node) {
  return "\nConnecting to Plot Queuing System at Node: " + node + " ...";
}

// What one fake daemon saw in a scenario.
struct Seen {
  // The vectors codes and texts run in parallel: entry i of both comes from the same request, in
  // the order the daemon reported them. An empty text is stored too, so the indexes stay aligned.
  std::string node;
  std::vector<int> codes;
  std::vector<std::string> texts;
  int connections = 0;
};

// The outcome of a scenario: the client's console output and each daemon's
// view.
struct Scenario {
  int status = -1;
  std::string err;
  std::string out;
  // Kept in the order of the handlers given to run_scenario, so daemons[1] is the view of the
  // second handler.
  std::vector<Seen> daemons;
};

// Runs client in a child with fake daemons made there (the connection state
// is per process, and no thread runs in the test process while it forks).
// The child reports each daemon's node first and its requests last, on
// lines starting with \x01; the rest of its output is the client's.
Scenario run_scenario(std::vector<FakeDaemon::Handler> handlers,
                      const std::function<void(const std::vector<std::string>& nodes)>& client) {
  vktest::RunResult r = vktest::run_in_child([&] {
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    std::vector<std::string> nodes;
    for (auto& h : handlers) {
      daemons.push_back(std::make_unique<FakeDaemon>(h));
      nodes.push_back(daemons.back()->node());
      // Printed before the client runs, because the parser creates one Seen per node line and
      // later fills it from the daemon and req lines.
      std::printf("\x01node %s\n", nodes.back().c_str());
    }
    // Pushes the node lines out first, so they are not lost if a client step ends the process
    // without flushing stdio.
    std::fflush(stdout);
    client(nodes);
    std::fflush(stdout);
    // Close whatever the client left open, so the daemons see the end.
    for (int h = 0; h < kPqtMaxConnections; ++h) PQT_cpi_disconnect(h);
    for (auto& d : daemons) {
      d->stop();
      // The literal is split because a hex escape takes as many hex digits as follow it: written
      // in one piece, the d, a and e of "daemon" would become part of \x01.
      std::printf(
          "\x01"
          "daemon %d\n",
          d->connections());
      // The text comes last on the line because it may hold spaces itself. A newline inside it
      // would break the record, so the requests used here must not contain one.
      for (const Request& rq : d->requests()) std::printf("\x01req %d %s\n", rq.code, rq.text().c_str());
    }
    std::fflush(stdout);
  });
  Scenario sc;
  sc.status = r.status;
  sc.err = r.err;
  size_t pos = 0;
  int current = -1;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    if (r.out[pos] != '\x01' || nl == std::string::npos) {
      // Client output is copied up to the next \x01 wherever that stands, not just at a line
      // start, so a client that ends without a newline does not swallow the report after it.
      size_t next = r.out.find('\x01', pos);
      if (next == std::string::npos) next = r.out.size();
      sc.out += r.out.substr(pos, next - pos);
      pos = next;
      continue;
    }
    std::string line = r.out.substr(pos + 1, nl - pos - 1);
    pos = nl + 1;
    if (line.rfind("node ", 0) == 0) {
      sc.daemons.push_back({line.substr(5), {}, {}, 0});
    } else if (line.rfind("daemon ", 0) == 0) {
      // Daemon lines carry no node name. They are paired with the node lines by counting, which
      // works because both loops in the child go through the daemons in the same order.
      ++current;
      if (current < static_cast<int>(sc.daemons.size()))
        sc.daemons[current].connections = std::stoi(line.substr(7));
    } else if (line.rfind("req ", 0) == 0 && current >= 0 && current < static_cast<int>(sc.daemons.size())) {
      // Splits at the first space after the code and keeps the rest untouched. "req 250 " gives
      // code 250 and an empty text; a login text that starts with a blank keeps that blank, since
      // only the separator is removed.
      size_t sp = line.find(' ', 4);
      sc.daemons[current].codes.push_back(std::stoi(line.substr(4, sp - 4)));
      sc.daemons[current].texts.push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
  }
  return sc;
}

// Start-up against node, then the rest of the client's steps; prints the
// status, the prompt and the number of retry pauses after the announcement.
void start_up(const std::string& node, const std::function<void()>& after = {}) {
  setenv("VKSY_PLOT_NODE", node.c_str(), 1);
  // Lives until start_up returns, so it also covers the steps run by after, and the count printed
  // below belongs to the start-up alone.
  NoPauses pauses;
  char prompt[kPqiPromptSize];
  int status = 99;
  // The prompt buffer is not initialised here, so printing it relies on this call filling it on
  // failure as well; the tests with status -1 and -4 expect a complete prompt. The 99 in status
  // shows up if the call leaves it alone.
  pqi_ftn_init_dmn_(prompt, status);
  std::printf("status=%d prompt=%s pauses=%d\n", status, prompt, NoPauses::count());
  if (after) after();
}

// Answers -4 to everything except the 250 probe. As the login (code 3) is the first request, the
// refusal comes before a probe is sent.
std::optional<std::string> refuse_revision(const Request& rq) {
  if (rq.code == 250) return std::nullopt;
  return vkpeer::reply(-4);
}

// Differs from accept_all in the logout (code 4) alone, so attaching succeeds and just the leaving
// fails.
std::optional<std::string> refuse_logout(const Request& rq) {
  if (rq.code == 4) return vkpeer::reply(-1);
  return FakeDaemon::accept_all(rq);
}

TEST(StartUp, AnnouncesTheConnectionAndLogsIn) {
  Scenario sc = run_scenario({FakeDaemon::accept_all}, [](const std::vector<std::string>& nodes) {
    start_up(nodes[0], [] {
      int st = 9;
      pqd_ftn_qad_logout_(st);
      std::printf("logout=%d\n", st);
    });
  });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  const Seen& d = sc.daemons[0];
  EXPECT_EQ(sc.out, connecting(d.node) + "  Connected.\n\nstatus=0 prompt=QAD_" + d.node +
                        "-*> pauses=0\nlogout=0\n");
  // One attach is a login (3) followed by a probe (250); the 4 comes from the logout in the client
  // step.
  EXPECT_EQ(d.codes, (std::vector<int>{3, 250, 4}));
  std::string host = host_name();
  ASSERT_EQ(d.texts.size(), 3u);
  // The strings in the login text are preceded by their length: 11 for "VKv10.0p11a", the computed
  // size for the host name and 31 for "Initializing Daemon Connection.". Changing one of them
  // means changing its count as well.
  EXPECT_EQ(d.texts[0], " 2 2 11 VKv10.0p11a " + std::to_string(host.size()) + " " + host +
                            " 31 Initializing Daemon Connection. 0  ");
  EXPECT_EQ(d.texts[1], "");  // the probe and the logout carry no text
  EXPECT_EQ(d.texts[2], "");
}

TEST(StartUp, ProgramArgumentWinsOverTheSetting) {
  Scenario sc = run_scenario({FakeDaemon::accept_all}, [](const std::vector<std::string>& nodes) {
    // Points the setting at a name that cannot resolve, so a successful connection proves that the
    // argument was used.
    setenv("VKSY_PLOT_NODE", "elsewhere.invalid", 1);
    SYS_init_basics();
    // The expected output holds the bare node, so the tab and whatever follows it must be dropped
    // from the argument.
    std::string arg = nodes[0] + "\tmore";
    const char* words[] = {"qadmin", arg.c_str()};
    ARG_init_module(2, words);
    char prompt[kPqiPromptSize];
    int status = 99;
    pqi_ftn_init_dmn_(prompt, status);
    std::printf("status=%d prompt=%s\n", status, prompt);
  });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  const std::string& node = sc.daemons[0].node;
  EXPECT_EQ(sc.out, connecting(node) + "  Connected.\n\nstatus=0 prompt=QAD_" + node + "-*>\n");
}

TEST(StartUp, UnreachableRemoteNodeWritesTheErrorBlock) {
  std::string node = refused_node();
  // No handlers are passed, so there are no report lines and sc.out is the whole console output.
  // The two CLASS lines below are the two descriptions of one connect failure.
  Scenario sc = run_scenario({}, [&](const std::vector<std::string>&) { start_up(node); });
  ASSERT_EQ(sc.status, 0) << sc.err;
  // One attach with no retries, one with 4: four pauses.
  EXPECT_EQ(sc.out, connecting(node) + "\n\n*** ERROR WHILE ACCESSING NODE: " + node +
                        " . ***\n\n"
                        "CLASS: 7   DESCRIPTION: Cannot connect to host\n"
                        "CLASS: 7   DESCRIPTION: Connection refused\n"
                        "\nstatus=-1 prompt=QAD_" +
                        node + "-*> pauses=4\n");
}

// A daemon that takes the connection and never answers is given up after
// one deadline: no second attach waits for it again.
TEST(StartUp, SilentDaemonIsGivenUpAfterOneDeadline) {
  Scenario sc = run_scenario({[](const Request&) -> std::optional<std::string> { return std::nullopt; }},
                             [](const std::vector<std::string>& nodes) {
                               setenv("VKSY_PLOT_TIMEOUT", "0.3", 1);
                               start_up(nodes[0]);
                             });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  const Seen& d = sc.daemons[0];
  EXPECT_EQ(sc.out, connecting(d.node) + "\n\n*** ERROR WHILE ACCESSING NODE: " + d.node +
                        " . ***\n\n"
                        "CLASS: 10   DESCRIPTION: Receive error\n"
                        "CLASS: 10   DESCRIPTION: Timed out in call to Winsock.\n"
                        "\nstatus=-1 prompt=QAD_" +
                        d.node + "-*> pauses=0\n");
  EXPECT_EQ(d.connections, 1) << "one login, one deadline";
  EXPECT_EQ(d.codes, (std::vector<int>{PQ_REQ_LOGIN}));
}

TEST(StartUp, RevisionRefusedEndsTheAnnouncementAtOnce) {
  Scenario sc =
      run_scenario({refuse_revision}, [](const std::vector<std::string>& nodes) { start_up(nodes[0]); });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  const Seen& d = sc.daemons[0];
  // After a refusal neither "Connected." nor the error block is written, not even a line end, so
  // the status printed by start_up follows directly on the dots.
  EXPECT_EQ(sc.out, connecting(d.node) + "status=-4 prompt=QAD_" + d.node + "-*> pauses=0\n");
  EXPECT_EQ(d.codes, (std::vector<int>{3}));
}

TEST(StartUp, SocketLayerFailureEndsTheRun) {
  vktest::RunResult r = vktest::run_in_child([] {
    // No descriptor can be made: the socket layer cannot start.
    rlimit none{3, 3};
    // Descriptors 0 to 2 are already open and stay usable, so the error text can still be written.
    // The next free number is 3, which a limit of 3 no longer allows.
    setrlimit(RLIMIT_NOFILE, &none);
    // Leave at once with the status the run ends with, without the test
    // program's own clean-up.
    on_exit([](int status, void*) { std::_Exit(status); }, nullptr);
    char prompt[kPqiPromptSize];
    int status = 0;
    pqi_ftn_init_dmn_(prompt, status);
    std::printf("not reached\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to initialize TCP/IP\n");
  EXPECT_EQ(r.out, "");
}

TEST(Attach, CommandLoginsProbesAndLogouts) {
  Scenario sc = run_scenario({FakeDaemon::accept_all}, [](const std::vector<std::string>& nodes) {
    start_up(nodes[0], [] {
      // Started at 9, a value no step is expected to return, so a call that fails to store its
      // status is noticed in the printed line.
      int a = 9, b = 9, c = 9, e = 9;
      pqd_ftn_qad_logout_(a);
      CountedString act("Interpreting Command.");
      pqd_ftn_qad_login_(b, act);   // current node known, not attached: login only
      pqd_ftn_qad_login_(&c, act);  // attached to the same node: the probe only
      pqd_ftn_qad_logout_(&e);      // (the pointer forms)
      std::printf("%d %d %d %d\n", a, b, c, e);
    });
  });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  const Seen& d = sc.daemons[0];
  EXPECT_NE(sc.out.find("status=0"), std::string::npos) << sc.out;
  EXPECT_NE(sc.out.find("\n0 0 0 0\n"), std::string::npos) << sc.out;
  // Start-up sends 3 and 250, the first logout 4, the login on the known node just 3, the repeated
  // login just 250, and the last logout 4. The second 3, 250 pair therefore comes from two
  // separate calls.
  EXPECT_EQ(d.codes, (std::vector<int>{3, 250, 4, 3, 250, 4}));
  // The first connection ends with the first logout and login b opens the second; login c reuses
  // that one.
  EXPECT_EQ(d.connections, 2);
  ASSERT_EQ(d.texts.size(), 6u);
  // Index 3 is the text of login b. Its activity is sent with its length, 21 for "Interpreting
  // Command.".
  EXPECT_NE(d.texts[3].find(" 21 Interpreting Command. 0  "), std::string::npos) << d.texts[3];
}

TEST(Attach, RefusedLogoutLeavesTheConnectionOpen) {
  Scenario sc = run_scenario({refuse_logout}, [](const std::vector<std::string>& nodes) {
    start_up(nodes[0], [] {
      int a = 9, b = 9;
      pqd_ftn_qad_logout_(a);
      // Read before the next login, which replaces the handle. Slot 0 is the one start-up was
      // given, so a handle still at 0 means the refused logout did not release it.
      bool open_after_logout = sSrvr.handle == 0;
      pqd_ftn_qad_login_(b, std::string_view("Interpreting Command."));
      std::printf("%d %d open=%d handle=%d\n", a, b, open_after_logout, sSrvr.handle);
      // The connection left behind is closed once the new one is made: slot
      // 0 is free again, so failed logouts never fill the table.
      std::printf("old slot=%d\n", PQT_cpi_disconnect(0));
      // Six rounds are more than the four slots of the connection table, so a login that failed to
      // close the connection left behind would run out of slots before the loop ends.
      for (int i = 0; i < 6; ++i) {
        pqd_ftn_qad_logout_(a);
        pqd_ftn_qad_login_(b, std::string_view("Interpreting Command."));
      }
      std::printf("after six: %d %d\n", a, b);
    });
  });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 1u);
  // The refused logout keeps slot 0; the next login opens slot 1 beside it.
  EXPECT_NE(sc.out.find("\n-2 0 open=1 handle=1\nold slot=-1\nafter six: -2 0\n"), std::string::npos)
      << sc.out;
  // One connection from start-up, one from the first login after the refused logout and six from
  // the loop.
  EXPECT_EQ(sc.daemons[0].connections, 8);
}

TEST(Attach, NodeChangeFallsBackOrSwitches) {
  std::string bad = refused_node();
  Scenario sc = run_scenario(
      {FakeDaemon::accept_all, FakeDaemon::accept_all}, [&](const std::vector<std::string>& nodes) {
        start_up(nodes[0], [&] {
          int st = 9;
          pqd_ftn_qad_logout_(st);
          // Filled with a marker to show that a failed node change leaves the caller's prompt as
          // it was, while a successful one rewrites it.
          char prompt[kPqiPromptSize] = "unchanged";
          std::string_view act = "Changing Plot Servers.";
          int first = xiPQI_Node(bad.c_str(), prompt, act);
          std::printf("bad=%d prompt=%s node=%s\n", first, prompt, pqi_configured_node());
          int second = xiPQI_Node(nodes[1].c_str(), prompt, act);
          std::printf("good=%d prompt=%s node=%s\n", second, prompt, pqi_configured_node());
        });
      });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 2u);
  const Seen& d1 = sc.daemons[0];
  const Seen& d2 = sc.daemons[1];
  EXPECT_NE(sc.out.find("bad=-1 prompt=unchanged node=" + d1.node + "\n"), std::string::npos) << sc.out;
  EXPECT_NE(sc.out.find("good=0 prompt=QAD_" + d2.node + "-*> node=" + d2.node + "\n"), std::string::npos)
      << sc.out;
  // Start-up gives 3 and 250 and the logout 4. The failed change to the bad node attaches this
  // daemon again (3, 250), and the change to the second node then logs out of it (4).
  EXPECT_EQ(d1.codes, (std::vector<int>{3, 250, 4, 3, 250, 4}));
  EXPECT_EQ(d2.codes, (std::vector<int>{3, 250}));
  ASSERT_FALSE(d2.texts.empty());
  EXPECT_NE(d2.texts[0].find(" 22 Changing Plot Servers. 0  "), std::string::npos);
}

// A daemon whose login and logout answers the client sets between steps.
std::atomic<int> g_login_answer{0};
// Atomic because the client sets the answers while the daemon's handler may be reading them. Both
// live in the child process, where the client and the daemons run together.
std::atomic<int> g_logout_answer{0};
std::optional<std::string> scripted_answers(const Request& rq) {
  if (rq.code == 250) return std::nullopt;
  if (rq.code == 3) return vkpeer::reply(g_login_answer.load(), " 0  ");
  if (rq.code == 4) return vkpeer::reply(g_logout_answer.load());
  return vkpeer::reply(0);
}

TEST(Attach, StatusOfEachFailure) {
  Scenario sc =
      run_scenario({scripted_answers, FakeDaemon::accept_all}, [](const std::vector<std::string>& nodes) {
        start_up(nodes[0], [&] {
          std::string_view act = "Interpreting Command.";
          // One client call together with the answers the first daemon gives while it runs. The
          // order of the steps matters, since each starts from the state the previous one left.
          struct Step {
            const char* what;
            int login;
            int logout;
          };
          const Step steps[] = {
              {"logout", 0, 0},
              {"login", -1, 0},  // re-login on the current node refused: -3
              {"login", -4, 0},  // the current node was forgotten: the default node refuses the revision
              {"login", 0, 0},
              {"node", 0, -1},  // leaving the node fails: -2, then the old node is attached again
              {"logout", 0, 0},
          };
          for (const Step& st : steps) {
            // Both answers are set before the call and stay in force for all requests it causes.
            // In the node step the logout is refused but the login answer is 0, so attaching the
            // old node again succeeds.
            g_login_answer = st.login;
            g_logout_answer = st.logout;
            int r = 9;
            char prompt[kPqiPromptSize] = "unchanged";
            if (std::string(st.what) == "logout") {
              pqd_ftn_qad_logout_(r);
            } else if (std::string(st.what) == "login") {
              pqd_ftn_qad_login_(r, act);
            } else {
              r = xiPQI_Node(nodes[1].c_str(), prompt, CountedString(act));
            }
            std::printf("%s=%d ", st.what, r);
          }
          std::printf("\n");
        });
      });
  ASSERT_EQ(sc.status, 0) << sc.err;
  ASSERT_EQ(sc.daemons.size(), 2u);
  EXPECT_NE(sc.out.find("\nlogout=0 login=-3 login=-4 login=0 node=-2 logout=0 \n"), std::string::npos)
      << sc.out;
  // Start-up 3, 250; logout 4; two refused logins 3 and 3; the login on the default node 3, 250;
  // the refused logout 4 of the node step with its new attach 3, 250; the last logout 4.
  EXPECT_EQ(sc.daemons[0].codes, (std::vector<int>{3, 250, 4, 3, 3, 3, 250, 4, 3, 250, 4}));
  // Leaving the old node failed, so the new node was never contacted.
  EXPECT_EQ(sc.daemons[1].connections, 0);
}

TEST(Attach, RealDaemonAcceptsTheClient) {
  if (!vktest::file_exists(vktest::bin_path("virader"))) GTEST_SKIP() << "bin/virader not built";
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::RunResult r = vktest::run_in_child([&] {
    start_up(d.node(), [] {
      int a = 9, b = 9, c = 9;
      pqd_ftn_qad_logout_(a);
      pqd_ftn_qad_login_(b, std::string_view("Interpreting Command."));
      pqd_ftn_qad_logout_(c);
      std::printf("%d %d %d\n", a, b, c);
    });
    std::fflush(stdout);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, and the start-up part has the same form as with the fake daemon.
  EXPECT_EQ(r.out, connecting(d.node()) + "  Connected.\n\nstatus=0 prompt=QAD_" + d.node() +
                       "-*> pauses=0\n0 0 0\n")
      << d.log();
}

TEST(Attach, DaemonVanishingMidCommandFailsAfterTheRetries) {
  if (!vktest::file_exists(vktest::bin_path("virader"))) GTEST_SKIP() << "bin/virader not built";
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::RunResult r = vktest::run_in_child([&] {
    start_up(d.node(), [&] {
      // Killed after the attach, so the client still holds a connection and the failure shows up
      // inside the command instead of at a login.
      d.kill_hard();
      NoPauses pauses;
      static PQI_message request, reply;
      int status = 0;
      // The encoded length has to be passed on to PQI__command together with the message. Status
      // starts at 0, so the -1 expected below must have been stored by the command.
      int length = PQI__encode(request, "");
      int result = PQI__command(request, length, 57, reply, status);
      std::printf("result=%d status=%d pauses=%d\n", result, status, NoPauses::count());
    });
    std::fflush(stdout);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The request may still be sent; the reply never comes: 10 receive retries.
  EXPECT_NE(r.out.find("\nresult=-1 status=-1 pauses=10\n"), std::string::npos) << r.out;
}

TEST(LocalNode, ComparisonIgnoresCaseOverTheNodeLength) {
  struct Case {
    const char* node;
    const char* local;
    int result;
  };
  // The length of the node decides how far the comparison goes: "plot" matches "plotsrv" and an
  // empty node matches too, but the longer "plotsrvx" gives 1. A blank matches a tab. Differing
  // letters give the difference of their lower-case codes, -21 for a against v and 25 for z
  // against a.
  const Case cases[] = {
      {"plotsrv", "plotsrv", 0},
      {"PlotSrv", "plotsrv", 0},
      {"plot", "plotsrv", 0},
      {"plotsrvx", "plotsrv", 1},
      {"plotsra", "plotsrv", 'a' - 'v'},
      {"", "plotsrv", 0},
      {"a b", "a\tb", 0},
      {"a b", "axb", -1},
      {"PLOTZ", "plota", 'z' - 'a'},
  };
  for (const Case& c : cases) EXPECT_EQ(pqi_compare_node(c.node, c.local), c.result) << c.node;
}

TEST(LocalNode, AnotherNodeIsNotLocal) {
  std::string host = host_name();
  Scenario sc = run_scenario({FakeDaemon::accept_all}, [](const std::vector<std::string>& nodes) {
    start_up(nodes[0], [] {
      // The two start from different values, so they agree only if the reference form and the
      // pointer form both store the result.
      int same = 0, by_pointer = 7;
      pqd_ftn_chk_node_(same);
      pqd_ftn_chk_node_(&by_pointer);
      if (by_pointer != same) std::printf("pointer form differs\n");
      // Prints just zero or non-zero, because the value of a mismatch depends on the characters of
      // this machine's host name.
      std::printf("chk=%s local=%s\n", same != 0 ? "remote" : "local", pqi_local_node());
    });
  });
  ASSERT_EQ(sc.status, 0) << sc.err;
  EXPECT_NE(sc.out.find("\nchk=remote local=" + host + "\n"), std::string::npos) << sc.out;
  EXPECT_EQ(sc.out.find("differs"), std::string::npos) << sc.out;
}

TEST(Prompt, NodeIsCutToFit) {
  char prompt[kPqiPromptSize];
  pqi_build_prompt("PLOTSRV", prompt);
  EXPECT_STREQ(prompt, "QAD_PLOTSRV-*>");
  // The longest node that fits uncut: 4 characters of "QAD_", 124 of node and 3 of "-*>" make 131,
  // or 132 bytes with the terminator. The 132-character node below loses its last 8 characters,
  // never the closing marker.
  std::string n124(124, 'n');
  pqi_build_prompt(n124.c_str(), prompt);
  EXPECT_EQ(std::string(prompt), "QAD_" + n124 + "-*>");
  std::string n132(132, 'm');
  pqi_build_prompt(n132.c_str(), prompt);
  EXPECT_EQ(std::string(prompt), "QAD_" + std::string(124, 'm') + "-*>");
}

TEST(Identity, HostNameRevisionAndRelease) {
  char field[65];
  // A guard just behind the 64 bytes udnode_ may fill. The field is padded with blanks and has no
  // terminator, hence the explicit length in the comparison.
  field[64] = '#';
  udnode_(field);
  std::string host = host_name();
  EXPECT_EQ(std::string(field, 64), (host + std::string(64, ' ')).substr(0, 64));
  EXPECT_EQ(field[64], '#');

  CountedString name;
  udrel_(32, name);
  EXPECT_EQ(name.str(), "V13.0");
  // Values just outside 1 to 32 and a negative one get the placeholder; each call also has to
  // replace the text left in name by the one before.
  for (int other : {0, 33, -1}) {
    udrel_(other, name);
    EXPECT_EQ(name.str(), "???");
  }

  struct Case {
    const char* value;
    const char* revision;
  };
  // The setting is matched with regard to case: "Platforms" gives 1032, while "platforms" and an
  // unset variable give 32.
  for (Case c : {Case{"Platforms", "1032"}, Case{"platforms", "32"}, Case{nullptr, "32"}}) {
    vktest::RunResult r = vktest::run_in_child([&] {
      if (c.value) {
        setenv("VKSY_RUNNING_BENCHMARK", c.value, 1);
      } else {
        unsetenv("VKSY_RUNNING_BENCHMARK");
      }
      int first = VK_ask_current_part_revision();
      unsetenv("VKSY_RUNNING_BENCHMARK");
      // The second call comes after the variable is removed and must still give the first answer,
      // so the revision is settled once per process. That is why each case needs a child of its
      // own.
      std::printf("%d %d", first, VK_ask_current_part_revision());
    });
    EXPECT_EQ(r.out, std::string(c.revision) + " " + c.revision);
  }
}

}  // namespace
