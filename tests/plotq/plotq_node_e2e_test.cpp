// plotq end to end, the node and the command line: IPv6 and the default
// node, an unreachable node or a lost connection, usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plot_client.h"
#include "plotq_e2e_support.h"
#include "test_support.h"

namespace {

using namespace plotq_e2e;

// One daemon listening on "::" is reached both as ::1 and as 127.0.0.1. The IPv6 address needs its
// brackets so that its colons are not taken for the one before the port.
TEST(PlotqNode, IPv6AndTheDefaultNode) {
  VK_DAEMON(d, {"--listen", "::"});
  ASSERT_TRUE(vktest::add_queues(d, {"Q6"}));
  const std::string port = std::to_string(d.port());
  RunResult r = plotq({"queues", "-d", "[::1]:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline and the blank pin Q6 to the start of a line and to its full name.
  EXPECT_NE(r.out.find("\nQ6 "), std::string::npos) << r.out;
  // VKSY_PLOT_NODE in either form, and -d over it.
  r = plotq({"queues"}, "", {"VKSY_PLOT_NODE=127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  r = plotq({"queues"}, "", {"VKSY_PLOT_NODE=" + d.node()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The variable names a port where nothing answers, so success shows that -d wins: had the
  // variable been used, the run would have exited with 3.
  vktest::ReservedPort closed(0);
  r = plotq({"queues", "-d", "127.0.0.1:" + port}, "",
            {"VKSY_PLOT_NODE=127.0.0.1:" + std::to_string(closed.port())});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(PlotqNode, AnUnreachableNodeExitsThreeAndStartsNoDaemon) {
  vktest::ReservedPort closed(0);
  ASSERT_TRUE(closed.ok());
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("c.plt");
  vktest::write_file(file, plot_bytes(10));
  const std::string node = "127.0.0.1:" + std::to_string(closed.port());
  // Three commands with different work to do, yet the same message and status, and nothing on
  // standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"submit", "-d", node, "-q", "Q1", file}, {"jobs", "-d", node}, {"cancel", "-d", node, "Q1-1"}}) {
    RunResult r = plotq(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err,
              "plotq: cannot reach the plot node " + node + ": Cannot connect to host: Connection refused\n")
        << args[0];
    EXPECT_EQ(r.out, "");
  }
  // This machine's own node, with nothing listening, is not started: the
  // daemon program it would start leaves a mark.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string mark = dir.file("started");
  const std::string fake = dir.file("virader");
  vktest::write_file(fake, "#!/bin/sh\ntouch " + mark + "\n");
  // Without execute permission the fake could never leave its mark, and the check for a missing
  // mark would prove nothing.
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  RunResult r = plotq({"status", "-d", std::string(host) + ":" + std::to_string(closed.port())}, "",
                      {"VKSY_PLOT_DAEMON=" + fake});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(vktest::file_exists(mark));
  // The .invalid domain is reserved and never resolves, so this covers the lookup failing rather
  // than the connection; the status is 3 as well.
  r = plotq({"queues", "-d", "nohost.invalid"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Unknown host"), std::string::npos) << r.err;
}

TEST(PlotqNode, AConnectionLostMidwayExitsThree) {
  VK_DAEMON(d);
  ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("d.plt");
  vktest::write_file(file, plot_bytes(10));
  // Standard input that never ends: the daemon goes away mid-upload.
  int fds[2];
  // The test keeps the write end open, so plotq, reading "-", waits for more data instead of
  // seeing the end of its input.
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  // The child makes the pipe its standard input and closes both original descriptors; a write end
  // left open there would keep it from ever seeing end of file. The environment is changed after
  // the fork, so the test's own is untouched. execl returns only on failure, and 127 then cannot
  // pass for the expected 3.
  if (child == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    const std::string plotq_path = vktest::bin_path("plotq");
    const std::string node = node_of(d);
    setenv("VKSY_PLOT_TIMEOUT", "5", 1);
    execl(plotq_path.c_str(), "plotq", "submit", "-d", node.c_str(), "-q", "Q1", file.c_str(), "-",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  // 2048 bytes fit in the pipe's buffer, so this write does not wait for plotq to read.
  const std::string head = plot_bytes(2048);
  ASSERT_EQ(write(fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Let the first file through and the upload of standard input begin.
  for (int i = 0; i < 100 && d.log().find("create") == std::string::npos; ++i) usleep(50 * 1000);
  usleep(300 * 1000);
  d.kill_hard();
  // More input after the kill makes plotq go on with an upload whose daemon is gone, and closing
  // the pipe then ends its input, so that waitpid below can return.
  const std::string more = plot_bytes(4096);
  (void)!write(fds[1], more.data(), more.size());
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child exited by itself, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(PlotqUsage, ErrorsExitTwoBeforeAnythingIsSent) {
  // Every row would otherwise reach this closed port and exit 3.
  vktest::ReservedPort closed(0);
  const std::string n = "127.0.0.1:" + std::to_string(closed.port());
  // err is the middle of the message; the "plotq: " prefix and the "Try" line are the same for
  // each row and are added in the loop.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several rows sit just outside a limit: copies 0, a name of 17 characters against 16, job id
  // 10000 against 9999, ports 0 and 65536.
  const Case cases[] = {
      {{}, "no command given"},
      {{"print", "a.plt"}, "'print' is not a command"},
      {{"submit", "-d", n, "a.plt"}, "submit needs a queue (-q QUEUE)"},
      {{"submit", "-d", n, "-q", "Q1"}, "submit needs a file (or '-' for standard input)"},
      {{"submit", "-d", n, "-q", "Q1", "-", "-"}, "standard input ('-') can be submitted once"},
      {{"submit", "-d", n, "-q", "Q1", "--copies", "0", "a"},
       "--copies must be a whole number from 1 to 9999"},
      {{"submit", "-d", n, "-q", "Q1", "--priority=x", "a"},
       "--priority must be a whole number from 1 to 9999"},
      {{"submit", "-d", n, "-q", "Q1", "--name", "seventeen chars!!", "a"},
       "the job name is longer than 16 characters"},
      {{"submit", "-d", n, "-q", "Q,1", "a"}, "'Q,1' is not a queue name"},
      {{"submit", "-d", n, "-q"}, "option '-q' needs a value"},
      {{"jobs", "-d", n, "--hold"}, "option '--hold' does not go with 'jobs'"},
      {{"jobs", "-d", n, "--json=yes"}, "option '--json' takes no value"},
      {{"jobs", "-d", n, "--bogus"}, "unknown option '--bogus'"},
      {{"queues", "-d", n, "extra"}, "'extra': queues takes no operands"},
      {{"cancel", "-d", n}, "cancel needs a job (QUEUE-ID or ID)"},
      {{"cancel", "-d", n, "Q1-"}, "'Q1-' is not a job (QUEUE-ID or ID)"},
      {{"release", "-d", n, "Q1-10000"}, "'Q1-10000' is not a job (QUEUE-ID or ID)"},
      {{"status", "-d", "host:0"}, "'0' is not a TCP port number (1 to 65535)"},
      {{"status", "-d", "host:65536"}, "'65536' is not a TCP port number (1 to 65535)"},
      {{"status", "-d", "[::1"}, "'[::1' is not a node (HOST, HOST:PORT or [IPv6]:PORT)"},
      {{"jobs", "-d", n, "--mine", "--http", "8365"},
       "--http takes ADDR:PORT, [IPv6]:PORT or :PORT, not '8365'"},
  };
  for (const Case& c : cases) {
    RunResult r = plotq(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
    EXPECT_EQ(r.err, "plotq: " + c.err + "\nTry 'plotq --help'.\n") << shown;
    EXPECT_EQ(r.out, "");
  }
  RunResult r = plotq({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: plotq submit", 0), 0u) << r.out;
  // --version is honoured after a command too, and no node is needed for it.
  r = plotq({"jobs", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "plotq 1.0.0\n");
}

}  // namespace
