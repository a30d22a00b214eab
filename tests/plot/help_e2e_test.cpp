// HELP through the real qadmin against a real daemon: the product's help
// library, a missing library, and the help pager's "Press RETURN" question.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Each test starts its own daemon, feeds qadmin a fixed script of lines as standard input and
// searches the captured output for the text expected. The helper here builds the environment entry
// that tells qadmin which help library to open, so a test picks its library per run. The scripts
// must also answer the prompts that help itself puts up: an empty line there goes back a level,
// and a missing one would let the next command be read as a topic.
std::string library_env(const std::string& path) { return "VKSY_HELP_QADMIN=" + path; }

TEST(HelpSession, BrowsesTheProductLibrary) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  // After "help brief" two empty lines are needed: the first leaves the sub-topic prompt for
  // "Topic? ", the second leaves help.
  auto r = vktest::run_qadmin(d.node(), "help\n\nhelp brief\n\n\nhelp xyzzy\n\nbye\n",
                              {library_env(vktest::bin_path("pqhelp.hlp"))});
  EXPECT_EQ(r.status, 0) << r.err;
  // HELP alone: the library's own text, the top-level topics, the prompt.
  EXPECT_NE(r.out.find("-*>  QADMIN manages the plot queues, plot jobs and despoolers of a plot node.\n"),
            std::string::npos)
      << r.out;
  const std::string gap(9, ' ');
  EXPECT_NE(r.out.find(" \n \nAdditional information on:\n \n ADD" + gap + "ALL" + gap + "BRIEF"),
            std::string::npos)
      << r.out;
  // HELP BRIEF: its text, its sub-topic, its prompt, then back to the top.
  EXPECT_NE(r.out.find("-*>  Lists queues and their jobs, one line per job.\n"), std::string::npos) << r.out;
  // Both prompts stand on one line because the empty answer comes from piped input and is not
  // echoed.
  EXPECT_NE(r.out.find("\n EXAMPLES\n \nBRIEF sub-topic? Topic? "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" \nNo help available for XYZZY  \n"), std::string::npos) << r.out;
}

TEST(HelpSession, EveryFormOfTheCommandTakesTheRestOfTheLine) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  // In the last form the comma and blank come out as a single blank, the quotes stay and the words
  // are in capitals.
  auto r = vktest::run_qadmin(d.node(),
                              "qhel xyzzy\n\nplot help xyzzy\n\nplot hel xyzzy\n\nqmg help  xyzzy\n\n"
                              "help xyzzy, \"two words\"\n\nbye\n",
                              {library_env(vktest::bin_path("pqhelp.hlp"))});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = r.out.find(" \nNo help available for XYZZY  \n", at);
    ASSERT_NE(at, std::string::npos) << i << "\n" << r.out;
    // Stepping past the match makes each of the four commands supply its own message; without it
    // one message would satisfy every round.
    ++at;
  }
  EXPECT_NE(r.out.find(" \nNo help available for XYZZY \"TWO WORDS\"  \n"), std::string::npos) << r.out;
}

TEST(HelpSession, MissingLibraryIsReportedEachTime) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::ScopedTempDir dir;
  const std::string sorry =
      "Sorry, Help text not found.\nCheck VKSY_HELP_QADMIN environment variable.\n"
      "It should point to the pqhelp.hlp file.\n";
  // A missing file, and a setting with an empty value.
  for (const std::string& value : {dir.file("none.hlp"), std::string()}) {
    // No empty line follows either help, since without a library no topic prompt appears; input
    // then simply ends, still with status 0.
    auto r = vktest::run_qadmin(d.node(), "help\nhelp\n", {library_env(value)});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find(sorry);
    ASSERT_NE(first, std::string::npos) << value << "\n" << r.out;
    EXPECT_NE(r.out.find(sorry, first + sorry.size()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error reading help text"), std::string::npos) << r.out;
  }
}

TEST(HelpSession, PagerAsksBeforeThe22ndLine) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::ScopedTempDir dir;
  // The literal holds one backslash, so the source line reads 1 L\ONG.
  std::string src = "1 L\\ONG\n";
  for (int i = 1; i <= 30; ++i) src += "line " + std::to_string(i) + "\n";
  vktest::write_file(dir.file("long.help"), src);
  auto c = vktest::run_program({vktest::bin_path("pqhelpc"), dir.file("long.help"), dir.file("long.hlp")});
  ASSERT_EQ(c.status, 0) << c.err;
  auto r = vktest::run_qadmin(d.node(), "help long\n\n\n\n", {library_env(dir.file("long.hlp"))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("line 21\n\nPress RETURN to continue... \nline 22\n"), std::string::npos) << r.out;
}

}  // namespace
