// qadmin's options: --help and --version print and end the run before any
// session opens; another argument beginning with '-' is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qadmin_session.h"
#include "test_support.h"

namespace {

// Runs qadmin with one argument list per table row and compares exit status, the beginning of
// standard output and the whole of standard error. Both tests name a reserved port as the node, so
// no daemon is needed. The second test looks for single words in the help text, which leaves its
// wording free to change.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_start;
  std::string err;
};

TEST(QadminOptions, PrintAndExitWithoutASession) {
  // A node that refuses connections: a session attempt would show in the output.
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  vktest::ScopedTempDir tmp;
  const std::string node = vktest::port_string(hold.port()) + "@127.0.0.1";
  const std::string version = std::string("qadmin ") + VK_VERSION + " (Plot Queue Manager V13.0)\n";
  // The first option decides: --version before --help prints the version. A node ahead of --help
  // does not open a session. Refused options give status 2 and write to standard error.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: qadmin [NODE]\n       qadmin --help | --version\n", ""},
      {{"-h"}, 0, "Usage: qadmin [NODE]\n", ""},
      {{node, "--help"}, 0, "Usage: qadmin [NODE]\n", ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--help"}, 0, version, ""},
      {{"-x"}, 2, "", "qadmin: unknown option '-x'\nTry 'qadmin --help'.\n"},
      {{"--node=a"}, 2, "", "qadmin: unknown option '--node=a'\nTry 'qadmin --help'.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {vktest::bin_path("qadmin")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The BYE on standard input would end a session if one did open.
    const auto r =
        vktest::run_program(argv, {"VKSY_TMP_DIR=" + tmp.path(), "VKSY_PLOT_NODE=" + node}, "bye\n", 30);
    const std::string label = c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : "");
    EXPECT_EQ(r.status, c.status) << label;
    // Only the beginning is compared, so an empty out_start accepts whatever was printed; the next
    // check still rules out a connection attempt.
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << label;
    EXPECT_EQ(r.out.find("Connecting"), std::string::npos) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // Nothing was started: no system log in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(QadminOptions, HelpNamesTheCommandsAndTheEnvironment) {
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  const std::string node = vktest::port_string(hold.port()) + "@127.0.0.1";
  const auto r =
      vktest::run_program({vktest::bin_path("qadmin"), "--help"}, {"VKSY_PLOT_NODE=" + node}, "", 30);
  ASSERT_EQ(r.status, 0);
  for (const char* word : {"BYE", "QUIT", "EXIT", "PORT@HOST", "VKSY_PLOT_NODE", "--version"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace
