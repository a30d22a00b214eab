// plotq submit with several files in flight on its connection: the output,
// the messages and the exit status of the serial run (VKSY_PLOT_WINDOW=1),
// with refusals and unreadable files among the files, every job stored
// whole, and the progress line told each file's own size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plot_client.h"
#include "test_support.h"

namespace {

using vktest::RunResult;

std::string plot_bytes(std::size_t n, unsigned char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) & 0xFF);
  if (n > 0) s[0] = static_cast<char>(0xF3);
  return s;
}

std::string node_of(const vktest::Daemon& d) { return "127.0.0.1:" + std::to_string(d.port()); }

RunResult plotq(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{vktest::bin_path("plotq")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e{"VKSY_PLOT_NODE", "VKSY_HTTP", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"};
  e.insert(e.end(), env.begin(), env.end());
  return vktest::run_program(argv, e, "", 60);
}

}  // namespace

// Forty files, among them one past the spool quota, one empty, one that is
// not a plot file, one missing and a folder, sent with the window the
// daemon announces and with window 1 to two nodes alike: the same lines,
// the same messages in the same order, the same exit status; the jobs hold
// their files' bytes.
TEST(PlotqPipeline, ManyFilesReportAsTheSerialRunDoes) {
  vktest::ScopedTempDir dir;
  std::vector<std::string> files;
  std::vector<std::string> datas;
  for (int k = 0; k < 40; ++k) {
    const std::string path = dir.file("f" + std::to_string(k) + ".plt");
    std::string data = plot_bytes(static_cast<std::size_t>(300 + 97 * k), static_cast<unsigned char>(k));
    if (k == 5) data = plot_bytes(200 * 1024, 1);  // past the quota
    if (k == 9) data.clear();
    if (k == 17) data[0] = 0x02;
    if (k != 23) vktest::write_file(path, data);  // 23 is missing
    files.push_back(k == 31 ? dir.path() : path);
    datas.push_back(data);
  }
  const std::vector<std::string> daemon_args{"--max-spool-bytes", "131072"};
  RunResult runs[2];
  for (int serial = 0; serial < 2; ++serial) {
    vktest::Daemon d(daemon_args);
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
    std::vector<std::string> args{"submit", "-d", node_of(d), "-q", "Q1"};
    args.insert(args.end(), files.begin(), files.end());
    runs[serial] =
        plotq(args, serial ? std::vector<std::string>{"VKSY_PLOT_WINDOW=1"} : std::vector<std::string>{});
    if (serial) continue;
    // The jobs of the pipelined run, in order, hold their files' bytes.
    int id = 0;
    for (int k = 0; k < 40; ++k) {
      if (k == 5 || k == 9 || k == 17 || k == 23 || k == 31) continue;
      char name[32];
      std::snprintf(name, sizeof name, "/spool/j%04d.plt", ++id);
      const std::string stored = vktest::read_file(d.data_dir() + name);
      EXPECT_EQ(stored.substr(0, datas[k].size()), datas[k]) << "file " << k;
    }
  }
  EXPECT_EQ(runs[0].status, 1);
  EXPECT_EQ(runs[0].status, runs[1].status);
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_EQ(runs[0].err, runs[1].err);
  const std::string expected_err =
      "plotq: " + files[5] +
      ": the plot node refused the file's data: its spool is full (the spool quota or its disk)\n" +
      "plotq: " + files[9] + ": the file is empty; nothing was submitted\n" + "plotq: " + files[17] +
      ": not a generic plot file (its first byte is none of F3, 01, E2 hexadecimal)\n" +
      "plotq: " + files[23] + ": No such file or directory\n" + "plotq: " + files[31] + ": Is a directory\n";
  EXPECT_EQ(runs[0].err, expected_err);
  std::string expected_out;
  for (int id = 1; id <= 35; ++id) expected_out += "Q1-" + std::to_string(id) + "\n";
  EXPECT_EQ(runs[0].out, expected_out);
}

// Files and then standard input: the files' jobs are reported before
// standard input is read. Standard input comes only once both lines are
// out (or, from a plotq that waited for it first, after 10 s: "late").
TEST(PlotqPipeline, StandardInputWaitsForTheFilesBeforeIt) {
  VK_DAEMON(d);
  ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
  vktest::ScopedTempDir dir;
  const std::string a = dir.file("a.plt"), b = dir.file("b.plt"), out = dir.file("out");
  vktest::write_file(a, plot_bytes(1024, 1));
  vktest::write_file(b, plot_bytes(1024, 2));
  vktest::write_file(out, "");
  const std::string script =
      "out=$4; { i=0; while [ \"$(wc -l <\"$out\")\" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); "
      "done;"
      " [ $i -lt 200 ] || echo late >&2; printf '\\363'; } | \"$0\" submit -d \"$1\" -q Q1 \"$2\" \"$3\" - "
      ">\"$out\"";
  RunResult r =
      vktest::run_program({"/bin/sh", "-c", script, vktest::bin_path("plotq"), node_of(d), a, b, out},
                          {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vktest::read_file(out), "Q1-1\nQ1-2\nQ1-3\n");
}

// On a terminal each file's progress line names its own size.
TEST(PlotqPipeline, TheProgressLineOfEachFileNamesItsSize) {
  VK_DAEMON(d);
  ASSERT_TRUE(vktest::add_queues(d, {"Q1"}));
  vktest::ScopedTempDir dir;
  const std::string a = dir.file("a.plt"), b = dir.file("b.plt");
  vktest::write_file(a, plot_bytes(3 << 20, 1));
  vktest::write_file(b, plot_bytes(2 << 20, 2));
  const std::string command =
      vktest::bin_path("plotq") + " submit -d " + node_of(d) + " -q Q1 " + a + " " + b;
  RunResult r = vktest::run_program({"/usr/bin/script", "-qec", command, "/dev/null"},
                                    {"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t first = r.out.find("of 3.0 MiB"), second = r.out.find("of 2.0 MiB");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second) << r.out;
  EXPECT_NE(r.out.find("Q1-2"), std::string::npos) << r.out;
}
