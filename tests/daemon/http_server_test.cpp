// The HTTP listener in process with short deadlines: idle and slow request
// heads answered 408, the per-address cap, half-open connections that hold
// no worker, and --allow-operator networks parsed like --allow.
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using vktest::connect_loopback;
using vktest::read_until_closed;

bool send_text(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

int status_of(const std::string& raw) {
  return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
}

int get_status(const char* from, int port, const std::string& target = "/api/queues") {
  int fd = connect_loopback(port, from);
  if (fd < 0) return -1;
  send_text(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  int st = status_of(read_until_closed(fd, 5000));
  close(fd);
  return st;
}

struct Server {
  explicit Server(vd::HttpConfig cfg)
      : http(std::move(cfg), [] {
          vd::NodeSnapshot s;
          s.node_name = "testnode";
          return s;
        }) {
    std::string err;
    ok = http.start(err);
    EXPECT_TRUE(ok) << err;
  }
  int port() const { return http.port(); }
  vd::HttpServer http;
  bool ok = false;
};

vd::HttpConfig short_deadlines() {
  vd::HttpConfig cfg;
  cfg.address = "127.0.0.1";
  cfg.head_timeout_ms = 800;
  cfg.idle_timeout_ms = 300;
  cfg.per_address = 4;
  cfg.workers = 2;
  return cfg;
}

TEST(HttpDeadlines, IdleAndSlowHeadsAre408) {
  Server s(short_deadlines());
  ASSERT_TRUE(s.ok);
  struct Case {
    const char* what;
    int trickles;  // header lines sent 150 ms apart after the request line
    int min_ms, max_ms;
  } cases[] = {
      {"nothing sent: the idle deadline", -1, 250, 2000},
      {"the request line, then nothing: the idle deadline", 0, 250, 2000},
      {"a header line every 150 ms: the head deadline", 20, 750, 3000},
  };
  for (const auto& k : cases) {
    int fd = connect_loopback(s.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    bool cut = false;
    if (k.trickles >= 0) send_text(fd, "GET / HTTP/1.1\r\n");
    for (int i = 0; i < k.trickles && !cut; ++i) {
      pollfd p{fd, POLLIN, 0};
      cut = poll(&p, 1, 150) > 0;  // answered already
      if (!cut) send_text(fd, "X-Slow-" + std::to_string(i) + ": y\r\n");
    }
    const std::string raw = read_until_closed(fd, 5000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    close(fd);
    EXPECT_EQ(status_of(raw), 408) << k.what << "\n" << raw;
    EXPECT_NE(raw.find("408 Request Timeout\n"), std::string::npos) << k.what;
    EXPECT_GE(ms, k.min_ms) << k.what;
    EXPECT_LE(ms, k.max_ms) << k.what;
  }
  EXPECT_EQ(get_status("127.0.0.1", s.port()), 200);
}

// Connections that never finish their heads hold no worker: with two
// workers, 48 of them from six addresses and more from the clients' own
// address do not keep one GET of 160 from its answer; one address holds at
// most its cap of connections, a newer one closing its oldest half-open one.
TEST(HttpDeadlines, HalfOpenConnectionsStarveNoAnswers) {
  vd::HttpConfig cfg = short_deadlines();
  cfg.head_timeout_ms = 20000;
  cfg.idle_timeout_ms = 20000;
  Server s(cfg);
  ASSERT_TRUE(s.ok);
  std::vector<int> half_open;
  for (int i = 0; i < 48; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i % 6);
    int fd = connect_loopback(s.port(), from.c_str());
    ASSERT_GE(fd, 0);
    send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n");  // never the blank line
    half_open.push_back(fd);
  }
  // Six from the clients' address: the first two are closed for newer ones.
  std::vector<int> own;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_loopback(s.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    own.push_back(fd);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(status_of(read_until_closed(own[static_cast<std::size_t>(i)], 2000)), 408) << i;
  std::atomic<int> answered{0}, other{0};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int t = 0; t < 4; ++t)  // the address's cap: none of them waits for another
    clients.emplace_back([&] {
      for (int i = 0; i < 40; ++i) (get_status("127.0.0.1", s.port()) == 200 ? answered : other)++;
    });
  for (auto& t : clients) t.join();
  const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(answered.load(), 160);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LT(secs, 10.0);
  // Of the six addresses' eight each, four remain: the cap.
  int still_open = 0;
  for (int fd : half_open) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) ++still_open;
  }
  EXPECT_EQ(still_open, 6 * 4);
  for (int fd : half_open) close(fd);
  for (int fd : own) close(fd);
  const vd::HttpCounters c = s.http.counters();
  int timeouts = 0;
  for (const auto& [code, n] : c.by_code)
    if (code == 408) timeouts = static_cast<int>(n);
  EXPECT_GE(timeouts, 6 * 4 + 2);
}

// Beyond the connections that may wait for their heads in all, the one
// waiting longest of the address holding the most goes.
TEST(HttpDeadlines, TheAddressHoldingTheMostWaitingGivesWay) {
  vd::HttpConfig cfg = short_deadlines();
  cfg.head_timeout_ms = cfg.idle_timeout_ms = 20000;
  cfg.per_address = 100;
  cfg.max_waiting = 6;
  Server s(cfg);
  ASSERT_TRUE(s.ok);
  std::vector<int> fds;
  for (const char* from :
       {"127.0.0.20", "127.0.0.20", "127.0.0.20", "127.0.0.20", "127.0.0.21", "127.0.0.21"}) {
    fds.push_back(connect_loopback(s.port(), from));
    ASSERT_GE(fds.back(), 0);
    usleep(20000);  // accepted in this order
  }
  const int newcomer = connect_loopback(s.port(), "127.0.0.21");
  ASSERT_GE(newcomer, 0);
  EXPECT_EQ(status_of(read_until_closed(fds[0], 2000)), 408);
  for (std::size_t i = 1; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << i;
  }
  for (int fd : fds) close(fd);
  close(newcomer);
}

TEST(HttpDeadlines, OperatorNetworksAreCheckedLikeAllowedOnes) {
  vd::HttpConfig cfg = short_deadlines();
  cfg.allow_operator = {"10.0.0.0/40"};
  vd::HttpServer bad(cfg, [] { return vd::NodeSnapshot{}; });
  std::string err;
  EXPECT_FALSE(bad.start(err));
  EXPECT_EQ(err, "--allow-operator 10.0.0.0/40 is not an address or network");
  cfg.allow_operator = {"10.0.0.0/8"};
  Server good(cfg);
  EXPECT_TRUE(good.ok);
}

}  // namespace
