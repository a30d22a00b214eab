// HELP through the real qadmin against a real daemon: the product's help
// library, the default library when no setting names one, a missing
// library, and the help pager's "Press RETURN" question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plot/help.h"
#include "test_support.h"

namespace {

// The session tests each start a daemon, hand qadmin its whole script at once and then search the
// captured output. Empty lines in a script therefore matter: they answer the help prompts and
// bring the run back to the command prompt before the next command is read. The setting built here
// picks the library for those runs. The search order for a default library is tested twice, first
// as a plain function and then through a copied qadmin whose neighbouring files change between
// runs.
std::string library_env(const std::string& path) { return "VKSY_HELP_QADMIN=" + path; }

TEST(HelpSession, BrowsesTheProductLibrary) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  // One empty line leaves the top-level topic prompt after HELP. HELP BRIEF needs two, the first
  // to go from the sub-topic prompt up to the topic prompt and the second to leave help.
  auto r = vktest::run_qadmin(d.node(), "help\n\nhelp brief\n\n\nhelp xyzzy\n\nbye\n",
                              {library_env(vktest::bin_path("pqhelp.hlp"))});
  EXPECT_EQ(r.status, 0) << r.err;
  // HELP alone: the library's own text, the top-level topics, the prompt.
  EXPECT_NE(r.out.find("-*>  QADMIN manages the plot queues, plot jobs and despoolers of a plot node.\n"),
            std::string::npos)
      << r.out;
  // Three-letter topics followed by nine blanks put the column starts 12 characters apart.
  const std::string gap(9, ' ');
  EXPECT_NE(r.out.find(" \n \nAdditional information on:\n \n ADD" + gap + "ALL" + gap + "BRIEF"),
            std::string::npos)
      << r.out;
  // HELP BRIEF: its text, its sub-topic, its prompt, then back to the top.
  EXPECT_NE(r.out.find("-*>  Lists queues and their jobs, one line per job.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n EXAMPLES\n \nBRIEF sub-topic? Topic? "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" \nNo help available for XYZZY  \n"), std::string::npos) << r.out;
}

TEST(HelpSession, EveryFormOfTheCommandTakesTheRestOfTheLine) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  // Five commands, each followed by an empty line that leaves the topic prompt. The first four
  // must give the same message, including the one with two blanks before its operand.
  auto r = vktest::run_qadmin(d.node(),
                              "qhel xyzzy\n\nplot help xyzzy\n\nplot hel xyzzy\n\nqmg help  xyzzy\n\n"
                              "help xyzzy, \"two words\"\n\nbye\n",
                              {library_env(vktest::bin_path("pqhelp.hlp"))});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = r.out.find(" \nNo help available for XYZZY  \n", at);
    ASSERT_NE(at, std::string::npos) << i << "\n" << r.out;
    // Stepping past the start of the last match makes the next search find a later message, so
    // four separate ones are needed.
    ++at;
  }
  // In the fifth command the comma and blank come out as a single blank, the quotes stay and the
  // text is in upper case.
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
    // No empty line stands between the two commands because a failed HELP asks no question.
    // Without BYE, end of input ends the run, still with status 0.
    auto r = vktest::run_qadmin(d.node(), "help\nhelp\n", {library_env(value)});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find(sorry);
    ASSERT_NE(first, std::string::npos) << value << "\n" << r.out;
    // Searching from behind the first message proves that the second HELP reported it again.
    EXPECT_NE(r.out.find(sorry, first + sorry.size()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error reading help text"), std::string::npos) << r.out;
  }
}

TEST(HelpDefault, CandidatesBesideTheProgramThenInTheShareFolder) {
  struct Case {
    const char* exe;
    const char* installed;
    std::vector<std::string> want;
  };
  // The expected lists also fix the path rules: "." and ".." are resolved, so /work/b/./x/../bin
  // becomes /work/b/bin, a path that would come up twice is listed once, and an empty installed
  // path adds nothing. A program directly in the root gets no share candidate, and a bare name
  // without a folder gets none at all.
  const Case cases[] = {
      {"/opt/pq/bin/qadmin",
       "/usr/share/plotq/pqhelp.hlp",
       {"/opt/pq/bin/pqhelp.hlp", "/opt/pq/share/plotq/pqhelp.hlp", "/usr/share/plotq/pqhelp.hlp"}},
      // The installed program: its prefix's library is the configured one.
      {"/usr/bin/qadmin",
       "/usr/share/plotq/pqhelp.hlp",
       {"/usr/bin/pqhelp.hlp", "/usr/share/plotq/pqhelp.hlp"}},
      {"/work/b/./x/../bin/qadmin", "", {"/work/b/bin/pqhelp.hlp", "/work/b/share/plotq/pqhelp.hlp"}},
      {"/qadmin", "/i/pqhelp.hlp", {"/pqhelp.hlp", "/i/pqhelp.hlp"}},
      // No program path (unreadable /proc/self/exe): the installed library alone.
      {"", "/i/pqhelp.hlp", {"/i/pqhelp.hlp"}},
      {"qadmin", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(help_library_candidates(c.exe, c.installed), c.want) << c.exe;
}

// A qadmin with no setting for the library (a personal environment file
// setting other values) browses the library beside it, else its prefix's,
// else says that there is none.
TEST(HelpDefault, FoundBesideTheProgramThenInTheShareFolder) {
  // An installed library is the last candidate, so with one present the step that expects no
  // library could not succeed.
  if (vktest::file_exists(VK_INSTALL_HELP_LIBRARY)) GTEST_SKIP() << "an installed " VK_INSTALL_HELP_LIBRARY;
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::ScopedTempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.file("home"));
  fs::create_directories(dir.file("p/share/plotq"));
  vktest::write_file(dir.file("home/vksy_env.dat"), "VKSY_PLOT_TIMEOUT=30\n");
  const std::string qadmin = dir.file("p/bin/qadmin");
  fs::create_directories(dir.file("p/bin"));
  // The copy gives qadmin a program folder inside the temporary tree, where libraries can be added
  // and removed freely.
  fs::copy_file(vktest::bin_path("qadmin"), qadmin);
  ASSERT_EQ(chmod(qadmin.c_str(), 0755), 0);
  vktest::write_file(dir.file("share.help"), "  The share folder's own library.\n1 ONLY\n  only\n");
  ASSERT_EQ(vktest::run_program(
                {vktest::bin_path("pqhelpc"), dir.file("share.help"), dir.file("p/share/plotq/pqhelp.hlp")})
                .status,
            0);
  // HOME leads to the environment file written above. The names without a value keep outside
  // settings out of the run, since a library named there would win over the default.
  const std::vector<std::string> env = {
      "VKSY_HELP_QADMIN",           "VKSY_ENV_FILE", "VKSY_ROOT_DIR", "HOME=" + dir.file("home"),
      "VKSY_TMP_DIR=" + dir.path(), "LINES"};
  // Each call starts a new qadmin, which sees the files as they are at that moment.
  auto help = [&] { return vktest::run_program({qadmin, d.node()}, env, "help\n\nbye\n", 60); };
  const std::string product = "-*>  QADMIN manages the plot queues",
                    share = "-*>  The share folder's own library.",
                    sorry = "Sorry, Help text not found.\nCheck VKSY_HELP_QADMIN environment variable.\n";

  // The share folder's library already exists here, so finding the product's text shows that the
  // place beside the program comes first.
  fs::copy_file(vktest::bin_path("pqhelp.hlp"), dir.file("p/bin/pqhelp.hlp"));
  auto r = help();
  EXPECT_NE(r.out.find(product), std::string::npos) << r.out;
  fs::remove(dir.file("p/bin/pqhelp.hlp"));
  r = help();
  EXPECT_NE(r.out.find(share), std::string::npos) << r.out;
  fs::remove(dir.file("p/share/plotq/pqhelp.hlp"));
  r = help();
  EXPECT_NE(r.out.find(sorry), std::string::npos) << r.out;
  // A setting wins over the default, also when its file is missing.
  fs::copy_file(vktest::bin_path("pqhelp.hlp"), dir.file("p/bin/pqhelp.hlp"));
  // With the product's library back beside the program, a fallback to it would print its text
  // instead of the message.
  vktest::write_file(dir.file("home/vksy_env.dat"), "VKSY_HELP_QADMIN=" + dir.file("none.hlp") + "\n");
  r = help();
  EXPECT_NE(r.out.find(sorry), std::string::npos) << r.out;
}

TEST(HelpSession, PagerAsksBeforeThe22ndLine) {
  vktest::Daemon d;
  ASSERT_TRUE(d.ok()) << d.log();
  vktest::ScopedTempDir dir;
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
