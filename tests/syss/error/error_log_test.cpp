// Error module tests of the system log: its header and entries, the keep
// policies, the log's creation and its fallbacks when it cannot be written.
// Everything that touches the module's process-wide state runs in a child
// process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "error_test_support.h"
#include "syss/error/error.h"
#include "test_support.h"

namespace {

using namespace error_test;

// Checks the error module's log by running each scenario in a forked child and judging, in the
// parent, the exit status, the captured output and the files left behind. A child typically opens
// the log with open_log, writes entries and calls exit(0), at which the end-of-session line and
// any summary are written. Module state set in a child is lost with it, so what the parent must
// know is printed or read from the file. The tests go from a normal log, through policies and
// taken names, to logs that cannot be opened or written.
TEST(ErrorLog, HeaderAndEntries) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("run.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_note("caller.c", 12, "hello %d\n", 5);
    ERROR_note("caller.c", 13, "%s", "two\n\n");
    exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // ERROR_LOG_KEEP without a status call: no summary
  std::vector<std::string> l = lines_of(vktest::read_file(log));
  ASSERT_GE(l.size(), 13u);
  struct passwd* pw = getpwuid(geteuid());
  std::string user = pw != nullptr ? pw->pw_name : "";
  EXPECT_EQ(l[0].rfind("*** system log created by " + user + " on ", 0), 0u) << l[0];
  // The 24 characters after the prefix differ from run to run, so only their number is checked,
  // here and in the end line.
  EXPECT_EQ(l[0].size(), std::string("*** system log created by  on ").size() + user.size() + 24) << l[0];
  EXPECT_EQ(l[1], "");
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(l[2], std::string("Node Name    :- ") + host);
  EXPECT_EQ(l[3], std::string("Machine type :- ") + u.machine);
  EXPECT_EQ(l[4], std::string("OS           :- ") + u.sysname + " " + u.release + " " + u.version);
  EXPECT_EQ(l[5], "error was compiled without CHECKING_COMPILE");
  EXPECT_EQ(l[6], "*** NOTE:: in line 12 of caller.c");
  EXPECT_EQ(l[7], "+++ hello 5");
  EXPECT_EQ(l[8], "*** NOTE:: in line 13 of caller.c");
  EXPECT_EQ(l[9], "+++ two");  // one trailing newline removed, the other kept
  EXPECT_EQ(l[10], "");
  EXPECT_EQ(l[11].rfind("@@@ End of session ", 0), 0u) << l[11];
  EXPECT_EQ(l[11].size(), std::string("@@@ End of session ").size() + 24);
  EXPECT_EQ(l[12], "");
}

// The warning comes once, before the first text, and is not part of the return value: "abc 7\n" is
// 6 characters. After that the log stream is stderr itself.
TEST(ErrorLog, LprintfBeforeInitialisationGoesToStderr) {
  RunResult r = run_in_child([] {
    int n = lprintf("abc %d\n", 7);
    lprintf("again\n");
    printf("%d %d\n", n, ERROR_ask_system_log_stream() == stderr);
  });
  EXPECT_EQ(r.out, "6 1\n");
  EXPECT_EQ(r.err, "*** ERROR system never initialised, sending output to stderr ***\nabc 7\nagain\n");
}

// Pins the longest accepted name at 254 characters. Empty, null and 255-character names are
// ignored and leave "first" in place, as the second bracket shows.
TEST(ErrorLog, SystemLogNameLimits) {
  RunResult r = run_in_child([] {
    printf("[%s]", ERROR_ask_system_log());
    ERROR_set_system_log("first");
    ERROR_set_system_log("");
    ERROR_set_system_log(nullptr);
    ERROR_set_system_log(std::string(255, 'x').c_str());
    printf("[%s]", ERROR_ask_system_log());
    ERROR_set_system_log(std::string(254, 'y').c_str());
    printf("[%zu]\n", strlen(ERROR_ask_system_log()));
  });
  EXPECT_EQ(r.out, "[][first][254]\n");
}

// One run of KeepPolicies: notes and errors tell how many of each the child produces under policy,
// kept and summary what the parent finds afterwards.
struct KeepCase {
  const char* name;
  int policy;
  int notes;
  int errors;
  bool kept;
  const char* summary;  // what follows the opening rule on stderr, or "" for nothing
};

// In these cases a summary appears only where the log is kept and something was counted: a clean
// kept log stays silent, and so do two notes under ERROR_LOG_KEEP_IF_ERRORS. The counts also check
// singular and plural, as in "0 notes and 1 error".
TEST(ErrorLog, KeepPolicies) {
  const KeepCase cases[] = {
      {"clean, keep if errors", ERROR_LOG_KEEP_IF_ERRORS, 0, 0, false, ""},
      {"notes only, keep if errors", ERROR_LOG_KEEP_IF_ERRORS, 2, 0, false, ""},
      {"one error, keep if errors", ERROR_LOG_KEEP_IF_ERRORS, 0, 1, true,
       "There were 0 notes and 1 error during this run\n"},
      {"clean, keep", ERROR_LOG_KEEP, 0, 0, true, ""},
      {"note, keep", ERROR_LOG_KEEP, 1, 0, true, "There were 1 note and 0 errors during this run\n"},
      {"clean, keep if reported", ERROR_LOG_KEEP_IF_REPORTED, 0, 0, false, ""},
      {"note, keep if reported", ERROR_LOG_KEEP_IF_REPORTED, 1, 2, true,
       "There were 1 note and 2 errors during this run\n"},
      {"unknown policy keeps", 7, 0, 0, true, ""},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::ScopedTempDir dir;
    std::string log = dir.file("k.syslog");
    RunResult r = run_in_child([&] {
      open_log(log);
      ERROR_set_log_file_status(c.policy);
      for (int i = 0; i < c.notes; ++i) ERROR_note("k.c", i, "note %d", i);
      for (int i = 0; i < c.errors; ++i) recovered(raise_1234);
      exit(0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vktest::file_exists(log), c.kept);
    if (c.summary[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      // The comparison is exact, so the text of the notes and errors themselves must not reach
      // standard error.
      EXPECT_EQ(r.err, rule('=', 50) + c.summary + "Please see log file in " + log + "\n" + rule('=', 50));
    }
    if (c.kept) {
      EXPECT_EQ(count_of(vktest::read_file(log), "@@@ End of session "), 1);
    }
  }
}

// With ERROR_LOG_NONE, ERROR_exit_module neither clears the stream, so the child prints 1, nor
// writes an end line. Even after exit(0) the file holds no "@@@", and no summary appears despite
// the note.
TEST(ErrorLog, NonePolicyLeavesTheLogAlone) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("n.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_NONE);
    ERROR_note("n.c", 1, "x");
    ERROR_exit_module();
    printf("%d\n", ERROR_ask_system_log_stream() != nullptr);
    exit(0);
  });
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(vktest::file_exists(log));
  EXPECT_EQ(count_of(vktest::read_file(log), "@@@"), 0);
}

// The first call clears the stream and the status, which the child prints; the second call and
// exit(0) must then add nothing, so the end line occurs exactly once.
TEST(ErrorLog, ExitModuleRunsOnce) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("o.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_exit_module();
    printf("%d %d\n", ERROR_ask_log_file_status(), ERROR_ask_system_log_stream() == nullptr);
    ERROR_exit_module();
    exit(0);
  });
  EXPECT_EQ(r.out, "0 1\n");
  EXPECT_EQ(count_of(vktest::read_file(log), "@@@ End of session"), 1);
}

// The log is never opened through a link planted at its name, and is the
// owner's alone. With a name source a taken name (link or stale file) is
// left as it is and the next name is used; without one a link is removed
// by the failure path and a regular file truncated.
TEST(ErrorLogCreation, PlantedLinksAndTakenNames) {
  // The rows pair both kinds of taken name with and without a name source. stale_intact is
  // compared only in the rows without a link.
  struct Case {
    const char* what;
    bool link;          // a link to the decoy, else a stale regular file
    bool name_source;   // ERROR_set_log_name_source given
    const char* used;   // the log's final name
    bool stale_intact;  // the file at the first name still holds its text
    bool failure_text;  // the failure path wrote to stderr
  };
  const Case cases[] = {
      {"link, next name", true, true, "b.syslog", true, false},
      {"stale file, next name", false, true, "b.syslog", true, false},
      {"link, no source", true, false, "a.syslog", false, true},
      {"stale file, no source", false, false, "a.syslog", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vktest::ScopedTempDir dir;
    const std::string decoy = dir.file("decoy");
    vktest::write_file(decoy, "decoy\n");
    const std::string first = dir.file("a.syslog");
    if (c.link) {
      ASSERT_EQ(symlink(decoy.c_str(), first.c_str()), 0);
    } else {
      vktest::write_file(first, "stale\n");
    }
    // The name source is a lambda without captures, so it reaches the name through a static,
    // assigned separately because each case has its own folder.
    static std::string next;
    next = dir.file("b.syslog");
    RunResult r = run_in_child([&] {
      if (c.name_source) ERROR_set_log_name_source([] { return next.c_str(); });
      open_log(first);
      printf("%s\n", ERROR_ask_system_log());
      ERROR_set_log_file_status(ERROR_LOG_KEEP);
      exit(0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir.file(c.used) + "\n");
    // Writing through the link would have changed this file.
    EXPECT_EQ(vktest::read_file(decoy), "decoy\n");
    EXPECT_EQ(r.err.find("Failed to open the log file") != std::string::npos, c.failure_text) << r.err;
    // lstat looks at the name itself; stat would follow a link left there and report the decoy as
    // a regular file.
    struct stat st {};
    ASSERT_EQ(lstat(dir.file(c.used).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode is checked where the module had to create the file. A truncated stale file keeps
    // the mode write_file gave it.
    if (c.link || c.name_source) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(vktest::read_file(dir.file(c.used)).find("error was compiled without CHECKING_COMPILE"),
              std::string::npos);
    if (!c.link) {
      EXPECT_EQ(vktest::read_file(first) == "stale\n", c.stale_intact);
    }
  }
}

// A source whose names are all taken: ERROR_LOG_NAME_TRIES names, then the
// failure path.
TEST(ErrorLogCreation, NameSourceIsBounded) {
  vktest::ScopedTempDir dir;
  vktest::write_file(dir.file("taken"), "stale\n");
  static std::string taken;
  static int asked;
  taken = dir.file("taken");
  asked = 0;
  RunResult r = run_in_child([&] {
    ERROR_set_log_name_source([] {
      ++asked;
      return taken.c_str();
    });
    open_log(taken);
    printf("%d\n", asked);
    exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // The name given to open_log is the first try, so the source is asked one time fewer than the
  // limit.
  EXPECT_EQ(r.out, std::to_string(ERROR_LOG_NAME_TRIES - 1) + "\n");
  EXPECT_NE(r.err.find("Failed to open the log file \"" + taken + "\""), std::string::npos) << r.err;
}

TEST(ErrorLogFailures, MissingDirectoryEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("none/x.syslog");
  // Returning from this function would give status 0, so the 1 below shows that the module ended
  // the process.
  RunResult r = run_in_child([&] { open_log(log); });
  EXPECT_EQ(r.status, 1);
  std::string sep = "\n" + rule('_', 80) + "\n";
  std::string expect = sep + "Failed to open the log file \"" + log + "\".\n" +
                       "This could be because the file name is invalid, the directory\n"
                       "does not exist or the access rights on the directory\n"
                       "will not allow files to be created by you or the file already\n"
                       "exists and is not owned by you.\n" +
                       sep + sep + "Tried to delete the existing log file \"" + log + "\", but failed.\n" +
                       sep + "*** ERROR system never initialised, sending output to stderr ***\n";
  EXPECT_EQ(r.err.rfind(expect, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("*** INTERNAL ERROR in line"), std::string::npos);
  EXPECT_NE(r.err.find("+++ UNIX ERROR: errno 2: " + std::string(strerror(ENOENT)) + "Trying to remove " +
                       log + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to handle error condition correctly - exiting\n"), std::string::npos);
}

TEST(ErrorLogFailures, FallsBackToTheDefaultName) {
  vktest::ScopedTempDir dir;
  // A directory named with a trailing slash: it can be deleted, but no file
  // can be created under that name.
  std::string target = dir.file("d") + "/";
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  RunResult r = run_in_child([&] {
    // The default name is relative, so the child moves into the test's folder to keep the fallback
    // log there. Status 9 sets a failed set-up apart from the module's own 1.
    if (chdir(dir.path().c_str()) != 0) _exit(9);
    open_log(target);
    printf("%s\n", ERROR_ask_system_log());
    exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "system_log\n");
  std::string sep = "\n" + rule('_', 80) + "\n";
  // The delete succeeds because the folder is empty, but the second open still fails on the
  // trailing slash, which leaves the default name.
  EXPECT_NE(r.err.find(sep + "Deleted the existing system log file (\"" + target + "\")\n" +
                       "but still failed to recreate it\n" + sep),
            std::string::npos)
      << r.err;
  EXPECT_NE(vktest::read_file(dir.file("system_log")).find("error was compiled without CHECKING_COMPILE"),
            std::string::npos);
}

TEST(ErrorLogFailures, DefaultNameFailingToo) {
  vktest::ScopedTempDir dir;
  // target fails as in the test before, delete included; the vanished working directory then
  // defeats the default name as well, and the run ends with status 1.
  std::string gone = dir.file("gone");
  std::string target = dir.file("d") + "/";
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  RunResult r = run_in_child([&] {
    // The working directory no longer exists: nothing can be created in it.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(9);
    open_log(target);
  });
  EXPECT_EQ(r.status, 1);
  std::string sep = "\n" + rule('_', 80) + "\n";
  EXPECT_NE(r.err.find(sep +
                       "Tried to open the default named system log instead,\n"
                       "but failed (default log file was \"system_log\").\n"
                       "This is probably because the access rights on the current directory\n"
                       "will not allow files to be created by you.\n" +
                       sep),
            std::string::npos)
      << r.err;
}

TEST(ErrorLogFailures, HeaderWriteFailure) {
  // /dev/full opens normally but fails writes with ENOSPC, so the header step is reached without
  // the failure path for opening.
  RunResult r = run_in_child([] { open_log("/dev/full"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, rule('=', 52) + "Error writing the header information to the log file\n" +
                       "\"/dev/full\" even though the file could be\n" +
                       "opened. This could be because there is no disk space\n" +
                       "available. Startup aborted.\n" + rule('=', 52));
}

TEST(ErrorLogFailures, RewindAfterAWriteFailure) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("f.syslog");
  RunResult r = run_in_child([&] {
    // Going over the file size limit would otherwise kill the child; with the signal ignored, the
    // write fails with EFBIG and the module can react.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {3000, 3000};
    setrlimit(RLIMIT_FSIZE, &lim);
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP);
    int failures = 0;
    // Each line is 95 bytes (90 + 1 + 3 + 1), so 200 lines make 19000 bytes against a limit of
    // 3000, enough to fill the file twice. The bound ends the loop even if no call fails.
    for (int i = 0; i < 200 && failures < 2; ++i) {
      if (lprintf("%s %03d\n", std::string(90, 'x').c_str(), i) < 0) ++failures;
    }
    lprintf("after\n");
    printf("%d\n", failures);
    exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  std::string text = vktest::read_file(log);
  std::string stars = rule('*', 53);
  std::string banner2 =
      "\n" + stars + stars + "** Log file rewound on error (disk full?) 2 times **\n" + stars + stars;
  ASSERT_GT(text.size(), 1536u);
  // Both failures rewind to offset 1536, so the second banner, with its new count, lies where the
  // first one was.
  EXPECT_EQ(text.substr(1536, banner2.size()), banner2);
  EXPECT_NE(text.find("after\n"), std::string::npos);
  // A new child counts from 0 again and truncates the same file. Its loop stops at the first
  // failure, which gives the singular "1 time".
  RunResult r1 = run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {3000, 3000};
    setrlimit(RLIMIT_FSIZE, &lim);
    open_log(log);
    while (lprintf("%s\n", std::string(90, 'y').c_str()) >= 0) {
    }
    exit(0);
  });
  EXPECT_NE(vktest::read_file(log).find("** Log file rewound on error (disk full?) 1 time **\n"),
            std::string::npos);
}

}  // namespace
