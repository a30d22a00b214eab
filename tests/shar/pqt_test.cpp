// Tests of the framed transport: socket error texts and errno mapping, frame
// bytes, receive limits, the connection table, the error registry and the
// node/port rules.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "shar/pqt_cpi_c.h"
#include "test_support.h"

namespace {

using vkpeer::drain_errors;
using vkpeer::Listener;

// A loopback port where nobody listens (held for the whole run).
int closed_port() {
  // The static is built on the first call, so each later call returns the same reserved port.
  static vktest::ReservedPort hold(0);
  return hold.port();
}

// The texts are compared letter for letter, odd spellings such as "protocall" and "apported"
// included, so correcting one in the table fails here.
TEST(SocketErrors, TextsByNumber) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {10004, "Winsock call interrupted."},
      {10037, "Winsock call already?"},
      {10041, "Bad protocall in call to Winsock."},
      {10046, "Address family not supported this protocol in Winsock."},
      {10053, "Connection was apported in call to Winsock."},
      {10054, "Connection was reset in call to Winsock."},
      {10060, "Timed out in call to Winsock."},
      {10061, "Connection refused"},
      {10093, "Winsock library has not been initalized before use."},
      {10101, "Disconnected in call to Winsock."},
      {11001, "Host not found."},
      {11004, "No data record of requested type."},
  };
  for (const Case& c : cases) EXPECT_STREQ(Tcl_wsa_strerror(c.code), c.text) << c.code;
  for (int other : {10047, 10072, 10090, 5}) {
    // The system's text is copied before the next call, because strerror may reuse its buffer.
    // Numbers without a text of their own are expected to give exactly this one.
    std::string system = std::strerror(other);
    EXPECT_EQ(Tcl_wsa_strerror(other), system);
  }
}

TEST(SocketErrors, ErrnoMapsByMeaning) {
  struct Case {
    int err;
    int code;
  };
  // Different errno values may share a code: ECONNRESET and EPIPE both give 10054, so a write to a
  // reset connection reads the same whichever the kernel reports. EIO has no counterpart and comes
  // back unchanged.
  const Case cases[] = {
      {EINTR, 10004},       {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},   {ECONNRESET, 10054},
      {EPIPE, 10054},       {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051}, {EADDRINUSE, 10048},
      {EWOULDBLOCK, 10035}, {EMFILE, 10024},
      {ENOTSOCK, 10038},    {ECONNABORTED, 10053},
      {ENOTCONN, 10057},    {EIO, EIO},
  };
  for (const Case& c : cases) EXPECT_EQ(tc_map_errno(c.err), c.code) << c.err;
}

TEST(Transport, EmptyRequestIsA27ByteFrame) {
  std::string got;
  // The handler fills got, so the test looks at it only after peer.stop().
  Listener peer([&](int fd, int) {
    char buf[64];
    vkpeer::read_all(fd, buf, 27);
    got.assign(buf, 27);
  });
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(tc_init(), 0);
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  char msg[24] = {};
  msg[0] = 4;
  EXPECT_EQ(PQT_cpi_send(h, msg, 24), 0);
  EXPECT_EQ(PQT_cpi_disconnect(h), 0);
  peer.stop();
  ASSERT_EQ(got.size(), 27u);
  // A frame is the byte 0x1e, the body length in two bytes with the low one first, then the body:
  // 24 is 0x18 0x00, and 3 + 24 makes 27. The explicit length 4 is needed because the literal
  // holds a zero byte, at which the string would otherwise end after two bytes.
  EXPECT_EQ(got.substr(0, 4), std::string("\x1e\x18\x00\x04", 4));
  EXPECT_EQ(got.substr(4), std::string(23, '\0'));
}

TEST(Transport, ReceiveLimitsAndFrameErrors) {
  Listener peer([](int fd, int) {
    vkpeer::write_frame(fd, std::string(4096, 'x'));
    std::string big = vkpeer::frame(std::string(4097, 'y'));
    vkpeer::write_all(fd, big.data(), big.size());
    // The client closes after the refused frame.
    char c;
    ::recv(fd, &c, 1, 0);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  // Sixteen bytes beyond the limit are filled with '#', so a receive that writes past 4096 shows
  // up at buf[4096].
  std::vector<char> buf(4096 + 16, '#');
  EXPECT_EQ(PQT_cpi_receive(h, buf.data(), 4096), 4096);
  EXPECT_EQ(buf[4096], '#');
  // The second body is 4097 bytes, one over the limit: it is refused as a whole with class 5, not
  // cut to fit.
  EXPECT_EQ(PQT_cpi_receive(h, buf.data(), 4096), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{5, "Message too long"}}));
  // The refused body is still on the stream: the next frame is out of phase.
  EXPECT_EQ(PQT_cpi_receive(h, buf.data(), 4096), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{10, "Message phase error"}}));
  EXPECT_EQ(buf[4096], '#');
  PQT_cpi_disconnect(h);
}

TEST(Transport, FramesArrivingTogetherOrInPiecesAreSeparated) {
  Listener peer([](int fd, int) {
    // Two frames in one write, then one frame a byte at a time.
    std::string two = vkpeer::frame("first") + vkpeer::frame(std::string(3000, 's'));
    // This single write carries 8 + 3003 bytes. The first receive must return 5 and keep what it
    // read beyond that frame for the next call.
    vkpeer::write_all(fd, two.data(), two.size());
    std::string third = vkpeer::frame("third");
    // Eight separate writes split the three header bytes as well as the body, so neither can be
    // assumed to arrive in one read.
    for (char c : third) {
      vkpeer::write_all(fd, &c, 1);
      ::usleep(1000);
    }
    // Blocks until the client closes, so the handler does not return while frames are still being
    // read.
    char c;
    ::recv(fd, &c, 1, 0);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  std::vector<char> buf(4096, '#');
  ::usleep(20000);  // let both frames arrive before the first read
  ASSERT_EQ(PQT_cpi_receive(h, buf.data(), 4096), 5);
  EXPECT_EQ(std::string(buf.data(), 5), "first");
  ASSERT_EQ(PQT_cpi_receive(h, buf.data(), 4096), 3000);
  EXPECT_EQ(std::string(buf.data(), 3000), std::string(3000, 's'));
  ASSERT_EQ(PQT_cpi_receive(h, buf.data(), 4096), 5);
  EXPECT_EQ(std::string(buf.data(), 5), "third");
  PQT_cpi_disconnect(h);
}

TEST(Transport, HeldFramesGoOutInOrderAtTheFlushOrBeforeAReceive) {
  // The peer answers once it has all the frames it expects: 3, then 2.
  std::string got;
  Listener peer([&](int fd, int) {
    std::string body;
    // No answer is written until the whole group has been read, so each answer proves that all the
    // frames of its group went out.
    for (int expect : {3, 2}) {
      for (int i = 0; i < expect; ++i) {
        if (!vkpeer::read_frame(fd, body)) return;
        got += body;
      }
      vkpeer::write_frame(fd, "answer");
    }
    char c;
    ::recv(fd, &c, 1, 0);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  char buf[64];
  ASSERT_EQ(PQT_cpi_hold(h), 0);
  for (const char* m : {"one", "two", "three"})
    EXPECT_EQ(PQT_cpi_send(h, m, static_cast<int>(std::strlen(m))), 0);
  // The sends above return 0 while their frames are only held; the peer's first answer depends on
  // this flush.
  EXPECT_EQ(PQT_cpi_flush(h), 0);
  EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), 6);
  // Still held when the reply is awaited: the receive sends them first.
  ASSERT_EQ(PQT_cpi_hold(h), 0);
  for (const char* m : {"four", "five"}) EXPECT_EQ(PQT_cpi_send(h, m, static_cast<int>(std::strlen(m))), 0);
  // There is no flush before this call. If the receive did not send the held frames itself, both
  // sides would wait: the peer for "four" and "five", the client for the answer.
  EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), 6);
  EXPECT_EQ(PQT_cpi_flush(h), 0);  // nothing left
  // got can be read without stopping the peer: the handler last adds to it before writing the
  // second answer, which has already been received.
  EXPECT_EQ(got, "onetwothreefourfive");
  EXPECT_EQ(PQT_cpi_hold(99), -1);
  EXPECT_EQ(PQT_cpi_flush(99), -1);
  PQT_cpi_disconnect(h);
}

TEST(Transport, PeerClosingIsConnectionLost) {
  Listener peer([](int fd, int) {
    // A header is three bytes and only two arrive, so the stream ends inside it. That counts as a
    // lost connection, not as a phase error.
    vkpeer::write_all(fd, "\x1e\x05", 2);  // a cut header, then the end of the stream
    ::shutdown(fd, SHUT_WR);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  char buf[16];
  EXPECT_EQ(PQT_cpi_receive(h, buf, sizeof buf), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{3, "Connection lost"}}));
  PQT_cpi_disconnect(h);
}

TEST(Transport, SendingToAVanishedPeerIsASendError) {
  Listener peer([](int fd, int) {
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  ASSERT_TRUE(peer.ok());
  int h = PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort);
  ASSERT_GE(h, 0);
  peer.stop();
  char msg[24] = {};
  int r = 0;
  // The first sends may still succeed, since the kernel accepts bytes before the reset is seen.
  // The loop allows up to 50 tries 10 ms apart, about half a second, and stops at the first
  // failure.
  for (int i = 0; i < 50 && r == 0; ++i) {
    r = PQT_cpi_send(h, msg, 24);
    if (r == 0) ::usleep(10000);
  }
  EXPECT_EQ(r, -1);
  auto errors = drain_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (std::pair<int, std::string>{10, "Send error"}));
  // The second entry is the socket error's text. A reset and a broken pipe both map to 10054, so
  // it does not depend on which one the send met.
  EXPECT_EQ(errors[1], (std::pair<int, std::string>{10, "Connection was reset in call to Winsock."}));
  PQT_cpi_disconnect(h);
}

TEST(Transport, ConnectionTableAndBadHandles) {
  Listener peer([](int fd, int) {
    char c;
    ::recv(fd, &c, 1, 0);
  });
  ASSERT_TRUE(peer.ok());
  std::vector<int> handles;
  // The table has four slots, numbered from 0; a fifth connect fails with class 1 and leaves the
  // open ones usable.
  for (int i = 0; i < 4; ++i) handles.push_back(PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort));
  EXPECT_EQ(handles, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{1, "Too many server connections"}}));
  EXPECT_EQ(PQT_cpi_disconnect(2), 0);
  EXPECT_EQ(PQT_cpi_connect(peer.node().c_str(), kPqtDefaultPort), 2);  // first free slot
  // Slot 2 was closed and taken again, so the old list still names each open handle exactly once.
  for (int h : handles) EXPECT_EQ(PQT_cpi_disconnect(h), 0);

  char buf[8] = {};
  // One handle below the table, one in range but already closed, and one just past the end. Send
  // and receive report class 4, disconnect class 10, with the same text.
  for (int bad : {-1, 1, 4}) {
    EXPECT_EQ(PQT_cpi_send(bad, buf, 8), -1);
    EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{4, "Bad Handle"}}));
    EXPECT_EQ(PQT_cpi_receive(bad, buf, 8), -1);
    EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{4, "Bad Handle"}}));
    EXPECT_EQ(PQT_cpi_disconnect(bad), -1);
    EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{10, "Bad Handle"}}));
  }
}

TEST(Transport, ConnectFailuresFillTheRegistry) {
  std::string refused = vktest::port_string(closed_port()) + "@127.0.0.1";
  EXPECT_EQ(PQT_cpi_connect(refused.c_str(), kPqtDefaultPort), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{7, "Cannot connect to host"},
                                                                      {7, "Connection refused"}}));
  // The registry is empty once handed out.
  int cls = 0;
  EXPECT_EQ(PQT_cpi_error(&cls), nullptr);
  // cls began as 0, so the call wrote it even though it returned no text: the class of the last
  // error outlives its messages.
  EXPECT_EQ(cls, 7);

  // What stands before the @ is looked up as a service name when it is not a number, and that
  // failure has class 8, not the 7 of host and connect failures.
  EXPECT_EQ(PQT_cpi_connect("nosuchservice@127.0.0.1", kPqtDefaultPort), -1);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{
                                {8, "Unknown service"}, {8, "No data record of requested type."}}));

  EXPECT_EQ(PQT_cpi_connect("nohost.invalid", kPqtDefaultPort), -1);
  auto errors = drain_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (std::pair<int, std::string>{7, "Unknown host"}));
  EXPECT_EQ(errors[1].first, 7);
  // The name cannot resolve, as .invalid is a reserved domain, but the resolver's answer depends
  // on the machine: a definite "not found", or "try again" when no name server replies.
  EXPECT_TRUE(errors[1].second == "Host not found." || errors[1].second == "Host not found, try again.")
      << errors[1].second;

  // A new error replaces all of the previous one.
  PQT_cpi_set_err(7, 10061, "Cannot connect to host");
  // With error number 0 no system text is added, so one entry remains where the call before had
  // left its own.
  EXPECT_EQ(PQT_cpi_set_err(3, 0, "Connection lost"), 0);
  EXPECT_EQ(drain_errors(), (std::vector<std::pair<int, std::string>>{{3, "Connection lost"}}));
}

TEST(Transport, NoVirizServiceLeavesThePortString) {
  char port[17] = "15625";
  uint16_t p = 0;
  if (tc_getservbyname(kPqtServiceName, "tcp", &p) == 0) GTEST_SKIP() << "this machine defines virizi/tcp";
  // A failed lookup must leave the buffer alone, so that the caller's default port stays in force.
  EXPECT_EQ(plt_get_server(port), -1);
  EXPECT_STREQ(port, "15625");
}

// The services lookup kept for the run answers as reading the database
// does, found or not, on the first call and on later ones; so does the
// server lookup over it.
TEST(Transport, KeptServiceLookupAnswersAsTheDatabase) {
  const std::string long_name(80, 's');
  for (const char* service :
       {kPqtServiceName, "http", "ssh", "no-such-service-here", "", long_name.c_str()}) {
    SCOPED_TRACE(service);
    // Both port variables start at 7, so they also compare equal when a failed lookup writes
    // nothing, and differ if only one of the two lookups writes.
    uint16_t fresh = 7;
    const int want = tc_getservbyname_uncached(service, "tcp", &fresh);
    // Saved at once, because the lookups below may replace the last error.
    const int want_error = tc_last_error();
    for (int call = 0; call < 3; ++call) {
      uint16_t kept = 7;
      EXPECT_EQ(tc_getservbyname(service, "tcp", &kept), want);
      EXPECT_EQ(kept, fresh);
      if (want != 0) {
        EXPECT_EQ(tc_last_error(), want_error);
      }
    }
  }
  uint16_t p = 0;
  char fresh[17] = "15625";
  if (tc_getservbyname_uncached(kPqtServiceName, "tcp", &p) == 0) {
    // The expected string is the port with its two bytes swapped: 2365 is 0x093D, swapped 0x3D09,
    // which prints as "15625".
    std::snprintf(fresh, sizeof fresh, "%u", static_cast<unsigned>(ntohs(p)) >> 8 | (ntohs(p) & 255u) << 8);
  }
  for (int call = 0; call < 2; ++call) {
    char port[17] = "15625";
    EXPECT_EQ(plt_get_server(port), tc_getservbyname_uncached(kPqtServiceName, "tcp", &p));
    EXPECT_STREQ(port, fresh);
  }
}

// Node and port strings in a network namespace of our own, where the ports
// 2365, 15625 and 80 are free to listen on.
TEST(Transport, PortStringsAndServiceNames) {
  struct Case {
    const char* node;
    const char* port;
    const char* reaches;
  };
  // Numeric ports are taken byte-swapped, so "2365" reaches 15625 and "15625" reaches 2365. A port
  // before the @ wins over the second argument, and text after the digits is ignored, as in
  // "15625xyz".
  std::vector<Case> cases = {{"2365@127.0.0.1", "1", "15625"},
                             {"15625@127.0.0.1", "1", "2365"},
                             {"127.0.0.1", "15625", "2365"},
                             {"localhost", "15625", "2365"},
                             {"15625xyz@localhost", "", "2365"}};
  uint16_t http = 0;
  // Service names are not swapped: http reaches 80. The cases are added only where the services
  // database agrees, since the listener is on 80.
  if (tc_getservbyname("http", "tcp", &http) == 0 && ntohs(http) == 80) {
    cases.push_back({"http@127.0.0.1", "1", "80"});
    cases.push_back({"127.0.0.1", "http", "80"});
  }
  vktest::RunResult r = vktest::run_in_child([&] {
    // The special exit status lets the parent tell a missing privilege, which skips the test, from
    // a real failure.
    if (!vkpeer::enter_private_network("localhost")) std::_Exit(vkpeer::kNoNamespace);
    std::vector<std::unique_ptr<Listener>> peers;
    for (int port : {2365, 15625, 80}) {
      // Each listener sends its own port number, so the printed reply shows which one the connect
      // reached.
      peers.push_back(std::make_unique<Listener>(
          [port](int fd, int) { vkpeer::write_frame(fd, std::to_string(port)); }, "127.0.0.1", port));
    }
    for (const Case& c : cases) {
      int h = PQT_cpi_connect(c.node, c.port);
      char buf[16] = {};
      // One byte of the zeroed buffer is held back, so the reply is always terminated for printf.
      int n = h >= 0 ? PQT_cpi_receive(h, buf, sizeof buf - 1) : -1;
      std::printf("%s %s -> %s\n", c.node, c.port, n > 0 ? buf : "none");
      if (h >= 0) PQT_cpi_disconnect(h);
    }
    // _Exit does not flush stdio, so without this the printed lines could be lost.
    std::fflush(stdout);
    std::_Exit(0);
  });
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const Case& c : cases) want += std::string(c.node) + " " + c.port + " -> " + c.reaches + "\n";
  EXPECT_EQ(r.out, want);
}

}  // namespace
