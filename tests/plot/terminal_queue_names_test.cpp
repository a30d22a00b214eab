// The queue walk of completion: the names of a real daemon's queues, and
// nothing from a node that refuses, is silent or is not there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "plot/queue_names.h"
#include "qadmin_session.h"
#include "test_support.h"

namespace {

// A loopback socket bound to a free port; listening or not.
struct LoopbackPort {
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
    if (listening) ::listen(fd, 4);
  }
  ~LoopbackPort() { ::close(fd); }
  std::string node() const { return vktest::port_string(port) + "@127.0.0.1"; }
  int fd = -1;
  int port = 0;
};

TEST(TerminalQueueNames, WalksTheQueuesOfARealDaemon) {
  VK_DAEMON(d);
  const auto none = qad_queue_names(d.node(), std::chrono::seconds(10));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  vktest::ScopedTempDir out;
  const auto made =
      vktest::run(d.node(), vktest::qadd_hp("PEN2", out.path()) + vktest::qadd_hp("LASER", out.path()) +
                                vktest::qadd_hp("PEN1", out.path()));
  ASSERT_EQ(made.result.status, 0) << made.result.out;
  const auto names = qad_queue_names(d.node(), std::chrono::seconds(10));
  ASSERT_TRUE(names.has_value()) << d.log();
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"LASER", "PEN1", "PEN2"}));

  // The walk logged out: a USERS listing afterwards shows only its own run.
  const auto users = vktest::run(d.node(), "users\n");
  EXPECT_EQ(users[1].find("Completing queue names."), std::string::npos) << users[1];
}

TEST(TerminalQueueNames, NothingWithoutAnAnsweringDaemon) {
  const LoopbackPort closed(false);
  EXPECT_FALSE(qad_queue_names(closed.node(), std::chrono::seconds(10)).has_value());
  // Accepted by the kernel, never answered: the budget ends the walk.
  const LoopbackPort silent(true);
  EXPECT_FALSE(qad_queue_names(silent.node(), std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(
      qad_queue_names(vktest::port_string(closed.port) + "@no-such-host.invalid", std::chrono::seconds(5))
          .has_value());
  EXPECT_FALSE(qad_queue_names("nosuchservice@127.0.0.1", std::chrono::seconds(5)).has_value());
}

}  // namespace
