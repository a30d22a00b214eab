// Tests of the storage manager in one process: block layout, misuse reports,
// random traffic, freeing in an area, options, areas by name, histograms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sm_test_support.h"
#include "syss/bsm/bsm.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

using namespace sm_test;

class SmTest : public ::testing::Test {
 protected:
  void SetUp() override { use_recorder(); }
  void TearDown() override { SM_change_error_handler(record); }
};

TEST_F(SmTest, ZeroAndNegativeSizes) {
  SM_statistics before = stats();
  EXPECT_EQ(SM_alloc(0), nullptr);
  EXPECT_EQ(SM_alloc_persistent(0), nullptr);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(stats().transient_allocs, before.transient_allocs);
  EXPECT_EQ(stats().persistent_allocs, before.persistent_allocs);
  EXPECT_EQ(SM_alloc(-1), nullptr);
  EXPECT_EQ(SM_alloc_persistent(-5), nullptr);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_SIZE);
  EXPECT_EQ(g_reports[0].value, -1);
  EXPECT_EQ(g_reports[1].code, SM_ERR_BAD_SIZE);
  EXPECT_EQ(g_reports[1].value, -5);
  SM_free(nullptr);
  EXPECT_EQ(g_reports.size(), 2u);
}

TEST_F(SmTest, OutOfMemoryReportsTheRequestWithItsLinkRecord) {
  struct Case {
    void* (*alloc)(int);
    int size;
    int reported;
  };
  const Case cases[] = {
      {SM_alloc, 2000000000, 2000000008},
      {SM_alloc_persistent, 2000000000, 2000000000},
      {SM_alloc, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    g_reports.clear();
    EXPECT_EQ(c.alloc(c.size), nullptr);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].code, SM_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(g_reports[0].value, c.reported);
  }
}

TEST_F(SmTest, BlockLayoutAndCounts) {
  struct Case {
    int n;
    int block;  // persistent block size
  };
  const Case cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {256, 264}, {257, 272}, {5000, 5008}};
  for (const Case& c : cases) {
    SM_statistics before = stats();
    void* p = SM_alloc_persistent(c.n);
    ASSERT_NE(p, nullptr);
    auto a = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(a % 8, 0u);
    EXPECT_LT(a, std::uintptr_t{1} << 32);
    EXPECT_EQ(word_at(p, -4), -c.n);
    EXPECT_EQ(word_at(p, c.block - 8), kPersistentTag) << c.n;
    std::memset(p, 0xA5, static_cast<std::size_t>(c.n));
    SM_statistics after = stats();
    EXPECT_EQ(after.persistent_bytes_in_use - before.persistent_bytes_in_use, c.n);
    EXPECT_EQ(after.persistent_bytes_with_overhead - before.persistent_bytes_with_overhead, c.block);
    EXPECT_EQ(after.persistent_allocs - before.persistent_allocs, 1);

    // A transient block carries 8 more bytes for its chain links.
    void* t = SM_alloc(c.n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t) % 8, 0u);
    EXPECT_EQ(word_at(t, -4), -(c.n + 8));
    EXPECT_EQ(word_at(t, block_size(c.n + 8) - 8), kTransientTag);
    std::memset(t, 0x5A, static_cast<std::size_t>(c.n));
    SM_statistics t_after = stats();
    EXPECT_EQ(t_after.transient_bytes_in_use - after.transient_bytes_in_use, c.n);
    EXPECT_EQ(t_after.transient_bytes_with_overhead - after.transient_bytes_with_overhead,
              block_size(c.n + 8));

    SM_free(p);
    SM_free(t);
    SM_statistics done = stats();
    EXPECT_EQ(done.persistent_bytes_in_use, before.persistent_bytes_in_use);
    EXPECT_EQ(done.transient_bytes_in_use, before.transient_bytes_in_use);
    EXPECT_EQ(done.persistent_frees - before.persistent_frees, 1);
    EXPECT_EQ(done.transient_frees - before.transient_frees, 1);
  }
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(SmTest, DoubleFreeIsReported) {
  for (auto alloc : {SM_alloc, SM_alloc_persistent}) {
    void* a = alloc(40);
    void* b = alloc(40);
    void* keep = alloc(40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SM_free(a);
    SM_free(b);  // may merge with a
    ASSERT_TRUE(g_reports.empty());
    SM_statistics before = stats();
    SM_free(a);
    SM_free(b);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].code, SM_ERR_ALREADY_FREE);
    EXPECT_EQ(g_reports[0].address, a);
    EXPECT_EQ(g_reports[1].code, SM_ERR_ALREADY_FREE);
    EXPECT_EQ(g_reports[1].address, b);
    EXPECT_EQ(stats().persistent_frees, before.persistent_frees);
    EXPECT_EQ(stats().transient_frees, before.transient_frees);
    g_reports.clear();
    SM_free(keep);
  }
}

TEST_F(SmTest, ForeignTrailerIsReportedAndNothingFreed) {
  const int n = 24;
  const int c = block_size(n);
  struct Case {
    std::int32_t trailer;
  };
  // Not a tag; an area never created; the transient tag on a persistent block.
  const Case cases[] = {{12345}, {-(345678 + 77)}, {kTransientTag}, {-1}};
  for (const Case& k : cases) {
    void* p = SM_alloc_persistent(n);
    ASSERT_NE(p, nullptr);
    set_word(p, c - 8, k.trailer);
    SM_statistics before = stats();
    SM_free(p);
    ASSERT_EQ(g_reports.size(), 1u) << k.trailer;
    EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_TRAILER);
    EXPECT_EQ(g_reports[0].address, p);
    EXPECT_EQ(g_reports[0].value, k.trailer);
    EXPECT_EQ(stats().persistent_frees, before.persistent_frees);
    g_reports.clear();
    set_word(p, c - 8, kPersistentTag);
    SM_free(p);
    EXPECT_TRUE(g_reports.empty());
  }
}

TEST_F(SmTest, AddressesOutsideTheManagerAreReported) {
  alignas(8) static char outside[64] = {};
  void* from_malloc = std::malloc(64);
  void* inside = SM_alloc_persistent(64);
  ASSERT_NE(inside, nullptr);
  std::memset(inside, 0, 64);
  struct Case {
    void* address;
    int code;
  };
  const Case cases[] = {
      {outside + 8, SM_ERR_INVALID_ADDRESS},
      {from_malloc, SM_ERR_INVALID_ADDRESS},
      {static_cast<char*>(inside) + 4, SM_ERR_INVALID_ADDRESS},  // not 8-aligned
      {static_cast<char*>(inside) + 8, SM_ERR_ZERO_SIZE},        // zero "header" in user data
  };
  for (const Case& c : cases) {
    SM_free(c.address);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].code, c.code);
    EXPECT_EQ(g_reports[0].address, c.address);
    g_reports.clear();
  }
  // Inside a block of the pools that is no chunk of an area.
  auto* table = static_cast<char*>(BSM_alloc(4096, nullptr));
  ASSERT_NE(table, nullptr);
  set_word(table, 60, -10);
  set_word(table, 64 + 16 - 8, kPersistentTag);
  SM_free(table + 64);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_INVALID_ADDRESS);
  g_reports.clear();
  BSM_free(table);
  // A header claiming more than the chunk holds.
  set_word(inside, 8 - 4, -0x7000000);
  SM_free(static_cast<char*>(inside) + 8);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_OVERWRITTEN);
  g_reports.clear();
  SM_free(inside);
  EXPECT_TRUE(g_reports.empty());
  std::free(from_malloc);
}

TEST_F(SmTest, FreeInArea) {
  void* p = SM_alloc_persistent(30);
  SM_free_in_area(SM_TRANSIENT_AREA, p);
  SM_free_in_area(99, p);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_FREE_IN_AREA);
  EXPECT_EQ(g_reports[0].value, SM_TRANSIENT_AREA);
  EXPECT_EQ(g_reports[1].code, SM_ERR_BAD_AREA);
  EXPECT_EQ(g_reports[1].value, 99);
  g_reports.clear();
  SM_free_in_area(SM_PERSISTENT_AREA, p);
  void* t = SM_alloc(30);
  SM_free_in_area(SM_TRANSIENT_AREA, t);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(SmTest, RandomTrafficKeepsBlocksIntact) {
  struct Live {
    unsigned char* p;
    int n;
    unsigned char fill;
    bool transient;
  };
  std::mt19937 rng(12345);
  std::vector<Live> live;
  SM_statistics before = stats();
  for (int step = 0; step < 30000; ++step) {
    bool do_alloc = live.empty() || rng() % 100 < 55;
    if (do_alloc && live.size() < 3000) {
      int n = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 20000) : 1 + static_cast<int>(rng() % 300);
      bool transient = rng() % 2 == 0;
      auto* p = static_cast<unsigned char*>(transient ? SM_alloc(n) : SM_alloc_persistent(n));
      ASSERT_NE(p, nullptr);
      auto fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, static_cast<std::size_t>(n));
      live.push_back({p, n, fill, transient});
    } else if (!live.empty()) {
      std::size_t i = rng() % live.size();
      Live l = live[i];
      for (int k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "block overwritten at step " << step;
      SM_free(l.p);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const Live& l : live) {
    for (int k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill);
    SM_free(l.p);
  }
  EXPECT_TRUE(g_reports.empty());
  SM_statistics after = stats();
  EXPECT_EQ(after.persistent_bytes_in_use, before.persistent_bytes_in_use);
  EXPECT_EQ(after.transient_bytes_in_use, before.transient_bytes_in_use);
  EXPECT_EQ(after.transient_bytes_with_overhead, before.transient_bytes_with_overhead);
}

TEST_F(SmTest, Options) {
  SM_set_option(SM_OPTION_CHECK, true);
  SM_set_option(SM_OPTION_PERSISTENT, true);
  SM_set_option(SM_OPTION_FILL, true);
  EXPECT_TRUE(SM_ask_option(0));
  EXPECT_TRUE(SM_ask_option(1));
  EXPECT_TRUE(SM_ask_option(2));
  SM_set_option(SM_OPTION_CHECK, false);
  EXPECT_FALSE(SM_ask_option(1));
  EXPECT_FALSE(SM_ask_option(2));
  SM_set_option(SM_OPTION_FILL, true);
  EXPECT_FALSE(SM_ask_option(2));
  EXPECT_TRUE(g_reports.empty());
  SM_set_option(3, true);
  EXPECT_FALSE(SM_ask_option(-1));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_OPTION);
  EXPECT_EQ(g_reports[0].value, 3);
  EXPECT_EQ(g_reports[1].value, -1);
}

TEST_F(SmTest, AreasByName) {
  int area = SM_create_area("RT_HASH_AREA", 1024);
  ASSERT_GE(area, 2);
  EXPECT_STREQ(SM_ask_area_name(area), "RT_HASH_AREA");
  EXPECT_STREQ(SM_ask_area_name(SM_TRANSIENT_AREA), "SM system transient area");
  EXPECT_STREQ(SM_ask_area_name(SM_PERSISTENT_AREA), "SM system persistent area");
  std::vector<int> seen;
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) seen.push_back(a);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  EXPECT_NE(std::find(seen.begin(), seen.end(), area), seen.end());
  SM_statistics s{};
  SM_ask_area_statistics(area, &s);
  EXPECT_EQ(s.persistent_allocs, 0);
  EXPECT_EQ(s.persistent_bytes_from_bsm, 0);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(SM_ask_area_name(999), nullptr);
  SM_ask_area_statistics(-3, &s);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_AREA);
  EXPECT_EQ(g_reports[0].value, 999);
  EXPECT_EQ(g_reports[1].code, SM_ERR_BAD_AREA);
}

TEST_F(SmTest, HistogramArgumentsChecked) {
  const int bounds[2] = {0, 16};
  long counts[2];
  long largest = -1;
  SM_ask_current_usage(2, bounds, counts, &largest, 3, SM_STATE_BOTH);
  SM_ask_current_usage(2, bounds, counts, &largest, SM_TYPE_ALL, 0);
  SM_ask_area_current_usage(77, 2, bounds, counts, &largest, SM_STATE_BOTH);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_TYPE);
  EXPECT_EQ(g_reports[0].value, 3);
  EXPECT_EQ(g_reports[1].code, SM_ERR_BAD_STATE);
  EXPECT_EQ(g_reports[2].code, SM_ERR_BAD_AREA);
  EXPECT_EQ(largest, 0);
}

}  // namespace
