// Tests of the transport's receive inside a window of many requests in flight,
// where it looks for the replies on their way before it sleeps: replies that
// come late or in pieces are taken in order, a peer that ends the stream is
// "Connection lost", and one that stays silent meets the deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_peer.h"
#include "shar/pqt_cpi_c.h"

namespace {

using vkpeer::drain_errors;
using vkpeer::Listener;

constexpr int kAsked = 10;  // requests in flight: enough for the receive to look ahead

struct Case {
  const char* what;
  int answered;    // replies the peer sends, 5 ms apart, the second in two pieces
  bool close;      // then it ends the stream (else it stays silent)
  int timeout_ms;  // VKSY_PLOT_TIMEOUT
  std::vector<std::pair<int, std::string>> errors;  // of the receive after the last reply
};

TEST(WindowReceive, LateRepliesInOrderThenTheEndOrTheDeadline) {
  const std::vector<Case> cases = {
      {"all answered late", kAsked, true, 5000, {}},
      {"the stream ends after two", 2, true, 5000, {{3, "Connection lost"}}},
      {"silent after one", 1, false, 200, {{10, "Receive error"}, {10, "Timed out in call to Winsock."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("VKSY_PLOT_TIMEOUT", std::to_string(c.timeout_ms / 1000.0).c_str(), 1);
    Listener peer([&](int fd, int) {
      std::string body;
      for (int i = 0; i < kAsked; ++i)
        if (!vkpeer::read_frame(fd, body)) return;
      for (int i = 0; i < c.answered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string f = vkpeer::frame("reply" + std::to_string(i));
        const std::size_t cut = i == 1 ? 4 : f.size();
        vkpeer::write_all(fd, f.data(), cut);
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? 10 : 0));
        vkpeer::write_all(fd, f.data() + cut, f.size() - cut);
      }
      if (c.close) {
        ::shutdown(fd, SHUT_WR);
      } else {
        char ch;
        ::recv(fd, &ch, 1, 0);  // until the client gives up
      }
    });
    ASSERT_TRUE(peer.ok());
    const int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
    ::unsetenv("VKSY_PLOT_TIMEOUT");
    ASSERT_GE(h, 0);
    PQT_cpi_set_window(h, 64);
    ASSERT_EQ(PQT_cpi_hold(h), 0);
    for (int i = 0; i < kAsked; ++i) ASSERT_EQ(PQT_cpi_send(h, "ask", 3), 0);
    char buf[64];
    for (int i = 0; i < c.answered; ++i) {
      ASSERT_EQ(PQT_cpi_receive(h, buf, sizeof buf), 6);
      EXPECT_EQ(std::string(buf, 6), "reply" + std::to_string(i));
    }
    if (c.answered < kAsked) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), -1);
      EXPECT_EQ(drain_errors(), c.errors);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.timeout_ms + 2000));
    }
    PQT_cpi_disconnect(h);
  }
}

}  // namespace
