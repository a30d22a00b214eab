// Error module tests: system log content, keep policies, raises and their
// handlers, signals, fatal paths and the log's fallbacks. Everything that
// touches the module's process-wide state runs in a child process.
#include "syss/error/error.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vktest::run_in_child;
using vktest::RunResult;

// Counts matches that do not overlap, as each search resumes behind the previous match. The needle
// must not be empty, or the search would stay in one place.
int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Splits at newlines and keeps empty lines, but a final newline adds no empty last element:
// "a\n\nb\n" gives "a", "" and "b". A last line without a newline is kept too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The name has to be set first, since initialising the module is what opens the log under that
// name.
void open_log(const std::string& path) {
  ERROR_set_system_log(path.c_str());
  ERROR_init_module();
}

void print_statistics() {
  int notes = 0, errors = 0, internals = 0;
  ERROR_ask_statistics(&notes, &errors, &internals);
  printf("notes=%d errors=%d internals=%d\n", notes, errors, internals);
}

// Runs fn under a recovery handler of the given kind; true when a raise was
// recovered. No object with a destructor lives between setjmp and the raise.
std::jmp_buf g_recovery;
// The handler value is the address of g_recovery. A raise in fn ends in the handler jumping there,
// so setjmp returns a second time with a nonzero value and the result is true. fn is a plain
// function pointer, so lambdas passed in cannot capture and take their data from globals or
// statics. Calls must not be nested, as they share the one jump buffer.
bool recovered(void (*fn)(), int kind = ERROR_HANDLER_ERROR) {
  if (setjmp(g_recovery) == 0) {
    auto value = reinterpret_cast<std::intptr_t>(g_recovery);
    int h = kind == ERROR_HANDLER_ERROR ? ERROR_set_handler(ERROR_longjump_handler, value)
                                        : ERROR_set_escape_handler(ERROR_longjump_handler, value);
    fn();
    // Reached only when fn returns without a raise. Cancelling h also removes handlers that fn set
    // above it and left behind.
    ERROR_cancel_handler(h);
    return false;
  }
  return true;
}

// The banner lines of the module differ in character and width, so both are parameters; the
// newline is included.
std::string rule(char c, int n) { return std::string(static_cast<std::size_t>(n), c) + "\n"; }

TEST(ErrorLog, HeaderAndEntries) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("run.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    // The final newline of a message is optional: the module strips one and ends the entry with
    // its own.
    ERROR_note("caller.c", 12, "hello %d\n", 5);
    ERROR_note("caller.c", 13, "%s", "two\n\n");
    // Leaving through exit lets the module close the session, which is where the "End of session"
    // line comes from.
    exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // ERROR_LOG_KEEP without a status call: no summary
  std::vector<std::string> l = lines_of(vktest::read_file(log));
  // Stops the test here if the log is short, since the checks below index elements 0 to 12.
  ASSERT_GE(l.size(), 13u);
  struct passwd* pw = getpwuid(geteuid());
  std::string user = pw != nullptr ? pw->pw_name : "";
  EXPECT_EQ(l[0].rfind("*** system log created by " + user + " on ", 0), 0u) << l[0];
  // The literal holds the fixed text with the user name left out, and 24 is the length of a ctime
  // style date without its newline.
  EXPECT_EQ(l[0].size(), std::string("*** system log created by  on ").size() + user.size() + 24) << l[0];
  EXPECT_EQ(l[1], "");
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut.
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

TEST(ErrorLog, LprintfBeforeInitialisationGoesToStderr) {
  RunResult r = run_in_child([] {
    // The result counts the caller's own text only: "abc 7\n" is 6 characters. The warning in
    // front of it is not included, and it appears once although lprintf is called twice.
    int n = lprintf("abc %d\n", 7);
    lprintf("again\n");
    printf("%d %d\n", n, ERROR_ask_system_log_stream() == stderr);
  });
  EXPECT_EQ(r.out, "6 1\n");
  EXPECT_EQ(r.err, "*** ERROR system never initialised, sending output to stderr ***\nabc 7\nagain\n");
}

// The longest name accepted is 254 characters. An empty, null or 255 character name is ignored and
// the previous one stays, which is why "first" is still reported after three bad calls.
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

// One row of the keep policy table: what the child reports, and what must be left on disk and on
// stderr after it ends.
struct KeepCase {
  const char* name;
  int policy;
  int notes;
  int errors;
  bool kept;
  const char* summary;  // what follows the opening rule on stderr, or "" for nothing
};

// A named function because several tests pass it to recovered. With code 1234 it is logged and
// counted as an ordinary error.
void raise_1234() { ERROR_raise("k.c", 1, 1234, "counted"); }

TEST(ErrorLog, KeepPolicies) {
  // The summary appears only where the log is kept and something was counted, so two notes under
  // ERROR_LOG_KEEP_IF_ERRORS leave neither a file nor a message. It also uses the singular for a
  // count of one.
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
      // Each raise is recovered so that the child goes on to a normal exit. Recovery alone does
      // not take the error out of the count.
      for (int i = 0; i < c.errors; ++i) recovered(raise_1234);
      exit(0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vktest::file_exists(log), c.kept);
    if (c.summary[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, rule('=', 50) + c.summary + "Please see log file in " + log + "\n" + rule('=', 50));
    }
    if (c.kept) {
      // Guards against the session being closed twice in one run.
      EXPECT_EQ(count_of(vktest::read_file(log), "@@@ End of session "), 1);
    }
  }
}

TEST(ErrorLog, NonePolicyLeavesTheLogAlone) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("n.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    // Under this policy ERROR_exit_module has no effect: the stream stays open, the file stays on
    // disk, and no "End of session" line or summary is written, not even at exit.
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

TEST(ErrorLog, ExitModuleRunsOnce) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("o.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_exit_module();
    // After the first call the status reads 0 and the stream is null. The second call and the exit
    // that follows must then find nothing left to close, so the log holds a single closing line.
    printf("%d %d\n", ERROR_ask_log_file_status(), ERROR_ask_system_log_stream() == nullptr);
    ERROR_exit_module();
    exit(0);
  });
  EXPECT_EQ(r.out, "0 1\n");
  EXPECT_EQ(count_of(vktest::read_file(log), "@@@ End of session"), 1);
}

// Called without any handler set, so that nothing can recover the error.
void raise_unrecovered() { ERROR_raise("x.c", 7, 1234, "failed %s", "badly"); }

TEST(ErrorRaise, UnrecoveredErrorEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("u.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP_IF_ERRORS);
    // Set directly before the raise, because the log entry starts with the value errno has at that
    // moment.
    errno = 17;
    raise_unrecovered();
  });
  EXPECT_EQ(r.status, 1);
  // The order on stderr matters: the failure banner comes first, and the summary follows when the
  // module closes the log on the way out.
  EXPECT_EQ(r.err, rule('=', 52) + "Failed to handle error condition correctly - exiting\n" + rule('=', 52) +
                       rule('=', 50) + "There were 0 notes and 1 error during this run\n" +
                       "Please see log file in " + log + "\n" + rule('=', 50));
  std::string text = vktest::read_file(log);
  EXPECT_NE(text.find("errno=17\n*** ERROR code 1234 in line 7 of x.c\n+++ failed badly\n"
                      "Returned from last error handler\n@@@ End of session "),
            std::string::npos)
      << text;
}

// One row describes a raise made under a recovery handler, and what the log, the counters and the
// last-error queries must show afterwards.
struct RaiseCase {
  const char* name;
  void (*raise)();
  const char* logged;  // expected entry label line, or "" when nothing is logged
  int errors;
  int internals;
  int failure;
  const char* message;  // last error message
};

TEST(ErrorRaise, ClassificationTable) {
  // Code 0 becomes failure code 65, and internal errors count in both counters. A negative code
  // loses its sign and is logged as a signal, so -2 becomes 2. A plain exception such as 5 is
  // neither logged nor counted, yet its code and message can still be asked for. Code 66 is
  // reserved for ERROR_user_abort, so raising it directly turns into an internal error.
  const RaiseCase cases[] = {
      {"code 0 is internal", [] { ERROR_raise("r.c", 3, 0, "zero"); }, "*** INTERNAL ERROR in line 3 of r.c",
       1, 1, 65, "zero"},
      {"internal", [] { ERROR_internal("r.c", 4, "in %d", 4); }, "*** INTERNAL ERROR in line 4 of r.c", 1, 1,
       65, "in 4"},
      {"exception 11 always logged", [] { ERROR_exception("r.c", 5, 11, "segv"); },
       "*** ERROR code 11 in line 5 of r.c", 1, 0, 11, "segv"},
      {"exception 4 always logged", [] { ERROR_exception("r.c", 5, 4, "ill"); },
       "*** ERROR code 4 in line 5 of r.c", 1, 0, 4, "ill"},
      {"exception 5 quiet", [] { ERROR_exception("r.c", 6, 5, "quiet %s", "one"); }, "", 0, 0, 5,
       "quiet one"},
      {"negative code is a signal", [] { ERROR_exception("r.c", 7, -2, "sig"); },
       "*** ERROR code 2 in line 7 of r.c", 1, 0, 2, "sig"},
      {"user abort", [] { ERROR_user_abort("r.c", 8); }, "", 0, 0, 66, "user abort"},
      {"raise of 66 refused", [] { ERROR_raise("r.c", 9, 66, "no"); }, "*** INTERNAL ERROR in line", 1, 1, 65,
       "You must use ERROR_user_abort to generate a user abort"},
  };
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::ScopedTempDir dir;
    std::string log = dir.file("c.syslog");
    RunResult r = run_in_child([&] {
      open_log(log);
      // The raise has to happen before the queries below, which report on the most recent one.
      bool rec = recovered(c.raise);
      char file[256];
      char message[4096];
      int line = 0;
      ERROR_ask_last_error(file, sizeof file, &line, message, sizeof message);
      printf("%d %d %s|", rec, ERROR_ask_failure_code(), message);
      print_statistics();
      exit(0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading 1 says that the raise was recovered; every row expects this, whether or not it
    // is logged.
    EXPECT_EQ(r.out, "1 " + std::to_string(c.failure) + " " + c.message + "|notes=0 errors=" +
                         std::to_string(c.errors) + " internals=" + std::to_string(c.internals) + "\n");
    std::string text = vktest::read_file(log);
    if (c.logged[0] != '\0') {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    } else {
      EXPECT_EQ(count_of(text, "*** "), 1) << text;  // the header line only
      EXPECT_EQ(count_of(text, "errno="), 0);
    }
  }
}

// Carries the code into the lambda below, which cannot capture because recovered takes a plain
// function pointer.
int g_escape_code = 0;

TEST(ErrorRaise, EscapesAreLoggedOnlyAsInternalErrors) {
  struct EscapeCase {
    int code;
    const char* entry;  // expected entry, or "" when nothing is logged
    const char* counts;
  };
  // Unlike exceptions, escapes with code 11 or a negative code stay out of the log. Code 0 is
  // logged as an internal error, but it raises only the internal counter and leaves errors at 0.
  const EscapeCase cases[] = {
      {5, "", "notes=0 errors=0 internals=0\n"},
      {-2, "", "notes=0 errors=0 internals=0\n"},
      {11, "", "notes=0 errors=0 internals=0\n"},
      {0, "*** INTERNAL ERROR in line 2 of e.c\n+++ escape\n", "notes=0 errors=0 internals=1\n"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.code);
    vktest::ScopedTempDir dir;
    std::string log = dir.file("e.syslog");
    RunResult r = run_in_child([&] {
      open_log(log);
      g_escape_code = c.code;
      bool rec = recovered([] { ERROR_escape("e.c", 2, g_escape_code); }, ERROR_HANDLER_ESCAPE);
      char message[64];
      // The file and line are not wanted here, so null is passed for both together with a size of
      // 0.
      ERROR_ask_last_error(nullptr, 0, nullptr, message, sizeof message);
      printf("%d %d %s ", rec, ERROR_ask_exception_type(), message);
      print_statistics();
      exit(0);
    });
    EXPECT_EQ(r.out, std::string("1 1 escape ") + c.counts);
    std::string text = vktest::read_file(log);
    if (c.entry[0] != '\0') {
      EXPECT_NE(text.find(c.entry), std::string::npos) << text;
    } else {
      EXPECT_EQ(count_of(text, "*** "), 1) << text;  // the header line only
    }
    // Holds for the logged escape too: its entry carries no errno line, unlike that of an
    // unrecovered ERROR_raise.
    EXPECT_EQ(count_of(text, "errno="), 0);
  }
}

TEST(ErrorRaise, LongFileNameKeepsItsLast255Characters) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Static so that the lambda below can use it without a capture.
    static std::string name;
    // The name has 100 + 200 + 2 = 302 characters, so the first 47 are dropped and 53 a's remain
    // in front. Position 250 of the 255 kept characters starts the last five, "bbb.c".
    name = std::string(100, 'a') + std::string(200, 'b') + ".c";
    recovered([] { ERROR_exception(name.c_str(), 9, 5, "m"); });
    char file[300];
    int line = 0;
    ERROR_ask_last_error(file, sizeof file, &line, nullptr, 0);
    printf("%zu %d %s\n", strlen(file), line, file + 250);
  });
  EXPECT_EQ(r.out, "255 9 bbb.c\n");
}

TEST(ErrorRaise, SuppressorAndDebugHandler) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("s.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    // Suppressing code 5 keeps it out of the log and the error count, but the debug handler still
    // sees it and the recovery still runs.
    ERROR_set_error_suppressor([](int code) { return code == 5; });
    ERROR_set_debug_handler([](int code, std::intptr_t value) { printf("debug %d %d\n", code, int(value)); },
                            42);
    recovered([] { ERROR_raise("s.c", 1, 5, "suppressed"); });
    recovered([] { ERROR_raise("s.c", 2, 6, "shown"); });
    // The debug handler receives the code without its sign, so -11 arrives as 11.
    recovered([] { ERROR_raise("s.c", 3, -11, "never suppressed"); });
    print_statistics();
    exit(0);
  });
  EXPECT_EQ(r.out, "debug 5 42\ndebug 6 42\ndebug 11 42\nnotes=0 errors=2 internals=0\n");
  std::string text = vktest::read_file(log);
  EXPECT_EQ(count_of(text, "suppressed"), 1);  // in "never suppressed"
  EXPECT_NE(text.find("*** ERROR code 6 in line 2 of s.c"), std::string::npos);
  EXPECT_NE(text.find("*** ERROR code 11 in line 3 of s.c"), std::string::npos);
}

// Leaves a letter and the code in the output and then returns, so the next handler down gets its
// turn. The order of the letters is the order of the calls.
void say_x(int code, std::intptr_t) { printf("X%d ", code); }
void say_y(int code, std::intptr_t) { printf("Y%d ", code); }

// Handlers run from the newest to the oldest. An escape calls escape handlers only, giving Y3
// alone, while an exception calls both kinds, giving Y4 and then X4. The recovery handler is set
// first and so runs last; afterwards the stack is empty.
TEST(ErrorHandlers, KindsAndOrder) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Escape: the error handler is dropped uncalled.
    recovered(
        [] {
          ERROR_set_handler(say_x, 0);
          ERROR_set_escape_handler(say_y, 0);
          ERROR_escape("h.c", 1, 3);
        },
        ERROR_HANDLER_ESCAPE);
    printf("| ");
    recovered([] {
      ERROR_set_handler(say_x, 0);
      ERROR_set_escape_handler(say_y, 0);
      ERROR_exception("h.c", 2, 4, "e");
    });
    printf("| %d\n", ERROR_ask_handler_depth());
  });
  EXPECT_EQ(r.out, "Y3 | Y4 X4 | 0\n");
}

TEST(ErrorHandlers, HandlerLeavingHandlersSetIsCutBack) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("w.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    recovered([] {
      // This handler returns with one handler more than it started with. The module restores the
      // depth, writes the warning and carries on to the recovery below.
      ERROR_set_handler([](int, std::intptr_t) { ERROR_set_handler(say_x, 0); }, 0);
      ERROR_exception("w.c", 1, 5, "w");
    });
    printf("%d\n", ERROR_ask_handler_depth());
    exit(0);
  });
  EXPECT_EQ(r.out, "0\n");  // the extra handler was cut back, never called
  EXPECT_NE(vktest::read_file(log).find(
                "*** WARNING: Current handler has left handlers set or cancelled too many.\n"),
            std::string::npos);
}

// With no recovery handler at the bottom, both handlers return, and the run ends with the same
// failure message and status 1 as an error that had no handler at all.
TEST(ErrorHandlers, HandlersThatReturnFallThroughToTheEnd) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    ERROR_set_handler(say_x, 0);
    ERROR_set_handler(say_y, 0);
    ERROR_exception("f.c", 1, 7, "m");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Y7 X7 ");
  EXPECT_NE(r.err.find("Failed to handle error condition correctly - exiting\n"), std::string::npos);
}

TEST(ErrorHandlers, TooManyHandlersRunCollapses) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Each handler returns at once, so they all run in a row until the module takes it for a loop.
    // ERROR_MAX_HANDLERS must be at least 101 for this test, or the registration itself would fail
    // first.
    for (int i = 0; i < 101; ++i) ERROR_set_handler([](int, std::intptr_t) {}, 0);
    ERROR_exception("t.c", 1, 7, "m");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("*** COLLAPSE:: in line"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("+++ Too many handlers run without an ERROR_longjump (error handling stuck in a loop?)\n"),
      std::string::npos);
  EXPECT_NE(r.err.find(rule('=', 20) + "Fatal error detected\n" + rule('=', 20)), std::string::npos);
}

// The first two cases leave out the initialisation on purpose. In the others one handler more than
// ERROR_MAX_HANDLERS is set: for error handlers this is an internal error, for escape handlers a
// collapse. Either way the child ends with status 1.
TEST(ErrorHandlers, RegistrationChecks) {
  struct Case {
    const char* name;
    void (*body)();
    const char* expect;
  } cases[] = {
      {"error handler before init", [] { ERROR_set_handler(say_x, 0); },
       "+++ attempt to set error handler before initialising ERROR module\n"},
      {"escape handler before init", [] { ERROR_set_escape_handler(say_x, 0); },
       "+++ attempt to set exception handler before initialising ERROR module\n"},
      {"too many error handlers",
       [] {
         ERROR_init_module_no_log_file();
         for (int i = 0; i < ERROR_MAX_HANDLERS; ++i) ERROR_set_handler(say_x, 0);
         ERROR_set_handler(say_x, 0);
       },
       "*** INTERNAL ERROR in line"},
      {"too many escape handlers",
       [] {
         ERROR_init_module_no_log_file();
         for (int i = 0; i < ERROR_MAX_HANDLERS; ++i) ERROR_set_escape_handler(say_x, 0);
         ERROR_set_escape_handler(say_x, 0);
       },
       "*** COLLAPSE:: in line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_in_child(c.body);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
  }
  // Repeats the last case to check the message as well, since a table row holds a single expected
  // text.
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    for (int i = 0; i < ERROR_MAX_HANDLERS; ++i) ERROR_set_escape_handler(say_x, 0);
    ERROR_set_escape_handler(say_x, 0);
  });
  EXPECT_NE(r.err.find("+++ trying to set too many error handlers\n"), std::string::npos);
}

TEST(ErrorHandlers, CancelHandler) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("x.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    // The stack is still empty, so the valid range in the message reads "between 1 and 0". A bad
    // number is logged, and the run goes on.
    ERROR_cancel_handler(0);
    int a = ERROR_set_handler(say_x, 0);
    int b = ERROR_set_handler(say_x, 0);
    int c = ERROR_set_handler(say_x, 0);
    ERROR_cancel_handler(4);
    printf("%d %d %d %d ", a, b, c, ERROR_ask_handler_depth());
    // Handler numbers are positions on the stack, starting at 1. Cancelling number 2 of 3 also
    // removes number 3 above it, which leaves a depth of 1.
    ERROR_cancel_handler(b);
    printf("%d\n", ERROR_ask_handler_depth());
    exit(0);
  });
  EXPECT_EQ(r.out, "1 2 3 3 1\n");
  std::string text = vktest::read_file(log);
  EXPECT_NE(text.find("+++ attempt to cancel bad handler 0, should be between 1 and 0\n"), std::string::npos);
  EXPECT_NE(text.find("+++ attempt to cancel bad handler 4, should be between 1 and 3\n"), std::string::npos);
}

TEST(ErrorHandlers, AcknowledgeAndReraise) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("a.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_acknowledge_handled();  // nothing pending: nothing happens
    recovered(raise_1234);
    // Acknowledging takes the error back out of the count, so the first statistics line shows
    // errors=0.
    ERROR_acknowledge_handled();
    print_statistics();
    // The re-raise runs the remaining handlers: here the outer recovery.
    static std::jmp_buf outer;
    if (setjmp(outer) == 0) {
      // Uses a jump buffer of its own, passed as the handler value just as recovered does with
      // g_recovery. The re-raise jumps back to the setjmp above, which then returns nonzero and
      // skips this block.
      ERROR_set_handler(ERROR__default_handler, reinterpret_cast<std::intptr_t>(outer));
      ERROR_reraise();
    }
    // The re-raise cancels the acknowledgement, so the error counts again and errors is back at 1.
    print_statistics();
    recovered(raise_1234);
    ERROR_acknowledge_handled();
    ERROR_acknowledge_handled();  // twice: internal error, no handler left
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "notes=0 errors=0 internals=0\nnotes=0 errors=1 internals=0\n");
  std::string text = vktest::read_file(log);
  // Two acknowledgements succeed, one for each raise of 1234. The refused one at the end adds no
  // line of this kind.
  EXPECT_EQ(count_of(text, ">>>> last error successfully handled and acknowledged\n"), 2);
  EXPECT_EQ(count_of(text, ">>>> cancelling last error acknowledgement on ERROR_reraise\n"), 1);
  EXPECT_NE(text.find("+++ You can not acknowledge the same error twice\n"), std::string::npos);
}

TEST(ErrorNotes, TracebackAfterTheFirstHundredNotes) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("t.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_traceback(true);
    // Counting from 1 makes the line and the text match the number of the note, so note 100 is the
    // last one to carry a trace.
    for (int i = 1; i <= 101; ++i) ERROR_note("n.c", i, "note %d", i);
    exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines_of(vktest::read_file(log));
  // Stays at -1 if the note is not found, which the assertions below catch before the values are
  // used as indexes.
  int note100 = -1, note101 = -1;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i] == "+++ note 100") note100 = static_cast<int>(i);
    if (l[i] == "+++ note 101") note101 = static_cast<int>(i);
  }
  ASSERT_GT(note100, 0);
  ASSERT_GT(note101, note100);
  // The first frame of the trace follows its note directly. After note 101 the same place holds
  // the line saying that traces are suppressed.
  EXPECT_EQ(l[static_cast<std::size_t>(note100) + 1].rfind("[ 1] ", 0), 0u);
  EXPECT_EQ(l[static_cast<std::size_t>(note101) + 1], "  Traceback suppressed after 100 notes");
}

TEST(ErrorNotes, NoteHandlerSeesTheCallersArguments) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // The handler gets the format and the arguments unformatted, so it does the formatting itself.
    ERROR_set_note_handler([](const char* file, int line, const char* format, va_list args) {
      char buf[64];
      vsnprintf(buf, sizeof buf, format, args);
      printf("%s:%d:%s\n", file, line, buf);
    });
    ERROR_note("h.c", 5, "v=%d", 9);
    // After this the second note reaches no handler. It is still counted, so the statistics show
    // two notes while the output shows one.
    ERROR_cancel_note_handler();
    ERROR_note("h.c", 6, "v=%d", 10);
    print_statistics();
  });
  EXPECT_EQ(r.out, "h.c:5:v=9\nnotes=2 errors=0 internals=0\n");
}

TEST(ErrorNotes, TracebackSettingFromTheEnvironment) {
  const struct {
    // Only the all-upper and all-lower spellings are recognised. "On" and "yes" are ignored and
    // leave the setting at the false given below.
    const char* value;
    bool on;
  } cases[] = {{"ON", true}, {"on", true}, {"OFF", false}, {"off", false}, {"On", false}, {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = run_in_child([&] {
      // Has to come before the initialisation, which reads the variable. The change stays in the
      // child's environment.
      setenv("TRACEBACK", c.value, 1);
      ERROR_set_traceback(false);
      ERROR_init_module_no_log_file();
      printf("%d", ERROR_ask_traceback());
    });
    EXPECT_EQ(r.out, c.on ? "1" : "0");
  }
  RunResult r = run_in_child([] {
    setenv("TRACEBACK", "maybe", 1);
    // Starts from true this time, to show that an unknown value leaves the setting as it is and
    // does not reset it.
    ERROR_set_traceback(true);
    ERROR_init_module_no_log_file();
    printf("%d", ERROR_ask_traceback());
  });
  EXPECT_EQ(r.out, "1");  // anything else leaves the setting
}

TEST(ErrorCollapse, WritesTheEntryAndEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("c.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP_IF_ERRORS);
    // Does not return. It counts as one error, which is why the log survives
    // ERROR_LOG_KEEP_IF_ERRORS and the summary is printed.
    ERROR_collapse("c.c", 77, "broken %d", 3);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(rule('=', 20) + "Fatal error detected\n" + rule('=', 20), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("There were 0 notes and 1 error during this run\n"), std::string::npos);
  std::string text = vktest::read_file(log);
  // The trace follows the message directly, although this run did not turn tracebacks on.
  EXPECT_NE(text.find("*** COLLAPSE:: in line 77 of c.c\n+++ broken 3\n[ 1] "), std::string::npos) << text;
}

// Write callback of the stream made in the test below. The flag is set before the collapse, so a
// further write during it passes straight through. Returning n tells the stream that the whole
// buffer was taken.
ssize_t collapse_on_write(void*, const char* buf, size_t n) {
  static bool once = false;
  if (!once) {
    once = true;
    ERROR_collapse("r.c", 2, "inner");
  }
  return static_cast<ssize_t>(n);
}

TEST(ErrorCollapse, RecursiveCollapseGoesToStderr) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // A log stream whose first write collapses: a collapse during a collapse.
    cookie_io_functions_t io = {nullptr, collapse_on_write, nullptr, nullptr};
    // Puts the custom stream in place of the module's own log stream. Writing the "outer" entry
    // then calls the callback, which collapses a second time while the first collapse is still at
    // work.
    ERROR_system_log = fopencookie(nullptr, "w", io);
    ERROR_collapse("r.c", 1, "outer");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: recursive call to ERROR_vcollapse\nERROR: sending output to stderr\n"
                        "*** COLLAPSE:: in line 2 of r.c\n+++ inner\n",
                        0),
            0u)
      << r.err;
}

TEST(ErrorSignals, CaughtSignalsBecomeLoggedErrors) {
  for (int sig : {SIGINT, SIGILL, SIGSEGV, SIGABRT, SIGTERM}) {
    SCOPED_TRACE(sig);
    vktest::ScopedTempDir dir;
    std::string log = dir.file("g.syslog");
    RunResult r = run_in_child([&] {
      open_log(log);
      ERROR_set_log_file_status(ERROR_LOG_KEEP_IF_ERRORS);
      // A signal sent this way by a process to itself is delivered before kill returns. With no
      // recovery handler set the run ends there, so "resumed" must not appear.
      kill(getpid(), sig);
      printf("resumed\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string text = vktest::read_file(log);
    char expect[128];
    snprintf(expect, sizeof expect, "*** ERROR code %d in line", sig);
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    // SI_USER is the code the system gives for a signal sent with kill; the cast matches the
    // unsigned hexadecimal format.
    snprintf(expect, sizeof expect, "+++ O/S ERROR: signal %d, code %08x\n", sig, unsigned(SI_USER));
    EXPECT_NE(text.find(expect), std::string::npos) << text;
  }
}

TEST(ErrorSignals, HookResetterAndReinstallation) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Runs ahead of the hook on each caught signal, which gives the pairs of "reset" and "hook" in
    // the output.
    ERROR_set_signal_resetter([] { printf("reset "); });
    ERROR_set_signal_handler([](int sig) {
      printf("hook %d ", sig);
      // Returning 0 lets the run continue after the signal, so the line behind each kill is
      // reached.
      return sig == SIGINT ? 0 : 1;
    });
    kill(getpid(), SIGINT);
    kill(getpid(), SIGINT);  // handler re-established after the first
    printf("| %d\n", ERROR_ask_signal_code() == SI_USER);
    fflush(stdout);
    // Replaces the first hook, so SIGTERM prints no "hook". Leaving through exit inside the hook
    // ends the child with status 0, and the text printed so far still comes out.
    ERROR_set_signal_handler([](int sig) {
      if (sig == SIGTERM) exit(0);
      return 1;
    });
    kill(getpid(), SIGTERM);
    printf("not reached\n");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reset hook 2 reset hook 2 | 1\nreset ");
}

// An unmapped address that is not null (a sanitizer build checks null stores).
volatile std::uintptr_t g_bad_address = 8;

TEST(ErrorSignals, AccessViolationIsRecoverable) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // The second round shows that the signal is caught again after the first handler was left by a
    // jump and did not return.
    for (int i = 0; i < 2; ++i) {
      // The volatile target keeps the compiler from dropping the store, so the fault really
      // happens.
      bool rec = recovered([] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; });
      // SEGV_MAPERR means that nothing is mapped at the address. It is the code 00000001 seen in
      // the message on stderr.
      printf("%d %d %d\n", rec, ERROR_ask_failure_code(), ERROR_ask_signal_code() == SEGV_MAPERR);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 11 1\n1 11 1\n");
  EXPECT_NE(r.err.find("+++ O/S ERROR: signal 11, code 00000001\n"), std::string::npos) << r.err;
}

// Volatile, so the compiler must read it on each call and cannot work out whether the recursion
// ends.
volatile int g_keep_going = 1;

// Kept out of line so that each call has a frame of its own and the name appears in the trace. The
// array uses up at least 256 bytes per call, and adding pad[0] after the inner call stops the
// compiler from turning the recursion into a loop.
__attribute__((noinline)) int recurse_forever(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (g_keep_going == 0) return pad[0];
  return recurse_forever(depth + 1) + pad[0];
}

TEST(ErrorSignals, StackOverflowIsLogged) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("o.syslog");
  RunResult r = run_in_child([&] {
    // One mebibyte divided by 256 bytes allows at most 4096 calls, so the overflow comes fast, yet
    // the trace is still longer than its limit of 1000 frames.
    struct rlimit lim = {1 << 20, 1 << 20};  // a small stack: quick to overflow
    setrlimit(RLIMIT_STACK, &lim);
    open_log(log);
    ERROR_set_traceback(true);
    printf("%d\n", recurse_forever(0));
  });
  EXPECT_EQ(r.status, 1);
  std::string text = vktest::read_file(log);
  // With the normal stack used up, this entry can be written only if the signal handler runs on a
  // separate stack.
  EXPECT_NE(text.find("+++ O/S ERROR: signal 11, code 00000001\n"), std::string::npos) << r.err;
  EXPECT_NE(text.find("recurse_forever Line "), std::string::npos);
  EXPECT_EQ(count_of(text, "\n[999] "), 1);  // the trace stops at 1000 frames
  EXPECT_EQ(count_of(text, "\n[1000] "), 0);
}

TEST(ErrorSignals, UnknownSignalCollapses) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Calls the handler directly with a signal the module does not manage. The expected text
    // relies on SIGUSR1 being number 10 on this platform.
    general_fault_handler(SIGUSR1, 0);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("+++ trying to reestablish an unknown signal 10\n"), std::string::npos) << r.err;
}

// The log is never opened through a link planted at its name, and is the
// owner's alone. With a name source a taken name (link or stale file) is
// left as it is and the next name is used; without one a link is removed
// by the failure path and a regular file truncated.
TEST(ErrorLogCreation, PlantedLinksAndTakenNames) {
  struct Case {
    const char* what;
    bool link;          // a link to the decoy, else a stale regular file
    bool name_source;   // ERROR_set_log_name_source given
    const char* used;   // the log's final name
    bool stale_intact;  // the file at the first name still holds its text
    bool failure_text;  // the failure path wrote to stderr
  };
  // A row with a name source must end at b.syslog and leave a.syslog as it was. A row without one
  // must end at a.syslog: a link there goes through the failure path with its message, while a
  // stale file is reused without any.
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
    // Static because the name source is a plain function without captures, and because the pointer
    // it returns must stay valid after the call.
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
    // Holds for every row: nothing may be written through the link into the file it points to.
    EXPECT_EQ(vktest::read_file(decoy), "decoy\n");
    EXPECT_EQ(r.err.find("Failed to open the log file") != std::string::npos, c.failure_text) << r.err;
    struct stat st {};
    // lstat does not follow links, so a link still present under the log's name would fail the
    // check for a regular file.
    ASSERT_EQ(lstat(dir.file(c.used).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode is checked where the log was newly created. In the remaining row an existing file
    // is reused and keeps the mode it had. The mask removes the file type and leaves the
    // permission bits.
    if (c.link || c.name_source) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(vktest::read_file(dir.file(c.used)).find("error was compiled without CHECKING_COMPILE"),
              std::string::npos);
    if (!c.link) {
      // Without a name source the stale file itself becomes the log, so its old text must be gone.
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
  // The count starts at 0 in the child, where the name source runs and where the result is
  // printed.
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
  // The name set by open_log is the first try, so the source is asked one time fewer than
  // ERROR_LOG_NAME_TRIES. The failure path then reuses the stale file, and the child still ends
  // with status 0.
  EXPECT_EQ(r.out, std::to_string(ERROR_LOG_NAME_TRIES - 1) + "\n");
  EXPECT_NE(r.err.find("Failed to open the log file \"" + taken + "\""), std::string::npos) << r.err;
}

TEST(ErrorLogFailures, MissingDirectoryEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("none/x.syslog");
  RunResult r = run_in_child([&] { open_log(log); });
  EXPECT_EQ(r.status, 1);
  std::string sep = "\n" + rule('_', 80) + "\n";
  // The steps must come in this order: opening fails, deleting the old file fails as well, and the
  // resulting internal error finds no log yet, so it goes to stderr with the warning about
  // initialisation.
  std::string expect = sep + "Failed to open the log file \"" + log + "\".\n" +
                       "This could be because the file name is invalid, the directory\n"
                       "does not exist or the access rights on the directory\n"
                       "will not allow files to be created by you or the file already\n"
                       "exists and is not owned by you.\n" +
                       sep + sep + "Tried to delete the existing log file \"" + log + "\", but failed.\n" +
                       sep + "*** ERROR system never initialised, sending output to stderr ***\n";
  EXPECT_EQ(r.err.rfind(expect, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("*** INTERNAL ERROR in line"), std::string::npos);
  // Error 2 is ENOENT, left by the attempt to remove a file in a directory that does not exist.
  // The system's text and "Trying to remove" follow each other without a separator.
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
    // The default log name is relative, so moving into the temporary directory makes the file land
    // there. Status 9 would mark a failed setup, and _exit skips the module's exit processing.
    if (chdir(dir.path().c_str()) != 0) _exit(9);
    open_log(target);
    printf("%s\n", ERROR_ask_system_log());
    exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // After the fallback the module reports the default name and no longer the one that was asked
  // for.
  EXPECT_EQ(r.out, "system_log\n");
  std::string sep = "\n" + rule('_', 80) + "\n";
  EXPECT_NE(r.err.find(sep + "Deleted the existing system log file (\"" + target + "\")\n" +
                       "but still failed to recreate it\n" + sep),
            std::string::npos)
      << r.err;
  EXPECT_NE(vktest::read_file(dir.file("system_log")).find("error was compiled without CHECKING_COMPILE"),
            std::string::npos);
}

TEST(ErrorLogFailures, DefaultNameFailingToo) {
  vktest::ScopedTempDir dir;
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
  // The device /dev/full can be opened, but writes to it fail as if the disk were full, so the
  // failure comes from the header and not from the open.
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
    // Going over the file size limit normally kills the process with this signal. With it ignored
    // the write fails with an error instead, which is the case under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {3000, 3000};
    setrlimit(RLIMIT_FSIZE, &lim);
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP);
    int failures = 0;
    for (int i = 0; i < 200 && failures < 2; ++i) {
      // Each line is 90 + 1 + 3 + 1 = 95 bytes, so the 3000 bytes allowed hold at most 31 of them.
      // The 200 rounds are therefore plenty for two failures.
      if (lprintf("%s %03d\n", std::string(90, 'x').c_str(), i) < 0) ++failures;
    }
    // Must succeed again, as the second failure has rewound the log and made room.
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
  // The rewind goes back to offset 1536 and not to the start, so the beginning of the log
  // survives. The second banner must stand exactly there.
  EXPECT_EQ(text.substr(1536, banner2.size()), banner2);
  EXPECT_NE(text.find("after\n"), std::string::npos);
  RunResult r1 = run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {3000, 3000};
    setrlimit(RLIMIT_FSIZE, &lim);
    open_log(log);
    // Ends at the first failed write, so there is a single rewind and the banner must use the
    // singular "1 time".
    while (lprintf("%s\n", std::string(90, 'y').c_str()) >= 0) {
    }
    exit(0);
  });
  EXPECT_NE(vktest::read_file(log).find("** Log file rewound on error (disk full?) 1 time **\n"),
            std::string::npos);
}

}  // namespace
