// Who may change the node: operator requests, operator users and networks,
// the kernel's word on a local peer's user, and the shares of the slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "access.h"
#include "client_text.h"
#include "connection_slots.h"
#include "peer_cred.h"
#include "test_support.h"

namespace {

// Exercises the access rules by calling the vd functions directly, without starting a daemon. Most
// tests feed hand-built values in and compare exact answers, so a changed rule shows up as a
// changed number, flag or reason text. The peer user lookups need a real TCP connection instead:
// PeerOfOtherUser forks a child that changes its user and connects over loopback, and the tests
// ask who owns the other end. Those tests skip unless run as root. The slot tests describe the
// held connections as a list and check who is admitted and which connection has to close.
constexpr uid_t kOtherUser = 54321;

const auto v4 = vktest::ipv4_address;

// Compares the whole set over 0 to 255 rather than sampling codes, so a request that becomes
// operator-only fails here just as one that stops being so.
TEST(OperatorRequests, OnlyTheNodeChangingCodes) {
  std::vector<int> only;
  for (int code = 0; code < 256; ++code)
    if (vd::operator_only(code)) only.push_back(code);
  EXPECT_EQ(only, (std::vector<int>{9, 10, 11, 12, 30, 33, 34, 38, 42, 43, 49, 50, 55}));
}

TEST(OperatorRules, RootTheDaemonsUserAndTheGroup) {
  vd::OperatorRules rules(1000, "plotadm", gid_t{900});
  // Both lists hold other groups too, so membership has to be searched for; only 900 matches the
  // group id given to the rules.
  const gid_t in_group[] = {100, 900}, outside[] = {100, 27};
  EXPECT_TRUE(rules.member(0, outside));
  EXPECT_TRUE(rules.member(1000, outside));
  EXPECT_TRUE(rules.member(1001, in_group));
  EXPECT_FALSE(rules.member(1001, outside));
  // With no group id nobody gets in by group, even though the list holds 900. Root still counts,
  // and needs no group at all.
  vd::OperatorRules no_group(1000, "plotadm", std::nullopt);
  EXPECT_FALSE(no_group.member(1001, in_group));
  EXPECT_TRUE(no_group.member(0, {}));
  // A user without an account has no groups: not an operator.
  vd::OperatorRules real(1000, "root");
  EXPECT_TRUE(real.local_user(0));
  EXPECT_FALSE(real.local_user(kOtherUser));
  // A user id without an account name is shown as its number, so this needs 54321 to have no
  // account on the machine.
  EXPECT_EQ(vd::user_text(kOtherUser), "uid 54321");
}

TEST(OperatorNetworks, AdmittedAndMarked) {
  vd::AccessList a;
  ASSERT_TRUE(a.add("10.1.0.0/16"));
  // One call does two things: the address is admitted like one given to add(), and it is also
  // marked as an operator's. The checks below take the two apart.
  ASSERT_TRUE(a.add_operator("10.9.9.9"));
  // An IPv4 prefix has at most 32 bits, so /33 is refused. The describe() check at the end shows
  // that the refused entry left nothing behind.
  EXPECT_FALSE(a.add_operator("10.0.0.0/33"));
  EXPECT_TRUE(a.admits(v4("10.1.2.3")));
  EXPECT_FALSE(a.operator_network(v4("10.1.2.3")));
  EXPECT_TRUE(a.admits(v4("10.9.9.9")));
  EXPECT_TRUE(a.operator_network(v4("10.9.9.9")));
  EXPECT_FALSE(a.admits(v4("10.9.9.8")));
  EXPECT_TRUE(vd::AccessList::is_local(v4("127.0.0.2")));
  EXPECT_FALSE(vd::AccessList::is_local(v4("192.0.2.1")));
  // A scoped address is this machine's only as it came in: on loopback
  // here (no interface of the test's namespace owns fe80::1).
  sockaddr_storage ll = vktest::ipv6_address("fe80::1");
  // No scope is set yet, and a link-local address without its interface says nothing about which
  // link it is on, so it is not taken as local.
  EXPECT_FALSE(vd::AccessList::is_local(ll));
  reinterpret_cast<sockaddr_in6*>(&ll)->sin6_scope_id = if_nametoindex("lo");
  EXPECT_TRUE(vd::AccessList::is_local(ll));
  // The same address again with an interface index that is not loopback's: the scope decides, not
  // the address alone.
  reinterpret_cast<sockaddr_in6*>(&ll)->sin6_scope_id = 999;
  EXPECT_FALSE(vd::AccessList::is_local(ll));
  EXPECT_EQ(a.describe(false), "10.1.0.0/16");
  // A bare address is kept as a network of one host, hence /32, and the two kinds of entry are
  // listed apart.
  EXPECT_EQ(a.describe(true), "10.9.9.9/32");
}

// A listener on a free loopback port (IPv4, or IPv6 taking IPv4 too), and a
// child that connects to it as another user and stays connected until told
// to go.
struct PeerOfOtherUser {
  // The value -1 means not opened, and the destructor relies on it. The constructor cannot return
  // an error, so a test has to check that conn is not negative before using it.
  int listener = -1, conn = -1, go[2] = {-1, -1};
  pid_t child = -1;
  PeerOfOtherUser(uid_t uid, int listen_family, int client_family) {
    listener = socket(listen_family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (listen_family == AF_INET6) {
      int zero = 0;
      // Switched off so that one IPv6 listener also takes IPv4 clients, which then appear as
      // ::ffff:127.0.0.1.
      setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_family = AF_INET6;  // every address, like the daemon
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The port is still 0, so the kernel picks a free one and getsockname() reads it back.
    // Listening starts before the fork, so the child's connect() can complete even before accept()
    // is called.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a),
             listen_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0 ||
        ::listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe(go) != 0)
      return;
    // Already in network byte order, and copied as it is into the target address, so no htons() is
    // needed.
    const std::uint16_t port = listen_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port;
    sockaddr_storage to{};
    if (client_family == AF_INET6) {
      auto* t6 = reinterpret_cast<sockaddr_in6*>(&to);
      t6->sin6_family = AF_INET6;
      t6->sin6_addr = in6addr_loopback;
      t6->sin6_port = port;
    } else {
      auto* t4 = reinterpret_cast<sockaddr_in*>(&to);
      t4->sin_family = AF_INET;
      t4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t4->sin_port = port;
    }
    child = fork();
    if (child == 0) {
      // The group ids go first: once the user id is no longer root's, the process may not change
      // its groups any more. A child that keeps the current user skips both calls.
      if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(3);
      // Created only after the change of user, because the kernel records a socket's owner when
      // the socket is made.
      int s = socket(client_family, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&to),
                  client_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0)
        _exit(4);
      // The child inherited the write end too. Kept open here, it would stop the read below from
      // ever seeing end of file, and the child would never end.
      close(go[1]);
      char c;
      // Nothing is ever written to the pipe: the read blocks until the parent closes its end, then
      // returns 0.
      while (read(go[0], &c, 1) > 0) {
      }
      // Ends the child without running the exit handlers or flushing the output buffers copied
      // from the test process. Its socket closes with it.
      _exit(0);
    }
    close(go[0]);
    conn = accept(listener, nullptr, nullptr);
  }
  // The pipe has to close before the wait, or the child would go on reading and waitpid() would
  // hang. A test that has done either step itself sets the member back to -1.
  ~PeerOfOtherUser() {
    if (go[1] >= 0) close(go[1]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (conn >= 0) close(conn);
    if (listener >= 0) close(listener);
  }
};

TEST(PeerCred, TheKernelNamesTheLocalPeersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct Case {
    uid_t uid;
    int listen_family, client_family;
  } cases[] = {
      {kOtherUser, AF_INET, AF_INET},
      {geteuid(), AF_INET, AF_INET},
      {kOtherUser, AF_INET6, AF_INET},   // an IPv4 client seen as ::ffff:127.0.0.1
      {kOtherUser, AF_INET6, AF_INET6},  // ::1
  };
  for (const auto& k : cases) {
    const uid_t uid = k.uid;
    PeerOfOtherUser p(uid, k.listen_family, k.client_family);
    ASSERT_GE(p.conn, 0) << k.listen_family << " " << k.client_family;
    std::string why;
    auto c = vd::local_peer_user(p.conn, why);
    ASSERT_TRUE(c.has_value()) << why;
    EXPECT_EQ(c->uid, uid);
    // Both addresses are seen from the accepted end: local is the listener's side, peer is the
    // client whose user is wanted.
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    ASSERT_EQ(getsockname(p.conn, reinterpret_cast<sockaddr*>(&local), &ll), 0);
    ASSERT_EQ(getpeername(p.conn, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
    auto f = vd::peer_user_from_proc(local, peer, why);
    ASSERT_TRUE(f.has_value()) << why;
    EXPECT_EQ(f->uid, uid);
    // The source shows that this answer came from the /proc lookup, so both ways of asking are
    // checked against the same connection.
    EXPECT_EQ(f->source, vd::PeerCredSource::kProcNet);
  }
}

// Feeds made-up kernel answers to the function that judges them. Proof takes both an established
// state and an inode other than 0; the user id decides nothing, so uid 0 with inode 4711 is
// accepted while uid 54321 with inode 0 is not.
TEST(PeerCred, OnlyAnEstablishedSocketWithAFileNamesItsOwner) {
  // The kernel reports a socket that was closed (FIN_WAIT2, TIME_WAIT) with
  // uid 0 and inode 0: that must not read as root.
  struct Case {
    int state;
    std::uint64_t inode;
    uid_t uid;
    bool proven;
  } cases[] = {
      {TCP_ESTABLISHED, 4711, kOtherUser, true},
      {TCP_ESTABLISHED, 4711, 0, true},
      {TCP_ESTABLISHED, 0, 0, false},
      {TCP_ESTABLISHED, 0, kOtherUser, false},
      {TCP_FIN_WAIT1, 4711, kOtherUser, false},
      {TCP_FIN_WAIT2, 0, 0, false},
      {TCP_TIME_WAIT, 0, 0, false},
      {TCP_CLOSE_WAIT, 4711, kOtherUser, false},
      {TCP_CLOSE, 4711, kOtherUser, false},
      {0, 4711, kOtherUser, false},
      {99, 4711, kOtherUser, false},
  };
  for (auto source : {vd::PeerCredSource::kSockDiag, vd::PeerCredSource::kProcNet})
    for (const auto& k : cases) {
      std::string why;
      auto c = vd::peer_cred_from_answer({k.state, k.inode, k.uid, source}, why);
      EXPECT_EQ(c.has_value(), k.proven) << k.state << " " << k.inode;
      if (c) {
        EXPECT_EQ(c->uid, k.uid);
        EXPECT_EQ(c->source, source);
      } else {
        // A refusal has to come with its reason, since callers print it.
        EXPECT_FALSE(why.empty());
      }
    }
}

// A peer that has closed its end before the lookup (its socket now the
// kernel's, in FIN_WAIT2 or TIME_WAIT) is nobody, through both lookups.
TEST(PeerCred, APeerThatClosedFirstIsUnknown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  PeerOfOtherUser p(kOtherUser, AF_INET, AF_INET);
  ASSERT_GE(p.conn, 0);
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  // The addresses are read while the peer is still connected, for the second lookup further down.
  ASSERT_EQ(getsockname(p.conn, reinterpret_cast<sockaddr*>(&local), &ll), 0);
  ASSERT_EQ(getpeername(p.conn, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
  close(p.go[1]);  // the child closes its socket and ends
  p.go[1] = -1;
  // Once the child has been reaped its socket is certainly closed, so the lookups below cannot
  // come too early.
  waitpid(p.child, nullptr, 0);
  p.child = -1;
  std::string why;
  EXPECT_FALSE(vd::local_peer_user(p.conn, why).has_value());
  EXPECT_NE(why.find("state"), std::string::npos) << why;
  // Emptied so that the last check sees the second lookup's own reason and not the first one's.
  why.clear();
  EXPECT_FALSE(vd::peer_user_from_proc(local, peer, why).has_value());
  EXPECT_FALSE(why.empty());
}

TEST(PeerCred, AnUnknownConnectionIsNotFound) {
  std::string why;
  EXPECT_FALSE(vd::local_peer_user(v4("127.0.0.1"), v4("127.0.0.1"), why).has_value());
  EXPECT_FALSE(why.empty());
}

// Sets five fields and leaves is_operator at its default. A smaller idle_since means idle for
// longer.
vd::SlotHolder holder(int n, const char* peer, bool local, bool logged_in, std::int64_t idle_since) {
  return {n, peer, local, logged_in, idle_since};
}

TEST(ConnectionSlots, SharesReserveAndLongestIdleFirst) {
  // A per-peer value of 0 asks for a derived share, here 128 of 512. A given value is capped at
  // the total, so 600 becomes 512, and a single slot leaves nothing to reserve.
  EXPECT_EQ(vd::slot_limits(512, 0).per_peer, 128);
  EXPECT_EQ(vd::slot_limits(512, 0).local_reserve, 64);
  EXPECT_EQ(vd::slot_limits(512, 600).per_peer, 512);
  EXPECT_EQ(vd::slot_limits(1, 0).local_reserve, 0);
  // In order: 8 slots in all, 3 a peer, 2 kept for local peers, none for operators, 8 not logged
  // in overall and 4 of those for one peer.
  const vd::SlotLimits lim{8, 3, 2, 0, 8, 4};
  // Six slots held: uid 1 has three (one not logged in), 10.0.0.5 two, uid 2 one.
  std::vector<vd::SlotHolder> six = {
      holder(1, "uid 1", true, true, 50),     holder(2, "uid 1", true, true, 10),
      holder(3, "uid 1", true, false, 1),     holder(4, "10.0.0.5", false, true, 30),
      holder(5, "10.0.0.5", false, true, 20), holder(6, "uid 2", true, true, 5),
  };
  // Two more fill all eight slots. Numbers 3 and 8 have the oldest times, 1 and 2, but are not
  // logged in and within their share, so the full cases pass over them: a remote newcomer closes 5
  // (20, against 30 and 40), a local one closes 6 (5).
  std::vector<vd::SlotHolder> full = six;
  full.push_back(holder(7, "10.0.0.6", false, true, 40));
  full.push_back(holder(8, "uid 3", true, false, 2));
  struct Case {
    const char* what;
    const std::vector<vd::SlotHolder>* holders;
    const char* peer;
    bool local;
    bool admit;
    int evict;
  } cases[] = {
      {"room for a new local user", &six, "uid 9", true, true, 0},
      {"room for a new remote peer", &six, "10.0.0.9", false, true, 0},
      {"a peer at its share closes its own longest idle", &six, "uid 1", true, true, 2},
      {"full: a remote peer closes the longest idle remote", &full, "10.0.0.9", false, true, 5},
      {"full: a local peer closes the longest idle of all", &full, "uid 9", true, true, 6},
  };
  // An evict of 0 means that nobody has to close, which is why the connections are numbered from
  // 1.
  for (const auto& k : cases) {
    vd::SlotDecision d = vd::place_connection(lim, *k.holders, k.peer, k.local);
    EXPECT_EQ(d.admit, k.admit) << k.what;
    EXPECT_EQ(d.evict, k.evict) << k.what;
  }
  // Six remote slots of eight, none logged in: remote newcomers are refused,
  // local ones still come in.
  std::vector<vd::SlotHolder> waiting;
  // Odd numbers go to one address and even ones to the other, three each. Together they fill the 8
  // - 2 = 6 slots open to remote peers.
  for (int i = 1; i <= 6; ++i) waiting.push_back(holder(i, i % 2 ? "10.0.0.1" : "10.0.0.2", false, false, i));
  EXPECT_FALSE(vd::place_connection(lim, waiting, "10.0.0.3", false).admit);
  EXPECT_TRUE(vd::place_connection(lim, waiting, "uid 4", true).admit);
  // All eight slots held by connections not logged in: they give way, the
  // longest waiting of the peer holding the most first.
  waiting.push_back(holder(7, "uid 4", true, false, 7));
  // Now eight are not logged in, which reaches that limit. The two remote addresses tie at three
  // each, and number 1 has waited longest among them.
  waiting.push_back(holder(8, "uid 5", true, false, 8));
  vd::SlotDecision d = vd::place_connection(lim, waiting, "uid 6", true);
  EXPECT_TRUE(d.admit);
  EXPECT_EQ(d.evict, 1);
  EXPECT_STREQ(d.why, "connections that are not logged in hold more than their share");
}

TEST(ConnectionSlots, NotLoggedInGiveWayAndOperatorsKeepAReserve) {
  EXPECT_EQ(vd::slot_limits(512, 0).unlogged, 128);
  EXPECT_EQ(vd::slot_limits(512, 0).unlogged_per_peer, 16);
  EXPECT_EQ(vd::slot_limits(512, 0).operator_reserve, 32);
  // With only four slots the limits stop dividing: all four may be not logged in, and none is kept
  // for operators.
  EXPECT_EQ(vd::slot_limits(4, 3).unlogged, 4);
  EXPECT_EQ(vd::slot_limits(4, 3).operator_reserve, 0);
  // 16 slots, 8 a peer, 2 for local peers, 2 for operators; 6 not logged in
  // in all, 3 of one peer.
  const vd::SlotLimits lim{16, 8, 2, 2, 6, 3};
  // Mind the third argument of these two helpers: here it says whether the peer is local, in the
  // next one whether it is an operator, and that one always makes a local, logged-in connection.
  auto waiting = [](int n, const char* peer, bool local, std::int64_t since) {
    return vd::SlotHolder{n, peer, local, false, since, false};
  };
  auto in = [](int n, const char* peer, bool op, std::int64_t idle) {
    return vd::SlotHolder{n, peer, true, true, idle, op};
  };
  // Two users wait with five and three, two remote with two; six logged in
  // (two of them operators). 16 slots: full.
  std::vector<vd::SlotHolder> full = {
      waiting(1, "uid 1", true, 5),      waiting(2, "uid 1", true, 1),  waiting(3, "uid 1", true, 6),
      waiting(4, "uid 1", true, 7),      waiting(5, "uid 1", true, 8),  waiting(6, "uid 2", true, 2),
      waiting(7, "uid 2", true, 9),      waiting(8, "uid 2", true, 10), waiting(9, "10.0.0.1", false, 3),
      waiting(10, "10.0.0.2", false, 4), in(11, "uid 0", true, 0),      in(12, "uid 0", true, 11),
      in(13, "uid 5", false, 12),        in(14, "uid 5", false, 13),    in(15, "uid 6", false, 14),
      in(16, "uid 6", false, 15),
  };
  // Only logged-in users, waiting ones within their share, the operators'
  // reserve reached (14 of 16).
  std::vector<vd::SlotHolder> reserve = {
      waiting(1, "uid 1", true, 1), waiting(2, "uid 2", true, 2), in(3, "uid 0", true, 3),
      in(4, "uid 0", true, 4),      in(5, "uid 5", false, 5),     in(6, "uid 5", false, 6),
      in(7, "uid 5", false, 7),     in(8, "uid 5", false, 8),     in(9, "uid 6", false, 9),
      in(10, "uid 6", false, 10),   in(11, "uid 6", false, 11),   in(12, "uid 6", false, 12),
      in(13, "uid 7", false, 13),   in(14, "uid 7", false, 14),
  };
  // The same 14 connections with every logged-in one an operator's. The two waiting ones are
  // within their share, so a user finds nobody to close and is refused.
  std::vector<vd::SlotHolder> reserve_of_operators = reserve;
  for (auto& h : reserve_of_operators)
    if (h.logged_in) h.is_operator = true;
  // In the full list uid 1 waits with five, of which number 2 is oldest (1); among the remote ones
  // 9 (3) comes before 10 (4). In the reserve list 3 and 4 are idle longer than 5 but belong to
  // operators, so 5 goes.
  struct Case {
    const char* what;
    const std::vector<vd::SlotHolder>* holders;
    const char* peer;
    bool local, op;
    bool admit;
    int evict;
    const char* why;
  } cases[] = {
      {"a user: the longest waiting of the peer holding the most gives way", &full, "uid 9", true, false,
       true, 2, "connections that are not logged in hold more than their share"},
      {"an operator: the same", &full, "uid 0", true, true, true, 2,
       "connections that are not logged in hold more than their share"},
      {"remote: only remote ones give way", &full, "10.0.0.3", false, false, true, 9,
       "connections that are not logged in hold more than their share"},
      {"reserve: a user closes the longest idle non-operator", &reserve, "uid 9", true, false, true, 5,
       "the slots of non-operators are used up"},
      {"reserve: an operator takes a slot of it", &reserve, "uid 0", true, true, true, 0, ""},
      {"reserve: operators' connections are not a user's to close", &reserve_of_operators, "uid 9", true,
       false, false, 0, "the slots left are kept for operators"},
  };
  for (const auto& k : cases) {
    vd::SlotDecision d = vd::place_connection(lim, *k.holders, k.peer, k.local, k.op);
    EXPECT_EQ(d.admit, k.admit) << k.what;
    EXPECT_EQ(d.evict, k.evict) << k.what;
    // The reason is compared as text, and has to be an empty string, not null, when nobody is
    // closed.
    EXPECT_STREQ(d.why, k.why) << k.what;
  }
}

TEST(ClientText, ControlBytesBecomeQuestionMarks) {
  // Only the control bytes are replaced, one for one. The printable rest of an escape sequence
  // stays, harmless without its ESC.
  EXPECT_EQ(vd::scrubbed("host\x1b]0;owned\x07\x1b[2J"), "host?]0;owned??[2J");
  // The length is given because the text holds a NUL, which would end it early. NUL and bytes from
  // 0x80 up are kept; DEL and tab are not.
  EXPECT_EQ(vd::scrubbed(std::string("a\0b\x7f\x80\xff\t", 7)), std::string("a\0b?\x80\xff?", 7));
  // A fixed-size field is scrubbed in place and the number of replaced bytes returned: one, the
  // carriage return. The NUL padding stays, so the text still ends where it did.
  char field[8] = {'Q', '\r', '1', 0, 0, 0, 0, 0};
  EXPECT_EQ(vd::scrub_client_text(field), 1u);
  EXPECT_EQ(std::string(field, 8), std::string("Q?1\0\0\0\0\0", 8));
}

}  // namespace
