// ADD as the command loop runs it (login, activity, queue fetch, upload,
// logout) against a scripted daemon that announces a window: the activity
// travels without waiting for its ignored reply, the logout once only the
// submit's reply is to come. For a fault at each of those steps, the
// console text is the serial exchange's (VKSY_PLOT_WINDOW=1) and the
// daemon receives the frames of the serial command in the same order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "shar/pq_records.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "test_support.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

// The reply text of a queue fetch of queue `name`, closed or not: fields
// 1-15, 17, 16, the ten integers, the queue index and the seven status
// words (word 5 the closed flag).
std::string queue_reply(const std::string& name, bool closed) {
  char field[132] = {};
  std::memcpy(field, name.data(), name.size());
  const char none[132] = {};
  std::string out(4096, '\0');
  const int n =
      xiEnStream(out.data(), " %17b %18d ", 132, field, 132, none, 132, none, 132, none, 132, none, 132, none,
                 132, none, 132, none, 132, none, 4, none, 132, none, 132, none, 132, none, 4, none, 132,
                 none, 4, none, 16, none, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, closed ? 1 : 0, 0, 0);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A request as the scripted daemon saw it, and whether the request after it
// had arrived before its reply went out (the client sent it ahead).
struct Seen {
  int connection;
  int code;
  std::string body;
  bool next_came_first;
};

enum class Fault { kNone, kStatus, kHangUp, kMalformed };

// The scripted daemon: answers each request by its code as virader would
// for a queue Q3; on the command's connection (the second) the first
// request of fault_code gets the fault instead. The replies to the codes in
// `held` wait up to hold_ms for the next request, noting whether it came.
class AddDaemon {
 public:
  struct Script {
    std::string announce = "VIRADER WINDOW=64";
    int fault_code = -1;
    Fault fault = Fault::kNone;
    int fault_status = -1;
    bool closed = false;
    std::vector<int> held;
    int hold_ms = 0;
  };

  explicit AddDaemon(Script s) : s_(std::move(s)) {}

  std::string node() const { return peer_.node(); }
  void stop() { peer_.stop(); }
  std::vector<Seen> seen(int connection) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Seen> out;
    for (const Seen& x : seen_)
      if (x.connection == connection) out.push_back(x);
    return out;
  }

 private:
  void serve(int fd, int connection) {
    std::string body;
    bool faulted = false;
    while (vkpeer::read_frame(fd, body)) {
      const int code = body.empty() ? -1 : static_cast<unsigned char>(body[0]);
      bool early = false;
      if (std::find(s_.held.begin(), s_.held.end(), code) != s_.held.end()) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        early = ::poll(&p, 1, s_.hold_ms) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({connection, code, body, early});
      }
      std::string answer = normal(code);
      if (connection == 2 && code == s_.fault_code && !faulted) {
        faulted = true;
        if (s_.fault == Fault::kHangUp) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        if (s_.fault == Fault::kStatus) answer = vkpeer::reply(s_.fault_status);
        if (s_.fault == Fault::kMalformed) answer = "bad";
      }
      if (code == PQ_REQ_PROBE) continue;
      if (!vkpeer::write_frame(fd, answer)) return;
    }
  }

  std::string normal(int code) const {
    switch (code) {
      case PQ_REQ_LOGIN:
        return vkpeer::reply(0, " " + std::to_string(s_.announce.size()) + " " + s_.announce + " ");
      case PQ_REQ_GET_QUEUE:
        return vkpeer::reply(0, queue_reply("Q3", s_.closed));
      case PQ_REQ_CREATE:
        return vkpeer::reply(0, " 8 REMOTE01 ");
      case PQ_REQ_SUBMIT:
        return vkpeer::reply(7, " 7 ");
      default:
        return vkpeer::reply(0);
    }
  }

  Script s_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  vkpeer::Listener peer_{[this](int fd, int n) { serve(fd, n); }};
};

// What one command turn showed and what its connection carried.
struct Turn {
  std::string console;
  std::vector<Seen> requests;
  std::vector<int> codes() const {
    std::vector<int> c;
    for (const Seen& s : requests) c.push_back(s.code);
    return c;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> b;
    for (const Seen& s : requests) b.push_back(s.body);
    return b;
  }
  bool ahead(int code) const {
    for (const Seen& s : requests)
      if (s.code == code) return s.next_came_first;
    return false;
  }
};

// Runs `line` as one turn of the command loop against a daemon playing the
// script, with VKSY_PLOT_WINDOW set to window (0: unset): the start-up's
// attach and logout on connection 1, the command on connection 2.
Turn run_turn(AddDaemon::Script script, const std::string& line, int window) {
  AddDaemon daemon(std::move(script));
  const PQD_delay_fn old_delay = xvPQD_set_delay([](int) {});
  ::setenv("VKSY_PLOT_NODE", daemon.node().c_str(), 1);
  ::setenv("VKSY_PLOT_TIMEOUT", "10", 1);
  if (window > 0) ::setenv("VKSY_PLOT_WINDOW", std::to_string(window).c_str(), 1);
  Turn turn;
  {
    qad_paging_reset_for_test();
    pq_reset_request_state();
    qad_console::Buffer console;
    PQI_login login;
    EXPECT_EQ(
        PQI__Attach(daemon.node().c_str(), std::string_view("Initializing Daemon Connection."), login, 0), 0);
    xiPQI__Logout(0);
    char raw[kQadLineWidth];
    std::memset(raw, ' ', sizeof raw);
    std::memcpy(raw, line.data(), std::min(line.size(), sizeof raw));
    char prompt[kQadLineWidth + 1] = {};
    qad_turn(raw, prompt);
    // A refused logout leaves the connection open (the next login would
    // close it).
    if (sSrvr.handle >= 0) PQI__disconnect(0);
    turn.console = std::move(console.out);
  }
  daemon.stop();
  turn.requests = daemon.seen(2);
  ::unsetenv("VKSY_PLOT_WINDOW");
  ::unsetenv("VKSY_PLOT_TIMEOUT");
  ::unsetenv("VKSY_PLOT_NODE");
  xvPQD_set_delay(old_delay);
  qad_paging_reset_for_test();
  return turn;
}

class CommandAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string plot(1024, 'p');
    plot[0] = static_cast<char>(0xF3);
    vktest::write_file(dir_.file("k1.plt"), plot);
    line_ = "add q3," + dir_.file("k1.plt") + ",ho";
  }
  vktest::ScopedTempDir dir_;
  std::string line_;
};

constexpr int L = PQ_REQ_LOGIN, A = PQ_REQ_ACTION, Q = PQ_REQ_GET_QUEUE, C = PQ_REQ_CREATE, W = PQ_REQ_WRITE,
              K = PQ_REQ_CLOSE, S = PQ_REQ_SUBMIT, O = PQ_REQ_LOGOUT;

struct FaultCase {
  const char* name;
  int fault_code;
  Fault fault;
  int fault_status;
  bool closed;
  const char* shown;       // a text the console shows
  std::vector<int> codes;  // the command's requests with the window
  bool serial_frames;      // the serial exchange sends the same frames
  bool activity_ahead;     // the queue fetch travels before the activity's reply
  bool logout_ahead;       // the logout travels before the submit's reply
};

// The cases of EachStepsFaultEndsTheCommandAsTheSerialExchangeDoes.
std::vector<FaultCase> fault_cases() {
  const std::vector<int> whole = {L, A, Q, C, W, W, K, S, O};
  return {
      {"added", -1, Fault::kNone, 0, false, "JOB HAS BEEN ADDED - UNIQUE ID =    7", whole, true, true, true},
      {"activity refused", A, Fault::kStatus, -1, false, "UNIQUE ID =    7", whole, true, true, true},
      {"activity malformed", A, Fault::kMalformed, 0, false, "UNIQUE ID =    7", whole, true, true, true},
      {"lost at the activity",
       A,
       Fault::kHangUp,
       0,
       false,
       "Error occurred while accessing the plot.queues",
       {L, A},
       true,
       false,
       false},
      {"queue not defined",
       Q,
       Fault::kStatus,
       -1,
       false,
       "is not defined as a queue",
       {L, A, Q, O},
       true,
       true,
       false},
      {"queue closed", -1, Fault::kNone, 0, true, "Queue is closed", {L, A, Q, O}, true, true, false},
      {"create refused", C, Fault::kStatus, -1, false, "Error - Job cannot be added", whole, false, true,
       false},
      {"block refused",
       W,
       Fault::kStatus,
       -1,
       false,
       "Error - Job cannot be added",
       {L, A, Q, C, W, W, K, S, K, O},
       false,
       true,
       false},
      {"close refused",
       K,
       Fault::kStatus,
       -1,
       false,
       "Error - Job cannot be added",
       {L, A, Q, C, W, W, K, S, K, O},
       false,
       true,
       false},
      {"submit refused", S, Fault::kStatus, -4, false, "Error - Job cannot be added", whole, true, true,
       true},
      {"lost at the submit",
       S,
       Fault::kHangUp,
       0,
       false,
       "Error - Job cannot be added",
       {L, A, Q, C, W, W, K, S},
       true,
       true,
       false},
      {"logout refused", O, Fault::kStatus, -1, false, "UNIQUE ID =    7", whole, true, true, true},
  };
}

// A fault at each step the command sends ahead now, or sends before: the
// frames the daemon receives (in order), what the console shows (the same
// as the serial exchange's) and whether the activity and the logout
// travelled before the reply they follow.
TEST_F(CommandAhead, EachStepsFaultEndsTheCommandAsTheSerialExchangeDoes) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    AddDaemon::Script s;
    s.fault_code = c.fault_code;
    s.fault = c.fault;
    s.fault_status = c.fault_status;
    s.closed = c.closed;
    if (c.activity_ahead) s.held.push_back(A);
    if (c.logout_ahead) s.held.push_back(S);
    s.hold_ms = 5000;  // ahead: the next request comes at once
    const Turn ahead = run_turn(s, line_, 0);
    s.hold_ms = 100;  // serial: nothing comes before the reply
    const Turn serial = run_turn(s, line_, 1);

    EXPECT_NE(ahead.console.find(c.shown), std::string::npos) << ahead.console;
    EXPECT_EQ(ahead.console, serial.console);
    EXPECT_EQ(ahead.codes(), c.codes);
    if (c.serial_frames) {
      EXPECT_EQ(ahead.bodies(), serial.bodies());
    }
    EXPECT_EQ(ahead.ahead(A), c.activity_ahead);
    EXPECT_EQ(ahead.ahead(S), c.logout_ahead);
    EXPECT_FALSE(serial.ahead(A));
    EXPECT_FALSE(serial.ahead(S));
  }
}

// A daemon that announces no window gets the serial command, frame for
// frame, whatever VKSY_PLOT_WINDOW says: nothing travels ahead.
TEST_F(CommandAhead, WithoutAnAnnouncedWindowEveryReplyIsAwaited) {
  AddDaemon::Script s;
  s.announce = "";
  s.held = {A, S};
  s.hold_ms = 100;
  const Turn plain = run_turn(s, line_, 0);
  const Turn serial = run_turn(s, line_, 1);
  EXPECT_NE(plain.console.find("UNIQUE ID =    7"), std::string::npos) << plain.console;
  EXPECT_EQ(plain.console, serial.console);
  EXPECT_EQ(plain.bodies(), serial.bodies());
  EXPECT_EQ(plain.codes(), (std::vector<int>{L, A, Q, C, W, W, K, S, O}));
  EXPECT_FALSE(plain.ahead(A));
  EXPECT_FALSE(plain.ahead(S));
}

// Replies owed to requests sent unawaited are read, in order, before the
// next awaited one, and forgotten with their connection.
TEST(OwedReplies, ReadInOrderBeforeTheNextReplyAndForgottenWithTheConnection) {
  vkpeer::FakeDaemon daemon([](const vkpeer::Request& r) -> std::optional<std::string> {
    return vkpeer::reply(r.code);  // each reply tells whose it is
  });
  PQI_message request;
  PQI_message reply;
  {
    vkpeer::Connection connection(daemon);
    ASSERT_TRUE(connection.ok());
    std::memset(request.text, 0, sizeof request.text);
    EXPECT_EQ(PQI__send_unawaited(request, pqw::kEmptyRequest, PQ_REQ_ACTION), 0);
    EXPECT_EQ(PQI__send_unawaited(request, pqw::kEmptyRequest, PQ_REQ_SET_MCL), 0);
    EXPECT_EQ(PQI__owed(), 2);
    int status = 0;
    EXPECT_GT(PQI__command(request, pqw::kEmptyRequest, PQ_REQ_VERSION, reply, status), 0);
    EXPECT_EQ(status, PQ_REQ_VERSION);
    EXPECT_EQ(PQI__owed(), 0);
    EXPECT_EQ(PQI__send_unawaited(request, pqw::kEmptyRequest, PQ_REQ_ACTION), 0);
  }
  EXPECT_EQ(PQI__owed(), 0);  // the connection's end forgets it
  daemon.stop();
  EXPECT_EQ(daemon.codes(), (std::vector<int>{PQ_REQ_ACTION, PQ_REQ_SET_MCL, PQ_REQ_VERSION, PQ_REQ_ACTION}));
}

}  // namespace
