// Tests of the transport's deadline: a peer that is silent, stops half-way
// through a reply, is stopped (SIGSTOP) or never reads ends the exchange
// with a receive or send error instead of a hang; the connection is closed
// and later requests on it fail at once, without retries.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"

namespace {

using vkpeer::drain_errors;

// VKSY_PLOT_TIMEOUT for the life of the object.
class ScopedTimeout {
 public:
  explicit ScopedTimeout(const char* value) { ::setenv("VKSY_PLOT_TIMEOUT", value, 1); }
  ~ScopedTimeout() { ::unsetenv("VKSY_PLOT_TIMEOUT"); }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
};

const std::vector<std::pair<int, std::string>> kReceiveTimedOut = {{10, "Receive error"},
                                                                   {10, "Timed out in call to Winsock."}};

// Waits (bounded) until the client has closed its end: the read sees the end
// of the stream, or the reset of unread data.
bool closed_by_client(int fd) {
  char c;
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t k = ::recv(fd, &c, 1, 0);
      if (k <= 0) return true;
    }
  }
  return false;
}

const std::string kRequest = vkpeer::request_body(PQ_REQ_FIRST_QUEUE, "");

TEST(TransportDeadline, ReplyThatDoesNotComeEndsTheConnection) {
  ScopedTimeout timeout("0.2");
  struct Case {
    const char* what;
    std::string sent;  // what the peer sends after reading the request, then falls silent
  };
  const std::string reply = vkpeer::frame(vkpeer::reply(0, " 12 abc "));
  const std::vector<Case> cases = {
      {"silent", ""},
      {"half a frame header", reply.substr(0, 2)},
      {"half a reply body", reply.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> closed{false};
    vkpeer::Listener peer([&](int fd, int) {
      std::string body;
      if (!vkpeer::read_frame(fd, body)) return;
      vkpeer::write_all(fd, c.sent.data(), c.sent.size());
      closed = closed_by_client(fd);
    });
    ASSERT_TRUE(peer.ok());
    int h = PQT_cpi_connect(peer.node().c_str(), "15625");
    ASSERT_GE(h, 0);
    ASSERT_EQ(PQT_cpi_send(h, kRequest.data(), static_cast<int>(kRequest.size())), 0);
    char buf[4096];
    EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), -1);
    EXPECT_EQ(drain_errors(), kReceiveTimedOut);
    EXPECT_TRUE(PQT_cpi_expired(h));
    // The connection is gone: a late reply can never be read as the answer
    // to a later request, and later calls fail at once.
    EXPECT_EQ(PQT_cpi_send(h, kRequest.data(), static_cast<int>(kRequest.size())), -1);
    EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{
                                  {10, "Send error"}, {10, "Timed out in call to Winsock."}}));
    EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), -1);
    EXPECT_EQ(drain_errors(), kReceiveTimedOut);
    EXPECT_EQ(PQT_cpi_disconnect(h), 0);
    EXPECT_FALSE(PQT_cpi_expired(h));
    peer.stop();
    EXPECT_TRUE(closed);
  }
}

TEST(TransportDeadline, StoppedDaemonGivesAReceiveError) {
  ScopedTimeout timeout("0.2");
  // The daemon is a child process answering every request; the listening
  // socket is made here so that its port is known.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string body;
    while (fd >= 0 && vkpeer::read_frame(fd, body)) vkpeer::write_frame(fd, vkpeer::reply(0));
    std::_Exit(0);
  }
  ::close(listener);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};

  const std::string node = vktest::port_string(ntohs(a.sin_port)) + "@127.0.0.1";
  int h = PQT_cpi_connect(node.c_str(), "15625");
  ASSERT_GE(h, 0);
  char buf[4096];
  ASSERT_EQ(PQT_cpi_send(h, kRequest.data(), static_cast<int>(kRequest.size())), 0);
  ASSERT_EQ(PQT_cpi_receive(h, buf, sizeof buf), 20);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  ASSERT_EQ(PQT_cpi_send(h, kRequest.data(), static_cast<int>(kRequest.size())), 0);
  EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), -1);
  EXPECT_EQ(drain_errors(), kReceiveTimedOut);
  EXPECT_EQ(PQT_cpi_disconnect(h), 0);
}

TEST(TransportDeadline, PeerThatDoesNotReadEndsASend) {
  ScopedTimeout timeout("0.2");
  std::atomic<bool> done{false};
  vkpeer::Listener peer([&](int, int) {
    while (!done) ::usleep(5000);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), "15625");
  ASSERT_GE(h, 0);
  const std::string big(4093, 'x');
  // The socket buffers fill up; then one send cannot finish in time.
  int r = 0;
  for (int i = 0; i < 100000 && r == 0; ++i) r = PQT_cpi_send(h, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{
                                {10, "Send error"}, {10, "Timed out in call to Winsock."}}));
  EXPECT_TRUE(PQT_cpi_expired(h));
  done = true;
  EXPECT_EQ(PQT_cpi_disconnect(h), 0);
}

TEST(TransportDeadline, SettingIsReadAtConnect) {
  // 0 is no deadline, an unreadable value the default: neither ends this
  // exchange, whose reply comes at once.
  for (const char* v : {"0", "x", "-1", "", "1.5"}) {
    SCOPED_TRACE(v);
    ScopedTimeout timeout(v);
    vkpeer::FakeDaemon daemon;
    int h = PQT_cpi_connect(daemon.node().c_str(), "15625");
    ASSERT_GE(h, 0);
    char buf[4096];
    ASSERT_EQ(PQT_cpi_send(h, kRequest.data(), static_cast<int>(kRequest.size())), 0);
    EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), 20);
    EXPECT_FALSE(PQT_cpi_expired(h));
    PQT_cpi_disconnect(h);
  }
}

TEST(TransportDeadline, DaemonAnsweringOnlyTheLoginFailsTheCommandWithoutRetries) {
  ScopedTimeout timeout("0.2");
  vkpeer::FakeDaemon daemon([](const vkpeer::Request& r) -> std::optional<std::string> {
    if (r.code == PQ_REQ_LOGIN) return vkpeer::reply(0, " 0  ");
    return std::nullopt;
  });
  vkpeer::NoPauses no_pauses;
  PQI_login login;
  ASSERT_EQ(PQI__Attach(daemon.node().c_str(), std::string_view("Interpreting Command."), login, 0), 0);
  pq_reset_request_state();
  int status = 0;
  pqd_ftn_get_firstq_(status);
  EXPECT_EQ(status, -2);  // the queue walk's failed exchange
  EXPECT_EQ(drain_errors(), kReceiveTimedOut);
  // Later requests on the connection fail at once with their own failure
  // status; nothing more reaches the daemon and nothing is retried.
  pqd_ftn_del_que_("Q1", status);
  EXPECT_EQ(status, -1);
  int version = 0, revision = 0;
  EXPECT_EQ(xiPQI_ask_version(&version, &revision), PQ_EXCHANGE_FAILED);
  EXPECT_EQ(vkpeer::NoPauses::count(), 0);
  xiPQI__Logout(0);
  PQI__disconnect(0);
  EXPECT_EQ(daemon.codes(), (std::vector<int>{PQ_REQ_LOGIN, PQ_REQ_PROBE, PQ_REQ_FIRST_QUEUE}));
}

}  // namespace
