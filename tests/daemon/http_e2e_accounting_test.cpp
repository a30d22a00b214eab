// The HTTP view of a real daemon, accounting: every ended job's record as
// JSON and CSV with checked parameters, owners in the job rows, the metrics.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon_client.h"
#include "http_e2e_support.h"
#include "test_support.h"

using namespace http_e2e;

namespace {

// Q1's ended jobs as CSV: the header, one row, and the same row in the data
// folder's accounting.log beside Q2's.
void expect_csv_as_logged(int hp, const std::string& data_dir, const std::string& owner) {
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
  const std::string log = vktest::read_file(data_dir + "/queues/accounting.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(csv.body.substr(first_line.size() + 2, csv.body.size() - first_line.size() - 4)),
            std::string::npos)
      << log;
}

// Malformed, unknown and repeated parameters are refused with 400 and a JSON error.
void expect_bad_parameters_refused(int hp) {
  for (const char* bad :
       {"/api/accounting?since=yesterday", "/api/accounting?queue=A%20B", "/api/accounting?limit=0",
        "/api/accounting?format=xml", "/api/accounting?owner=root", "/api/accounting?since=1&since=2"}) {
    Reply r = get(hp, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << bad << ": " << r.body;
  }
}

}  // namespace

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

  expect_csv_as_logged(hp, d.data_dir(), owner);
  expect_bad_parameters_refused(hp);

  Reply metrics = get(hp, "/metrics");
  EXPECT_NE(metrics.body.find("virader_jobs_ended_total{queue=\"Q1\",outcome=\"plotted\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("virader_jobs_ended_total{queue=\"Q2\",outcome=\"deleted\"} 1\n"),
            std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << d.log();
}
