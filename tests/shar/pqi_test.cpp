// Tests of the message exchange: request layout, status word, retries and
// their pauses, refused replies and the connection record.
#include "shar/pqi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "fake_peer.h"
#include "shar/pqt_cpi_c.h"

namespace {

using vkpeer::FakeDaemon;
using vkpeer::NoPauses;
using vkpeer::Request;

// Formats the oldest queued error as its class and text, such as "10 Message phase error", with
// "none" as the text when nothing is queued.
std::string first_error() {
  int cls = 0;
  const char* d = PQT_cpi_error(&cls);
  std::string s = std::to_string(cls) + " " + (d ? d : "none");
  // Reads on until the queue is empty, so that an error left by one check cannot turn up as the
  // first error of the next.
  while (PQT_cpi_error(&cls) != nullptr) {
  }
  return s;
}

// Connects the exchange to a fake daemon; disconnects at the end.
class Exchange : public ::testing::Test {
 protected:
  void connect(FakeDaemon& d) {
    ASSERT_TRUE(d.ok());
    char port[17] = "15625";
    ASSERT_EQ(PQI__connect(d.node().c_str(), port, 0), 0);
    ASSERT_GE(sSrvr.handle, 0);
  }
  void TearDown() override {
    // A negative handle means the test has already disconnected or has no connection; another
    // disconnect would then fail and queue an error.
    if (sSrvr.handle >= 0) PQI__disconnect(0);
  }
  PQI_message request_;
  PQI_message reply_;
};

TEST_F(Exchange, DeleteQueueFrameAndStatus) {
  FakeDaemon d([](const Request&) { return vkpeer::reply(-1, " 3 abc "); });
  connect(d);
  // " %S " turns Q1 into " 2 Q1  ", 7 characters. With 20 bytes in front and 4 zero bytes behind,
  // the length is 31.
  int length = PQI__encode(request_, " %S ", "Q1");
  EXPECT_EQ(length, 31);
  int status = 99;
  // The result is the reply's length, 20 bytes plus the 7 of " 3 abc ", and the daemon's status
  // comes back separately. A negative status is therefore no failure of the exchange itself.
  EXPECT_EQ(PQI__command(request_, length, 34, reply_, status), 27);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(reply_.length, 27);
  char text[8];
  EXPECT_EQ(PQI__decode(reply_, " %s ", text, int(sizeof text)), 0);
  EXPECT_STREQ(text, "abc");
  PQI__disconnect(0);
  d.stop();
  ASSERT_EQ(d.requests().size(), 1u);
  // Code 34 is the first byte, 0x22, and the sum is 1 + 19 + 7 + 4 = 31 bytes.
  std::string want = std::string("\x22") + std::string(19, '\0') + " 2 Q1  " + std::string(4, '\0');
  EXPECT_EQ(d.requests()[0].body, want);
  EXPECT_EQ(vkpeer::frame(want).substr(0, 3), std::string("\x1e\x1f\x00", 3));
}

TEST_F(Exchange, StatusWordsAndRefusedReplies) {
  struct Case {
    std::string body;
    int status;
    int result;
  };
  // A bare status makes a reply of 20 bytes, and " 7 " adds 3. The lowest int is written as a
  // difference because 2147483648 does not fit an int.
  const Case cases[] = {
      {vkpeer::reply(0), 0, 20},
      {vkpeer::reply(-4), -4, 20},
      {vkpeer::reply(5, " 7 "), 5, 23},
      {vkpeer::reply(-2147483647 - 1), -2147483647 - 1, 20},
      {std::string(10, '\0'), -1, -1},                                // shorter than the status word
      {std::string(4, '\0') + " x" + std::string(14, '\0'), -1, -1},  // no number
  };
  size_t next = 0;
  // The daemon takes the next table row for each request, so the loop below must send one request
  // per row, in table order.
  FakeDaemon d([&](const Request&) { return cases[next++].body; });
  connect(d);
  for (const Case& c : cases) {
    int status = 99;
    int length = PQI__encode(request_, "");
    EXPECT_EQ(length, 24);
    EXPECT_EQ(PQI__command(request_, length, 57, reply_, status), c.result);
    EXPECT_EQ(status, c.status);
    if (c.result < 0) {
      EXPECT_EQ(first_error(), "10 Message phase error");
    }
  }
  PQI__disconnect(0);
}

TEST_F(Exchange, LostReplyIsRetriedTenTimes) {
  NoPauses pauses;
  // The daemon ends the connection after reading the request.
  FakeDaemon d([](const Request&) -> std::optional<std::string> { return FakeDaemon::hang_up(); });
  connect(d);
  int length = PQI__encode(request_, " %d ", 1);
  // Sending and waiting are called separately here so that the send succeeds and the loss falls
  // into the wait.
  ASSERT_EQ(PQI__send(request_, length, 37), 0);
  int status = 0;
  EXPECT_EQ(PQI__wait(reply_, status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(reply_.length, -1);
  EXPECT_EQ(NoPauses::count(), 10);
  // Ten pauses of 1000 ms.
  EXPECT_EQ(NoPauses::total_ms(), 10000);
  std::string e = first_error();
  EXPECT_TRUE(e == "3 Connection lost" || e == "10 Receive error") << e;
}

TEST_F(Exchange, SendWithoutConnectionFailsAfterRetries) {
  NoPauses pauses;
  // Drops the handle without any connect; TearDown then has nothing to disconnect.
  sSrvr.handle = -1;
  int status = 0;
  EXPECT_EQ(PQI__command(request_, 24, 4, reply_, status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(NoPauses::count(), 10);
  EXPECT_EQ(first_error(), "4 Bad Handle");
  // The code and length are stored in the message before sending is tried, so they remain there
  // after the failure.
  EXPECT_EQ(request_.text[0], 4);
  EXPECT_EQ(request_.length, 24);
}

TEST(ExchangeConnect, RetriesAreClampedAndPaused) {
  // Nobody listens on the port held here.
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  // The port before the @ is the one tried, while sSrvr.port keeps the "15625" of the port
  // argument.
  std::string node = vktest::port_string(hold.port()) + "@127.0.0.1";
  struct Case {
    int retries;
    int pauses;
  };
  // A count of -3 is taken as 0 and 25 as 10.
  for (Case c : {Case{-3, 0}, Case{0, 0}, Case{3, 3}, Case{25, 10}}) {
    NoPauses pauses;
    char port[17] = "15625";
    EXPECT_EQ(PQI__connect(node.c_str(), port, c.retries), -1);
    EXPECT_EQ(NoPauses::count(), c.pauses) << c.retries;
    EXPECT_LT(sSrvr.handle, 0);
    EXPECT_STREQ(sSrvr.port, "15625");
  }
}

// The peer that starts listening during the first retry pause.
int g_late_port = 0;
int g_late_pauses = 0;
std::unique_ptr<FakeDaemon> g_late_peer;
void start_listening_late(int ms) {
  EXPECT_EQ(ms, 1000);
  // The first pause starts the peer; later ones are just counted.
  if (++g_late_pauses == 1)
    g_late_peer = std::make_unique<FakeDaemon>(FakeDaemon::accept_all, "127.0.0.1", g_late_port);
}

TEST(ExchangeConnect, TheRetryThatSucceedsIsPausedToo) {
  g_late_port = vktest::free_port();
  g_late_pauses = 0;
  PQD_delay_fn old = xvPQD_set_delay(&start_listening_late);
  std::string node = vktest::port_string(g_late_port) + "@127.0.0.1";
  char port[17] = "15625";
  // The first connect and the first retry fail, the second retry connects;
  // each retry is followed by its pause.
  int r = PQI__connect(node.c_str(), port, 5);
  // Put back before the first ASSERT, which leaves the test on failure and would keep the hook
  // installed for later tests.
  xvPQD_set_delay(old);
  ASSERT_TRUE(g_late_peer && g_late_peer->ok());
  EXPECT_EQ(r, 0);
  EXPECT_GE(sSrvr.handle, 0);
  EXPECT_EQ(g_late_pauses, 2);
  PQI__disconnect(0);
  g_late_peer.reset();
}

TEST(ExchangeConnect, NodeIsCutAtWhiteSpaceAndDisconnectClears) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok());
  std::string node = d.node() + " trailing words";
  char port[17] = "15625";
  ASSERT_EQ(PQI__connect(node.c_str(), port, 0), 0);
  EXPECT_EQ(std::string(sSrvr.node), d.node());
  EXPECT_EQ(sSrvr.node_length, static_cast<int>(d.node().size()));
  EXPECT_EQ(sSrvr.port_length, 5);
  EXPECT_EQ(PQI__disconnect(0), 0);
  EXPECT_EQ(sSrvr.handle, -1);
  EXPECT_EQ(sSrvr.node_length, 0);
  EXPECT_STREQ(sSrvr.node, "");
  EXPECT_STREQ(sSrvr.port, "");

  // A port string that may not be changed is taken as it stands.
  ASSERT_EQ(PQI__connect(d.node().c_str(), "15625", 0), 0);
  EXPECT_STREQ(sSrvr.port, "15625");
  EXPECT_EQ(PQI__disconnect(0), 0);

  // The disconnect above left the handle at -1, so this one has nothing to close.
  NoPauses pauses;  // closing without a connection: 4 more tries
  EXPECT_EQ(PQI__disconnect(0), -1);
  EXPECT_EQ(NoPauses::count(), 4);
  EXPECT_EQ(first_error(), "10 Bad Handle");
}

TEST(ExchangeEncode, TextLongerThanTheMessageIsRefused) {
  PQI_message m;
  std::string big(pqw::kMaxRequestText - 3, 'a');  // "4066 " + 4066 characters is too long
  EXPECT_EQ(PQI__encode(m, "%s", big.c_str()), -1);
  std::string fits(pqw::kMaxRequestText - 5, 'a');  // "4064 " + 4064 = 4069
  // 20 bytes in front, 4069 of text and 4 zero bytes give 4093; the closing zeros start at 20 +
  // 4069 = 4089.
  EXPECT_EQ(PQI__encode(m, "%s", fits.c_str()), 4093);
  EXPECT_EQ(std::string(m.text + 4089, 4), std::string(4, '\0'));
}

}  // namespace
