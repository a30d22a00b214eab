// Tests of the users list requests against a scripted peer: one entry per
// call, faults, and a list arriving over several packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_peer.h"
#include "pqi_p_fixture.h"
#include "record_builder.h"
#include "shar/pqi_p.h"
#include "syss/shar/counted.h"
#include "wire/stream.h"

using namespace std::string_literals;

namespace {

using namespace pqi_p_test;

// ---- Users list ----

// A users list of the given entries (kind, node, activity) as the daemon
// lays it out: " <count> <first offset> " then one " 0 <kind> <node> <act> <next> "
// per entry.
std::string users_list(const std::vector<std::tuple<int, std::string, std::string>>& entries) {
  std::vector<std::string> parts;
  for (const auto& [kind, node, act] : entries) {
    char buf[8192];
    int n = xiEnStream(buf, " %2d %2S ", 0, kind, node.c_str(), act.c_str());
    parts.emplace_back(buf, static_cast<std::size_t>(n));
  }
  // Offsets depend on the header's length; a fixed-width header keeps it simple.
  char head[64];
  int header_len = std::snprintf(head, sizeof head, " %2d %6d ", static_cast<int>(entries.size()), 0);
  std::string out;
  int offset = header_len;
  std::snprintf(head, sizeof head, " %2d %6d ", static_cast<int>(entries.size()), offset);
  out = head;
  for (const auto& p : parts) {
    int next = offset + static_cast<int>(p.size()) + 8;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%7d ", next);
    out += p + tail;
    offset = next;
  }
  return out;
}

std::string users_packet(const std::string& bytes) { return std::to_string(bytes.size()) + " " + bytes; }

TEST_F(Requests, UsersListHandsOutOneEntryPerCall) {
  std::string list = users_list({{2, "WS1", "Displaying USERS."}, {1, "WS2", "idle"}, {3, "PLOTSRV", ""}});
  int total = static_cast<int>(list.size());
  // The list arrives in three packets; each further packet's status is the
  // number of bytes still to come after it.
  std::string p1 = list.substr(0, 20), p2 = list.substr(20, 30), p3 = list.substr(50);
  FakePeer peer({vkpeer::st(total, " " + users_packet(p1) + " "),
                 vkpeer::st(static_cast<int>(p3.size()), " " + users_packet(p2) + " "),
                 vkpeer::st(0, " " + users_packet(p3) + " "),
                 vkpeer::st(static_cast<int>(list.size()), " " + users_packet(list) + " ")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    const char* node = nullptr;
    const char* act = nullptr;
    int kind = 0;
    EXPECT_EQ(pqd_user(&node, &kind, &act), 2);
    EXPECT_STREQ(node, "WS1");
    EXPECT_EQ(kind, 2);
    EXPECT_STREQ(act, "Displaying USERS.");
    EXPECT_EQ(pqd_user(&node, &kind, &act), 1);
    EXPECT_STREQ(node, "WS2");
    EXPECT_EQ(kind, 1);
    EXPECT_STREQ(act, "idle");
    EXPECT_EQ(pqd_user(&node, &kind, &act), 0);
    EXPECT_STREQ(node, "PLOTSRV");
    EXPECT_EQ(kind, 3);
    EXPECT_STREQ(act, "");
    // The fourth call fetches the list again (here with plain pointers).
    char* plain_node = nullptr;
    char* plain_act = nullptr;
    EXPECT_EQ(pqd_user(&plain_node, &kind, &plain_act), 2);
    EXPECT_STREQ(plain_node, "WS1");
    EXPECT_STREQ(plain_act, "Displaying USERS.");
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{47, 48, 48, 47}));
  for (const auto& b : peer.bodies()) EXPECT_EQ(b.size(), 24u);
}

TEST_F(Requests, UsersListFaultsBecomeFailures) {
  std::string list = users_list({{2, "WS1", "a"}, {1, "WS2", "b"}});
  int total = static_cast<int>(list.size());
  struct Case {
    const char* what;
    std::vector<Reply> script;
    int expect;
  };
  std::vector<Case> cases = {
      {"first packet larger than the total", {vkpeer::st(10, " " + users_packet(list) + " ")}, -1},
      {"nothing more announced before the total",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "),
        vkpeer::st(0, " " + users_packet(list.substr(10, 5)) + " ")},
       -1},
      {"block longer than its packet",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "),
        vkpeer::st(0, " 500 " + list.substr(10) + " ")},
       -1},
      {"total above 1 MiB", {vkpeer::st((1 << 20) + 1, " 0  ")}, -1},
      {"empty further packet", {vkpeer::st(total, " 0  "), vkpeer::st(5, " 0  ")}, -1},
      {"further packet refused",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "), vkpeer::st(-6)},
       -6},
      {"list refused", {vkpeer::st(-4)}, -4},
      {"total beyond any list", {vkpeer::st(2000000000, " 0  ")}, -1},
      {"entry count beyond the list", {vkpeer::st(12, " " + users_packet(" 5 4  0 2 1 ") + " ")}, -1},
      {"garbage header", {vkpeer::st(5, " " + users_packet("xxxxx") + " ")}, -1},
      // One entry pointing at itself, announced 40 times: more entries than bytes.
      {"entry count above the list's size",
       {vkpeer::st(23, " " + users_packet(" 40 6  0 2 1 A  1 B  6 ") + " ")},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pq_reset_request_state();
    FakePeer peer(c.script);
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      const char* node = "untouched";
      const char* act = nullptr;
      int kind = 0;
      EXPECT_EQ(pqd_user(&node, &kind, &act), c.expect);
    }
  }
}

// A list of one entry whose size is exactly bytes.
std::string users_list_of_size(std::size_t bytes) {
  for (std::size_t n = bytes > 64 ? bytes - 64 : 0; n < bytes; ++n) {
    std::string l = users_list({{2, "WS", std::string(n, 'a')}});
    if (l.size() == bytes) return l;
  }
  return {};
}

// One byte per packet, each further status the bytes still to come.
std::vector<Reply> byte_packets(const std::string& list) {
  std::vector<Reply> script;
  for (std::size_t i = 0; i < list.size(); ++i) {
    int status = i == 0 ? static_cast<int>(list.size()) : static_cast<int>(list.size() - i - 1);
    script.push_back(vkpeer::st(status, " 1 " + list.substr(i, 1) + " "));
  }
  return script;
}

TEST_F(Requests, UsersListIsCompleteOnceTheTotalHasArrived) {
  std::string list = users_list({{2, "WS1", "a"}, {1, "WS2", "b"}});
  int total = static_cast<int>(list.size());
  std::string p1 = list.substr(0, 10), p2 = list.substr(10);
  const std::string full = users_list_of_size(4096);
  const std::string over = users_list_of_size(4097);
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(over.empty());
  struct Case {
    const char* what;
    std::vector<Reply> script;
    int expect;            // the first pqd_user return
    std::size_t requests;  // requests sent for the list
  };
  std::vector<Case> cases = {
      {"status: the bytes still to come",
       {vkpeer::st(total, " " + users_packet(p1) + " "), vkpeer::st(0, " " + users_packet(p2) + " ")},
       1,
       2},
      {"status: the packet's own length",
       {vkpeer::st(total, " " + users_packet(p1) + " "),
        vkpeer::st(static_cast<int>(p2.size()), " " + users_packet(p2) + " ")},
       1,
       2},
      {"status promises more than the total",
       {vkpeer::st(total, " " + users_packet(p1) + " "), vkpeer::st(50, " " + users_packet(p2) + " ")},
       1,
       2},
      {"last packet runs past the total: cut at it",
       {vkpeer::st(total, " " + users_packet(p1) + " "),
        vkpeer::st(0, " " + users_packet(p2 + "EXTRA") + " ")},
       1,
       2},
      {"first packet holds the whole list", {vkpeer::st(total, " " + users_packet(list) + " ")}, 1, 1},
      {"4,096 packets", byte_packets(full), 0, 4096},
      {"a 4,097th packet is not asked for", byte_packets(over), -1, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pq_reset_request_state();
    FakePeer peer(c.script);
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      const char* node = nullptr;
      const char* act = nullptr;
      int kind = 0;
      EXPECT_EQ(pqd_user(&node, &kind, &act), c.expect);
      if (c.expect >= 0) {
        EXPECT_STREQ(node, c.expect == 1 ? "WS1" : "WS");
      }
    }
    EXPECT_EQ(peer.codes().size(), c.requests);
  }
}

TEST_F(Requests, EmptyUsersListDeliversNothing) {
  FakePeer peer({vkpeer::st(8, " 8  0 8     ")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    const char* node = "x";
    const char* act = "y";
    int kind = 5;
    EXPECT_EQ(pqd_user(&node, &kind, &act), 0);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(act, nullptr);
  }
}

}  // namespace
