// Bad input, crash safety after kill -9, and many clients at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "daemon_client.h"
#include "fake_peer.h"
#include "test_support.h"

using namespace vdtest;

namespace {

using vkpeer::frame;
using vkpeer::request_body;

}  // namespace

TEST(DaemonBadInput, ConnectionsWithoutALoginAreClosedWhenIdle) {
  vktest::Daemon d({"--login-timeout", "1"});
  ASSERT_TRUE(d.ok());
  // Three kinds of idle connection are compared: one that does not log in, one that stays logged
  // in, and one that has logged out. The first and the last must be closed by the daemon.
  Client silent(d.port());
  Client logged(d.port());
  ASSERT_EQ(logged.login(), 0);
  Client left(d.port());
  ASSERT_EQ(left.login(), 0);
  ASSERT_EQ(left.logout(), 0);  // a logout the client did not follow with its close
  // The limit of 5000 ms is well above the login timeout of 1 s, which leaves room for a slow
  // machine.
  EXPECT_TRUE(silent.closed_by_peer(5000));
  EXPECT_TRUE(left.closed_by_peer(5000));
  // A logged-in client may stay idle: it is still served afterwards.
  EXPECT_FALSE(logged.closed_by_peer(200));
  EXPECT_EQ(logged.request(PQ_REQ_FIRST_QUEUE, ""), -1);
  EXPECT_NE(d.log().find("no login within 1 s"), std::string::npos) << d.log();
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonBadInput, MalformedFramesCostOnlyTheirConnection) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  // This connection stays open through all cases and fetches Q1 after each, to show that the
  // damage stays with the connection that caused it.
  Client keeper(d.port());
  ASSERT_EQ(keeper.login(), 0);
  ASSERT_EQ(add_queue(keeper, make_profile("Q1", 3, "", "/tmp")), 0);
  // A frame starts with a marker byte and a length, low byte first: 1E 01 10 announces 0x1001, or
  // 4097, one above the limit. The strings with a zero byte are built with their length given,
  // since they would otherwise end at the zero. Faults in the frame or a body too short for a
  // request close the connection; a complete request with bad contents is answered with -1.
  struct Case {
    const char* what;
    std::string bytes;
    bool closes;  // the daemon closes the connection instead of answering
  } cases[] = {
      {"wrong frame marker", std::string("\x1F\x18\x00", 3) + request_body(36, ""), true},
      {"length over 4096", std::string("\x1E\x01\x10", 3) + std::string(64, 'x'), true},
      {"shorter than a request", frame(std::string(10, '\0')), true},
      {"unknown request code", frame(request_body(99, "")), false},
      {"text not matching its format", frame(request_body(35, " x7 Q1 ")), false},
      {"length past the message", frame(request_body(35, " 500 Q1 ")), false},
      {"block count past the message", frame(request_body(18, " 0 512 512 " + std::string(10, 'x'))), false},
      {"string longer than its field", frame(request_body(46, " 300 " + std::string(300, 'a') + " ")), false},
      {"largest frame", frame(request_body(46, " 4060 " + std::string(4060, 'a') + " ")), false},
  };
  for (const auto& k : cases) {
    Client c(d.port());
    // The login is needed for the result to mean something: a connection that is not logged in
    // gets -1 for its requests too.
    ASSERT_EQ(c.login(), 0) << k.what;
    ASSERT_TRUE(c.send_raw(k.bytes)) << k.what;
    if (k.closes) {
      EXPECT_TRUE(c.closed_by_peer()) << k.what;
    } else {
      ASSERT_TRUE(c.read_reply()) << k.what;
      EXPECT_EQ(c.status(), -1) << k.what;
      // A good answer here shows that the daemon took exactly the bad frame from the stream. A
      // byte too many or too few would spoil the request that follows.
      EXPECT_EQ(get_queue(c, "Q1").status, 0) << k.what << ": the connection goes on";
    }
    // Everyone else is still served.
    EXPECT_EQ(get_queue(keeper, "Q1").status, 0) << k.what;
  }
  // A frame cut off mid-body by a vanishing client.
  {
    Client c(d.port());
    // The header announces 64 bytes, but 3 follow before the client closes.
    ASSERT_TRUE(c.send_raw(std::string("\x1E\x40\x00", 3) + "abc"));
  }
  EXPECT_EQ(get_queue(keeper, "Q1").status, 0);
  std::string log = d.log();
  EXPECT_NE(log.find("wrong frame marker"), std::string::npos);
  EXPECT_NE(log.find("frame length over 4096"), std::string::npos);
  EXPECT_NE(log.find("does not match its format"), std::string::npos);
  EXPECT_NE(log.find("unknown request code 99"), std::string::npos);
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonCrash, KillDuringUploadLeavesNoPartialJob) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
    // 2048 bytes are exactly four blocks, so the job comes back without padding and can be
    // compared with the data as it is.
    ASSERT_EQ(upload(c, "Q1", plot_data(2048), {"KEEP", 1, 50, 1, 1, ""}), 1);
    ASSERT_EQ(c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034), 0);
    char block[512] = {};
    ASSERT_EQ(c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block), 0);
    ASSERT_EQ(c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0), 0);  // closed, never submitted
    // This second upload is still open at the kill, while the first was closed but not submitted.
    // The restart has to clear away both kinds of leftover.
    ASSERT_EQ(c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034), 0);
    ASSERT_EQ(c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block), 0);
    // The kill comes while the client is still connected, so the daemon cannot tidy up as it does
    // when a connection ends. What is gone afterwards was removed by the restart.
    d.kill_hard();
  }
  ASSERT_TRUE(d.restart()) << d.log();
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  auto jobs = list_jobs(c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "KEEP");
  EXPECT_TRUE(vktest::list_dir(d.data_dir() + "/spool/upload").empty());
  // The folder may hold the file of job 1 and the upload folder, and nothing else.
  EXPECT_EQ(vktest::list_dir(d.data_dir() + "/spool"), (std::set<std::string>{"j0001.plt", "upload"}));
  std::string saved;
  EXPECT_EQ(download(c, "Q1", 1, saved), -23);
  EXPECT_EQ(saved, plot_data(2048));
}

TEST(DaemonCrash, KillDuringPlottingKeepsTheJob) {
  vktest::ScopedTempDir out;
  // The throttle slows the output down, so that the kill below lands while the job is still being
  // plotted.
  vktest::Daemon d({"--throttle", "20000"});
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 1, out.file("line"))), 0);
    ASSERT_EQ(upload(c, "Q1", plot_data(8192), {"A", 1, 50, 1, 1, ""}), 1);
    ASSERT_EQ(start(c, "Q1"), 0);
    // The output file appears when the despooler has begun the job, which makes it the sign that
    // plotting is under way.
    ASSERT_TRUE(wait_for([&] { return vktest::file_exists(out.file("line")); }));
    d.kill_hard();
  }
  ASSERT_TRUE(d.restart());
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  auto jobs = list_jobs(c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  // The job was being plotted at the kill, but comes back as waiting and released, so it can be
  // plotted again. The despooler is not started again by the restart.
  EXPECT_EQ(jobs[0].active, 0);
  EXPECT_EQ(jobs[0].released, 1);
  EXPECT_EQ(get_queue(c, "Q1").qs.despooler_up, 0);
}

TEST(DaemonCrash, KillAtAnyMomentLosesNoAnsweredJob) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
  }
  const std::string data = plot_data(1536);
  std::mutex mu;
  std::set<int> answered;
  auto answered_count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  for (int round = 0; round < 3; ++round) {
    // The set keeps its ids from round to round, so each round compares with the count at its own
    // start and waits for an upload answered by the daemon now running.
    const std::size_t before = answered_count();
    std::atomic<bool> go{true};
    std::thread writer([&] {
      Client c(d.port());
      if (c.login() != 0) return;
      while (go) {
        int id = upload(c, "Q1", data, {"J", 1, 50, 1, 1, ""});
        // Once the daemon is killed the upload fails and the thread ends. An id is recorded after
        // its answer has arrived, so a job whose answer was lost is not demanded later.
        if (id <= 0) break;
        std::lock_guard lk(mu);
        answered.insert(id);
      }
    });
    // The kill comes a little later each round after an answered upload, so
    // it lands at different steps of the ones that follow, however long the
    // disk takes to sync.
    const bool one_answered = wait_for([&] { return answered_count() > before; }, 20000);
    // The delays are 5, 20 and 35 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 15 * round));
    d.kill_hard();
    go = false;
    // The join comes before the ASSERT lines. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    writer.join();
    ASSERT_TRUE(one_answered) << "round " << round << ": no upload answered\n" << d.log();
    ASSERT_TRUE(d.restart()) << d.log();
  }
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  auto jobs = list_jobs(c, "Q1");
  std::set<int> present;
  for (auto& j : jobs) present.insert(j.id);
  // The check goes one way. A job that was stored but not answered before the kill may be present
  // without being in the answered set, so the two sets need not be equal.
  for (int id : answered) EXPECT_TRUE(present.count(id)) << "job " << id << " was answered but is gone";
  EXPECT_GT(answered.size(), 0u);
  // Every job held is whole, and no file without a job is left.
  for (int id : present) {
    std::string saved;
    EXPECT_EQ(download(c, "Q1", id, saved), -23);
    EXPECT_EQ(saved, data) << "job " << id;
  }
  EXPECT_TRUE(vktest::list_dir(d.data_dir() + "/spool/upload").empty());
  // The one entry more than there are jobs is the upload folder.
  EXPECT_EQ(vktest::list_dir(d.data_dir() + "/spool").size(), present.size() + 1);
}

// A daemon killed between two steps of a submission (after the rename into
// the spool, after the data flush, after the commit, before the answer)
// comes back with the job whole or without it, and no stray file.
TEST(DaemonCrash, KillBetweenTheStepsOfASubmission) {
  for (const char* step : {"rename", "flush", "commit"}) {
    SCOPED_TRACE(step);
    // The environment variable makes the daemon end itself after the named step, so each step is
    // hit exactly and not by timing.
    vktest::Daemon d({}, {std::string("VIRADER_CRASH_AFTER=") + step});
    ASSERT_TRUE(d.ok());
    const std::string data = plot_data(1024);
    {
      Client c(d.port());
      ASSERT_EQ(c.login(), 0);
      ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
      EXPECT_LT(upload(c, "Q1", data), 0) << "the daemon died before it answered";
    }
    // The failed upload alone would not show where the daemon ended. The log line confirms that it
    // was after the intended step.
    ASSERT_NE(d.log().find(std::string("crash after submission step ") + step), std::string::npos) << d.log();
    ASSERT_TRUE(d.restart()) << d.log();
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    auto jobs = list_jobs(c, "Q1");
    ASSERT_LE(jobs.size(), 1u);
    // After the other two steps the job may be there or not, so just the commit has a fixed
    // outcome.
    if (std::string(step) == "commit") {
      EXPECT_EQ(jobs.size(), 1u) << "a committed job survives";
    }
    for (auto& j : jobs) {
      std::string saved;
      EXPECT_EQ(download(c, "Q1", j.id, saved), -23);
      EXPECT_EQ(saved, data);
    }
    EXPECT_TRUE(vktest::list_dir(d.data_dir() + "/spool/upload").empty());
    // Ties the files to the jobs: with no job the spool holds the upload folder alone, with one
    // job it holds two entries. A file that was renamed into the spool but lost its job would make
    // the count too high.
    EXPECT_EQ(vktest::list_dir(d.data_dir() + "/spool").size(), jobs.size() + 1);
  }
}

// Submissions of many connections share store commits: none answered may
// be lost when the daemon is killed among them.
TEST(DaemonCrash, ThirtyTwoSubmittersAtOnceLoseNoAnsweredJob) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
  }
  const std::string data = plot_data(1024);
  std::mutex mu;
  std::set<int> answered;
  std::atomic<bool> go{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 32; ++w)
    writers.emplace_back([&] {
      Client c(d.port());
      if (c.login() != 0) return;
      while (go) {
        int id = upload(c, "Q1", data, {"J", 1, 50, 1, 1, ""});
        if (id <= 0) break;
        std::lock_guard lk(mu);
        answered.insert(id);
      }
    });
  // 96 answers are three per writer on average, so that the kill falls among many submissions
  // under way.
  const bool enough = wait_for(
      [&] {
        std::lock_guard lk(mu);
        return answered.size() >= 96;
      },
      30000);
  // The kill comes before the flag is cleared, so the writers are still submitting when it
  // strikes. Clearing the flag first would let them finish their uploads.
  d.kill_hard();
  go = false;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(enough) << d.log();
  ASSERT_TRUE(d.restart()) << d.log();
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  std::set<int> present;
  for (auto& j : list_jobs(c, "Q1")) present.insert(j.id);
  for (int id : answered) EXPECT_TRUE(present.count(id)) << "job " << id << " was answered but is gone";
  for (int id : present) {
    std::string saved;
    EXPECT_EQ(download(c, "Q1", id, saved), -23);
    EXPECT_EQ(saved, data) << "job " << id;
  }
  EXPECT_TRUE(vktest::list_dir(d.data_dir() + "/spool/upload").empty());
}

// Queue profile changes share the submissions' store commits: none
// answered may be lost when the daemon is killed among them.
TEST(DaemonCrash, ProfileChangesAmongSubmittersLoseNoAnsweredChange) {
  constexpr int kChangers = 16, kSubmitters = 16;
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
    for (int q = 0; q < kChangers; ++q)
      ASSERT_EQ(add_queue(c, make_profile("P" + std::to_string(q), 3, "", "/tmp")), 0);
  }
  const std::string data = plot_data(1024);
  // Atomics can be neither copied nor moved, so the vector gets its full size here and must not
  // grow. Each element is written by one changer thread and starts at 0.
  std::vector<std::atomic<int>> last(kChangers);  // the last answered message interval of each queue
  std::atomic<int> changes{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  for (int q = 0; q < kChangers; ++q)
    clients.emplace_back([&, q] {
      Client c(d.port());
      if (c.login() != 0) return;
      const std::string name = "P" + std::to_string(q);
      QueueProfile p = make_profile(name, 3, "", "/tmp");
      for (int n = 1; go; ++n) {
        // A modify applies to the queue this connection fetched last, so each change is preceded
        // by a fetch of the same queue.
        if (get_queue(c, name).status != 0) break;
        // The remainder keeps the number to at most three digits, and the values begin again at 0
        // after 999.
        snprintf(p.message_interval.data(), p.message_interval.size(), "%d", n % 1000);
        if (modify_queue(c, p) != 0) break;
        // The value is recorded once the daemon has answered. A changer waits for each answer
        // before it sends the next change, so at the kill at most one change per queue is
        // unanswered.
        last[static_cast<std::size_t>(q)] = n % 1000;
        ++changes;
      }
    });
  for (int w = 0; w < kSubmitters; ++w)
    clients.emplace_back([&] {
      Client c(d.port());
      if (c.login() != 0) return;
      // The loop body is empty because the upload in the condition does the work. The loop ends
      // when the flag is cleared or an upload fails.
      while (go && upload(c, "Q1", data, {"J", 1, 50, 1, 1, ""}) > 0) {
      }
    });
  const bool enough = wait_for([&] { return changes >= 200; }, 30000);
  d.kill_hard();
  go = false;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(enough) << d.log();
  ASSERT_TRUE(d.restart()) << d.log();
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  for (int q = 0; q < kChangers; ++q) {
    QueueReply r = get_queue(c, "P" + std::to_string(q));
    ASSERT_EQ(r.status, 0);
    const int stored = atoi(r.profile.message_interval.data());
    // Two stored values are acceptable: the last one answered or the one after it. With 41
    // answered these are 41 and 42, and with 999 they are 999 and 0.
    const int answered = last[static_cast<std::size_t>(q)];
    // The change in flight at the kill may or may not have landed.
    EXPECT_TRUE(stored == answered || stored == (answered + 1) % 1000)
        << "queue P" << q << ": answered " << answered << ", stored " << stored;
  }
}

TEST(DaemonLoad, SixtyFourClientsListWhileJobsArriveAndDespoolersRun) {
  vktest::ScopedTempDir out;
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  {
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    for (const char* q : {"Q1", "Q2", "Q3"}) ASSERT_EQ(add_queue(c, make_profile(q, 3, "", out.path())), 0);
    // No despooler is started for Q3 and nothing is added to it later, so its 20 jobs stay as a
    // fixed number to check while Q1 and Q2 change.
    for (int i = 0; i < 20; ++i) ASSERT_GT(upload(c, "Q3", plot_data(512)), 0);
    ASSERT_EQ(start(c, "Q1"), 0);
    ASSERT_EQ(start(c, "Q2"), 0);
  }
  std::atomic<bool> go{true};
  std::atomic<int> added{0};
  std::thread adder([&] {
    Client c(d.port());
    if (c.login() != 0) return;
    while (go) {
      // The count decides the queue: 0 gives Q2, 1 gives Q1, and so on in turn. A failed upload
      // leaves the count alone and is tried again on the same queue.
      if (upload(c, added % 2 ? "Q1" : "Q2", plot_data(1024)) > 0) ++added;
    }
  });
  std::atomic<int> failures{0}, walks{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 64; ++t) {
    clients.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        Client c(d.port());
        if (c.login() != 0) {
          ++failures;
          return;
        }
        QueueReply q = first_queue(c);
        int queues = 0;
        while (q.status == 0) {
          ++queues;
          JobReply j = first_job(c);
          int n = 0;
          // Jobs come and go during the walk, so the number of steps is limited to 100. A walk
          // that stops at the limit still has status 0 and is counted as a failure below.
          while (j.status == 0 && n < 100) {
            ++n;
            j = next_job(c, j.cursor);
          }
          if (j.status != -1) ++failures;
          q = next_queue(c, q.index);
        }
        // The number of queues does not change during the test, so each walk has to see all three
        // and end with -1.
        if (q.status != -1 || queues != 3) ++failures;
        auto q3 = list_jobs(c, "Q3");
        if (q3.size() != 20) ++failures;
        if (c.logout() != 0) ++failures;
        // A round is counted when it reaches its end. A client that cannot log in returns early,
        // and the total then falls short of 64 times 5, or 320.
        ++walks;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The adder is stopped after all clients have finished, so jobs keep arriving during every walk.
  go = false;
  adder.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(walks, 64 * 5);
  EXPECT_GT(added, 0);
  EXPECT_EQ(d.stop(), 0) << d.log();
}

TEST(DaemonStart, RefusesASpoolPathTheFileLayerCannotUse) {
  vktest::ScopedTempDir tmp;
  // Each folder breaks one rule: the first has a blank in its name, and the second has a last part
  // of 31 characters, one over the limit.
  struct Case {
    std::string dir;
    const char* why;
  } cases[] = {
      {tmp.path() + "/bad name", "holds a character other than"},
      {tmp.path() + "/" + std::string(31, 'a'), "longer than 30 characters"},
  };
  for (const auto& k : cases) {
    // Port 0 lets the system choose a free port, so the start cannot fail because a port is in use
    // and the error has to come from the folder.
    auto r = vktest::run_program(
        {vktest::bin_path("virader"), "--foreground", "--port", "0", "--data-dir", k.dir}, {}, "", 20);
    EXPECT_EQ(r.status, 1) << k.dir;
    EXPECT_NE(r.err.find(k.why), std::string::npos) << r.err;
  }
}

TEST(DaemonStart, OneDaemonPerDataFolder) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok());
  // The second daemon is given the folder that d is using and has to give up by itself with status
  // 1.
  auto r = vktest::run_program(
      {vktest::bin_path("virader"), "--foreground", "--port", "0", "--data-dir", d.data_dir()}, {}, "", 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already uses"), std::string::npos) << r.err;
}

TEST(DaemonStart, HelpVersionAndBadOptions) {
  auto h = vktest::run_program({vktest::bin_path("virader"), "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--data-dir DIR"), std::string::npos);
  EXPECT_NE(h.out.find("--throttle BPS"), std::string::npos);
  auto v = vktest::run_program({vktest::bin_path("virader"), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("virader ", 0), 0u);
  // The highest TCP port is 65535. A value that cannot be an option's value ends with status 2,
  // while the start failures in these tests end with status 1.
  auto b = vktest::run_program({vktest::bin_path("virader"), "--port", "70000"});
  EXPECT_EQ(b.status, 2);
  EXPECT_NE(b.err.find("bad value for --port"), std::string::npos);
  vktest::ScopedTempDir tmp;
  // These values are refused with status 1 and a message that repeats the option and its value. An
  // IPv4 prefix has at most 32 bits, so /40 is not a network.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--allow", "10.0.0.0/40"}, "--allow 10.0.0.0/40 is not an address or network"},
      {{"--listen", "nowhere"}, "--listen nowhere is not an IPv4 or IPv6 address"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv = {
        vktest::bin_path("virader"), "--foreground", "--port", "0", "--data-dir", tmp.path()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    auto r = vktest::run_program(argv, {}, "", 20);
    EXPECT_EQ(r.status, 1) << k.says;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
}

TEST(DaemonStart, PlotDirectoriesComeFromTheEnvironmentLookup) {
  vktest::ScopedTempDir tmp;
  // The environment file names the spool folder; its bad name shows that it was used.
  vktest::write_file(tmp.file("vksy_env.dat"), "VKSY_PLOT_DIR=" + tmp.path() + "/env+spool\n");
  // No data folder is given on the command line, so the daemon has to look its folders up. The
  // spool folder comes from the file and the store folder from the environment variable. The plus
  // sign makes the spool name unusable, and the path in the error shows where it was read.
  auto r = vktest::run_program(
      {vktest::bin_path("virader"), "--foreground", "--port", "0"},
      {"VKSY_ENV_FILE=" + tmp.file("vksy_env.dat"), "VKSY_PLOTQ_DIR=" + tmp.path() + "/store"}, "", 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(tmp.path() + "/env+spool"), std::string::npos) << r.err;
}

TEST(DaemonCrash, JobsSurviveTheDataFolderReachedByAnotherPath) {
  vktest::ScopedTempDir tmp;
  std::string real = tmp.file("real"), link = tmp.file("link");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  {
    // This daemon has to end within the block, because a second one is refused while the first
    // still uses the folder.
    vktest::Daemon d({"--data-dir", real});
    ASSERT_TRUE(d.ok());
    Client c(d.port());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
    ASSERT_EQ(upload(c, "Q1", plot_data(1024), {"J", 1, 50, 1, 1, ""}), 1);
    EXPECT_EQ(d.stop(), 0);
  }
  // The same folder is now reached through the link, so its path differs from the one in use when
  // the job was submitted. The job has to be found and read all the same.
  vktest::Daemon d({"--data-dir", link});
  ASSERT_TRUE(d.ok());
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  std::string saved;
  EXPECT_EQ(download(c, "Q1", 1, saved), -23);
  EXPECT_EQ(saved, plot_data(1024));
  EXPECT_TRUE(vktest::file_exists(real + "/spool/j0001.plt"));
}
