// Shared set-up of the file channel tests: the runtime pieces the file layer
// stands on, and small file helpers.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace cfixtest {

// Error module without a log, storage manager and the file interface, once.
inline void runtime_up() {
  static const bool done = [] {
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    int32_t status = 0;
    fm1900_(status);
    return status == 0;
  }();
  (void)done;
}

using vktest::list_dir;

}  // namespace cfixtest
