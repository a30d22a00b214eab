// Tests of the daemon connection and login: the start-up announcement, the
// login text, the attach sequence (probe, logout, node change), the local
// node test, the prompt, host name, revision and release name.
#include "shar/pqi_upd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pqt_fake_peer.h"
#include "shar/pqi.h"
#include "syss/shar/args.h"
#include "syss/shar/sys.h"
#include "test_support.h"

namespace {

using tpeer::FakeDaemon;
using tpeer::NoPauses;
using tpeer::Request;

std::string host_name() {
  char h[256] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

std::string refused_node() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return vktest::port_string(ntohs(a.sin_port)) + "@127.0.0.1";
}

std::string connecting(const std::string& node) {
  return "\nConnecting to Plot Queuing System at Node: " + node + " ...";
}

// Start-up against `node` in a child (the connection state is per process);
// prints the status and the prompt after the announcement.
vktest::RunResult start_up(const std::string& node, const std::function<void()>& after = {}) {
  return vktest::run_in_child([&] {
    setenv("VKSY_PLOT_NODE", node.c_str(), 1);
    NoPauses pauses;
    char prompt[kPqiPromptSize];
    int status = 99;
    pqi_ftn_init_dmn_(prompt, status);
    std::printf("status=%d prompt=%s pauses=%d\n", status, prompt, NoPauses::count());
    if (after) after();
    std::fflush(stdout);
  });
}

TEST(StartUp, AnnouncesTheConnectionAndLogsIn) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok());
  vktest::RunResult r = start_up(d.node(), [] {
    int st = 9;
    pqd_ftn_qad_logout_(st);
    std::printf("logout=%d\n", st);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, connecting(d.node()) + "  Connected.\n\nstatus=0 prompt=QAD_" + d.node() +
                       "-*> pauses=0\nlogout=0\n");
  d.stop();
  EXPECT_EQ(d.codes(), (std::vector<int>{3, 250, 4}));
  std::vector<Request> req = d.requests();
  std::string host = host_name();
  EXPECT_EQ(req[0].text(), " 2 2 11 VKv10.0p11a " + std::to_string(host.size()) + " " + host +
                               " 31 Initializing Daemon Connection. 0  ");
  EXPECT_EQ(req[1].body, std::string("\xfa") + std::string(23, '\0'));
  EXPECT_EQ(req[2].body.size(), 24u);
}

TEST(StartUp, ProgramArgumentWinsOverTheSetting) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok());
  std::string arg = d.node() + "\tmore";
  vktest::RunResult r = vktest::run_in_child([&] {
    setenv("VKSY_PLOT_NODE", "elsewhere.invalid", 1);
    SYS_init_basics();
    const char* words[] = {"qadmin", arg.c_str()};
    ARG_init_module(2, words);
    char prompt[kPqiPromptSize];
    int status = 99;
    pqi_ftn_init_dmn_(prompt, status);
    std::printf("status=%d prompt=%s\n", status, prompt);
    std::fflush(stdout);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, connecting(d.node()) + "  Connected.\n\nstatus=0 prompt=QAD_" + d.node() + "-*>\n");
}

TEST(StartUp, UnreachableRemoteNodeWritesTheErrorBlock) {
  std::string node = refused_node();
  vktest::RunResult r = start_up(node);
  ASSERT_EQ(r.status, 0) << r.err;
  // One attach with no retries, one with 4: four pauses.
  EXPECT_EQ(r.out, connecting(node) + "\n\n*** ERROR WHILE ACCESSING NODE: " + node +
                       " . ***\n\n"
                       "CLASS: 7   DESCRIPTION: Cannot connect to host\n"
                       "CLASS: 7   DESCRIPTION: Connection refused\n"
                       "\nstatus=-1 prompt=QAD_" +
                       node + "-*> pauses=4\n");
}

TEST(StartUp, RevisionRefusedEndsTheAnnouncementAtOnce) {
  FakeDaemon d([](const Request& rq) -> std::optional<std::string> {
    if (rq.code == 250) return std::nullopt;
    return tpeer::reply(-4);
  });
  ASSERT_TRUE(d.ok());
  vktest::RunResult r = start_up(d.node());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, connecting(d.node()) + "status=-4 prompt=QAD_" + d.node() + "-*> pauses=0\n");
  d.stop();
  EXPECT_EQ(d.codes(), (std::vector<int>{3}));
}

TEST(StartUp, SocketLayerFailureEndsTheRun) {
  vktest::RunResult r = vktest::run_in_child([] {
    // No descriptor can be made: the socket layer cannot start.
    rlimit none{3, 3};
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
  FakeDaemon d;
  ASSERT_TRUE(d.ok());
  vktest::RunResult r = start_up(d.node(), [] {
    int a = 9, b = 9, c = 9, e = 9;
    pqd_ftn_qad_logout_(a);
    CountedString act("Interpreting Command.");
    pqd_ftn_qad_login_(b, act);   // current node known, not attached: login only
    pqd_ftn_qad_login_(c, act);   // attached to the same node: the probe only
    pqd_ftn_qad_logout_(e);
    std::printf("%d %d %d %d\n", a, b, c, e);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n0 0 0 0\n"), std::string::npos) << r.out;
  d.stop();
  EXPECT_EQ(d.codes(), (std::vector<int>{3, 250, 4, 3, 250, 4}));
  EXPECT_EQ(d.connections(), 2);
  std::vector<Request> req = d.requests();
  EXPECT_NE(req[3].text().find(" 21 Interpreting Command. 0  "), std::string::npos) << req[3].text();
  EXPECT_EQ(req[3].connection, 2);
  EXPECT_EQ(req[4].connection, 2);
}

TEST(Attach, RefusedLogoutLeavesTheConnectionOpen) {
  FakeDaemon d([](const Request& rq) -> std::optional<std::string> {
    if (rq.code == 4) return tpeer::reply(-1);
    return FakeDaemon::accept_all(rq);
  });
  ASSERT_TRUE(d.ok());
  vktest::RunResult r = start_up(d.node(), [] {
    int a = 9, b = 9;
    pqd_ftn_qad_logout_(a);
    pqd_ftn_qad_login_(b, std::string_view("Interpreting Command."));
    std::printf("%d %d handle=%d\n", a, b, sSrvr.handle);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The refused logout keeps slot 0; the next login opens slot 1 beside it.
  EXPECT_NE(r.out.find("\n-2 0 handle=1\n"), std::string::npos) << r.out;
  d.stop();
  EXPECT_EQ(d.connections(), 2);
}

TEST(Attach, NodeChangeFallsBackOrSwitches) {
  FakeDaemon d1;
  FakeDaemon d2;
  ASSERT_TRUE(d1.ok() && d2.ok());
  std::string bad = refused_node();
  vktest::RunResult r = start_up(d1.node(), [&] {
    int st = 9;
    pqd_ftn_qad_logout_(st);
    char prompt[kPqiPromptSize] = "unchanged";
    std::string_view act = "Changing Plot Servers.";
    int first = xiPQI_Node(bad.c_str(), prompt, act);
    std::printf("bad=%d prompt=%s node=%s\n", first, prompt, pqi_configured_node());
    int second = xiPQI_Node(d2.node().c_str(), prompt, act);
    std::printf("good=%d prompt=%s node=%s\n", second, prompt, pqi_configured_node());
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bad=-1 prompt=unchanged node=" + d1.node() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("good=0 prompt=QAD_" + d2.node() + "-*> node=" + d2.node() + "\n"),
            std::string::npos)
      << r.out;
  d1.stop();
  d2.stop();
  EXPECT_EQ(d1.codes(), (std::vector<int>{3, 250, 4, 3, 250, 4}));
  EXPECT_EQ(d2.codes(), (std::vector<int>{3, 250}));
  EXPECT_NE(d2.requests()[0].text().find(" 22 Changing Plot Servers. 0  "), std::string::npos);
}

TEST(Attach, RealDaemonAcceptsTheClient) {
  if (!vktest::file_exists(vktest::bin_path("virader"))) GTEST_SKIP() << "bin/virader not built";
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::RunResult r = start_up(d.node(), [] {
    int a = 9, b = 9, c = 9;
    pqd_ftn_qad_logout_(a);
    pqd_ftn_qad_login_(b, std::string_view("Interpreting Command."));
    pqd_ftn_qad_logout_(c);
    std::printf("%d %d %d\n", a, b, c);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, connecting(d.node()) + "  Connected.\n\nstatus=0 prompt=QAD_" + d.node() +
                       "-*> pauses=0\n0 0 0\n")
      << d.log();
}

TEST(LocalNode, ComparisonIgnoresCaseOverTheNodeLength) {
  struct Case {
    const char* node;
    const char* local;
    int result;
  };
  const Case cases[] = {
      {"plotsrv", "plotsrv", 0}, {"PlotSrv", "plotsrv", 0}, {"plot", "plotsrv", 0},
      {"plotsrvx", "plotsrv", 1}, {"plotsra", "plotsrv", 'a' - 'v'}, {"", "plotsrv", 0},
      {"a b", "a\tb", 0},         {"a b", "axb", -1},        {"PLOTZ", "plota", 'z' - 'a'},
  };
  for (const Case& c : cases) EXPECT_EQ(pqi_compare_node(c.node, c.local), c.result) << c.node;
}

TEST(LocalNode, AnotherNodeIsNotLocal) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok());
  std::string host = host_name();
  vktest::RunResult r = start_up(d.node(), [] {
    int same = 0;
    pqd_ftn_chk_node_(same);
    std::printf("chk=%s local=%s\n", same != 0 ? "remote" : "local", pqi_local_node());
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nchk=remote local=" + host + "\n"), std::string::npos) << r.out;
}

TEST(Prompt, NodeIsCutToFit) {
  char prompt[kPqiPromptSize];
  pqi_build_prompt("PLOTSRV", prompt);
  EXPECT_STREQ(prompt, "QAD_PLOTSRV-*>");
  std::string n124(124, 'n');
  pqi_build_prompt(n124.c_str(), prompt);
  EXPECT_EQ(std::string(prompt), "QAD_" + n124 + "-*>");
  std::string n132(132, 'm');
  pqi_build_prompt(n132.c_str(), prompt);
  EXPECT_EQ(std::string(prompt), "QAD_" + std::string(124, 'm') + "-*>");
}

TEST(Identity, HostNameRevisionAndRelease) {
  char field[65];
  field[64] = '#';
  udnode_(field);
  std::string host = host_name();
  EXPECT_EQ(std::string(field, 64), (host + std::string(64, ' ')).substr(0, 64));
  EXPECT_EQ(field[64], '#');

  CountedString name;
  udrel_(32, name);
  EXPECT_EQ(name.str(), "V13.0");
  for (int other : {0, 33, -1}) {
    udrel_(other, name);
    EXPECT_EQ(name.str(), "???");
  }

  struct Case {
    const char* value;
    const char* revision;
  };
  for (Case c : {Case{"Platforms", "1032"}, Case{"platforms", "32"}, Case{nullptr, "32"}}) {
    vktest::RunResult r = vktest::run_in_child([&] {
      if (c.value) {
        setenv("VKSY_RUNNING_BENCHMARK", c.value, 1);
      } else {
        unsetenv("VKSY_RUNNING_BENCHMARK");
      }
      int first = VK_ask_current_part_revision();
      unsetenv("VKSY_RUNNING_BENCHMARK");
      std::printf("%d %d", first, VK_ask_current_part_revision());
    });
    EXPECT_EQ(r.out, std::string(c.revision) + " " + c.revision);
  }
}

}  // namespace
