// The error module tests' shared pieces: text counts, the log opened at a
// path, the statistics printed, a raise run under a recovery handler.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "syss/error/error.h"
#include "test_support.h"

namespace error_test {

using vktest::count_of;
using vktest::run_in_child;
using vktest::RunResult;

inline std::vector<std::string> lines_of(const std::string& text) {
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

inline void open_log(const std::string& path) {
  ERROR_set_system_log(path.c_str());
  ERROR_init_module();
}

inline void print_statistics() {
  int notes = 0, errors = 0, internals = 0;
  ERROR_ask_statistics(&notes, &errors, &internals);
  printf("notes=%d errors=%d internals=%d\n", notes, errors, internals);
}

// Runs fn under a recovery handler of the given kind; true when a raise was
// recovered. No object with a destructor lives between setjmp and the raise.
inline std::jmp_buf g_recovery;
inline bool recovered(void (*fn)(), int kind = ERROR_HANDLER_ERROR) {
  if (setjmp(g_recovery) == 0) {
    auto value = reinterpret_cast<std::intptr_t>(g_recovery);
    int h = kind == ERROR_HANDLER_ERROR ? ERROR_set_handler(ERROR_longjump_handler, value)
                                        : ERROR_set_escape_handler(ERROR_longjump_handler, value);
    fn();
    ERROR_cancel_handler(h);
    return false;
  }
  return true;
}

inline std::string rule(char c, int n) { return std::string(static_cast<std::size_t>(n), c) + "\n"; }

inline void raise_1234() { ERROR_raise("k.c", 1, 1234, "counted"); }

}  // namespace error_test
