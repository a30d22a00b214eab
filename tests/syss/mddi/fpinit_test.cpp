// Floating-point set-up tests: trap modes, reporting modes, the zero fix-up
// through the SIGFPE filter, and idiv1_. Armed traps run in child processes.
#include "syss/mddi/fpinit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xmmintrin.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "syss/error/error.h"
#include "test_support.h"

namespace {

using vktest::count_of;
using vktest::run_in_child;
using vktest::RunResult;

// Checks an integer division with defined answers for a zero divisor and for INT_MIN by -1, and
// the handling of floating-point faults. fpinit_ arms the traps; a divide by zero, overflow or
// invalid operation then gives zero and is reported in the way VKSY_CONTINUE_ON_FPE selects, while
// other faults end the process. The variable and any signal() call that decides who owns SIGFPE
// must therefore come before fpinit_.
TEST(Idiv1, TruncatesTowardZero) {
  const struct {
    int a, b, q, r;
  } cases[] = {
      {-7, 2, -3, -1},
      {7, 2, 3, 1},
      {7, -2, -3, 1},
      {-7, -2, 3, -1},
      {0, 5, 0, 0},
      {6, 3, 2, 0},
      {5, 0, 0, 5},
      {INT_MIN, -1, INT_MIN, 0},
      {INT_MAX, 1, INT_MAX, 0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so an output that idiv1_ fails to write shows up.
    int q = 99, r = 99;
    // The remainder takes the sign of the dividend: -7 by 2 gives -3 and -1, since -3 * 2 - 1 =
    // -7. A zero divisor gives quotient 0 and hands the dividend back as remainder.
    idiv1_(c.a, c.b, q, r);
    EXPECT_EQ(q, c.q) << c.a << "/" << c.b;
    EXPECT_EQ(r, c.r) << c.a << "%" << c.b;
  }
}

TEST(Fpinit, FixupRule) {
  const struct {
    unsigned cause;
    int answer;
  } cases[] = {
      {VKFPE_CAUSE_DIVIDE_BY_ZERO, VKFPE_CONTINUE_EXECUTION},
      {VKFPE_CAUSE_OVERFLOW | VKFPE_CAUSE_INEXACT, VKFPE_CONTINUE_EXECUTION},
      {VKFPE_CAUSE_INVALID, VKFPE_CONTINUE_EXECUTION},
      {VKFPE_CAUSE_UNDERFLOW, VKFPE_EXECUTE_HANDLER},
      {VKFPE_CAUSE_INEXACT, VKFPE_EXECUTE_HANDLER},
      {0, VKFPE_EXECUTE_HANDLER},
  };
  for (const auto& c : cases) {
    // The result starts at 12.5, which can't be mistaken for the fixed-up 0.0, so a declined
    // record is seen to be left unchanged.
    VKFPE_record rec{c.cause, 12.5, false};
    EXPECT_EQ(VKFPE_fixup(&rec), c.answer) << c.cause;
    bool fixed = c.answer == VKFPE_CONTINUE_EXECUTION;
    EXPECT_EQ(rec.result, fixed ? 0.0 : 12.5);
    EXPECT_EQ(rec.result_valid, fixed);
  }
  EXPECT_EQ(VKFPE_fixup(nullptr), VKFPE_EXECUTE_HANDLER);
}

// A code without a text of its own is shown in hex, and underflow is among those.
TEST(Fpinit, FaultTexts) {
  const struct {
    unsigned code;
    const char* text;
  } cases[] = {
      {VKFPE_DIVIDE_BY_ZERO, "Floating Point Divide by Zero"},
      {VKFPE_INVALID_OPERATION, "Floating Point Invalid Operation"},
      {VKFPE_OVERFLOW, "Floating Point Overflow"},
      {VKFPE_STACK_CHECK, "Floating Point Stack Check"},
      {VKFPE_UNDERFLOW, "Floating Point Exception 0xc0000093"},
      {7, "Floating Point Exception 0x7"},
  };
  for (const auto& c : cases) {
    char out[64];
    VKFPE_text(c.code, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(Fpinit, ArmsTheTrapsItIsAskedTo) {
  RunResult r = run_in_child([] {
    fpinit_();
    unsigned mx = _mm_getcsr();
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    VKFPE_disarm();
    // 0x1F80 selects the six mask bits of MXCSR and 0x3F those of the x87 control word, where a
    // set bit means masked. Underflow and inexact are 0x0800 + 0x1000 = 0x1800 in the first and
    // 0x10 + 0x20 = 0x30 in the second.
    printf("%04x %02x %04x\n", mx & 0x1F80, cw & 0x3F, _mm_getcsr() & 0x1F80);
  });
  // Only underflow and inexact masked; after disarming, everything masked.
  EXPECT_EQ(r.out, "1800 30 1f80\n");
}

// Runs fn with the given VKSY_CONTINUE_ON_FPE (null: unset) and the log in dir.
RunResult with_mode(const char* mode, const std::string& log, void (*fn)()) {
  return run_in_child([&] {
    if (mode != nullptr)
      setenv("VKSY_CONTINUE_ON_FPE", mode, 1);
    else
      unsetenv("VKSY_CONTINUE_ON_FPE");
    ERROR_set_system_log(log.c_str());
    ERROR_init_module();
    fpinit_();
    // Only the traps are undone; the mode stays. The functions run here call VKFPE_message
    // themselves and need no real fault.
    VKFPE_disarm();
    printf("mode %d\n", VKFPE_ask_mode());
    fn();
    exit(0);
  });
}

void two_hundred_and_five_faults() {
  for (int i = 0; i < 205; ++i) VKFPE_message("Floating Point Divide by Zero");
  printf("count %d\n", VKFPE_ask_fault_count());
}

// The 205 reports go past the point where the fault count stops, so it reads 200 in each mode
// here. Mode 3 still writes all 205 notes, mode 1 writes nothing, and mode 2 writes 9 notes and
// 199 lines. The values 12, 5 and empty give mode 2, just as an unset variable does.
TEST(Fpinit, ReportingModes) {
  const struct {
    const char* value;
    int mode;
    int notes;
    int lines;
  } cases[] = {
      {nullptr, 2, 9, 199}, {"2", 2, 9, 199}, {"12", 2, 9, 199}, {"", 2, 9, 199},
      {"1", 1, 0, 0},       {"3", 3, 205, 0}, {"5", 2, 9, 199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    vktest::ScopedTempDir dir;
    std::string log = dir.file("f.syslog");
    RunResult r = with_mode(c.value, log, two_hundred_and_five_faults);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mode " + std::to_string(c.mode) + "\ncount 200\n");
    std::string text = vktest::read_file(log);
    EXPECT_EQ(count_of(text, "+++ Floating Point Divide by Zero\n"), c.notes);
    EXPECT_EQ(count_of(text, ">>> FPE error: Floating Point Divide by Zero\n"), c.lines);
  }
}

// Mode 4 turns the report into a raised error. The signal hook is called with 8, SIGFPE, but its 0
// does not make VKFPE_message return, and with no handler set the run ends with status 1.
TEST(Fpinit, RaiseMode) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("r.syslog");
  RunResult r = with_mode("4", log, [] {
    ERROR_set_signal_handler([](int sig) {
      printf("hook %d\n", sig);
      return 0;
    });
    VKFPE_message("Floating Point Overflow");
    printf("not reached\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "mode 4\nhook 8\n");
  EXPECT_NE(vktest::read_file(log).find("*** ERROR code 8 in line "), std::string::npos);
  EXPECT_NE(vktest::read_file(log).find("+++ Floating Point Overflow\n"), std::string::npos);
}

// These operands are volatile so that the compiler can't compute the results in advance; the
// operations have to run while the traps are armed.
volatile double g_one = 1.0;
volatile double g_zero = 0.0;
volatile double g_big = 1e308;
volatile double g_minus = -1.0;
volatile double g_tiny = 1e-300;
volatile long double g_lone = 1.0L;
volatile long double g_lzero = 0.0L;
volatile float g_fone = 1.0f;
volatile float g_fzero = 0.0f;

TEST(Fpinit, FaultsReachingTheFilterGiveZero) {
  RunResult r = run_in_child([] {
    signal(SIGFPE, SIG_DFL);  // nobody else claims the signal (a sanitizer build would)
    fpinit_();
    // Volatile results: each operation happens here, before the traps are disarmed.
    volatile double div = g_one / g_zero;
    volatile double ovf = g_big * 10.0;
    volatile double inv = g_zero / g_zero;
    volatile double root = std::sqrt(static_cast<double>(g_minus));
    volatile float fdiv = g_fone / g_fzero;
    // 1e308 fits neither int nor long long, so both conversions are invalid operations. With the
    // trap masked, x86 would give the most negative integer instead of 0.
    volatile int conv = static_cast<int>(g_big);
    volatile long long lconv = static_cast<long long>(g_big);
    volatile double fine = g_one / 3.0;      // inexact: masked
    volatile double tiny = g_tiny * g_tiny;  // underflow: masked
    volatile long double x87 =
        g_lone / g_lzero;  // reported at the next x87 instruction, which then completes
    (void)x87;
    VKFPE_disarm();
    printf("%g %g %g %g %g %d %lld %.3f %g\n", double(div), double(ovf), double(inv), double(root),
           double(fdiv), int(conv), (long long)(lconv), double(fine), double(tiny));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 0 0 0 0 0 0 0.333 0\n");
  EXPECT_NE(r.err.find("+++ Floating Point Divide by Zero\n>>> FPE error: Floating Point Divide by Zero\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("+++ Floating Point Overflow\n"), std::string::npos);
  EXPECT_NE(r.err.find("+++ Floating Point Invalid Operation\n"), std::string::npos);
  EXPECT_EQ(count_of(r.err, "+++ Floating Point Divide by Zero\n"), 3);  // double, float, x87
}

volatile int g_izero = 0;
// The smallest positive double, a denormal. Doubling it is exact, so the denormal operand is what
// trips the trap.
volatile double g_denormal = 4.9e-324;

// An integer division by zero also arrives as SIGFPE, but it gets no zero result. With the default
// action in place the child dies of the signal, and the denormal operand ends it the same way
// without a message.
TEST(Fpinit, OtherFaultsEndTheProcess) {
  RunResult r = run_in_child([] {
    signal(SIGFPE, SIG_DFL);
    fpinit_();
    int a = 7, b = g_izero, q = 0;
    // The division in assembly: a sanitizer build would catch it in C++.
    __asm__ volatile("cltd\n\tidivl %2" : "=a"(q) : "a"(a), "r"(b) : "edx");
    printf("%d\n", q);
  });
  EXPECT_EQ(r.status, 128 + SIGFPE);
  RunResult d = run_in_child([] {
    signal(SIGFPE, SIG_DFL);
    fpinit_();
    printf("%g\n", g_denormal * 2.0);
  });
  EXPECT_EQ(d.status, 128 + SIGFPE);
  EXPECT_EQ(d.err, "");
}

// The traps are armed all the same, so the division lands in the handler that was there first,
// which prints its own text and ends the child with status 1.
TEST(Fpinit, LeavesAnotherSigfpeHandlerInPlace) {
  RunResult r = run_in_child([] {
    signal(SIGFPE, [](int) {
      fputs("Floating Exception\n", stderr);
      _exit(1);
    });
    fpinit_();
    printf("%g\n", g_one / g_zero);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Floating Exception\n");
}

}  // namespace
