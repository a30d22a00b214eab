// The HTTP view of a real daemon started with --http 127.0.0.1:0: the port
// report, every endpoint against what BRIEF and FULL show, escaping of
// hostile names, refusals of what it does not serve, half-open and idle
// connections, and the plot port answering while the page is fetched in a
// loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_client.h"
#include "test_support.h"

using nlohmann::json;

namespace {

// Returns a connected loopback socket that the caller must close, or -1 after closing it here.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or 10 s pass).
std::string read_all(int fd) {
  // Waits in slices of 100 ms so that the deadline is checked again even when the peer stays
  // silent. Whatever arrived by the close, an error or the deadline is returned, so a peer that
  // keeps the connection open costs the full 10 s.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed in order and a negative value is an error; both end the reply.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Reply {
  // Stays 0 when no well-formed reply came, so a failed connection or a cut head never looks like
  // a real status.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Splits a raw reply into status, headers and body. Without an HTTP/1.1 status line or the blank
// line that ends the head, the default Reply is returned.
Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // The status digits start at offset 9, the length of "HTTP/1.1 ".
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t pos = raw.find("\r\n") + 2;
  // The line end of the last header is the start of the blank-line mark, so after that header pos
  // is end + 2 and the loop stops.
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP; folding them lets the tests look them up in one
    // spelling.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends the bytes exactly as given, so that tests can send malformed or unfinished requests. Each
// call uses its own connection and reads until the server closes it.
Reply send_raw(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test program.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    off += static_cast<std::size_t>(n);
  }
  Reply r = parse(read_all(fd));
  close(fd);
  return r;
}

Reply get(int port, const std::string& target, const std::string& method = "GET") {
  return send_raw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Parsing is told not to throw: text that is not JSON gives a discarded value. The status and type
// are checked with EXPECT, so the body is still parsed after a mismatch.
json get_json(int port, const std::string& target) {
  Reply r = get(port, target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json") << target;
  return json::parse(r.body, nullptr, false);
}

// A BRIEF or FULL job line built from its columns (1-based), as the
// listing writes it.
std::string listing_line(std::initializer_list<std::pair<int, std::string>> parts) {
  // Columns are 1-based: the line is padded with blanks up to column - 1 and the text is laid over
  // it from there. {1, "*"} and {3, "PLOT3"} give "* PLOT3".
  std::string s;
  for (const auto& [col, text] : parts) {
    if (s.size() < static_cast<std::size_t>(col - 1)) s.resize(static_cast<std::size_t>(col - 1), ' ');
    s.replace(static_cast<std::size_t>(col - 1), text.size(), text);
  }
  return s;
}

// Right-aligns a number as the listings do: right(7, 4) is three blanks and a 7. A number wider
// than the field is kept whole.
std::string right(int v, int width) {
  std::string t = std::to_string(v);
  return std::string(t.size() < static_cast<std::size_t>(width) ? width - t.size() : 0, ' ') + t;
}

// Gives each test a daemon of its own, with empty queues and counters, so exact totals can be
// compared. Port 0 lets the kernel choose the HTTP port, and hp holds the one the daemon reported.
class HttpDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a daemon that did not
    // start.
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_GT(d.http_port(), 0) << d.log();
    hp = d.http_port();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  vktest::Daemon d{{"--http", "127.0.0.1:0", "--throttle", "4000"}};
  vktest::ScopedTempDir work;
  int hp = 0;
};

const std::string kHostileJob = "<script>\"x'</a>";  // 15 characters
// The slash, question mark, hash and percent sign all have a meaning in a URL, so this name can be
// requested only in percent-encoded form.
const std::string kOddQueue = "A/B?#%";

}  // namespace

TEST_F(HttpDaemon, PortReportedBeforeTheUnchangedReadinessLine) {
  // The whole readiness text is compared, so an extra line or a changed order fails, not just a
  // missing port.
  EXPECT_EQ(d.ready_text(), "HTTP " + std::to_string(hp) + "\nREADY " + std::to_string(d.port()) + "\n");
  EXPECT_NE(d.log().find("HTTP status page on 127.0.0.1 port " + std::to_string(hp)), std::string::npos)
      << d.log();
  // Without --http there is no HTTP line and no listener.
  vktest::Daemon plain;
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.ready_text(), "READY " + std::to_string(plain.port()) + "\n");
  EXPECT_EQ(plain.http_port(), 0);
}

TEST_F(HttpDaemon, EndpointsShowWhatBriefAndFullShow) {
  const std::string plot = work.file("plot.dat");
  vktest::write_file(plot, vdtest::plot_data(200 * 1024));
  auto r = vktest::run_qadmin(d.node(), "qmg add\nQ1\nDSP1\nHP\nP\n\n\n\nC\n\n3\n" + work.path() +
                                            "\n\n\n0\n" + "add q1 " + plot + " nam=plot1,co=2\n" + "add q1 " +
                                            plot + " nam=plot2,ho\n" + "add q1 " + plot +
                                            " nam=plot3,pr=70\n" + "start q1\nbye\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile(kOddQueue, 3, "", work.path())), 0);
  ASSERT_EQ(vdtest::upload(c, kOddQueue, vdtest::plot_data(600), {kHostileJob, 2, 40, 3, 1, "a \"comment\""}),
            4);
  ASSERT_EQ(c.request(PQ_REQ_SET_CLOSED, psCmd[PQ_REQ_SET_CLOSED].encode, kOddQueue.c_str(), 1), 0);

  const auto brief = vktest::run_qadmin(d.node(), "brief\nbye\n").out;
  const auto full = vktest::run_qadmin(d.node(), "full\nbye\n").out;

  json queues = get_json(hp, "/api/queues");
  ASSERT_EQ(queues["queues"].size(), 2u) << queues.dump();
  const json& qa = queues["queues"][0];  // name order: "A/B?#%" before "Q1"
  const json& q1 = queues["queues"][1];
  EXPECT_EQ(qa["name"], kOddQueue);
  EXPECT_EQ(q1["name"], "Q1");
  EXPECT_EQ(q1["state"], "running");
  EXPECT_EQ(qa["state"], "down");
  EXPECT_EQ(qa["open"], false);
  // The queue lines of BRIEF: the name and its tags.
  for (const json& q : {qa, q1}) {
    std::string line = q["name"].get<std::string>() + " ";
    for (const auto& t : q["tags"]) line += t.get<std::string>() + " ";
    EXPECT_NE(brief.find("\n" + line + " \n"), std::string::npos) << line << "\n" << brief;
  }
  EXPECT_EQ(qa["tags"], json::array({"(Stopped)", "(Closed)", "(Down)"}));
  EXPECT_EQ(q1["jobs"]["total"], 3);
  EXPECT_EQ(q1["jobs"]["active"], 1);
  EXPECT_EQ(q1["jobs"]["held"], 1);
  // The directory as stored: the console upper-cases what it sends.
  std::string dir = work.path();
  for (auto& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(q1["output"], json({{"mode", 3}, {"name", "Disk File"}, {"targets", {dir}}}));
  EXPECT_NE(brief.find("3 job(s) entered in this queue."), std::string::npos) << brief;

  // Every job of Q1 as BRIEF and FULL list it: order, mark, id, media,
  // priority, copies, sequence, Held and Active.
  json jobs = get_json(hp, "/api/queues/Q1/jobs");
  ASSERT_EQ(jobs["jobs"].size(), 3u) << jobs.dump();
  std::vector<std::string> names;
  for (const auto& j : jobs["jobs"]) {
    names.push_back(j["name"]);
    const std::string name = j["name"];
    const int id = j["id"], seq = j["position"];
    const std::string state = j["state"];
    std::string b, f;
    if (state == "active") {
      b = listing_line({{1, "*"},
                        {3, name},
                        {20, right(id, 4)},
                        {27, right(j["priority"], 3)},
                        {33, right(seq, 3)},
                        {40, "Active"}});
      f = listing_line({{1, "*"},
                        {3, name},
                        {20, right(id, 4)},
                        {28, right(j["media"], 3)},
                        {34, right(j["priority"], 3)},
                        {39, right(j["copies"], 3)},
                        {45, right(seq, 3)},
                        {52, "Active"}});
    } else {
      b = listing_line({{3, name},
                        {20, right(id, 4)},
                        {27, right(j["priority"], 3)},
                        {state == "held" ? 32 : 33, state == "held" ? "Held" : right(seq, 3)}});
      f = listing_line({{3, name},
                        {20, right(id, 4)},
                        {28, right(j["media"], 3)},
                        {34, right(j["priority"], 3)},
                        {39, right(j["copies"], 3)},
                        {state == "held" ? 44 : 45, state == "held" ? "Held" : right(seq, 3)}});
    }
    EXPECT_NE(brief.find("\n" + b), std::string::npos) << b << "\n" << brief;
    EXPECT_NE(full.find("\n" + f), std::string::npos) << f << "\n" << full;
    EXPECT_EQ(j["size"], 200 * 1024);
    EXPECT_TRUE(j["submitted"].is_string());
  }
  // The higher priority first, the held job last; PLOT3 is being plotted.
  EXPECT_EQ(names, (std::vector<std::string>{"PLOT3", "PLOT1", "PLOT2"}));
  EXPECT_EQ(jobs["jobs"][0]["state"], "active");
  EXPECT_EQ(jobs["jobs"][0]["progress"]["copy"], 1);
  EXPECT_EQ(jobs["jobs"][0]["progress"]["total"], 200 * 1024);
  EXPECT_EQ(jobs["jobs"][1]["copies"], 2);
  EXPECT_EQ(jobs["jobs"][2]["state"], "held");
  EXPECT_TRUE(jobs["jobs"][2]["progress"].is_null());

  // The odd queue by its percent-encoded name; the hostile job name comes
  // back exactly in JSON and escaped in the page.
  json odd = get_json(hp, "/api/queues/A%2FB%3F%23%25/jobs");
  ASSERT_EQ(odd["jobs"].size(), 1u) << odd.dump();
  EXPECT_EQ(odd["queue"], kOddQueue);
  EXPECT_EQ(odd["jobs"][0]["name"], kHostileJob);
  EXPECT_EQ(odd["jobs"][0]["comment"], "a \"comment\"");
  EXPECT_EQ(odd["jobs"][0]["media"], 2);
  EXPECT_EQ(odd["jobs"][0]["copies"], 3);
  EXPECT_EQ(get(hp, "/api/queues/A/B/jobs").status, 404);

  Reply page = get(hp, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  EXPECT_NE(page.body.find("&lt;script&gt;&quot;x&#39;&lt;/a&gt;"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(kHostileJob), std::string::npos);
  EXPECT_NE(page.body.find("<tr data-job=\"3\" data-state=\"active\">"), std::string::npos);
  EXPECT_NE(page.body.find("<tr data-job=\"1\" data-state=\"released\">"), std::string::npos);
  EXPECT_NE(page.body.find("<tr data-job=\"2\" data-state=\"held\">"), std::string::npos);

  json node = get_json(hp, "/api/node");
  EXPECT_EQ(node["version"], std::string("virader ") + VK_VERSION);
  EXPECT_EQ(node["queues"], 2);
  EXPECT_EQ(node["jobs"], 4);
  EXPECT_EQ(node["despoolers_up"], 1);
  EXPECT_GE(node["uptime_seconds"].get<int>(), 0);

  // The users as USERS lists them: this test's connection, then the despooler.
  json users = get_json(hp, "/api/users");
  ASSERT_EQ(users["users"].size(), 2u) << users.dump();
  EXPECT_EQ(users["users"][0],
            json({{"node", "testhost"}, {"kind", 2}, {"kind_name", "QADMIN"}, {"activity", "Testing."}}));
  EXPECT_EQ(users["users"][1]["kind_name"], "Despooler");
  EXPECT_TRUE(vdtest::wait_for([&] {
    return get_json(hp, "/api/users")["users"][1]["activity"] == "Q1: Plotting job 3 PLOT3, copy 1 of 1";
  }));

  // The active job's progress grows as the despooler writes it.
  EXPECT_TRUE(vdtest::wait_for([&] {
    json p = get_json(hp, "/api/queues/Q1/jobs")["jobs"][0]["progress"];
    return p["bytes"].get<long>() > 0 && p["percent"].get<double>() > 0;
  }));

  Reply metrics = get(hp, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line :
       {"virader_queue_jobs{queue=\"Q1\",state=\"active\"} 1\n",
        "virader_queue_jobs{queue=\"Q1\",state=\"released\"} 1\n",
        "virader_queue_jobs{queue=\"Q1\",state=\"held\"} 1\n",
        "virader_queue_jobs{queue=\"A/B?#%\",state=\"released\"} 1\n",
        "virader_despooler_state{queue=\"Q1\",state=\"running\"} 1\n",
        "virader_despooler_state{queue=\"A/B?#%\",state=\"down\"} 1\n", "virader_queues 2\n"})
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  EXPECT_NE(metrics.body.find("virader_jobs_started_total 1\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("virader_plotted_bytes_total 0\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("virader_store_commit_duration_seconds_count 0\n"), std::string::npos);
  // The requests above were counted.
  EXPECT_NE(metrics.body.find("virader_http_requests_total{code=\"200\"} "), std::string::npos);
  EXPECT_NE(metrics.body.find("virader_http_requests_total{code=\"404\"} 1\n"), std::string::npos);
  // So were the plot port's: logins, and the job walk of BRIEF.
  for (const char* counted : {"virader_plot_requests_total{code=\"3\",request=\"login\"} ",
                              "virader_plot_request_duration_seconds_count "})
    EXPECT_NE(metrics.body.find(counted), std::string::npos) << counted << metrics.body;
  c.logout();
}

TEST_F(HttpDaemon, RefusesWhatItDoesNotServe) {
  // Where a head grows too large decides the status: an overlong request line gives 414, overlong
  // headers give 431. The 9000-byte request line has no line end at all, so the server must answer
  // without waiting for one.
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
             // One hundred headers of 91 or 92 bytes make 9190 bytes, on top of the one with a
             // 200-character name.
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
    // Refusals carry the protective headers as well, not just pages that are served.
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.what;
    EXPECT_EQ(r.headers["connection"], "close") << c.what;
    // HTTP requires a 405 reply to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD") << c.what;
    }
  }
  // HEAD: the headers of GET without the body.
  Reply head = get(hp, "/api/queues", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length GET would send, here 14 bytes for the empty queue list with its line
  // feed, while the body stays empty.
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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, to{};
    src.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + i % 4)).c_str(), &src.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(hp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    half_open.push_back(fd);
  }
  const int silent = connect_to(hp);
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
          std::lock_guard lk(mu);
          ++others[st];
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 152);
  EXPECT_TRUE(others.empty()) << others.begin()->first << " x" << others.begin()->second;
  Reply r = parse(read_all(silent));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(silent);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_GT(secs, 1.5);
  EXPECT_LT(secs, 10.0);
  for (int fd : half_open) close(fd);
  Reply m = get(hp, "/metrics");
  EXPECT_NE(m.body.find("virader_http_requests_total{code=\"408\"} "), std::string::npos) << m.body;
  EXPECT_NE(d.log().find("127.0.0.1: 408, no bytes of the request head for too long"), std::string::npos)
      << d.log();
}

TEST_F(HttpDaemon, PlotPortAnswersWhileThePageIsFetchedInALoop) {
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  // Twenty queues, but the 40 jobs go to the first four only, ten to each. Nothing here starts a
  // queue, so each of the four keeps its ten jobs and list_jobs must find exactly ten.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile("Q" + std::to_string(i), 3, "", work.path())), 0);
  for (int i = 0; i < 40; ++i)
    ASSERT_GT(vdtest::upload(c, "Q" + std::to_string(i % 4), vdtest::plot_data(512)), 0);
  // Shared between the four fetchers and this thread, hence atomic. The plot client c stays with
  // this thread alone.
  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, bad{0};
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 4; ++t)
    fetchers.emplace_back([&] {
      for (int i = 0; i < 200 && !done; ++i) {
        Reply r = get(hp, i % 2 ? "/" : "/api/queues/Q1/jobs");
        // A 503 is allowed, as the server may shed load. Any other status counts as bad, including
        // the 0 of a failed connection or a broken reply.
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
  // Tells the fetchers to stop after their current request. They are joined before the counters
  // are read and before the locals they hold by reference go away.
  done = true;
  for (auto& t : fetchers) t.join();
  EXPECT_EQ(answered, 200);
  EXPECT_GT(pages.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  c.logout();
}

// Every ended job's record through /api/accounting, as JSON and CSV, with
// the parameters checked; the owner in the job rows; the ended jobs in the
// metrics by queue and outcome.
TEST(HttpAccounting, EndedJobsAsJsonAndCsvWithCheckedParameters) {
  vktest::ScopedTempDir out;
  vktest::Daemon d{{"--http", "127.0.0.1:0", "--accounting-days", "30"}};
  ASSERT_TRUE(d.ok()) << d.log();
  const int hp = d.http_port();
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile("Q1", 3, "", out.path())), 0);
  ASSERT_EQ(vdtest::add_queue(c, vdtest::make_profile("Q2", 3, "", out.path())), 0);
  ASSERT_EQ(vdtest::upload(c, "Q1", vdtest::plot_data(600), {"KEPT", 1, 50, 1, 0, ""}), 1);
  ASSERT_EQ(vdtest::upload(c, "Q2", vdtest::plot_data(600), {"GONE", 1, 50, 1, 0, ""}), 2);
  // The local user the kernel names for the test's own connections.
  const passwd* pw = getpwuid(geteuid());
  const std::string owner = pw ? pw->pw_name : "uid " + std::to_string(geteuid());
  json jobs = get_json(hp, "/api/queues/Q1/jobs");
  ASSERT_EQ(jobs["jobs"].size(), 1u);
  EXPECT_EQ(jobs["jobs"][0]["owner"], owner);
  EXPECT_EQ(get_json(hp, "/api/accounting")["records"], json::array()) << "nothing ended yet";

  ASSERT_EQ(c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q2", 4, "   2"), 0);
  ASSERT_EQ(c.request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q1", "KEPT", 1, 0, 0, 1, 0), 0);
  ASSERT_EQ(vdtest::start(c, "Q1"), 0);
  ASSERT_TRUE(vdtest::wait_for([&] { return vdtest::list_jobs(c, "Q1").empty(); }));

  json all = get_json(hp, "/api/accounting");
  ASSERT_EQ(all["records"].size(), 2u) << all.dump();
  EXPECT_EQ(all["more"], false);
  const json& deleted = all["records"][0];
  const json& plotted = all["records"][1];
  EXPECT_EQ(deleted["outcome"], "deleted");
  EXPECT_EQ(deleted["queue"], "Q2");
  EXPECT_EQ(deleted["id"], 2);
  EXPECT_EQ(deleted["serial"], 2);
  EXPECT_EQ(deleted["started"], nullptr);
  EXPECT_EQ(plotted["outcome"], "plotted");
  EXPECT_EQ(plotted["name"], "KEPT");
  EXPECT_EQ(plotted["bytes"], 1024);
  EXPECT_EQ(plotted["copies"], 1);
  EXPECT_EQ(plotted["reason"], "");
  EXPECT_TRUE(plotted["started"].is_string() && plotted["ended"].is_string()) << plotted.dump();
  EXPECT_EQ(plotted["owner"], owner);

  json q2 = get_json(hp, "/api/accounting?queue=Q2&since=2020-01-01");
  ASSERT_EQ(q2["records"].size(), 1u);
  EXPECT_EQ(q2["records"][0]["name"], "GONE");
  json paged = get_json(hp, "/api/accounting?limit=1");
  EXPECT_EQ(paged["records"].size(), 1u);
  EXPECT_EQ(paged["more"], true);
  json rest = get_json(hp, "/api/accounting?after=" + paged["next_after"].dump());
  ASSERT_EQ(rest["records"].size(), 1u);
  EXPECT_EQ(rest["records"][0]["outcome"], "plotted");
  EXPECT_EQ(get_json(hp, "/api/accounting?since=4000000000")["records"], json::array());

  Reply csv = get(hp, "/api/accounting?format=csv&queue=Q1");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8; header=present");
  const std::string first_line = csv.body.substr(0, csv.body.find("\r\n"));
  EXPECT_EQ(
      first_line,
      "record,node,queue,id,serial,name,owner,bytes,copies,media,submitted,started,ended,outcome,reason");
  EXPECT_NE(csv.body.find(",Q1,1,1,KEPT," + owner + ",1024,1,1,"), std::string::npos) << csv.body;
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2) << csv.body;
  // accounting.log holds the same rows.
  const std::string log = vktest::read_file(d.data_dir() + "/queues/accounting.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(csv.body.substr(first_line.size() + 2, csv.body.size() - first_line.size() - 4)),
            std::string::npos)
      << log;

  for (const char* bad :
       {"/api/accounting?since=yesterday", "/api/accounting?queue=A%20B", "/api/accounting?limit=0",
        "/api/accounting?format=xml", "/api/accounting?owner=root", "/api/accounting?since=1&since=2"}) {
    Reply r = get(hp, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << bad << ": " << r.body;
  }

  Reply metrics = get(hp, "/metrics");
  EXPECT_NE(metrics.body.find("virader_jobs_ended_total{queue=\"Q1\",outcome=\"plotted\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("virader_jobs_ended_total{queue=\"Q2\",outcome=\"deleted\"} 1\n"),
            std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << d.log();
}

// Outputs that fail, as a daemon serving as its own user meets them: a
// folder it may not write, a folder outside the output roots, a line it
// cannot open. Each queue shows "failing" with the reason, on the page and
// in /api/queues; its held job has the reason in /api/queues/NAME/jobs; the
// log has it at WARN and the message line gets it. Once the output works
// and the job is released, it plots and the queue runs again.
TEST(HttpFailures, AQueueWhoseOutputFailsShowsFailingWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as a user of its own";
  vktest::ScopedTempDir root, elsewhere;
  for (const auto* d : {&root, &elsewhere}) ASSERT_EQ(chmod(d->path().c_str(), 0755), 0);
  const std::string locked = root.file("locked"), messages = root.file("messages");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);  // root's: the daemon's user may not write it
  vktest::write_file(messages, "");
  ASSERT_EQ(chmod(messages.c_str(), 0666), 0);
  vktest::Daemon d({"--http", "127.0.0.1:0", "--user", "54321:54322", "--output-root", root.path()},
                   {"VIRADER_UNSAFE_KEEP_ROOT", "VKSY_PLOT_OUTPUT_ROOT"});
  ASSERT_TRUE(d.ok()) << d.log();
  const int hp = d.http_port();
  vdtest::Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  struct Case {
    std::string queue;
    QueueProfile profile;
    std::string reason;  // what the reason ends with
  } cases[] = {
      {"QDENY", vdtest::make_profile("QDENY", 3, "", locked, "", messages), "Permission denied"},
      {"QOUT", vdtest::make_profile("QOUT", 3, "", elsewhere.path()), "outside the output roots"},
      {"QLINE", vdtest::make_profile("QLINE", 1, locked + "/line"), "Permission denied"},
  };
  int id = 0;
  for (auto& k : cases) {
    ASSERT_EQ(vdtest::add_queue(c, k.profile), 0) << k.queue;
    ASSERT_EQ(vdtest::upload(c, k.queue, vdtest::plot_data(700), {"J", 1, 50, 1, 1, ""}), ++id) << k.queue;
    ASSERT_EQ(vdtest::start(c, k.queue), 0) << k.queue;
    json q;
    EXPECT_TRUE(vdtest::wait_for([&] {
      const json all = get_json(hp, "/api/queues");
      for (const auto& x : all["queues"])
        if (x["name"] == k.queue) q = x;
      return q["state"] == "failing";
    })) << k.queue
        << "\n"
        << q.dump() << d.log();
    const std::string reason = q["reason"].is_string() ? q["reason"].get<std::string>() : "";
    EXPECT_NE(reason.find(k.reason), std::string::npos) << k.queue << ": " << reason;
    EXPECT_TRUE(q["failed"].is_string()) << q.dump();
    EXPECT_EQ(q["despooler"]["running"], true) << "the despooler goes on";
    json jobs = get_json(hp, "/api/queues/" + k.queue + "/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0]["state"], "held");
    EXPECT_EQ(jobs[0]["hold_reason"], reason);
    EXPECT_EQ(jobs[0]["hold_time"], q["failed"]);
    EXPECT_NE(d.log().find(" WARN  [despooler] queue " + k.queue + ": Job " + std::to_string(id) +
                           " J failed, held: " + reason),
              std::string::npos)
        << d.log();
    Reply page = get(hp, "/");
    EXPECT_NE(page.body.find("<tr data-queue=\"" + k.queue + "\" data-state=\"failing\">"),
              std::string::npos);
    EXPECT_NE(page.body.find("<div class=\"reason\">" + reason + "</div>"), std::string::npos) << page.body;
  }
  EXPECT_NE(vktest::read_file(messages).find(" Job 1 J failed, held: "), std::string::npos)
      << vktest::read_file(messages);
  EXPECT_NE(vktest::read_file(messages).find(cases[0].reason + "\n"), std::string::npos);

  // The folder opened to the daemon, the job released: it plots, and the
  // queue runs without a reason.
  ASSERT_EQ(chmod(locked.c_str(), 0777), 0);
  ASSERT_EQ(c.request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "QDENY", "J", 1, 0, 0, 1, 0), 0);
  json q;
  EXPECT_TRUE(vdtest::wait_for([&] {
    q = get_json(hp, "/api/queues")["queues"][0];
    return q["state"] == "running" && q["jobs"]["total"] == 0;
  })) << q.dump();
  EXPECT_TRUE(q["reason"].is_null());
  EXPECT_TRUE(q["failed"].is_null());
  EXPECT_TRUE(vktest::file_exists(locked + "/j0001-1.plt"));
  c.logout();
}
