// Helpers of the console tests: a child process whose standard input really
// ends after the scripted text.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "test_support.h"

namespace console_test {

// run_in_child, with every descriptor above 2 closed first in the child so
// that no stray copy of the input pipe's write end keeps end of input away.
inline vktest::RunResult in_child(const std::function<void()>& fn, const std::string& input = "") {
  return vktest::run_in_child(
      [&] {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        fn();
      },
      input);
}

}  // namespace console_test
