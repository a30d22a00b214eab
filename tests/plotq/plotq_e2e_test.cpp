// plotq end to end: the real program against a real virader on a loopback
// port: submit from awkward paths and standard input, listings and their
// JSON against the status server's API, job changes, refusals, an
// unreachable node and usage errors.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "plot_client.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using vktest::RunResult;

// A generic plot file of n bytes: the first byte marks it, the rest counts.
std::string plot_bytes(std::size_t n, unsigned char seed = 0) {
  // The bytes step by 7 modulo 256, so with seed 0 the text begins F3 07 0E 15. As 7 and 256 share
  // no factor, the pattern passes through 256 different values before it repeats. Another seed
  // gives other bytes, so that two files mixed up in the spool can be told apart.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  // The mark overwrites the counted byte at index 0. The guard keeps n = 0 an empty string, whose
  // terminator must not be written.
  if (n > 0) s[0] = static_cast<char>(0xF3);
  return s;
}

// The node as plotq names it: HOST:PORT.
std::string node_of(const vktest::Daemon& d) { return "127.0.0.1:" + std::to_string(d.port()); }

// Runs the built program with args and gives back its status and both output streams. Tests that
// must act while plotq is still running cannot use it, as it returns once the program has ended;
// AConnectionLostMidwayExitsThree forks by itself for that reason.
RunResult plotq(const std::vector<std::string>& args, const std::string& stdin_text = "",
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{vktest::bin_path("plotq")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller's settings go after these defaults, so a test can follow the bare VKSY_PLOT_NODE or
  // VKSY_HTTP with a value of its own. Keep that order when adding names here.
  std::vector<std::string> e{"VKSY_PLOT_NODE", "VKSY_HTTP", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"};
  e.insert(e.end(), env.begin(), env.end());
  return vktest::run_program(argv, e, stdin_text, 60);
}

// The "QUEUE-ID" lines of a submit.
std::vector<std::string> lines(const std::string& text) {
  // Splits at newlines without keeping them. "Q1-1\nQ1-2\n" gives two entries: the newline at the
  // end adds no empty one, and empty text gives none, so the size of the result counts the
  // output's lines.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // For a last line without a newline, end is npos; the count is then huge and substr cuts it at
    // the end of the text. The break below must follow, because npos + 1 would wrap to 0 and start
    // over.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The last '-' is the one that separates the id, so a queue name with a hyphen does no harm:
// "Q1-12" gives 12. Without a '-', npos + 1 wraps to 0 and the whole text is read as the number.
// stoi throws if no number is there.
int id_of(const std::string& job) { return std::stoi(job.substr(job.rfind('-') + 1)); }

// Asks the status server directly, as a second opinion on what plotq prints. A failed request or a
// status other than 200 gives a null value, and a body that is not JSON gives a discarded one
// instead of an exception. Neither is an object, so callers can check is_object() before
// comparing.
json api(const vktest::Daemon& d, const std::string& path) {
  httplib::Client c("127.0.0.1", d.http_port());
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

// Closes or opens a queue through the client's own request (in a child).
bool set_closed(const vktest::Daemon& d, const std::string& queue, int closed) {
  // The client library works through process-wide state such as qustat, so the login and the
  // change are made in a child and leave the test process untouched. The exit codes 2, 3 and 4
  // tell attach, get and set failures apart there; the caller just sees false.
  auto r = vktest::run_in_child([&] {
    PQI_login login;
    if (PQI__Attach(d.node().c_str(), "Testing.", login, 2) != 0) std::_Exit(2);
    int st = 0;
    pqd_ftn_get_queue_(queue.c_str(), st);
    if (st != 0) std::_Exit(3);
    // The queue is fetched before this assignment and sent back after it, so that the request
    // carries the queue's present settings with closed changed.
    qustat.closed = closed;
    pqd_ftn_set_qustat_(queue.c_str(), st);
    if (st != 0) std::_Exit(4);
    xiPQI__Logout(0);
  });
  return r.status == 0;
}

// googletest builds a new fixture object for every test, so each one has its own daemon, queues,
// spool and folder. That is why the tests can expect job ids to start at 1. Tests that need other
// daemon options are plain TESTs with a VK_DAEMON of their own.
class PlotqE2E : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a daemon that did not start is
  // reported once with its log and not as a string of refused connections.
  void SetUp() override { ASSERT_TRUE(daemon_.ok()) << daemon_.log(); }
  // Port 0 lets the system choose a free port for the status server, so tests can run side by
  // side. http_port() gives the port chosen.
  vktest::Daemon daemon_{{"--verbose", "--http", "127.0.0.1:0"}};
  vktest::ScopedTempDir dir_;
};

TEST_F(PlotqE2E, SubmitsAwkwardPathsAndStandardInputOnOneConnection) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  // Blanks, capitals and components far over the console's 30 characters.
  const std::string folder = dir_.file("My Drawings With A Long Folder Name Of Capitals");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string floor = folder + "/Floor plan.PLT";
  const std::string roof = folder + "/Roof Elevation - Revision B (final) of 2027.plt";
  // The sizes probe the block rounding: 1025 is one byte over two blocks, 70000 ends inside a
  // block, and 512 is exactly one block and needs no padding.
  const std::string floor_data = plot_bytes(1025);
  const std::string roof_data = plot_bytes(70000, 3);
  const std::string piped = plot_bytes(512, 9);
  vktest::write_file(floor, floor_data);
  vktest::write_file(roof, roof_data);

  RunResult r = plotq(
      {"submit", "-d", node_of(daemon_), "-q", "Q1", "--comment", "ground floor", floor, roof, "-"}, piped);
  // The log is shown along with plotq's messages, since a refusal may have its cause on the
  // daemon's side.
  ASSERT_EQ(r.status, 0) << r.err << daemon_.log();
  EXPECT_EQ(r.err, "");  // no terminal: no progress line
  const std::vector<std::string> jobs = lines(r.out);
  ASSERT_EQ(jobs.size(), 3u) << r.out;
  // rfind with position 0 can match just at the start, so this tests for the prefix "Q1-".
  for (const std::string& j : jobs) EXPECT_EQ(j.rfind("Q1-", 0), 0u) << j;

  // Each job file holds the file's bytes, completed to whole blocks.
  const std::string datas[] = {floor_data, roof_data, piped};
  // The jobs come out in the order of the operands, which lets datas be matched by index: floor
  // plan, roof, then standard input.
  for (std::size_t i = 0; i < 3; ++i) {
    char name[32];
    // The spool file is named by the job id padded to four digits: job 1 is /spool/j0001.plt.
    std::snprintf(name, sizeof name, "/spool/j%04d.plt", id_of(jobs[i]));
    const std::string stored = vktest::read_file(daemon_.data_dir() + name);
    // Rounds up to a multiple of 512: 1025 becomes 1536, 70000 becomes 70144 and 512 stays 512.
    ASSERT_EQ(stored.size(), (datas[i].size() + 511) / 512 * 512) << jobs[i];
    EXPECT_EQ(stored.substr(0, datas[i].size()), datas[i]) << jobs[i];
    // The padding must be zero bytes. The search starts just past the data, as the data may hold
    // zeros and other values itself; with no padding it finds nothing and passes too.
    EXPECT_EQ(stored.find_first_not_of('\0', datas[i].size()), std::string::npos) << jobs[i];
  }

  // One login for the three files, as a client of the product's applications.
  const std::string log = daemon_.log();
  std::size_t logins = 0;
  // The log was read before the next submit, which logs in again and would raise the count.
  for (std::size_t at = log.find("(kind 1)"); at != std::string::npos; at = log.find("(kind 1)", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << log;

  // A name relative to the current folder, as people type it.
  r = vktest::run_program(
      {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" submit -d \"$2\" -q Q1 'Floor plan.PLT'", folder,
       vktest::bin_path("plotq"), node_of(daemon_)},
      {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Ids go on from the earlier submit, so the new job has the number after the one from standard
  // input. The folder, program and node reach the shell as $0, $1 and $2, so the blanks in the
  // folder's name need no further quoting.
  EXPECT_EQ(r.out, "Q1-" + std::to_string(id_of(jobs[2]) + 1) + "\n");

  r = plotq({"jobs", "-d", node_of(daemon_), "-q", "Q1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["queue"], "Q1");
  ASSERT_EQ(doc["jobs"].size(), 4u) << r.out;
  EXPECT_EQ(doc["jobs"][0]["name"], "Floor plan.PLT");
  EXPECT_EQ(doc["jobs"][0]["comment"], "ground floor");
  EXPECT_EQ(doc["jobs"][1]["name"], "Roof Elevation -");  // the default name is cut to 16
  EXPECT_EQ(doc["jobs"][2]["name"], "stdin");
  EXPECT_EQ(doc["jobs"][3]["name"], "Floor plan.PLT");
  // No submit above gave a priority, copies, media or hold, so these are the values plotq and the
  // node settle on by default.
  for (const json& j : doc["jobs"]) {
    EXPECT_EQ(j["state"], "released");
    EXPECT_EQ(j["priority"], 50);
    EXPECT_EQ(j["copies"], 1);
    EXPECT_EQ(j["media"], 1);
  }
}

TEST_F(PlotqE2E, ShowsTheProgressLineOnATerminalOnly) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  const std::string file = dir_.file("big.plt");
  // 3 << 20 is exactly 3 MiB, which is the "3.0 MiB" looked for in the progress line.
  vktest::write_file(file, plot_bytes(3 << 20));
  // script(1) gives plotq a terminal for its standard output and error.
  const std::string command = vktest::bin_path("plotq") + " submit -d " + node_of(daemon_) + " -q Q1 " + file;
  RunResult r = vktest::run_program({"/usr/bin/script", "-qec", command, "/dev/null"},
                                    {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\r0 B of 3.0 MiB    0%"), std::string::npos) << r.out;
  // Searched for and not compared whole: the progress line shares this stream, and a terminal
  // turns the newline into a carriage return and newline.
  EXPECT_NE(r.out.find("Q1-1"), std::string::npos) << r.out;
  // The same submit without a terminal gives the bare job line, which scripts can read, and an
  // empty error stream.
  r = plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  EXPECT_EQ(r.out, "Q1-2\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PlotqE2E, ListingsMatchTheStatusServersApi) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q2", "Q3"}));
  ASSERT_TRUE(set_closed(daemon_, "Q3", 1));
  const std::string file = dir_.file("a.plt");
  vktest::write_file(file, plot_bytes(600));
  // The values differ from the defaults and from one another, so a field that is swapped or
  // dropped on the way shows up in the comparison.
  RunResult r = plotq({"submit", "-d", node_of(daemon_), "-q", "Q2", "--name", "with blanks", "--copies", "3",
                       "--priority", "7", "--media", "2", "--hold", file, file});
  ASSERT_EQ(r.status, 0) << r.err;

  r = plotq({"queues", "-d", node_of(daemon_), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json mine = json::parse(r.out);
  const json theirs = api(daemon_, "/api/queues");
  // api() gives a null or discarded value when the request fails. Stopping here reports that with
  // the log, before the members are looked up.
  ASSERT_TRUE(theirs.is_object()) << daemon_.log();
  ASSERT_EQ(mine["queues"].size(), theirs["queues"].size());
  // Queues are compared by index, so plotq must list them in the server's order as well as with
  // the same values.
  for (std::size_t i = 0; i < mine["queues"].size(); ++i) {
    const json& a = mine["queues"][i];
    const json& b = theirs["queues"][i];
    for (const char* k : {"name", "position", "open", "state", "tags", "jobs", "output"})
      EXPECT_EQ(a[k], b[k]) << k;
    // The plot port does not carry the despooler's activity text: null.
    EXPECT_TRUE(a["despooler"]["activity"].is_null());
    // Goes over plotq's own keys, so whatever it prints about the despooler must agree with the
    // server. The activity is left out because it was checked to be null above.
    for (const auto& [k, v] : a["despooler"].items()) {
      if (k != "activity") {
        EXPECT_EQ(v, b["despooler"][k]) << k;
      }
    }
  }
  // Index 2 is Q3, the queue closed at the start; "open" is the opposite of the closed flag set
  // there.
  EXPECT_EQ(mine["queues"][2]["open"], false);

  r = plotq({"jobs", "-d", node_of(daemon_), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json jobs = json::parse(r.out);
  const json q2 = api(daemon_, "/api/queues/Q2/jobs");
  ASSERT_EQ(jobs["jobs"].size(), 2u) << r.out;
  ASSERT_EQ(q2["jobs"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(jobs["jobs"][i]["queue"], "Q2");
    // Without -q plotq lists the jobs of all queues in one array and adds "queue" to tell them
    // apart. The server's answer is for the one queue in its path, so that key is left out of the
    // comparison.
    for (const auto& [k, v] : jobs["jobs"][i].items())
      if (k != "queue") {
        EXPECT_EQ(v, q2["jobs"][i][k]) << k;
      }
  }
  EXPECT_EQ(jobs["jobs"][0]["name"], "with blanks");
  EXPECT_EQ(jobs["jobs"][0]["state"], "held");
  EXPECT_EQ(jobs["jobs"][0]["copies"], 3);

  // The texts: a header, then a line per queue or job.
  r = plotq({"queues", "-d", node_of(daemon_)});
  ASSERT_EQ(r.status, 0) << r.err;
  // No despooler was started, so the three are down. Held jobs count in JOBS, which is why Q2
  // shows 2.
  EXPECT_EQ(r.out,
            "QUEUE            DESPOOLER ACCESS  JOBS  TAGS\n"
            "Q1               down      open       0  (Stopped) (Down)\n"
            "Q2               down      open       2  (Stopped) (Down)\n"
            "Q3               down      closed     0  (Stopped) (Closed) (Down)\n");
  r = plotq({"status", "-d", node_of(daemon_)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "QUEUE            DESPOOLER REASON\n"
            "Q1               down      despooler not started\n"
            "Q2               down      despooler not started\n"
            "Q3               down      despooler not started; closed to new jobs\n");
  r = plotq({"jobs", "-d", node_of(daemon_), "-q", "Q2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> text = lines(r.out);
  // The header and one line for each of the two held jobs.
  ASSERT_EQ(text.size(), 3u) << r.out;
  EXPECT_EQ(text[0], "JOB                    NAME             STATE    PRIORITY COPIES MEDIA  COMMENT");
  EXPECT_NE(text[1].find(" with blanks      held            7      3     2  "), std::string::npos) << text[1];
}

TEST_F(PlotqE2E, CancelsHoldsAndReleasesOwnJobs) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q2"}));
  const std::string file = dir_.file("b.plt");
  vktest::write_file(file, plot_bytes(100));
  // The queue as the console names it, whatever the case written.
  RunResult r = plotq({"submit", "-d", node_of(daemon_), "-q", "q1", file, file, file});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> ids = lines(r.out);
  ASSERT_EQ(ids, (std::vector<std::string>{"Q1-1", "Q1-2", "Q1-3"}));
  // The second job's id without its queue, "2" here, to show that commands also take a plain ID.
  const std::string bare = std::to_string(id_of(ids[1]));

  // Each job's id and state, in id order (held jobs plot after released ones).
  RunResult l;
  auto states = [&] {
    std::vector<std::string> s;
    l = plotq({"jobs", "-d", node_of(daemon_), "--json"});
    const json doc = json::parse(l.out);
    for (const json& j : doc["jobs"])
      s.push_back(std::to_string(j["id"].get<int>()) + " " + j["state"].get<std::string>());
    // This sorts text and not numbers: "10 held" would come before "2 held". The order matches the
    // ids as long as they have the same number of digits, as 1 to 3 do here.
    std::sort(s.begin(), s.end());
    return s;
  };
  r = plotq({"hold", "-d", node_of(daemon_), ids[0], bare});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(states(), (std::vector<std::string>{std::to_string(id_of(ids[0])) + " held", bare + " held",
                                                std::to_string(id_of(ids[2])) + " released"}))
      << l.out << l.err;
  r = plotq({"release", "-d", node_of(daemon_), ids[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  // One of these is released and the other held; both can be cancelled by their owner.
  r = plotq({"cancel", "-d", node_of(daemon_), ids[2], bare});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(states(), (std::vector<std::string>{std::to_string(id_of(ids[0])) + " released"}));

  // A job that is not there (or not in the queue named) fails; the others still go.
  r = plotq(
      {"cancel", "-d", node_of(daemon_), ids[2], "Q2-" + std::to_string(id_of(ids[0])), "NOQ-1", ids[0]});
  // Q1-3 is already gone, job 1 exists but in Q1 and not Q2, and NOQ is no queue at all. The last
  // operand is good, yet one failure is enough for status 1. The messages keep the order of the
  // operands.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plotq: " + ids[2] + ": no such job\nplotq: Q2-" + std::to_string(id_of(ids[0])) +
                       ": no such job\nplotq: NOQ-1: no queue NOQ on the plot node " + node_of(daemon_) +
                       "\n");
  // An empty list proves that the good operand after the three bad ones was still carried out.
  EXPECT_TRUE(states().empty());
}

TEST_F(PlotqE2E, RefusalsNameTheirCause) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "QC"}));
  ASSERT_TRUE(set_closed(daemon_, "QC", 1));
  const std::string good = dir_.file("good.plt");
  const std::string text = dir_.file("notes.txt");
  const std::string empty = dir_.file("empty.plt");
  vktest::write_file(good, plot_bytes(64));
  vktest::write_file(text, "not a plot\n");
  vktest::write_file(empty, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;   // the messages, in order
    std::size_t jobs;  // lines on standard output
  };
  const std::string n = node_of(daemon_);
  // The first two rows fail on the queue, so the good file is not submitted either. In the third
  // the queue is fine and the files are judged one by one: "notes.txt" starts with 'n', the next
  // is empty, one is absent and one is a folder, while good.plt still becomes a job. That gives
  // one output line together with status 1.
  const Case cases[] = {
      {{"-q", "QC", good}, 1, "plotq: queue QC is closed: it takes no new jobs; nothing was submitted\n", 0},
      {{"-q", "QX", good}, 1, "plotq: no queue QX on the plot node " + n + "; nothing was submitted\n", 0},
      {{"-q", "Q1", text, good, empty, dir_.file("absent.plt"), dir_.path()},
       1,
       "plotq: " + text + ": not a generic plot file (its first byte is none of F3, 01, E2 hexadecimal)\n" +
           "plotq: " + empty + ": the file is empty; nothing was submitted\n" +
           "plotq: " + dir_.file("absent.plt") + ": No such file or directory\n" + "plotq: " + dir_.path() +
           ": Is a directory\n",
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"submit", "-d", n};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = plotq(args);
    // args[1] is the queue name after "-q", which tells the rows apart in a failure message. A new
    // row must keep that layout.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(lines(r.out).size(), c.jobs) << r.out;
  }
}

// Polls f every 25 ms for at most 5 s.
template <class F>
bool wait_for(F f) {
  // The 200 turns of 25 ms add up to 5 s of sleep; the time f itself takes comes on top, and here
  // f runs a whole plotq. f is tried before the first sleep. Running out of time just returns
  // false, so callers must assert the result.
  for (int k = 0; k < 200; ++k) {
    if (f()) return true;
    usleep(25 * 1000);
  }
  return false;
}

TEST(PlotqDespooler, StatusReasonsAndTheActiveJob) {
  // 20 bytes a second: the first job stays active for the whole test.
  VK_DAEMON(d, std::vector<std::string>{"--throttle", "20"});
  vktest::ScopedTempDir out;
  ASSERT_TRUE(vktest::add_queues(d, {"Q1", "Q2"}, out.path()));
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("slow.plt");
  // At 20 bytes a second 4096 bytes take over 200 seconds, far longer than the steps below. With a
  // much smaller file or a higher rate the job could finish before the cancel and the stop.
  vktest::write_file(file, plot_bytes(4096));
  ASSERT_EQ(plotq({"submit", "-d", node_of(d), "-q", "Q1", file, file}).out, "Q1-1\nQ1-2\n");
  // Job numbers run across the queues of a node: after Q1-1 and Q1-2 the first job of Q2 is 3.
  ASSERT_EQ(plotq({"submit", "-d", node_of(d), "-q", "Q2", "--hold", file}).out, "Q2-3\n");
  // The queues are started after the jobs are in, so Q1 has work at once, while Q2 has nothing but
  // a held job and must say that it is idle for that reason.
  ASSERT_EQ(vktest::run_qadmin(d.node(), "start q1\nstart q2\nbye\n").status, 0);
  // Runs plotq status afresh at every call and returns the row of one queue, or an empty string if
  // there is none. The blank added to the name keeps "Q1" from matching a queue such as "Q10".
  auto status_line = [&](const std::string& queue) {
    for (const std::string& l : lines(plotq({"status", "-d", node_of(d)}).out))
      if (l.rfind(queue + " ", 0) == 0) return l;
    return std::string();
  };
  // The start takes effect some time after the console returns, so the state is polled first and
  // the exact text compared afterwards.
  ASSERT_TRUE(wait_for([&] { return status_line("Q1").find("plotting") != std::string::npos; }))
      << status_line("Q1");
  EXPECT_EQ(status_line("Q1"), "Q1               running   plotting Q1-1");
  EXPECT_EQ(status_line("Q2"), "Q2               running   idle: every job is held");

  // The first job is active and refused, the second is waiting and goes. Hence status 1 with a
  // single message, and one active job left in the listing.
  RunResult r = plotq({"cancel", "-d", node_of(d), "Q1-1", "Q1-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plotq: Q1-1: the job is being plotted; only an operator can stop it\n");
  r = plotq({"jobs", "-d", node_of(d), "-q", "Q1", "--json"});
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["jobs"].size(), 1u) << r.out;
  EXPECT_EQ(doc["jobs"][0]["state"], "active");

  // A stop at once leaves the job stopped part-way.
  ASSERT_EQ(vktest::run_qadmin(d.node(), "stop q1\nbye\n").status, 0);
  // The stop is waited for like the start. The job stays in the queue and is counted as stopped,
  // as the JSON check below shows.
  ASSERT_TRUE(wait_for([&] { return status_line("Q1").find("part-way") != std::string::npos; }))
      << status_line("Q1");
  EXPECT_EQ(status_line("Q1"), "Q1               stopped   job Q1-1 stopped part-way");
  r = plotq({"queues", "-d", node_of(d), "--json"});
  EXPECT_EQ(json::parse(r.out)["queues"][0]["jobs"]["stopped"], 1) << r.out;
}

TEST(PlotqSpool, AFullSpoolIsNamed) {
  // The file below is 64 KiB, sixteen times this quota, so the spool fills while its data is being
  // sent.
  VK_DAEMON(d, {"--max-spool-bytes", "4096"});
  ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
  vktest::ScopedTempDir dir;
  const std::string big = dir.file("big.plt");
  vktest::write_file(big, plot_bytes(64 * 1024));
  RunResult r = plotq({"submit", "-d", node_of(d), "-q", "Q1", big});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "plotq: " + big +
                ": the plot node refused the file's data: its spool is full (the spool quota or its disk)\n");
  // A job whose data was refused must not be printed, or a script would take its id for a
  // submitted job.
  EXPECT_EQ(r.out, "");
}

TEST(PlotqNode, IPv6AndTheDefaultNode) {
  // One listener on the IPv6 wildcard address must serve both families: the test reaches the same
  // port through [::1] and through 127.0.0.1.
  VK_DAEMON(d, {"--listen", "::"});
  ASSERT_TRUE(vktest::add_queues(d, {"Q6"}));
  const std::string port = std::to_string(d.port());
  RunResult r = plotq({"queues", "-d", "[::1]:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading newline ties the match to the start of a row after the header.
  EXPECT_NE(r.out.find("\nQ6 "), std::string::npos) << r.out;
  // VKSY_PLOT_NODE in either form, and -d over it.
  r = plotq({"queues"}, "", {"VKSY_PLOT_NODE=127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  r = plotq({"queues"}, "", {"VKSY_PLOT_NODE=" + d.node()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing listens on this port, so the command below can succeed only if -d wins over the
  // variable.
  vktest::ReservedPort closed(0);
  r = plotq({"queues", "-d", "127.0.0.1:" + port}, "",
            {"VKSY_PLOT_NODE=127.0.0.1:" + std::to_string(closed.port())});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(PlotqNode, AnUnreachableNodeExitsThreeAndStartsNoDaemon) {
  vktest::ReservedPort closed(0);
  ASSERT_TRUE(closed.ok());
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("c.plt");
  vktest::write_file(file, plot_bytes(10));
  const std::string node = "127.0.0.1:" + std::to_string(closed.port());
  // Commands that send, list and change must give the same message and status, so scripts can tell
  // an unreachable node (3) from a refused request (1).
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"submit", "-d", node, "-q", "Q1", file}, {"jobs", "-d", node}, {"cancel", "-d", node, "Q1-1"}}) {
    RunResult r = plotq(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err,
              "plotq: cannot reach the plot node " + node + ": Cannot connect to host: Connection refused\n")
        << args[0];
    EXPECT_EQ(r.out, "");
  }
  // This machine's own node, with nothing listening, is not started: the
  // daemon program it would start leaves a mark.
  char host[256] = {};
  // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
  // gethostname cuts it off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string mark = dir.file("started");
  const std::string fake = dir.file("virader");
  vktest::write_file(fake, "#!/bin/sh\ntouch " + mark + "\n");
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  RunResult r = plotq({"status", "-d", std::string(host) + ":" + std::to_string(closed.port())}, "",
                      {"VKSY_PLOT_DAEMON=" + fake});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(vktest::file_exists(mark));
  // Names under .invalid are reserved and do not resolve, so this tests the lookup failure, which
  // shares status 3 with a refused connection.
  r = plotq({"queues", "-d", "nohost.invalid"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Unknown host"), std::string::npos) << r.err;
}

TEST(PlotqNode, AConnectionLostMidwayExitsThree) {
  VK_DAEMON(d);
  ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
  vktest::ScopedTempDir dir;
  const std::string file = dir.file("d.plt");
  vktest::write_file(file, plot_bytes(10));
  // Standard input that never ends: the daemon goes away mid-upload.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forked by hand because the test has to feed the pipe and kill the daemon while plotq is
  // running.
  const pid_t child = fork();
  if (child == 0) {
    // The pipe becomes standard input, then both original ends are closed. A write end left open
    // in plotq itself would keep its input from ever ending.
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    const std::string plotq_path = vktest::bin_path("plotq");
    const std::string node = node_of(d);
    setenv("VKSY_PLOT_TIMEOUT", "5", 1);
    execl(plotq_path.c_str(), "plotq", "submit", "-d", node.c_str(), "-q", "Q1", file.c_str(), "-",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. 127 cannot pass for the expected 3, and _exit skips the exit
    // handlers copied from the test process.
    _exit(127);
  }
  // The parent keeps just the write end. As long as that is open, plotq waits for more input and
  // its upload stays unfinished.
  close(fds[0]);
  // Starts with the mark byte, so standard input passes the first-byte check and its upload can
  // begin, and then stalls for want of more data.
  const std::string head = plot_bytes(2048);
  ASSERT_EQ(write(fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Let the first file through and the upload of standard input begin.
  for (int i = 0; i < 100 && d.log().find("create") == std::string::npos; ++i) usleep(50 * 1000);
  usleep(300 * 1000);
  // The order matters: the daemon dies first, then more data arrives so that plotq has something
  // to send over the lost connection, then closing the pipe ends the input.
  d.kill_hard();
  const std::string more = plot_bytes(4096);
  (void)!write(fds[1], more.data(), more.size());
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Rules out a death by a signal: plotq must notice the loss and leave with its own status 3.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(PlotqUsage, ErrorsExitTwoBeforeAnythingIsSent) {
  // Every row would otherwise reach this closed port and exit 3.
  vktest::ReservedPort closed(0);
  const std::string n = "127.0.0.1:" + std::to_string(closed.port());
  // err holds just the part that differs; the loop adds the "plotq: " prefix and the "Try 'plotq
  // --help'." line.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The limits are tried just outside their ranges: 0 copies where 1 is the least, a name of 17
  // characters where 16 fit, job id 10000, and ports 0 and 65536. A new row should hold a single
  // mistake, since the whole error text is compared.
  const Case cases[] = {
      {{}, "no command given"},
      {{"print", "a.plt"}, "'print' is not a command"},
      {{"submit", "-d", n, "a.plt"}, "submit needs a queue (-q QUEUE)"},
      {{"submit", "-d", n, "-q", "Q1"}, "submit needs a file (or '-' for standard input)"},
      {{"submit", "-d", n, "-q", "Q1", "-", "-"}, "standard input ('-') can be submitted once"},
      {{"submit", "-d", n, "-q", "Q1", "--copies", "0", "a"},
       "--copies must be a whole number from 1 to 9999"},
      {{"submit", "-d", n, "-q", "Q1", "--priority=x", "a"},
       "--priority must be a whole number from 1 to 9999"},
      {{"submit", "-d", n, "-q", "Q1", "--name", "seventeen chars!!", "a"},
       "the job name is longer than 16 characters"},
      {{"submit", "-d", n, "-q", "Q,1", "a"}, "'Q,1' is not a queue name"},
      {{"submit", "-d", n, "-q"}, "option '-q' needs a value"},
      {{"jobs", "-d", n, "--hold"}, "option '--hold' does not go with 'jobs'"},
      {{"jobs", "-d", n, "--json=yes"}, "option '--json' takes no value"},
      {{"jobs", "-d", n, "--bogus"}, "unknown option '--bogus'"},
      {{"queues", "-d", n, "extra"}, "'extra': queues takes no operands"},
      {{"cancel", "-d", n}, "cancel needs a job (QUEUE-ID or ID)"},
      {{"cancel", "-d", n, "Q1-"}, "'Q1-' is not a job (QUEUE-ID or ID)"},
      {{"release", "-d", n, "Q1-10000"}, "'Q1-10000' is not a job (QUEUE-ID or ID)"},
      {{"status", "-d", "host:0"}, "'0' is not a TCP port number (1 to 65535)"},
      {{"status", "-d", "host:65536"}, "'65536' is not a TCP port number (1 to 65535)"},
      {{"status", "-d", "[::1"}, "'[::1' is not a node (HOST, HOST:PORT or [IPv6]:PORT)"},
      {{"jobs", "-d", n, "--mine", "--http", "8365"},
       "--http takes ADDR:PORT, [IPv6]:PORT or :PORT, not '8365'"},
  };
  for (const Case& c : cases) {
    RunResult r = plotq(c.args);
    // The first row has no arguments, so args[0] must not be read there.
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
    EXPECT_EQ(r.err, "plotq: " + c.err + "\nTry 'plotq --help'.\n") << shown;
    EXPECT_EQ(r.out, "");
  }
  RunResult r = plotq({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: plotq submit", 0), 0u) << r.out;
  // --version answers after a command too, and without a node being given or reached.
  r = plotq({"jobs", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "plotq 1.0.0\n");
}

TEST_F(PlotqE2E, MineNeedsTheStatusServersOwners) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  const std::string file = dir_.file("m.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file}).status, 0);
  // Neither --http nor VKSY_HTTP is given, so plotq must say what it needs and not list
  // everybody's jobs.
  RunResult r = plotq({"jobs", "-d", node_of(daemon_), "--mine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "plotq: --mine needs the owners the node's status server reports: give --http ADDR:PORT or set "
            "VKSY_HTTP\n");
  const json listed = api(daemon_, "/api/queues/Q1/jobs");
  ASSERT_EQ(listed["jobs"].size(), 1u);
  // The rest holds only for a status server without owners in its job list; with one that reports
  // them, --mine would work.
  if (listed["jobs"][0].contains("owner")) GTEST_SKIP() << "this daemon reports owners";
  r = plotq({"jobs", "-d", node_of(daemon_), "--mine", "--json"}, "",
            {"VKSY_HTTP=:" + std::to_string(daemon_.http_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "plotq: the node's status server does not report the owners of jobs; --mine cannot tell which are "
      "yours\n");
}

// A status server that reports owners (as the daemon's will), in front of a
// real plot port: --mine keeps the jobs whose owner is this user.
TEST_F(PlotqE2E, MineKeepsTheJobsTheStatusServerCallsOurs) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "Q/2"}));
  const std::string me = std::to_string(geteuid());
  const passwd* pw = getpwuid(geteuid());
  // A user id may have no entry in the user database, as is common in containers; the number then
  // serves as the name.
  const std::string name = pw != nullptr ? pw->pw_name : me;
  // Builds a job with the fields plotq reads from a listing. The owner is passed as JSON because
  // the rows below need it both as text and as a number.
  auto job = [](int id, json owner) {
    return json{{"position", id}, {"id", id},        {"name", "J" + std::to_string(id)},
                {"comment", ""},  {"state", "held"}, {"released", false},
                {"priority", 50}, {"copies", 1},     {"media", 1},
                {"owner", owner}};
  };
  httplib::Server server;
  std::vector<std::string> paths;
  // The handler runs on the server's threads while the test reads paths on its own, so both sides
  // take this lock.
  std::mutex mu;
  // The group (.+) also matches a slash, which lets the queue Q/2 arrive whole as matches[1].
  server.Get(R"(/api/queues/(.+)/jobs)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(req.path);
    }
    json jobs = json::array();
    if (req.matches[1] == "Q1") {
      // These are the ways an owner may be written: login name, "uid N", a plain number, and "name
      // (uid N)" below. Jobs 1, 3, 4 and 6 are this user's; 2 and 5 belong to others and must be
      // dropped.
      jobs = {job(1, name), job(2, "uid 4242"), job(3, json(geteuid())), job(4, "uid " + me)};
    } else {
      jobs = {job(5, "someone"), job(6, name + " (uid " + me + ")")};
    }
    res.set_content(json{{"queue", "x"}, {"jobs", jobs}}.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // Stops the server and joins its thread on every way out, including an early return from a
  // failed ASSERT; destroying a thread that is still joinable would end the whole test program. It
  // is declared after server and serving, so it is destroyed before them.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};  // the socket listens from the bind: no wait for the thread

  RunResult r =
      plotq({"jobs", "-d", node_of(daemon_), "--mine", "--json", "--http", ":" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int> ids;
  std::vector<std::string> queues;
  const json mine = json::parse(r.out);
  for (const json& j : mine["jobs"]) {
    ids.push_back(j["id"]);
    queues.push_back(j["queue"]);
  }
  // The queues in the node's (name) order.
  EXPECT_EQ(ids, (std::vector<int>{6, 1, 3, 4}));
  EXPECT_EQ(queues, (std::vector<std::string>{"Q/2", "Q1", "Q1", "Q1"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    // One request for each queue, in the same order, and none repeated.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/queues/Q/2/jobs", "/api/queues/Q1/jobs"}));
  }
  r = plotq({"jobs", "-d", node_of(daemon_), "-q", "Q/2", "--mine"}, "",
            {"VKSY_HTTP=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  // A header and one job: of the two jobs in Q/2, number 5 is someone else's.
  ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(lines(r.out)[1].rfind("Q/2-6 ", 0), 0u) << r.out;
}

// The daemon keeps job owners (shown as "owner" by the status server's job
// list): --mine lists only the caller's.
TEST_F(PlotqE2E, MineListsOnlyOwnJobs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to submit as two users";
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  // The two users below own neither the folder nor the file, so they need the right to enter the
  // one and read the other; otherwise the submits would fail before reaching the node.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string file = dir_.file("own.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // Runs plotq under a numeric user and group id with no further groups. No account with that
  // number has to exist. VKSY_HTTP is set so that --mine finds the owners.
  auto as = [&](int uid, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups",
                                  vktest::bin_path("plotq")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vktest::run_program(argv, {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat",
                                      "VKSY_HTTP=127.0.0.1:" + std::to_string(daemon_.http_port())});
  };
  RunResult a = as(54321, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  RunResult b = as(54322, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  RunResult r = as(54321, {"jobs", "-d", node_of(daemon_), "--mine", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  // Both users submitted the same file to the same queue, so the owner is what separates the jobs;
  // the one left must be the first user's.
  ASSERT_EQ(doc["jobs"].size(), 1u) << r.out;
  EXPECT_EQ(doc["jobs"][0]["id"], id_of(lines(a.out)[0]));
}

// The daemon refuses DELETE to anyone but the job's owner (or an operator)
// with the request's failure status, which plotq names.
// Two numeric users of this machine, each a peer the daemon tells apart.
TEST_F(PlotqE2E, CancelOfAnotherUsersJobIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to submit as two users";
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string file = dir_.file("theirs.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  auto as = [&](int uid, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups",
                                  vktest::bin_path("plotq")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vktest::run_program(argv, {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  };
  RunResult a = as(54321, {"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  ASSERT_EQ(a.status, 0) << a.err;
  // at() throws if the submit printed nothing, where [0] would be undefined.
  const std::string job = lines(a.out).at(0);
  RunResult r = as(54322, {"cancel", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "plotq: " + job + ": the plot node refused to delete it (only the job's owner may cancel it)\n");
  // Holding is refused to a stranger as well; just the status is checked here.
  r = as(54322, {"hold", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 1);
  // The owner's cancel succeeds, which shows that the job outlived both refused requests and that
  // they failed because of who asked.
  r = as(54321, {"cancel", "-d", node_of(daemon_), job});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// The completions bash offers for line (the cursor at its end), with plotq
// from the build on the path: one per line, sorted.
std::string complete(const std::string& line) {
  // Sets by hand the variables bash gives a completion function, then calls _plotq and prints
  // COMPREPLY. read drops the blank at the end of a line, so an empty last word is added for it:
  // "plotq submit -q " gives four words and COMP_CWORD 3. read splits at white space alone, so
  // HOST:PORT stays one word.
  const std::string script = std::string("source ") + VK_SOURCE_DIR +
                             "/completions/plotq\n"
                             "COMP_LINE=$1; COMP_POINT=${#1}\n"
                             "read -ra COMP_WORDS <<<\"$1\"\n"
                             "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_plotq\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
  // The program's folder goes first on PATH, so a plotq run by the completion is the one under
  // test and not an installed one.
  const std::string bin = vktest::bin_path("plotq");
  const RunResult r = vktest::run_program({"/bin/bash", "-c", script, "bash", line},
                                          {"PATH=" + bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin",
                                           "VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent"});
  return r.out;
}

TEST_F(PlotqE2E, BashCompletesCommandsOptionsQueuesAndJobs) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "PLOTTER2"}));
  const std::string file = dir_.file("e.plt");
  vktest::write_file(file, plot_bytes(10));
  ASSERT_EQ(plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file}).out, "Q1-1\n");
  const std::string n = node_of(daemon_);
  EXPECT_EQ(complete("plotq s"), "status\nsubmit\n");
  EXPECT_EQ(complete("plotq submit --c"), "--comment\n--copies\n");
  // Options that belong to submit, such as --hold and --copies, must not be offered for jobs.
  EXPECT_EQ(complete("plotq jobs --"), "--help\n--http\n--json\n--mine\n--node\n--queue\n--version\n");
  // The names come from the node on the command line, so this also shows that the completion picks
  // up the value of -d. The next line does the same with -d before the command.
  EXPECT_EQ(complete("plotq submit -d " + n + " -q "), "PLOTTER2\nQ1\n");
  EXPECT_EQ(complete("plotq -d " + n + " jobs --queue P"), "PLOTTER2\n");
  EXPECT_EQ(complete("plotq cancel -d " + n + " "), "Q1-1\n");
  EXPECT_EQ(complete("plotq submit -q Q1 " + dir_.path() + "/e"), dir_.path() + "/e.plt\n");
}

}  // namespace
