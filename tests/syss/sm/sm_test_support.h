// The storage manager tests' shared pieces: the tags and sizes of its
// layout, a recorder of its reports, words read and written in a block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "syss/sm/sm.h"
#include "test_support.h"

namespace sm_test {

using vktest::in_fresh_process;

// Lets the tests see inside the storage manager: errors are collected in g_reports through record,
// and single words are read or written by byte offset from a block's address, where -4 reaches the
// word just before it.
constexpr int kMiB = 1048576;
constexpr std::int32_t kPersistentTag = -(345678 + 1);
constexpr std::int32_t kTransientTag = -(345678 + 0);

struct Report {
  int code;
  const void* address;
  int value;
};
inline std::vector<Report> g_reports;

inline void record(int code, const void* address, int value) { g_reports.push_back({code, address, value}); }

// SM_init fails if the manager already runs; then only the handler is swapped.
inline void use_recorder() {
  if (!SM_init(record)) SM_change_error_handler(record);
  g_reports.clear();
}

inline std::int32_t word_at(const void* p, long offset) {
  std::int32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + offset, 4);
  return v;
}

inline void set_word(void* p, long offset, std::int32_t v) {
  std::memcpy(static_cast<char*>(p) + offset, &v, 4);
}

// Adds 8 bytes and rounds up to a multiple of 8, so 10 gives 24 and 100 gives 112.
inline int block_size(int n) { return std::max(16, (n + 15) & ~7); }

inline SM_statistics stats() {
  SM_statistics s{};
  SM_ask_statistics(&s);
  return s;
}

inline std::string report_text() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  SM_custom_print_statistics(f, std::fprintf);
  // The buffer and length are valid only after the stream is closed.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace sm_test
