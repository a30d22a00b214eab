// The HTTP view of a real daemon, its connections: refusals of what it does
// not serve, half-open and idle connections, and the plot port answering
// while the page is fetched in a loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "daemon_client.h"
#include "http_e2e_support.h"
#include "test_support.h"

using namespace http_e2e;

// Puts load or bad input on a daemon's HTTP port and checks that ordinary requests still get their
// answers. A table of raw requests is compared with the status each must get, stalled connections
// are held open beside complete GETs, and page fetches run beside job listings on the plot port.
// Client threads only count results, in atomics or a locked map, and the totals are checked after
// the joins.
TEST_F(HttpDaemon, RefusesWhatItDoesNotServe) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"POST", "POST /api/queues HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"PUT", "PUT / HTTP/1.1\r\n\r\n", 405},
      {"DELETE", "DELETE /api/queues/Q1/jobs HTTP/1.1\r\n\r\n", 405},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", 405},
      {"target over the limit", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line over the head limit", "GET /" + std::string(9000, 'a'), 414},
      {"headers over the limit",
       "GET / HTTP/1.1\r\n" + std::string(200, 'X') + ": y\r\n" +
           [] {
             // 100 lines of 91 or 92 bytes come to 9,190 bytes, so the headers are too long while
             // the request line stays short: 431, not 414.
             std::string h;
             for (int i = 0; i < 100; ++i)
               h += "X-Pad-" + std::to_string(i) + ": " + std::string(80, 'p') + "\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"a body on GET", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"unknown page", "GET /nope HTTP/1.1\r\n\r\n", 404},
      {"unknown API", "GET /api/nope HTTP/1.1\r\n\r\n", 404},
      {"unknown queue", "GET /api/queues/NOPE/jobs HTTP/1.1\r\n\r\n", 404},
      {"malformed escape", "GET /api/queues/%G1/jobs HTTP/1.1\r\n\r\n", 400},
      {"not HTTP", "GET\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Reply r = send_raw(hp, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.what;
    EXPECT_EQ(r.headers["connection"], "close") << c.what;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD") << c.what;
    }
  }
  // HEAD: the headers of GET without the body.
  Reply head = get(hp, "/api/queues", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length is that of the body GET would send, 14 bytes, although HEAD sends none. This holds
  // only while the test adds no queue.
  EXPECT_EQ(head.headers["content-length"], std::to_string(std::string("{\"queues\":[]}\n").size()));
  EXPECT_EQ(head.body, "");
  // Still serving, and the plot port too.
  EXPECT_EQ(get(hp, "/api/queues").body, "{\"queues\":[]}\n");
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  EXPECT_EQ(c.request(PQ_REQ_FIRST_QUEUE, ""), -1);
}

// 40 half-open connections from four other loopback addresses hold no
// worker: 152 GETs beside them are all answered, and a connection that
// sends nothing is answered 408 once the idle deadline (2 s) passes.
TEST_F(HttpDaemon, HalfOpenConnectionsStarveNoAnswersAndIdleOnesGet408) {
  std::vector<int> half_open;
  for (int i = 0; i < 40; ++i) {
    int fd = vktest::connect_loopback(hp, ("127.0.0." + std::to_string(2 + i % 4)).c_str());
    ASSERT_GE(fd, 0);
    // The blank line that ends a request head is left out, so the server keeps waiting for more.
    const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    half_open.push_back(fd);
  }
  const int silent = vktest::connect_loopback(hp);
  ASSERT_GE(silent, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> ok{0};
  std::map<int, int> others;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 38; ++i) {
        const int st = get(hp, i % 2 ? "/" : "/api/queues").status;
        if (st == 200) {
          ++ok;
        } else {
          // std::map is not safe for concurrent writes; the atomic ok needs no lock.
          std::lock_guard lk(mu);
          ++others[st];
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 152);
  // The message is evaluated only on failure, so begin() is never dereferenced on an empty map.
  EXPECT_TRUE(others.empty()) << others.begin()->first << " x" << others.begin()->second;
  Reply r = parse(vktest::read_until_closed(silent, 10000));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(silent);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.headers["connection"], "close");
  // The clock starts just after the connect, so the lower bound sits below the 2 s deadline.
  EXPECT_GT(secs, 1.5);
  EXPECT_LT(secs, 10.0);
  for (int fd : half_open) close(fd);
  Reply m = get(hp, "/metrics");
  // Only the presence of the 408 series is checked, not its count, since the half-open connections
  // may time out too.
  EXPECT_NE(m.body.find("virader_http_requests_total{code=\"408\"} "), std::string::npos) << m.body;
  EXPECT_NE(d.log().find("127.0.0.1: 408, no bytes of the request head for too long"), std::string::npos)
      << d.log();
}

TEST_F(HttpDaemon, PlotPortAnswersWhileThePageIsFetchedInALoop) {
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile("Q" + std::to_string(i), 3, "", work.path())), 0);
  // 40 uploads over Q0 to Q3 leave ten jobs in each, and they stay listed because no queue is
  // started here.
  for (int i = 0; i < 40; ++i)
    ASSERT_GT(vdtest::upload(c, "Q" + std::to_string(i % 4), vdtest::plot_data(512)), 0);
  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, bad{0};
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 4; ++t)
    fetchers.emplace_back([&] {
      for (int i = 0; i < 200 && !done; ++i) {
        Reply r = get(hp, i % 2 ? "/" : "/api/queues/Q1/jobs");
        // A 503 counts neither as a page nor as bad: the server may turn a fetch away under this
        // load, but no other status is accepted.
        if (r.status == 200)
          ++pages;
        else if (r.status != 503)
          ++bad;
      }
    });
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    if (vdtest::list_jobs(c, "Q" + std::to_string(i % 4)).size() == 10) ++answered;
  }
  // Ends the fetch loops early; otherwise each would run to its 200 requests.
  done = true;
  for (auto& t : fetchers) t.join();
  EXPECT_EQ(answered, 200);
  // Without this, a run in which every fetch got 503 would pass.
  EXPECT_GT(pages.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  c.logout();
}
