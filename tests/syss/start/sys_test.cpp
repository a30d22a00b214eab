// Runtime start-up: the system log's name, place and keep policy, the code
// set, the registered error ranges and the termination signal. Start-up arms
// floating-point traps and signal handlers, so it runs in child processes.
#include "syss/start/sys.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/shar/args.h"
#include "syss/shar/env.h"
#include "test_support.h"

namespace {

using vktest::list_dir;

// The name is directory, slash, program, number in lower-case hex without padding, then ".syslog".
// The slash is added even after one already there, so "/tmp/" gives "/tmp//". A null program
// becomes "unknown".
TEST(Sys, LogName) {
  EXPECT_STREQ(SYS_format_log_name("/tmp/x", "qadmin.exe", 0xabc), "/tmp/x/qadmin.exeabc.syslog");
  EXPECT_STREQ(SYS_format_log_name("/tmp/", "qadmin", 0xDEADBEEF), "/tmp//qadmindeadbeef.syslog");
  EXPECT_STREQ(SYS_format_log_name("/tmp", nullptr, 0), "/tmp/unknown0.syslog");
}

TEST(Sys, TimeStampCountsHundredsOfNanosecondsSince1601) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // 11644473600 is the number of seconds from 1601 to 1970. Each second holds 10000000 ticks of
  // 100 nanoseconds, hence the division of tv_nsec by 100.
  const unsigned long long expected =
      (static_cast<unsigned long long>(ts.tv_sec) + 11644473600ULL) * 10000000ULL + ts.tv_nsec / 100;
  const uint32_t got = SYS_ask_time_stamp();
  // The stamp holds only the low 32 bits, which wrap about every 429 seconds. Unsigned subtraction
  // survives the wrap: from 0xFFFFFFFF to 4 the difference is 5. The expected value is taken
  // first, so the difference counts forward.
  const uint32_t diff = got - static_cast<uint32_t>(expected);
  EXPECT_LT(diff, 50000000u);  // within five seconds
}

TEST(Sys, CodeSets) {
  struct Case {
    const char* name;
    int32_t codeset;
  };
  // Several spellings of a code page share one number, and different pages may too: 850 and 1252
  // both give 1. An unmapped, empty or null name gives -1, which must stay distinct from 0, the
  // valid result for 437.
  const Case cases[] = {
      {"437", 0},       {"CP437", 0},        {"IBM437", 0},
      {"850", 1},       {"IBM850", 1},       {"1252", 1},
      {"CP1252", 1},    {"WINDOWS-1252", 1}, {"932", 3},
      {"SHIFT_JIS", 3}, {"CP932", 3},        {"866", 8},
      {"IBM866", 8},    {"852", 10},         {"CP852", 10},
      {"862", 11},      {"IBM862", 11},      {"1250", -1},
      {"UTF-8", -1},    {"ISO-8859-1", -1},  {"ANSI_X3.4-1968", -1},
      {"", -1},         {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "null");
    EXPECT_EQ(SYS_map_codeset(c.name), c.codeset);
  }
}

// Codes in this range are 1040000 plus an errno value, and the text is that of strerror. Offset 0
// stands for no error and gives null, as does 1045000, which lies outside the range.
TEST(Sys, RuntimeLibraryTexts) {
  EXPECT_STREQ(SYS_decode_error(1040000 + ENOENT, nullptr), std::strerror(ENOENT));
  EXPECT_EQ(SYS_decode_error(1040000, nullptr), nullptr);
  EXPECT_EQ(SYS_decode_error(1045000, nullptr), nullptr);
  // Callable with the code alone.
  EXPECT_STREQ(SYS_decode_error(1040000 + EACCES), std::strerror(EACCES));
}

struct StartUp {
  vktest::RunResult run;
  // Taken from the child's output; stays empty if the child ended before printing it.
  std::string log;  // the log name the run used
};

// Runs start-up in a child as program argv0 with the given settings, then
// body, then a normal exit (which runs the end-of-run processing).
StartUp start_up(
    const std::string& argv0, const std::function<void()>& settings,
    const std::function<void()>& body = [] {}) {
  StartUp s;
  s.run = vktest::run_in_child([&] {
    // The child inherits the environment of the test run, so both variables are cleared before
    // settings, which may set them again.
    unsetenv("VKSY_KEEP_SYSTEM_LOG");
    unsetenv("VKSY_ENV_FILE");
    settings();
    const char* argv[] = {argv0.c_str(), "NODE1"};
    ARG_set_command_line(2, argv);
    // Start-up runs twice to show that a repeated call also returns 0. The command line must be
    // set beforehand, because the log is named after the program.
    const int32_t first = sys_ftn_init_main_();
    const int32_t second = sys_ftn_init_main_();
    std::printf("%d %d\n%s\n", first, second, ERROR_ask_system_log());
    // Flushed before body, since body may end the process by a signal and the log name must still
    // reach the parent.
    std::fflush(stdout);
    body();
    std::fflush(stdout);
    std::exit(0);
  });
  // The name is the second line of output. For "0 0\n/tmp/a/qadmin1f.syslog\n" the first newline
  // is at 3, so the name starts at 4 and runs to the next newline. Without a second newline, the
  // rest of the output is taken.
  const std::size_t nl = s.run.out.find('\n');
  if (nl != std::string::npos) {
    const std::size_t end = s.run.out.find('\n', nl + 1);
    s.log = s.run.out.substr(nl + 1, end - nl - 1);
  }
  return s;
}

// The log exists while the program runs, as the 1 printed by body shows, and is gone after a
// normal exit. Only the last part of the program path, qadmin, enters the log name.
TEST(SysStartUp, CleanRunLeavesNoLog) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up(
      "/opt/vk/bin/qadmin", [&] { setenv("VKSY_TMP_DIR", tmp.path().c_str(), 1); },
      [&] { std::printf("%d\n", access(ERROR_ask_system_log(), F_OK) == 0 ? 1 : 0); });
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.run.out.substr(0, 4), "0 0\n");
  EXPECT_TRUE(std::regex_match(s.log, std::regex(tmp.path() + "/qadmin[0-9a-f]{1,8}\\.syslog"))) << s.log;
  EXPECT_NE(s.run.out.find(".syslog\n1\n"), std::string::npos) << s.run.out;
  EXPECT_TRUE(list_dir(tmp.path()).empty());
  EXPECT_EQ(s.run.err, "");
}

TEST(SysStartUp, KeptLogAndItsContent) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up("qadmin.exe", [&] {
    setenv("VKSY_TMP_DIR", tmp.path().c_str(), 1);
    // An empty value is enough: being set is what keeps the log.
    setenv("VKSY_KEEP_SYSTEM_LOG", "", 1);
  });
  EXPECT_EQ(s.run.status, 0);
  ASSERT_EQ(list_dir(tmp.path()).size(), 1u);
  EXPECT_TRUE(std::regex_match(s.log, std::regex(tmp.path() + "/qadmin\\.exe[0-9a-f]{1,8}\\.syslog")))
      << s.log;
  // The owner's alone, a file of its own.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the log would fail the regular
  // file check. The mask 07777 also covers the set-id and sticky bits, which must be clear.
  ASSERT_EQ(lstat(s.log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = vktest::read_file(s.log);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("*** system log created by ", 0), 0u) << text;
  EXPECT_NE(text.find("@@@ End of session "), std::string::npos);
  EXPECT_EQ(s.run.err, "");
}

TEST(SysStartUp, LogDirectoryFallsBackToTmpdir) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up("qadmin", [&] {
    unsetenv("VKSY_TMP_DIR");
    setenv("TMPDIR", tmp.path().c_str(), 1);
    setenv("VKSY_KEEP_SYSTEM_LOG", "1", 1);
  });
  EXPECT_EQ(s.log.rfind(tmp.path() + "/qadmin", 0), 0u) << s.log;
  EXPECT_EQ(list_dir(tmp.path()).size(), 1u);
}

TEST(SysStartUp, EnvironmentFileIsReadBeforeTheLogIsNamed) {
  vktest::ScopedTempDir tmp, logs;
  // Both settings come from the file alone. The log can land in the second directory, and survive,
  // only if the file is read before the name is built and the keep policy applied.
  vktest::write_file(tmp.file("site.env"), "VKSY_TMP_DIR=" + logs.path() + "\nVKSY_KEEP_SYSTEM_LOG=\n");
  const StartUp s = start_up("qadmin", [&] {
    unsetenv("VKSY_TMP_DIR");
    setenv("VKSY_ENV_FILE", tmp.file("site.env").c_str(), 1);
  });
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.log.rfind(logs.path() + "/qadmin", 0), 0u) << s.log;
  EXPECT_EQ(list_dir(logs.path()).size(), 1u);
}

TEST(SysStartUp, OverlongLogNameKeepsTheDefault) {
  vktest::ScopedTempDir tmp;
  // The directory alone is 261 characters long, so the full log name is refused and the default
  // stays.
  const std::string deep = "/" + std::string(260, 'd');
  const StartUp s = start_up("qadmin", [&] {
    setenv("VKSY_TMP_DIR", deep.c_str(), 1);
    setenv("VKSY_KEEP_SYSTEM_LOG", "1", 1);
    // The default name is relative, so the child moves to the temporary directory to keep the log
    // out of the caller's. Exit status 3 sets a failed move apart from a start-up error.
    if (chdir(tmp.path().c_str()) != 0) std::exit(3);
  });
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.log, "system_log");
  EXPECT_TRUE(vktest::file_exists(tmp.file("system_log")));
}

TEST(SysStartUp, ServicesAreUp) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up(
      "qadmin", [&] { setenv("VKSY_TMP_DIR", tmp.path().c_str(), 1); },
      [] {
        // One line shows that several error ranges are registered and the arguments stored. The
        // errno text varies by platform, so only its presence is printed, as "rtl".
        std::printf("%s|%s|%s|%s|%s|%s|%d|%d\n", ERROR_decode(1020023), ERROR_decode(1035008),
                    ERROR_decode(1045002), ERROR_decode(1040000 + ENOENT) != nullptr ? "rtl" : "none",
                    ARG_get_program_name(), ARG_get_argument(1),
                    OM_ask_session_codeset() == SYS_map_codeset(nl_langinfo(CODESET)) ? 1 : 0,
                    ERROR_ask_base(1470001) == 1470000 && ERROR_ask_base(1135000) == 1135000 &&
                            ERROR_ask_base(1510000) == 1510000
                        ? 1
                        : 0);
        int32_t ch = -1;
        // Building on the log name puts the new file in the temporary directory under a name
        // particular to this run. Abandoning the channel must then give status 0, the last line
        // expected.
        fm1020_(CountedString(std::string(ERROR_ask_system_log()) + ".dat"), FM_NEW, FM_TYPE_PLOT, ch);
        int32_t status = 0;
        fm1400_(ch, FM_ABANDON, status);
        std::printf("%d\n", status);
      });
  EXPECT_NE(
      s.run.out.find("End of file on read|Environment file does not exist|Argument not found on command "
                     "line|rtl|qadmin|NODE1|1|1\n0\n"),
      std::string::npos)
      << s.run.out << s.run.err;
}

TEST(SysStartUp, TerminationSignalEndsTheRunCleanly) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up(
      "qadmin", [&] { setenv("VKSY_TMP_DIR", tmp.path().c_str(), 1); },
      [] {
        // The handler ends the process from inside raise, so the next line must not run. The exit
        // counts as normal: status 0 and the log removed.
        std::raise(SIGTERM);
        std::printf("not reached\n");
      });
  EXPECT_EQ(s.run.status, 0);
  EXPECT_EQ(s.run.out.find("not reached"), std::string::npos);
  EXPECT_TRUE(list_dir(tmp.path()).empty());
}

// Unlike termination, an interrupt gives status 1 and leaves the log in place although no keep
// setting is present. The log records it as signal 2, the number of SIGINT.
TEST(SysStartUp, InterruptIsAnErrorThatKeepsTheLog) {
  vktest::ScopedTempDir tmp;
  const StartUp s = start_up(
      "qadmin", [&] { setenv("VKSY_TMP_DIR", tmp.path().c_str(), 1); }, [] { std::raise(SIGINT); });
  EXPECT_EQ(s.run.status, 1);
  ASSERT_EQ(list_dir(tmp.path()).size(), 1u);
  EXPECT_NE(vktest::read_file(s.log).find("O/S ERROR: signal 2"), std::string::npos);
}

}  // namespace
