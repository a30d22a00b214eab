// Error module tests of notes: the traceback after the first hundred, the
// note handler's arguments, the traceback setting from the environment.
// Everything that touches the module's process-wide state runs in a child
// process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_test_support.h"
#include "syss/error/error.h"
#include "test_support.h"

namespace {

using namespace error_test;

// Checks when a note in the log is followed by a traceback, what a note handler receives, and how
// TRACEBACK in the environment sets the traceback flag. Each run happens in a child, and the
// parent then judges its exit status, its printed output or the log it left behind.
TEST(ErrorNotes, TracebackAfterTheFirstHundredNotes) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("t.syslog");
  RunResult r = run_in_child([&] {
    open_log(log);
    ERROR_set_traceback(true);
    for (int i = 1; i <= 101; ++i) ERROR_note("n.c", i, "note %d", i);
    exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines_of(vktest::read_file(log));
  int note100 = -1, note101 = -1;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i] == "+++ note 100") note100 = static_cast<int>(i);
    if (l[i] == "+++ note 101") note101 = static_cast<int>(i);
  }
  // Both indexes start at -1, so a note absent from the log stops the test here, before the index
  // is used below.
  ASSERT_GT(note100, 0);
  ASSERT_GT(note101, note100);
  EXPECT_EQ(l[static_cast<std::size_t>(note100) + 1].rfind("[ 1] ", 0), 0u);
  EXPECT_EQ(l[static_cast<std::size_t>(note101) + 1], "  Traceback suppressed after 100 notes");
}

TEST(ErrorNotes, NoteHandlerSeesTheCallersArguments) {
  RunResult r = run_in_child([] {
    ERROR_init_module_no_log_file();
    ERROR_set_note_handler([](const char* file, int line, const char* format, va_list args) {
      char buf[64];
      vsnprintf(buf, sizeof buf, format, args);
      printf("%s:%d:%s\n", file, line, buf);
    });
    ERROR_note("h.c", 5, "v=%d", 9);
    ERROR_cancel_note_handler();
    // Made after the handler is cancelled, so it prints nothing to stdout but still counts:
    // notes=2, with h.c:5:v=9 as the only handler output.
    ERROR_note("h.c", 6, "v=%d", 10);
    print_statistics();
  });
  EXPECT_EQ(r.out, "h.c:5:v=9\nnotes=2 errors=0 internals=0\n");
}

TEST(ErrorNotes, TracebackSettingFromTheEnvironment) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"ON", true}, {"on", true}, {"OFF", false}, {"off", false}, {"On", false}, {"yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = run_in_child([&] {
      setenv("TRACEBACK", c.value, 1);
      // Cleared before the module starts, so the 1 expected for ON and on can only come from the
      // environment.
      ERROR_set_traceback(false);
      ERROR_init_module_no_log_file();
      printf("%d", ERROR_ask_traceback());
    });
    EXPECT_EQ(r.out, c.on ? "1" : "0");
  }
  RunResult r = run_in_child([] {
    setenv("TRACEBACK", "maybe", 1);
    ERROR_set_traceback(true);
    ERROR_init_module_no_log_file();
    printf("%d", ERROR_ask_traceback());
  });
  EXPECT_EQ(r.out, "1");  // anything else leaves the setting
}

}  // namespace
