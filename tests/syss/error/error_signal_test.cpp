// Error module tests of the fatal paths: the collapse and its recursion,
// caught signals, access violations and stack overflows.
// Everything that touches the module's process-wide state runs in a child
// process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "error_test_support.h"
#include "syss/error/error.h"
#include "test_support.h"

namespace {

using namespace error_test;

// Drives the paths that can end a run: a collapse, a collapse inside a collapse, signals sent with
// kill, and real faults such as a bad store or an endless recursion. Each is set off in a child
// once the module is initialised, and the parent then reads the exit status, stdout, stderr or the
// log. The child goes on only where a recovery handler jumps back or a signal hook lets SIGINT
// resume.
TEST(ErrorCollapse, WritesTheEntryAndEndsTheRun) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("c.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_log_file_status(ERROR_LOG_KEEP_IF_ERRORS);
    ERROR_collapse("c.c", 77, "broken %d", 3);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(rule('=', 20) + "Fatal error detected\n" + rule('=', 20), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("There were 0 notes and 1 error during this run\n"), std::string::npos);
  std::string text = vktest::read_file(log);
  EXPECT_NE(text.find("*** COLLAPSE:: in line 77 of c.c\n+++ broken 3\n[ 1] "), std::string::npos) << text;
}

// Write callback of a cookie stream. The static flag lets only the first write collapse; later
// ones claim all n bytes as written and drop them, so the collapses can't nest without end.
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
    // From here the module's log output goes through collapse_on_write, so the outer collapse sets
    // off the inner one while writing its own entry.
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
      // The child signals itself, so the logged code is SI_USER even for SIGSEGV. No handler is
      // set, and the run ends before "resumed" is printed.
      kill(getpid(), sig);
      printf("resumed\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string text = vktest::read_file(log);
    char expect[128];
    snprintf(expect, sizeof expect, "*** ERROR code %d in line", sig);
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    snprintf(expect, sizeof expect, "+++ O/S ERROR: signal %d, code %08x\n", sig, unsigned(SI_USER));
    EXPECT_NE(text.find(expect), std::string::npos) << text;
  }
}

// For each signal the resetter runs before the hook. The hook returns 0 for SIGINT and the child
// carries on after kill, which lets it send the second one.
TEST(ErrorSignals, HookResetterAndReinstallation) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    ERROR_set_signal_resetter([] { printf("reset "); });
    ERROR_set_signal_handler([](int sig) {
      printf("hook %d ", sig);
      return sig == SIGINT ? 0 : 1;
    });
    kill(getpid(), SIGINT);
    kill(getpid(), SIGINT);  // handler re-established after the first
    printf("| %d\n", ERROR_ask_signal_code() == SI_USER);
    fflush(stdout);
    ERROR_set_signal_handler([](int sig) {
      if (sig == SIGTERM) exit(0);
      return 1;
    });
    // The new hook leaves through exit(0), so the status is 0 and the output ends with the
    // resetter's last "reset ".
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
    // The recovery jumps out of the signal handler instead of returning from it, so a second round
    // is needed to show that SIGSEGV is still delivered and handled.
    for (int i = 0; i < 2; ++i) {
      bool rec = recovered([] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; });
      printf("%d %d %d\n", rec, ERROR_ask_failure_code(), ERROR_ask_signal_code() == SEGV_MAPERR);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 11 1\n1 11 1\n");
  EXPECT_NE(r.err.find("+++ O/S ERROR: signal 11, code 00000001\n"), std::string::npos) << r.err;
}

// Volatile, so the compiler can't assume its value and must keep the exit test in recurse_forever.
volatile int g_keep_going = 1;

// Each call takes a frame of more than 256 bytes. The addition after the recursive call keeps it
// from becoming a tail call, which would reuse the frame and never overflow.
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
    // 1 << 20 is 1 MiB, which at over 256 bytes a frame is used up in fewer than 4096 calls.
    struct rlimit lim = {1 << 20, 1 << 20};  // a small stack: quick to overflow
    setrlimit(RLIMIT_STACK, &lim);
    open_log(log);
    ERROR_set_traceback(true);
    printf("%d\n", recurse_forever(0));
  });
  EXPECT_EQ(r.status, 1);
  std::string text = vktest::read_file(log);
  EXPECT_NE(text.find("+++ O/S ERROR: signal 11, code 00000001\n"), std::string::npos) << r.err;
  EXPECT_NE(text.find("recurse_forever Line "), std::string::npos);
  EXPECT_EQ(count_of(text, "\n[999] "), 1);  // the trace stops at 1000 frames
  EXPECT_EQ(count_of(text, "\n[1000] "), 0);
}

TEST(ErrorSignals, UnknownSignalCollapses) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    // Called directly, with no signal delivered. SIGUSR1, number 10 here, is not one the handler
    // can reestablish, so the run collapses.
    general_fault_handler(SIGUSR1, 0);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("+++ trying to reestablish an unknown signal 10\n"), std::string::npos) << r.err;
}
}  // namespace
