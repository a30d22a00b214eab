// The real daemon on a shared machine, its peers: client texts' control bytes,
// slot shares against idle and never-logged-in connections, a spoofed
// link-local peer.
// Other users are numeric ids nobody on the machine has, set in a child.
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemon_client.h"
#include "security_daemon_support.h"
#include "test_support.h"

using namespace vdtest;
using namespace security_daemon;

namespace {

TEST_F(SecurityDaemon, ControlBytesInClientTextsAreNeitherStoredNorShown) {
  start_daemon();
  Client other(d->port());
  const char* host = "ws\x1b]0;owned\x07\x1b[2J";
  ASSERT_EQ(other.request(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2, "VKv10.0p11a", host,
                          "Reading\x1b[31m.", 0, ""),
            0);
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp\x1b[2J")), 0);
  ASSERT_EQ(upload(*c, "Q1", plot_data(600), {"J\x1b[2J", 1, 50, 1, 0, "note\x07\x7f"}), 1);
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "J?[2J");
  JobReply j = first_job(*c);
  EXPECT_EQ(std::string(j.job.comment.data()), "note??");
  EXPECT_EQ(std::string(get_queue(*c, "Q1").profile.directory.data()), "/tmp?[2J");
  int total = c->request(PQ_REQ_USERS_FIRST, "");
  ASSERT_GT(total, 0);
  std::string list(c->text(), static_cast<std::size_t>(c->text_len()));
  EXPECT_TRUE(contains(list, "ws?]0;owned??[2J")) << list;
  EXPECT_TRUE(contains(list, "Reading?[31m.")) << list;
  for (char ch : list) EXPECT_FALSE(ch == '\x1b' || ch == '\x07') << list;
}

TEST_F(SecurityDaemon, FullSlotsCloseTheLongestIdleLoggedInConnection) {
  start_daemon({"--max-clients", "4", "--max-clients-per-peer", "3"});
  // Three slots of one user (the fixture's client is the first): its share.
  Client second(d->port()), third(d->port());
  ASSERT_EQ(second.login(), 0);
  ASSERT_EQ(third.login(), 0);
  ASSERT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  ASSERT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  // A fourth connection of the same user takes the place of the one idle longest.
  Client fourth(d->port());
  ASSERT_EQ(fourth.login(), 0);
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  EXPECT_EQ(third.request(PQ_REQ_VERSION, ""), 0);
  EXPECT_TRUE(contains(d->log(), "idle the longest")) << d->log();
}

// Users that each open connections to the daemon and never log in, until
// the test lets them go.
class PeersThatNeverLogIn {
 public:
  PeersThatNeverLogIn(int port, std::initializer_list<uid_t> users, int each) {
    if (pipe(go_) != 0) return;
    for (uid_t uid : users) {
      int ready[2];
      if (pipe(ready) != 0) return;
      const pid_t pid = fork();
      if (pid == 0) {
        close(go_[1]);
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
            setresuid(uid, uid, uid) != 0)
          _exit(3);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < each; ++i) held.push_back(std::make_unique<Client>(port));
        if (write(ready[1], "r", 1) != 1) _exit(4);
        char ch;
        while (read(go_[0], &ch, 1) > 0) {
        }
        _exit(0);
      }
      close(ready[1]);
      char ch = 0;
      if (pid > 0 && read(ready[0], &ch, 1) == 1) children_.push_back(pid);
      close(ready[0]);
    }
  }
  ~PeersThatNeverLogIn() {
    if (go_[1] >= 0) close(go_[1]);
    if (go_[0] >= 0) close(go_[0]);
    for (pid_t p : children_) waitpid(p, nullptr, 0);
  }
  std::size_t ready() const { return children_.size(); }

 private:
  int go_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// Four users hold every slot with connections that never log in: a user
// and an operator still get in, and their connections stay.
TEST_F(SecurityDaemon, ConnectionsThatNeverLogInLockNobodyOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  start_daemon({"--max-clients", "64", "--login-timeout", "60"});
  const int port = d->port();
  PeersThatNeverLogIn idle(port, {kUser + 1, kUser + 2, kUser + 3, kUser + 4}, 17);
  ASSERT_EQ(idle.ready(), 4u);
  ASSERT_TRUE(wait_for([&] { return contains(d->log(), "not logged in for the longest"); })) << d->log();
  vktest::RunResult user = as_other_user([&] {
    Client o(port);
    std::printf("user %d", o.login());
    std::printf(" %d\n", o.request(PQ_REQ_VERSION, ""));
  });
  EXPECT_EQ(user.out, "user 0 0\n") << d->log();
  Client root(port);
  EXPECT_EQ(root.login(), 0) << d->log();
  EXPECT_EQ(root.request(PQ_REQ_VERSION, ""), 0);
  EXPECT_EQ(c->request(PQ_REQ_VERSION, ""), 0) << "the logged-in operator kept its connection";
  EXPECT_FALSE(contains(d->log(), "every connection slot is in use")) << d->log();
}

// Runs a shell command quietly; true when it succeeded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A TCP connection over IPv6 from src to dst, both on interface ifname.
int connect_scoped(const char* src, const char* dst, const char* ifname, int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{}, b{};
  a.sin6_family = b.sin6_family = AF_INET6;
  a.sin6_scope_id = b.sin6_scope_id = if_nametoindex(ifname);
  inet_pton(AF_INET6, src, &a.sin6_addr);
  inet_pton(AF_INET6, dst, &b.sin6_addr);
  b.sin6_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a peer gets for its request: "answered" when any reply came,
// "closed" when the daemon closed without one, "no connection".
std::string outcome(int fd, const std::string& request) {
  if (fd < 0) return "no connection";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 3000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) got = "answered";
  }
  close(fd);
  return got.empty() ? "closed" : got;
}

// The peer, in a forked child: a network namespace of its own, told it is up
// on up_fd; once its end of the link is there and go_fd has given the plot
// and HTTP ports, it connects spoofed and from its own address, and prints
// what each got. It ends the child.
[[noreturn]] void run_peer(int go_fd, int up_fd) {
  if (unshare(CLONE_NEWNET) != 0 || write(up_fd, "u", 1) != 1) std::_Exit(1);
  char ports[64] = {};
  if (read(go_fd, ports, sizeof ports - 1) <= 0) std::_Exit(1);
  int plot = 0, http = 0;
  if (std::sscanf(ports, "%d %d", &plot, &http) != 2 || !sh("ip link set lo up") ||
      !sh("ip link set vkp0 up") || !sh("ip -6 addr add fe80::1234/64 dev vkp0 nodad") ||
      !sh("ip -6 addr add fd00::2/64 dev vkp0 nodad"))
    std::_Exit(2);
  const std::string login = vdtest::request_frame(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2,
                                                  "VKv10.0p11a", "spoof", "Spoofing.", 0, "");
  std::string o;
  for (int i = 0; i < 50 && (o = outcome(connect_scoped("fe80::1234", "fe80::aaaa", "vkp0", plot), login)) ==
                                "no connection";
       ++i)
    usleep(100000);
  std::printf("spoofed plot: %s\n", o.c_str());
  o = outcome(connect_scoped("fe80::1234", "fe80::aaaa", "vkp0", http), "GET /api/queues HTTP/1.1\r\n\r\n");
  std::printf("spoofed http: %s\n", o.c_str());
  // Its own address, admitted with --allow-operator: on both.
  o = outcome(connect_scoped("fd00::2", "fd00::1", "vkp0", plot), login);
  std::printf("operator network plot: %s\n", o.c_str());
  o = outcome(connect_scoped("fd00::2", "fd00::1", "vkp0", http), "GET /api/queues HTTP/1.1\r\n\r\n");
  std::printf("operator network http: %s\n", o.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// A peer on a link of its own (a veth pair into a namespace of its own)
// sends from a copy of the link-local address of another interface of the
// host: neither the plot port nor the HTTP view takes it for this machine.
// The host's own connection over the same link-local route still is local,
// and the peer's own address, admitted with --allow-operator, gets both.
TEST(SecurityScoped, ASpoofedLinkLocalPeerIsNotThisMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  vktest::RunResult r = vktest::run_in_child([] {
    // The host: a namespace with loopback, an interface vketh0 owning
    // fe80::1234 (one end of a pair, the other end up so it has a link),
    // and vkh0 (fe80::aaaa) whose other end vkp0 goes to the peer.
    if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up") ||
        !sh("ip link add vketh0 type veth peer name vketh1") || !sh("ip link set vketh1 up") ||
        !sh("ip link set vketh0 up") || !sh("ip -6 addr add fe80::1234/64 dev vketh0 nodad") ||
        !sh("ip link add vkh0 type veth peer name vkp0") ||
        !sh("ip -6 addr add fe80::aaaa/64 dev vkh0 nodad") ||
        !sh("ip -6 addr add fd00::1/64 dev vkh0 nodad") || !sh("ip link set vkh0 up"))
      std::_Exit(77);
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) std::_Exit(77);
    const pid_t peer = fork();
    if (peer == 0) run_peer(go[0], done[1]);
    char ch;
    if (peer < 0 || read(done[0], &ch, 1) != 1 || !sh("ip link set vkp0 netns " + std::to_string(peer)))
      std::_Exit(77);
    vktest::Daemon d({"--listen", "::", "--http", "[::]:0", "--allow-operator", "fd00::2"});
    if (!d.ok()) {
      std::printf("daemon did not start: %s\n", d.log().c_str());
      d.kill_hard();
      std::_Exit(3);
    }
    const std::string login = vdtest::request_frame(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2,
                                                    "VKv10.0p11a", "host", "Here.", 0, "");
    std::printf("host plot: %s\n",
                outcome(connect_scoped("fe80::aaaa", "fe80::aaaa", "vkh0", d.port()), login).c_str());
    std::fflush(stdout);
    const std::string ports = std::to_string(d.port()) + " " + std::to_string(d.http_port()) + "\n";
    if (write(go[1], ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) {
      d.kill_hard();
      std::_Exit(4);
    }
    int st = 0;
    waitpid(peer, &st, 0);
    std::fflush(stdout);
    const std::string log = d.log();
    if (log.find("refused connection from fe80::1234: not this machine and not allowed") == std::string::npos)
      std::printf("log without the refusal:\n%s", log.c_str());
    std::fflush(stdout);
    // _Exit runs no destructor: the daemon is stopped here, not left behind.
    d.kill_hard();
    std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
  });
  if (r.status == 77) GTEST_SKIP() << "network namespaces or veth links are not allowed here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "host plot: answered\nspoofed plot: closed\nspoofed http: closed\noperator network plot: "
            "answered\noperator network http: answered\n")
      << r.err;
}

}  // namespace
