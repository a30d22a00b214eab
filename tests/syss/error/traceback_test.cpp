// Stack traceback tests: line format, routine names and lines from the
// program's debug information, images, and traces through a caught signal.
#include "syss/error/traceback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "syss/error/error.h"
#include "test_support.h"

namespace {

// Filled in by named_trace_routine at run time and read back by the test, so the expected line
// number follows the source when code above it moves.
int g_trace_line = 0;

// Must stay out of line: the first test expects this routine in frame 1 and its caller,
// trace_lines, in frame 2.
__attribute__((noinline)) void named_trace_routine(FILE* f) {
  // The + 1 names the line of the call below, so the two statements have to stay on adjacent
  // lines.
  g_trace_line = __LINE__ + 1;
  ERROR_trace_back(f);
  __asm__ volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

// Runs fn on a temporary file and returns what it wrote, one string per line. fgets keeps the
// newline, which is why the expected texts end in \n. A line of 1024 characters or more would come
// back in pieces.
__attribute__((noinline)) std::vector<std::string> trace_lines(void (*fn)(FILE*)) {
  FILE* f = tmpfile();
  fn(f);
  std::vector<std::string> out;
  // The stream was last written to, and stdio needs a reposition before it may be read.
  rewind(f);
  char buf[1024];
  while (fgets(buf, sizeof buf, f) != nullptr) out.emplace_back(buf);
  fclose(f);
  return out;
}

TEST(Traceback, NamesRoutinesAndLines) {
  std::vector<std::string> l = trace_lines(named_trace_routine);
  // An assertion rather than an expectation, because l[0] to l[2] are indexed below.
  ASSERT_GE(l.size(), 3u);
  // [ 1] <address>  <location padded to 50> (<module>)
  const std::string& first = l[0];
  // rfind with position 0 can match only at the start, so it is a prefix test. The prefix is five
  // characters long, hence the 5 in the address checks.
  ASSERT_EQ(first.rfind("[ 1] ", 0), 0u) << first;
  std::size_t addr_end = first.find("  ", 5);
  ASSERT_NE(addr_end, std::string::npos);
  EXPECT_GE(addr_end - 5, 8u);
  // The first character that is not a lower-case hex digit is the separator itself, so the address
  // has no 0x and no capitals.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 5), addr_end);
  std::string location =
      "traceback_test\\(anonymous namespace)::named_trace_routine Line " + std::to_string(g_trace_line);
  // This location is already longer than 50 characters, so the padding adds nothing and a single
  // space comes before the module.
  EXPECT_EQ(first.substr(addr_end + 2), location + " (test_syss_error)\n");
  // The pattern stops before the number, since only the line in named_trace_routine is recorded.
  EXPECT_NE(l[1].find("traceback_test\\(anonymous namespace)::trace_lines Line "), std::string::npos) << l[1];
  EXPECT_NE(l[2].find("::Traceback_NamesRoutinesAndLines_Test::TestBody Line "), std::string::npos) << l[2];
  EXPECT_EQ(l[1].rfind("[ 2] ", 0), 0u);
  // Frames in images without debug information: routine and offset, module name.
  bool libc = false;
  for (const std::string& s : l) libc = libc || s.find(" (libc)\n") != std::string::npos;
  EXPECT_TRUE(libc);
}

TEST(Traceback, ShortLocationsArePadded) {
  char loc[64];
  ERROR__trace_location(loc, sizeof loc, "", "main", 0, 0x1f);
  char line[128];
  snprintf(line, sizeof line, "[%2d] %08lx  %-50s (%s)\n", 3, 0x1234ul, loc, "");
  EXPECT_EQ(std::string(line), "[ 3] 00001234  main +0x1f" + std::string(40, ' ') + " ()\n");
}

TEST(Traceback, LocationText) {
  const struct {
    const char* source;
    const char* routine;
    int line;
    unsigned offset;
    const char* text;
  } cases[] = {
      {"error", "ERROR_raise", 120, 0, "error\\ERROR_raise Line 120"},
      {"", "main", 0, 0x1f, "main +0x1f"},
      {"a", "f", 3, 0x10, "a\\f Line 3 +0x10"},
      {"", "", 0, 0, ""},
      {nullptr, nullptr, 0, 0, ""},
  };
  for (const auto& c : cases) {
    char out[128];
    std::size_t n = ERROR__trace_location(out, sizeof out, c.source, c.routine, c.line, c.offset);
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(n, strlen(c.text));
  }
  char small[8];
  EXPECT_EQ(ERROR__trace_location(small, sizeof small, "source", "routine", 1, 0), 7u);
  EXPECT_EQ(std::string(small), "source\\");
}

TEST(Traceback, ImagesAndSymbols) {
  auto self = reinterpret_cast<std::uintptr_t>(&named_trace_routine);
  const ERROR_module_record* m = GetModuleForPC(self);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->base_name, "test_syss_error");
  // The last match must start exactly one suffix length before the end, which makes this an
  // ends-with test.
  EXPECT_EQ(std::string(m->path).rfind("/test_syss_error"), strlen(m->path) - strlen("/test_syss_error"));
  EXPECT_EQ(GetModuleForPC(16), nullptr);

  char module[256], source[256], routine[256];
  // Both start with values other than zero, so the zeros expected below prove that a failed lookup
  // writes its outputs.
  int line = -1;
  unsigned offset = 1;
  GetSymbolInfo(16, module, source, routine, sizeof module, &line, &offset);
  EXPECT_STREQ(module, "");
  EXPECT_STREQ(source, "");
  EXPECT_STREQ(routine, "");
  EXPECT_EQ(line, 0);
  EXPECT_EQ(offset, 0u);

  // Inside an image but in no routine (the last word of its mapped data):
  // the module name alone.
  GetSymbolInfo(m->base + m->size - 4, module, source, routine, sizeof module, &line, &offset);
  EXPECT_STREQ(module, "test_syss_error");
  EXPECT_STREQ(source, "");
  EXPECT_STREQ(routine, "");
  EXPECT_EQ(line, 0);
  EXPECT_EQ(offset, 0u);

  // One byte past the entry point: the lookup has to accept an address inside a routine, not just
  // its start. The routine name is only required to be non-empty.
  GetSymbolInfo(reinterpret_cast<std::uintptr_t>(&getppid) + 1, module, source, routine, sizeof module, &line,
                &offset);
  EXPECT_STREQ(module, "libc");
  EXPECT_NE(routine[0], '\0');
}

TEST(Traceback, NullStreamUsesTheDefault) {
  vktest::RunResult r = vktest::run_in_child([] {
    ERROR_trace_set_output(nullptr);
    ERROR_trace_back(nullptr);
    fflush(stdout);
    // Once stdout is the default, a null stream means stdout, where the child's output is
    // captured.
    ERROR_trace_set_output(stdout);
    ERROR_trace_back(nullptr);
  });
  EXPECT_EQ(r.out.rfind("[ 1] ", 0), 0u) << r.out;
}

// Being volatile, it keeps the compiler from working out the address and treating the store
// specially.
volatile std::uintptr_t g_bad_address = 8;  // unmapped, not null

__attribute__((noinline)) void crash_here() {
  *reinterpret_cast<volatile int*>(g_bad_address) = 3;
  __asm__ volatile("" ::: "memory");
}

TEST(Traceback, TraceThroughACaughtSignal) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("s.syslog");
  vktest::RunResult r = vktest::run_in_child([&] {
    ERROR_set_system_log(log.c_str());
    ERROR_init_module();
    ERROR_set_traceback(true);
    crash_here();
  });
  // The handler ended the process with status 1; death by the signal itself would show as 128 +
  // 11.
  EXPECT_EQ(r.status, 1);
  std::string text = vktest::read_file(log);
  std::size_t entry = text.find("+++ O/S ERROR: signal 11, code 00000001\n");
  ASSERT_NE(entry, std::string::npos) << text;
  // Each search starts where the last one matched, so the entry, the faulting routine and its
  // caller must appear in that order. A failed search gives npos, from which the next one fails as
  // well.
  std::size_t frame = text.find("crash_here Line ", entry);
  EXPECT_NE(frame, std::string::npos) << text;
  EXPECT_NE(text.find("Traceback_TraceThroughACaughtSignal_Test::TestBody", frame), std::string::npos)
      << text;
}

}  // namespace
