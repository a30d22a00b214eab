// plotq's bash completion against a real virader: commands, options, queues
// and jobs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "plot_client.h"
#include "plotq_e2e_support.h"
#include "test_support.h"

namespace {

using namespace plotq_e2e;

// The completions bash offers for line (the cursor at its end), with plotq
// from the build on the path: one per line, sorted.
std::string complete(const std::string& line) {
  // read drops the blank at the end of the line, so an empty word is added to stand for the one
  // about to be typed: "plotq s" gives COMP_CWORD 1, while "plotq submit -d N -q " gives six words
  // and COMP_CWORD 5. With no completions printf still prints one newline, so the result is then
  // "\n", not empty.
  const std::string script = std::string("source ") + VK_SOURCE_DIR +
                             "/completions/plotq\n"
                             "COMP_LINE=$1; COMP_POINT=${#1}\n"
                             "read -ra COMP_WORDS <<<\"$1\"\n"
                             "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_plotq\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
  const std::string bin = vktest::bin_path("plotq");
  // The word after the script becomes $0, which makes line $1.
  const RunResult r = vktest::run_program({"/bin/bash", "-c", script, "bash", line},
                                          {"PATH=" + bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin",
                                           "VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent"});
  // Exit status and error output are dropped; a failing script shows only as different text.
  return r.out;
}

TEST_F(PlotqE2E, BashCompletesCommandsOptionsQueuesAndJobs) {
  ASSERT_TRUE(vktest::add_queues(daemon_, {"Q1", "PLOTTER2"}));
  const std::string file = dir_.file("e.plt");
  vktest::write_file(file, plot_bytes(10));
  // This job is what the cancel completion below has to find, so it must be submitted first.
  ASSERT_EQ(plotq({"submit", "-d", node_of(daemon_), "-q", "Q1", file}).out, "Q1-1\n");
  const std::string n = node_of(daemon_);
  EXPECT_EQ(complete("plotq s"), "status\nsubmit\n");
  EXPECT_EQ(complete("plotq submit --c"), "--comment\n--copies\n");
  EXPECT_EQ(complete("plotq jobs --"), "--help\n--http\n--json\n--mine\n--node\n--queue\n--version\n");
  // Sorted by bytes, not in the order the queues were added.
  EXPECT_EQ(complete("plotq submit -d " + n + " -q "), "PLOTTER2\nQ1\n");
  // Here the node option comes before the command and must still select the daemon asked.
  EXPECT_EQ(complete("plotq -d " + n + " jobs --queue P"), "PLOTTER2\n");
  EXPECT_EQ(complete("plotq cancel -d " + n + " "), "Q1-1\n");
  EXPECT_EQ(complete("plotq submit -q Q1 " + dir_.path() + "/e"), dir_.path() + "/e.plt\n");
}

}  // namespace
