// The HTTP view of a real daemon whose outputs fail: the queue failing with
// the reason on the page and in the API until the output works again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon_client.h"
#include "http_e2e_support.h"
#include "test_support.h"

using namespace http_e2e;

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
