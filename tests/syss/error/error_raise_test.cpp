// Error module tests of raises and their handlers: the classification, the
// escapes, the handler kinds and order, registration, acknowledge and reraise.
// Everything that touches the module's process-wide state runs in a child
// process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>

#include "error_test_support.h"
#include "syss/error/error.h"
#include "test_support.h"

namespace {

using namespace error_test;

// Checks what a raise leaves behind: the log entry, the statistics, the last-error details and the
// output of the handlers that ran. Most raises run inside recovered(), which sets a handler that
// jumps back, so the child can go on to print what it finds; where no handler jumps, the run ends
// with status 1. The parent compares the child's stdout, stderr and log with the expected text.
// The module must be initialised before a handler is set, which is why the children open a log or
// start without one first.
void raise_unrecovered() { ERROR_raise("x.c", 7, 1234, "failed %s", "badly"); }

TEST(ErrorRaise, UnrecoveredErrorEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("u.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP_IF_ERRORS);
    // Set to a known value just before the raise, because the log entry starts with the errno of
    // that moment: errno=17.
    errno = 17;
    raise_unrecovered();
  });
  EXPECT_EQ(r.status, 1);
  // Stderr is compared whole, so one extra line there fails the test, while the log is only
  // searched for its entry.
  EXPECT_EQ(r.err, rule('=', 52) + "Failed to handle error condition correctly - exiting\n" + rule('=', 52) +
                       rule('=', 50) + "There were 0 notes and 1 error during this run\n" +
                       "Please see log file in " + log + "\n" + rule('=', 50));
  std::string text = vktest::read_file(log);
  EXPECT_NE(text.find("errno=17\n*** ERROR code 1234 in line 7 of x.c\n+++ failed badly\n"
                      "Returned from last error handler\n@@@ End of session "),
            std::string::npos)
      << text;
}

// One row of the classification table. The raise is a plain function pointer because recovered()
// takes one, so the lambdas in the table can't capture anything.
struct RaiseCase {
  const char* name;
  void (*raise)();
  const char* logged;  // expected entry label line, or "" when nothing is logged
  int errors;
  int internals;
  int failure;
  const char* message;  // last error message
};

// Each row raises once and is judged by the last error kept, by the counters and by the log. For
// example, ERROR_exception with -2 is logged as code 2 and counts one error, while code 5 is kept
// as the last error but neither logged nor counted.
TEST(ErrorRaise, ClassificationTable) {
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
      bool rec = recovered(c.raise);
      char file[256];
      char message[4096];
      int line = 0;
      // The details outlive the recovery jump, so they can be read after the handlers are gone,
      // even for a row that logs nothing.
      ERROR_ask_last_error(file, sizeof file, &line, message, sizeof message);
      printf("%d %d %s|", rec, ERROR_ask_failure_code(), message);
      print_statistics();
      exit(0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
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

// Carries the code of the current case into the lambda given to recovered(), which must be
// captureless to convert to a function pointer.
int g_escape_code = 0;

// The recovery handler is set as an escape handler here. Code 0 is the one case that is logged,
// and it adds to internals but not to errors, whereas ERROR_raise with code 0 adds to both. Codes
// -2 and 11, which ERROR_exception logs, leave no entry when they are escapes.
TEST(ErrorRaise, EscapesAreLoggedOnlyAsInternalErrors) {
  struct EscapeCase {
    int code;
    const char* entry;  // expected entry, or "" when nothing is logged
    const char* counts;
  };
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
    // This holds for code 0 too: its entry comes without an errno= line.
    EXPECT_EQ(count_of(text, "errno="), 0);
  }
}

// The name has 100 + 200 + 2 = 302 characters, so the first 47 are dropped and 53 a's, 200 b's and
// .c remain. Printing from offset 250 shows the last five characters, bbb.c.
TEST(ErrorRaise, LongFileNameKeepsItsLast255Characters) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Static, so the captureless lambda below can still name it.
    static std::string name;
    name = std::string(100, 'a') + std::string(200, 'b') + ".c";
    recovered([] { ERROR_exception(name.c_str(), 9, 5, "m"); });
    char file[300];
    int line = 0;
    ERROR_ask_last_error(file, sizeof file, &line, nullptr, 0);
    printf("%zu %d %s\n", strlen(file), line, file + 250);
  });
  EXPECT_EQ(r.out, "255 9 bbb.c\n");
}

// The debug handler sees all three raises, each with its registered value 42, and gets -11 as 11.
// Code 5 is suppressed, so it is neither logged nor counted, and errors=2 comes from codes 6 and
// 11.
TEST(ErrorRaise, SuppressorAndDebugHandler) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("s.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_error_suppressor([](int code) { return code == 5; });
    ERROR_set_debug_handler([](int code, std::intptr_t value) { printf("debug %d %d\n", code, int(value)); },
                            42);
    recovered([] { ERROR_raise("s.c", 1, 5, "suppressed"); });
    recovered([] { ERROR_raise("s.c", 2, 6, "shown"); });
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

// Prints a letter and the code, so the order of calls can be read from stdout, and returns, so the
// next handler gets its turn.
void say_x(int code, std::intptr_t) { printf("X%d ", code); }
void say_y(int code, std::intptr_t) { printf("Y%d ", code); }

// Handlers run from the last one set to the first. An escape calls only the escape handler, giving
// Y3, while an exception calls both kinds, giving Y4 and then X4. The recovery handler was set
// before them, so it runs last and jumps back.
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
    // Nothing cancels these handlers by hand after a jump, so depth 0 shows that the raises
    // removed them all, whether run or dropped.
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
      // This handler sets another one while it is running and then returns. If say_x stayed in
      // place it would run next and print X5 before the recovery; instead a warning is logged and
      // the recovery handler takes its turn.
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

// Neither handler jumps, so both run, the last set first, and once none is left the run ends with
// status 1.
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
    // Each of these returns at once, so one exception works its way down the list. With 101 of
    // them it passes the limit on handlers run without a jump, and the run collapses.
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

// Each body makes one registration that must be refused and end the run with status 1. The loops
// fill the table to exactly ERROR_MAX_HANDLERS, so the call after the loop is the one that fails:
// an internal error for error handlers, a collapse for escape handlers.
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
  // Repeats the last case to check its message as well, since a table row holds a single expected
  // string.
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
    // With no handler set the valid range is empty, hence "between 1 and 0" in the log. A bad
    // number is reported and the run goes on.
    ERROR_cancel_handler(0);
    int a = ERROR_set_handler(say_x, 0);
    int b = ERROR_set_handler(say_x, 0);
    int c = ERROR_set_handler(say_x, 0);
    ERROR_cancel_handler(4);
    printf("%d %d %d %d ", a, b, c, ERROR_ask_handler_depth());
    // Handlers are numbered from 1 in the order they are set. Cancelling b, number 2, takes number
    // 3 away with it, so the depth drops from 3 to 1.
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
    ERROR_acknowledge_handled();
    // The acknowledgement has taken the error off the count again, so this prints errors=0
    // although the raise was logged.
    print_statistics();
    // The re-raise runs the remaining handlers: here the outer recovery.
    static std::jmp_buf outer;
    if (setjmp(outer) == 0) {
      // The address of the jump buffer travels as the handler's integer value, just as in
      // recovered().
      ERROR_set_handler(ERROR__default_handler, reinterpret_cast<std::intptr_t>(outer));
      // Raising the same error again undoes its acknowledgement, so the next statistics show
      // errors=1.
      ERROR_reraise();
    }
    print_statistics();
    recovered(raise_1234);
    ERROR_acknowledge_handled();
    ERROR_acknowledge_handled();  // twice: internal error, no handler left
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "notes=0 errors=0 internals=0\nnotes=0 errors=1 internals=0\n");
  std::string text = vktest::read_file(log);
  // The two come from the acknowledgement before the re-raise and the first one after the second
  // raise. The call with nothing pending and the repeated call log no such line.
  EXPECT_EQ(count_of(text, ">>>> last error successfully handled and acknowledged\n"), 2);
  EXPECT_EQ(count_of(text, ">>>> cancelling last error acknowledgement on ERROR_reraise\n"), 1);
  EXPECT_NE(text.find("+++ You can not acknowledge the same error twice\n"), std::string::npos);
}

}  // namespace
