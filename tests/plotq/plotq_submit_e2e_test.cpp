// plotq end to end, submitting: the real program against a real virader on a
// loopback port, from awkward paths and standard input, the progress line,
// a full spool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plot_client.h"
#include "plotq_e2e_support.h"
#include "test_support.h"

namespace {

using namespace plotq_e2e;

TEST_F(PlotqE2E, SubmitsAwkwardPathsAndStandardInputOnOneConnection) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1"}));
  // Blanks, capitals and components far over the console's 30 characters.
  const std::string folder = dir_.file("My Drawings With A Long Folder Name Of Capitals");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string floor = folder + "/Floor plan.PLT";
  const std::string roof = folder + "/Roof Elevation - Revision B (final) of 2027.plt";
  const std::string floor_data = plot_bytes(1025);
  const std::string roof_data = plot_bytes(70000, 3);
  const std::string piped = plot_bytes(512, 9);
  vktest::write_file(floor, floor_data);
  vktest::write_file(roof, roof_data);

  RunResult r = plotq(
      {"submit", "-d", node_of(daemon_), "-q", "Q1", "--comment", "ground floor", floor, roof, "-"}, piped);
  ASSERT_EQ(r.status, 0) << r.err << daemon_.log();
  EXPECT_EQ(r.err, "");  // no terminal: no progress line
  const std::vector<std::string> jobs = lines(r.out);
  ASSERT_EQ(jobs.size(), 3u) << r.out;
  for (const std::string& j : jobs) EXPECT_EQ(j.rfind("Q1-", 0), 0u) << j;

  // Each job file holds the file's bytes, completed to whole blocks.
  const std::string datas[] = {floor_data, roof_data, piped};
  for (std::size_t i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/spool/j%04d.plt", id_of(jobs[i]));
    const std::string stored = vktest::read_file(daemon_.data_dir() + name);
    ASSERT_EQ(stored.size(), (datas[i].size() + 511) / 512 * 512) << jobs[i];
    EXPECT_EQ(stored.substr(0, datas[i].size()), datas[i]) << jobs[i];
    EXPECT_EQ(stored.find_first_not_of('\0', datas[i].size()), std::string::npos) << jobs[i];
  }

  // One login for the three files, as a client of the product's applications.
  const std::string log = daemon_.log();
  std::size_t logins = 0;
  for (std::size_t at = log.find("(kind 1)"); at != std::string::npos; at = log.find("(kind 1)", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << log;

  // A name relative to the current folder, as people type it.
  r = vktest::run_program(
      {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" submit -d \"$2\" -q Q1 'Floor plan.PLT'", folder,
       vktest::bin_path("plotq"), node_of(daemon_)},
      {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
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
  vktest::write_file(file, plot_bytes(3 << 20));
  // script(1) gives plotq a terminal for its standard output and error.
  const std::string command = vktest::bin_path("plotq") + " submit -d " + node_of(daemon_) + " -q Q1 " + file;
  RunResult r = vktest::run_program({"/usr/bin/script", "-qec", command, "/dev/null"},
                                    {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\r0 B of 3.0 MiB    0%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Q1-1"), std::string::npos) << r.out;
  r = plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file});
  EXPECT_EQ(r.out, "Q1-2\n");
  EXPECT_EQ(r.err, "");
}

TEST(PlotqSpool, AFullSpoolIsNamed) {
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
  EXPECT_EQ(r.out, "");
}

}  // namespace
