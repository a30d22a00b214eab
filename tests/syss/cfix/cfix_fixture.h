// Shared set-up of the file channel tests: the runtime pieces the file layer
// stands on, and small file helpers.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <set>
#include <string>

#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"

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

// The names in a directory, without "." and "..".
inline std::set<std::string> list_dir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace cfixtest
