// Several jobs' uploads sent in one flight on one connection: every reply in
// request order and byte for byte the serial exchange's, every answered
// job in the store, failures answered as the serial path answers them, and
// no wait for requests that have not arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

// A reply as it came: status and text.
struct Answer {
  int status = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.status << " '" << a.text << "'";
}

// Reads n replies; a missing one ends the list early.
std::vector<Answer> read_answers(Client& c, int n, int timeout_ms = 5000) {
  std::vector<Answer> out;
  for (int i = 0; i < n && c.read_reply(timeout_ms); ++i)
    out.push_back({c.status(), {c.text(), static_cast<std::size_t>(c.text_len())}});
  return out;
}

// One job of a script: its data, and the queues its create and submit name.
struct ScriptJob {
  std::string data;
  std::string queue = "Q1";
  std::string submit_queue;
};

std::string frames_of(const std::vector<ScriptJob>& jobs) {
  std::string out;
  for (std::size_t k = 0; k < jobs.size(); ++k)
    out += upload_frames(jobs[k].queue, jobs[k].data, {"J" + std::to_string(k), 1, 50, 1, 0, ""},
                         jobs[k].submit_queue);
  return out;
}

int replies_of(const std::vector<ScriptJob>& jobs) {
  int n = 0;
  for (const auto& j : jobs) n += upload_replies(j.data);
  return n;
}

// Splits a run of frames into its frames.
std::vector<std::string> split_frames(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 3 <= bytes.size();) {
    const std::size_t n = static_cast<unsigned char>(bytes[at + 1]) | static_cast<std::size_t>(bytes[at + 2])
                                                                          << 8;
    out.push_back(bytes.substr(at, 3 + n));
    at += 3 + n;
  }
  return out;
}

// A node with queue Q1 open and queue Q2 closed, on a connection logged in.
struct Node {
  explicit Node(std::vector<std::string> args = {}) : d(std::move(args)) {
    if (!d.ok()) return;
    c = std::make_unique<Client>(d.port());
    ok = c->login() == 0 && add_queue(*c, make_profile("Q1", 3, "", out.path())) == 0 &&
         add_queue(*c, make_profile("Q2", 3, "", out.path())) == 0 &&
         c->request(PQ_REQ_SET_CLOSED, " %S %d ", "Q2", 1) == 0;
  }
  vktest::ScopedTempDir out;
  vktest::Daemon d;
  std::unique_ptr<Client> c;
  bool ok = false;
};

std::vector<ScriptJob> small_jobs(int n) {
  std::vector<ScriptJob> jobs;
  for (int k = 0; k < n; ++k) {
    std::string data = plot_data(1024, static_cast<char>('a' + k % 26));
    jobs.push_back({data, "Q1", ""});
  }
  return jobs;
}

}  // namespace

// Twenty jobs, small ones and a large one among them, in one write, then a
// queue fetch: the replies in order, the ids in order, every job stored
// whole, and the fetch (answered after the submissions were committed)
// counting them all.
TEST(DaemonPipeline, JobsInOneFlightAreAllAnsweredInOrderAndStored) {
  Node n;
  ASSERT_TRUE(n.ok) << n.d.log();
  std::vector<ScriptJob> jobs = small_jobs(20);
  jobs[7].data = plot_data(96 * 1024, 'L');
  char none[16] = {}, any[4] = {};
  ASSERT_TRUE(n.c->send_raw(
      frames_of(jobs) + request_frame(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, "Q1") +
      request_frame(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none, 4, any, 0, 0)));
  const auto answers = read_answers(*n.c, replies_of(jobs) + 2);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(replies_of(jobs) + 2)) << n.d.log();
  std::size_t at = 0;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    SCOPED_TRACE("job " + std::to_string(k));
    const int blocks = upload_replies(jobs[k].data) - 3;
    for (int r = 0; r < blocks + 2; ++r) EXPECT_EQ(answers[at++].status, 0);
    EXPECT_EQ(answers[at++].status, static_cast<int>(k) + 1) << "the submit's reply, the new job's id";
  }
  EXPECT_EQ(answers[at].status, 0) << "the queue fetch";
  const JobReply walk = decode_job(*n.c, answers.back().status);
  EXPECT_EQ(walk.status, 0);
  EXPECT_EQ(walk.count, static_cast<int>(jobs.size())) << "the walk after the flight sees every job";
  Client other(n.d.port());
  ASSERT_EQ(other.login(), 0);
  const auto listed = list_jobs(other, "Q1");
  ASSERT_EQ(listed.size(), jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    EXPECT_EQ(listed[k].id, static_cast<int>(k) + 1);
    EXPECT_EQ(listed[k].name, "J" + std::to_string(k));
    std::string saved;
    EXPECT_EQ(download(other, "Q1", listed[k].id, saved), -23);
    EXPECT_EQ(saved.substr(0, jobs[k].data.size()), jobs[k].data) << "job " << k;
  }
}

// A failure at job k of N: the same requests sent in one write to one
// fresh node and one by one (each reply awaited) to another get the same
// replies, byte for byte; the jobs before and after it are stored.
TEST(DaemonPipeline, AFailureAtOneJobIsAnsweredAsTheSerialPathAnswersIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(ScriptJob&)> spoil;
    int stored;  // jobs of the eight stored
  };
  const std::vector<Case> cases = {
      {"submitted to a closed queue", {}, [](ScriptJob& j) { j.submit_queue = "Q2"; }, 7},
      {"not a plot file", {}, [](ScriptJob& j) { j.data[0] = 0x02; }, 7},
      {"past the spool quota",
       {"--max-spool-bytes", "20480"},
       [](ScriptJob& j) { j.data = plot_data(24 * 1024); },
       7},
      {"created in a queue that does not exist", {}, [](ScriptJob& j) { j.queue = "NOSUCH"; }, 7},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<ScriptJob> jobs = small_jobs(8);
    tc.spoil(jobs[3]);
    const std::string frames = frames_of(jobs);
    Node piped(tc.args), serial(tc.args);
    ASSERT_TRUE(piped.ok && serial.ok) << piped.d.log() << serial.d.log();
    ASSERT_TRUE(piped.c->send_raw(frames));
    auto in_flight = read_answers(*piped.c, replies_of(jobs));
    std::vector<Answer> one_by_one;
    for (const std::string& f : split_frames(frames)) {
      ASSERT_TRUE(serial.c->send_raw(f));
      auto a = read_answers(*serial.c, 1);
      ASSERT_EQ(a.size(), 1u);
      one_by_one.push_back(a[0]);
    }
    // The create's reply names the upload under each node's own folder.
    for (auto* answers : {&in_flight, &one_by_one}) {
      const std::string& dir = answers == &in_flight ? piped.d.data_dir() : serial.d.data_dir();
      for (Answer& a : *answers)
        for (std::size_t at; (at = a.text.find(dir)) != std::string::npos;)
          a.text.replace(at, dir.size(), "DIR");
    }
    EXPECT_EQ(in_flight, one_by_one) << piped.d.log();
    EXPECT_EQ(list_jobs(*piped.c, "Q1").size(), static_cast<std::size_t>(tc.stored));
    EXPECT_EQ(list_jobs(*serial.c, "Q1").size(), static_cast<std::size_t>(tc.stored));
  }
}

// A peer that sends one job and only the start of the next (up to the
// create, or part of a frame) and then waits: the first job is committed
// and answered, with the replies to what did arrive, at once; the rest of
// the second job then completes it.
TEST(DaemonPipeline, APeerThatStopsHalfwayIsAnsweredWithoutWaiting) {
  for (const std::size_t cut : {std::size_t{0}, std::size_t{200}}) {
    SCOPED_TRACE("cut " + std::to_string(cut) + " bytes into the first block write");
    Node n;
    ASSERT_TRUE(n.ok) << n.d.log();
    const auto jobs = small_jobs(2);
    const std::string first = frames_of({jobs[0]});
    const std::string second = upload_frames("Q1", jobs[1].data, {"J1", 1, 50, 1, 0, ""});
    const auto parts = split_frames(second);
    const std::size_t head = parts[0].size() + cut;  // the create, and cut bytes of the next frame
    ASSERT_TRUE(n.c->send_raw(first + second.substr(0, head)));
    const auto answers = read_answers(*n.c, upload_replies(jobs[0].data) + 1, 10000);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(upload_replies(jobs[0].data) + 1)) << n.d.log();
    EXPECT_EQ(answers[upload_replies(jobs[0].data) - 1].status, 1) << "job 1's id";
    EXPECT_EQ(answers.back().status, 0) << "the second create";
    {
      Client other(n.d.port());
      ASSERT_EQ(other.login(), 0);
      EXPECT_EQ(list_jobs(other, "Q1").size(), 1u) << "the answered job is stored";
    }
    ASSERT_TRUE(n.c->send_raw(second.substr(head)));
    const auto rest = read_answers(*n.c, upload_replies(jobs[1].data) - 1);
    ASSERT_EQ(rest.size(), static_cast<std::size_t>(upload_replies(jobs[1].data) - 1));
    EXPECT_EQ(rest.back().status, 2);
    EXPECT_EQ(list_jobs(*n.c, "Q1").size(), 2u);
  }
}

// Stress, bounded in time, fixed seed: connections sending pipelines of
// random lengths at once, their submissions committed in groups of their
// own and across connections; every id given once, every answered job
// stored with its own data.
TEST(DaemonPipeline, ConcurrentPipelinesGiveDistinctIdsAndStoreEveryJob) {
  Node n;
  ASSERT_TRUE(n.ok) << n.d.log();
  constexpr int kClients = 6, kRounds = 6;
  std::mutex mu;
  std::map<int, std::string> stored;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int w = 0; w < kClients; ++w) {
    clients.emplace_back([&, w] {
      std::mt19937 rng(20270104u + static_cast<unsigned>(w));
      Client c(n.d.port());
      if (c.login() != 0) {
        std::lock_guard lk(mu);
        faults.push_back("login");
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        std::vector<ScriptJob> jobs;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) {
          std::string data = plot_data(512 * (1 + rng() % 4));
          const std::string tag =
              "w" + std::to_string(w) + "r" + std::to_string(round) + "k" + std::to_string(k);
          std::memcpy(data.data() + 1, tag.data(), tag.size());
          jobs.push_back({data, "Q1", ""});
        }
        if (!c.send_raw(frames_of(jobs))) break;
        const auto answers = read_answers(c, replies_of(jobs));
        std::lock_guard lk(mu);
        if (answers.size() != static_cast<std::size_t>(replies_of(jobs))) {
          faults.push_back("replies missing");
          return;
        }
        std::size_t at = 0;
        for (const auto& j : jobs) {
          at += static_cast<std::size_t>(upload_replies(j.data));
          const int id = answers[at - 1].status;
          if (id <= 0 || !stored.emplace(id, j.data).second) faults.push_back("id " + std::to_string(id));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(faults.empty()) << faults.front() << "\n" << n.d.log();
  const auto listed = list_jobs(*n.c, "Q1");
  EXPECT_EQ(listed.size(), stored.size());
  for (const auto& j : listed) {
    std::string saved;
    ASSERT_EQ(download(*n.c, "Q1", j.id, saved), -23);
    ASSERT_TRUE(stored.count(j.id)) << j.id;
    EXPECT_EQ(saved.substr(0, stored[j.id].size()), stored[j.id]) << "job " << j.id;
  }
}
