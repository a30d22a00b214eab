// The HTTP view of a real daemon started with --http 127.0.0.1:0: the port
// report, every endpoint against what BRIEF and FULL show, escaping of
// hostile names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon_client.h"
#include "http_e2e_support.h"
#include "test_support.h"

using namespace http_e2e;

namespace {

// A BRIEF or FULL job line built from its columns (1-based), as the
// listing writes it.
std::string listing_line(std::initializer_list<std::pair<int, std::string>> parts) {
  std::string s;
  for (const auto& [col, text] : parts) {
    if (s.size() < static_cast<std::size_t>(col - 1)) s.resize(static_cast<std::size_t>(col - 1), ' ');
    s.replace(static_cast<std::size_t>(col - 1), text.size(), text);
  }
  return s;
}

std::string right(int v, int width) {
  std::string t = std::to_string(v);
  return std::string(t.size() < static_cast<std::size_t>(width) ? width - t.size() : 0, ' ') + t;
}

const std::string kHostileJob = "<script>\"x'</a>";  // 15 characters
const std::string kOddQueue = "A/B?#%";

}  // namespace

TEST_F(HttpDaemon, PortReportedBeforeTheUnchangedReadinessLine) {
  EXPECT_EQ(d.ready_text(), "HTTP " + std::to_string(hp) + "\nREADY " + std::to_string(d.port()) + "\n");
  EXPECT_NE(d.log().find("HTTP status page on 127.0.0.1 port " + std::to_string(hp)), std::string::npos)
      << d.log();
  // Without --http there is no HTTP line and no listener.
  vktest::Daemon plain;
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.ready_text(), "READY " + std::to_string(plain.port()) + "\n");
  EXPECT_EQ(plain.http_port(), 0);
}

namespace {

// The lines BRIEF and FULL show for a job row of the JSON view: the mark of
// the active job, name, id, media, priority, copies, then the sequence,
// Held or Active.
std::pair<std::string, std::string> listing_lines(const json& j) {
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
  return {b, f};
}

// The queues of /api/queues as BRIEF shows them, Q1's job counts and its
// output; dir is the output folder as typed.
void expect_queues_as_brief(int hp, const std::string& brief, std::string dir) {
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
  for (auto& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(q1["output"], json({{"mode", 3}, {"name", "Disk File"}, {"targets", {dir}}}));
  EXPECT_NE(brief.find("3 job(s) entered in this queue."), std::string::npos) << brief;
}

// Every job of Q1 as BRIEF and FULL list it: order, mark, id, media,
// priority, copies, sequence, Held and Active.
void expect_jobs_as_listed(int hp, const std::string& brief, const std::string& full) {
  json jobs = get_json(hp, "/api/queues/Q1/jobs");
  ASSERT_EQ(jobs["jobs"].size(), 3u) << jobs.dump();
  std::vector<std::string> names;
  for (const auto& j : jobs["jobs"]) {
    names.push_back(j["name"]);
    const auto [b, f] = listing_lines(j);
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
}

// The odd queue by its percent-encoded name; the hostile job name comes
// back exactly in JSON and escaped in the page.
void expect_odd_queue_by_encoded_name(int hp) {
  json odd = get_json(hp, "/api/queues/A%2FB%3F%23%25/jobs");
  ASSERT_EQ(odd["jobs"].size(), 1u) << odd.dump();
  EXPECT_EQ(odd["queue"], kOddQueue);
  EXPECT_EQ(odd["jobs"][0]["name"], kHostileJob);
  EXPECT_EQ(odd["jobs"][0]["comment"], "a \"comment\"");
  EXPECT_EQ(odd["jobs"][0]["media"], 2);
  EXPECT_EQ(odd["jobs"][0]["copies"], 3);
  EXPECT_EQ(get(hp, "/api/queues/A/B/jobs").status, 404);
}

// The status page: its headers, the hostile name escaped, a row a job.
void expect_page(int hp) {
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
}

// The node, and the users as USERS lists them; the progress of the active job.
void expect_node_users_and_progress(int hp) {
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
}

// The metrics of the queues, the despoolers, and the requests above.
void expect_metrics(int hp) {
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
}

}  // namespace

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

  ASSERT_NO_FATAL_FAILURE(expect_queues_as_brief(hp, brief, work.path()));
  ASSERT_NO_FATAL_FAILURE(expect_jobs_as_listed(hp, brief, full));
  ASSERT_NO_FATAL_FAILURE(expect_odd_queue_by_encoded_name(hp));
  ASSERT_NO_FATAL_FAILURE(expect_page(hp));
  ASSERT_NO_FATAL_FAILURE(expect_node_users_and_progress(hp));
  ASSERT_NO_FATAL_FAILURE(expect_metrics(hp));
  c.logout();
}
