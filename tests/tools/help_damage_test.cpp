// Help browser tests against damaged libraries: header checks, bad pointers,
// empty sub-blocks and random damage each end with a status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "help_test_support.h"
#include "helpc.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace {

using namespace help_test;

class HelpDamaged : public ::testing::Test {
 protected:
  std::vector<uint8_t> library() {
    helpc::Result r = helpc::compile(kSource);
    EXPECT_TRUE(r.ok);
    return r.library;
  }
  static void set_word(std::vector<uint8_t>& lib, size_t w, int32_t v) { std::memcpy(&lib[w * 4], &v, 4); }
  int32_t open(const std::vector<uint8_t>& lib) {
    const std::string path = dir_.file("bad.hlp");
    vktest::write_file(path, std::string(lib.begin(), lib.end()));
    int32_t st = 0;
    cuh100_(CountedString(path), st);
    return st;
  }
  void TearDown() override {
    int32_t st = 0;
    cuh110_(st);
  }
  vktest::ScopedTempDir dir_;
};

TEST_F(HelpDamaged, HeaderChecksRefuseTheFile) {
  struct Case {
    size_t word;
    int32_t value;
  } cases[] = {{0, 2}, {1, 99}, {2, 0}, {2, 4}, {3, 19}, {4, 1000}, {5, 0}};
  for (const auto& c : cases) {
    auto lib = library();
    set_word(lib, c.word, c.value);
    EXPECT_EQ(open(lib), CUH_NOT_LIBRARY) << "word " << c.word;
    EXPECT_FALSE(cuh_is_open());
  }
  std::vector<uint8_t> truncated(100, 0);
  EXPECT_EQ(open(truncated), CUH_NOT_LIBRARY);
}

TEST_F(HelpDamaged, BadPointersAndEmptySubBlocksAreDamage) {
  auto run = [&](std::vector<uint8_t> lib, const std::string& request) {
    EXPECT_EQ(open(lib), 0);
    g_out.clear();
    g_answers = {"", "", ""};
    int32_t st = 0;
    cuh190_(CountedString(request), out_line, in_line, st);
    return st;
  };
  auto lib = library();
  set_word(lib, 6, 4096);  // the library's own text beyond the file
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  set_word(lib, 15 + 1, 99 * 1);  // its sub-topic list beyond the file
  EXPECT_EQ(run(lib, "BRIEF"), CUH_DAMAGED);

  lib = library();
  set_word(lib, 7, INT32_MAX);  // a file said to be far longer than it is
  set_word(lib, 6, INT32_MAX - 1);
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  int32_t brief_list = 0;
  std::memcpy(&brief_list, &lib[(15 + 1) * 4], 4);
  set_word(lib, static_cast<size_t>(brief_list) * 256 + 1, 0);  // an empty entry sub-block
  EXPECT_EQ(run(lib, "BRIEF"), CUH_DAMAGED);

  lib = library();
  int32_t root_text = 0;
  std::memcpy(&root_text, &lib[6 * 4], 4);
  set_word(lib, static_cast<size_t>(root_text) * 256 + 4, 5000);  // a line past its block
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  set_word(lib, static_cast<size_t>(root_text) * 256, root_text);  // a chain onto itself
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);
}

TEST_F(HelpDamaged, RandomDamageEndsWithAStatus) {
  // Words of a real library overwritten at random (fixed seed): every browse
  // ends with a status, within the file's buffers (checked by the sanitizer
  // build) and without looping.
  const auto good = library();
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 400; ++round) {
    auto lib = good;
    for (int k = 0; k < 3; ++k) {
      const size_t w = next() % (lib.size() / 4);
      const int32_t values[] = {
          -1, 0, 1, 2, 255, 256, 1024, -2, INT32_MAX, INT32_MIN, static_cast<int32_t>(next())};
      set_word(lib, w, values[next() % 11]);
    }
    if (open(lib) != 0) continue;
    g_out.clear();
    g_answers = {"*", "?", "B", "BRIEF O", "", "", ""};
    int32_t st = 0;
    cuh190_(CountedString(""), out_line, in_line, st);
    EXPECT_TRUE(st == 1 || st < 0) << round;
    EXPECT_LT(g_out.size(), 5000u) << round;
  }
}

}  // namespace
