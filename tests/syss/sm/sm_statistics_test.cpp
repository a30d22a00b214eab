// Tests of the storage manager in fresh processes: statistics figures,
// histograms, the report, options from the environment, areas, initialisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sm_test_support.h"
#include "syss/bsm/bsm.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

using namespace sm_test;

// Checks what the storage manager tells about itself: counters, size histograms, the printed
// report, options, the area table and its answers around SM_init. The bodies run in fresh
// processes because the exact figures hold only if nothing was allocated before, and because
// SM_init answers true just once per process. Where use_recorder opens a body, errors land in
// g_reports, so an empty g_reports at the end shows that no call reported one.
TEST(SmFreshTest, StatisticsFigures) {
  in_fresh_process([] {
    use_recorder();
    void* a = SM_alloc_persistent(10);
    void* b = SM_alloc_persistent(20);
    SM_free(a);
    void* t = SM_alloc(5);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(t, nullptr);
    SM_statistics s = stats();
    // The freed block leaves only the 20 bytes in use, 32 with overhead by block_size(20), while
    // the maximum keeps the peak of 10 + 20 = 30.
    EXPECT_EQ(s.persistent_bytes_in_use, 20);
    EXPECT_EQ(s.persistent_bytes_with_overhead, 32);
    EXPECT_EQ(s.persistent_bytes_from_bsm, kMiB);
    EXPECT_EQ(s.persistent_allocs, 2);
    EXPECT_EQ(s.persistent_frees, 1);
    EXPECT_EQ(s.persistent_max_bytes_in_use, 30);
    EXPECT_EQ(s.persistent_max_bytes_from_bsm, kMiB);
    EXPECT_EQ(s.transient_bytes_in_use, 5);
    // Eight more than block_size(5) = 16, as a transient block also carries its link record.
    EXPECT_EQ(s.transient_bytes_with_overhead, 24);
    EXPECT_EQ(s.transient_allocs, 1);
    EXPECT_EQ(s.transient_frees, 0);
    EXPECT_EQ(s.transient_max_bytes_in_use, 5);
    SM_statistics area{};
    SM_ask_area_statistics(SM_TRANSIENT_AREA, &area);
    EXPECT_EQ(area.transient_bytes_in_use, 5);
    EXPECT_EQ(area.persistent_allocs, 0);
    // The struct is reused on purpose: the transient count left by the first query must come back
    // as 0, so a query also clears the fields of the other area.
    SM_ask_area_statistics(SM_PERSISTENT_AREA, &area);
    EXPECT_EQ(area.persistent_allocs, 2);
    EXPECT_EQ(area.transient_allocs, 0);
  });
}

TEST(SmFreshTest, Histograms) {
  in_fresh_process([] {
    use_recorder();
    for (int n : {10, 20, 20, 300}) SM_alloc_persistent(n);
    SM_alloc(10);
    // Each bound opens a range that ends just below the next bound, and the last range is open. So
    // 10 counts in 0 to 15, both 20s in 16 to 31, and 300 in 256 and up.
    const int bounds[4] = {0, 16, 32, 256};
    long counts[4];
    long largest = 0;
    SM_ask_current_usage(4, bounds, counts, &largest, SM_TYPE_PERSISTENT, SM_STATE_ALLOCATED);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], 1);
    EXPECT_EQ(largest, 300);
    // The transient block counts without its link record.
    SM_ask_current_usage(4, bounds, counts, &largest, SM_TYPE_TRANSIENT, SM_STATE_ALLOCATED);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(largest, 10);
    SM_ask_current_usage(4, bounds, counts, &largest, SM_TYPE_ALL, SM_STATE_BOTH);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[3], 3);  // 300 and the two chunks' free rests
    // The blocks take 24 + 2 * 32 + 312 = 400 bytes. With the 16 further bytes of the chunk that
    // do not count as free, the rest is 1048576 - 16 - 400 = 1048160.
    const int persistent_used = block_size(10) + 2 * block_size(20) + block_size(300);
    SM_ask_area_current_usage(SM_PERSISTENT_AREA, 4, bounds, counts, &largest, SM_STATE_FREE);
    EXPECT_EQ(counts[3], 1);
    EXPECT_EQ(largest, kMiB - 16 - persistent_used);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, StatisticsReport) {
  in_fresh_process([] {
    use_recorder();
    SM_alloc_persistent(10);
    std::string text = report_text();
    // No transient block is allocated here, so the same lines serve the totals and the section of
    // area 0.
    const std::string zeros =
        "# transient max bytes in use 0\n# transient bytes in use 0\n# transient bytes with overhead 0\n"
        "# transient max bytes from BSM 0\n# transient bytes from BSM 0\n# transient allocs 0\n"
        "# transient frees 0\n";
    const std::string head =
        "Storage manager statistics\n"
        "==========================\n"
        "# persistent max bytes in use 10\n"
        "# persistent bytes in use 10\n"
        "# persistent bytes with overhead 24\n"
        "# persistent max bytes from BSM 1048576\n"
        "# persistent bytes from BSM 1048576\n"
        "# persistent allocs 1\n"
        "# persistent frees 0\n" +
        zeros +
        "Area 0 SM system transient area\n"
        "======================\n" +
        zeros +
        "Area 1 SM system persistent area\n"
        "======================\n"
        "# persistent bytes in use 10\n"
        "# persistent bytes with overhead 24\n"
        "# persistent max bytes from BSM 1048576\n"
        "# persistent bytes from BSM 1048576\n"
        "# persistent allocs 1\n"
        "# persistent frees 0\n"
        "Persistent in use memory\n"
        "      0-      3:    0       4-      7:    0       8-     10:    1\n\n"
        "Persistent in use memory\n"
        "      0-      3:    0       4-      7:    0       8-     10:    1\n\n"
        "Persistent free memory\n"
        "      0-      3:    0       4-      7:    0       8-     11:    0      12-     15:    0 \n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The one free block is the chunk less 16 bytes and less the 24-byte block in use: 1048536.
    // This table steps by 4 bytes, and its last range takes everything from 252 up.
    EXPECT_NE(text.find("    244-    247:    0     248-    251:    0     252-1048536:    1\n\n"),
              std::string::npos);
    // The second table of the same blocks doubles its ranges instead and cuts the last one at the
    // largest block.
    EXPECT_NE(text.find(" 131072- 262143:    0  262144- 524287:    0  524288-1048536:    1\n\n"),
              std::string::npos);
    // Without any block the largest size is 0, so each table shrinks to the single range 0 to 0.
    const std::string tail =
        "Transient in use memory\n      0-      0:    0\n\n"
        "Transient in use memory\n      0-      0:    0\n\n"
        "Transient free memory\n      0-      0:    0\n\n"
        "Transient free memory\n      0-      0:    0\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  });
}

TEST(SmFreshTest, OptionsFromEnvironment) {
  // The expected options depend on both the checking level and SM_OPTIONS. Letters count in either
  // case, and x and ? change nothing. With "-p" at level 2, P goes off while C stays on from the
  // level; with "-C+P" at level 1 both come out off.
  struct Case {
    const char* options;  // null: unset
    int checking;
    bool c, p, f;
  };
  const Case cases[] = {
      {nullptr, 0, false, false, false}, {nullptr, 1, true, true, false},  {"CPF", 0, true, true, true},
      {"c-Pf", 0, true, false, true},    {"-C+P", 1, false, false, false}, {"x?CF", 0, true, false, true},
      {"-p", 2, true, false, false},
  };
  for (const Case& k : cases) {
    in_fresh_process([&k] {
      if (k.options != nullptr)
        setenv("SM_OPTIONS", k.options, 1);
      else
        unsetenv("SM_OPTIONS");
      // The environment and the checking level must both be in place before SM_init, and each case
      // needs its own process for SM_init to answer true.
      MACH_init_module();
      MACH__checking_level = k.checking;
      ASSERT_TRUE(SM_init(record));
      EXPECT_EQ(SM_ask_option(0), k.c) << (k.options ? k.options : "(unset)");
      EXPECT_EQ(SM_ask_option(1), k.p) << (k.options ? k.options : "(unset)");
      EXPECT_EQ(SM_ask_option(2), k.f) << (k.options ? k.options : "(unset)");
    });
  }
}

TEST(SmFreshTest, ManyCreatedAreas) {
  in_fresh_process([] {
    use_recorder();
    for (int i = 0; i < 150; ++i) {
      std::string name = "AREA " + std::to_string(i);
      // Areas 0 and 1 are the system areas, so the first created area gets number 2 and the last
      // gets 151.
      ASSERT_EQ(SM_create_area(name.c_str(), 100), i + 2);
    }
    EXPECT_STREQ(SM_ask_area_name(2), "AREA 0");
    EXPECT_STREQ(SM_ask_area_name(151), "AREA 149");
    EXPECT_STREQ(SM_ask_area_name(1), "SM system persistent area");
    int count = 0;
    // The value -2 both starts the walk and marks its end. It must visit the 150 created areas and
    // the 2 system areas.
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) ++count;
    EXPECT_EQ(count, 152);
    // Persistent and transient blocks still work after the table moved.
    void* p = SM_alloc_persistent(50);
    void* t = SM_alloc(50);
    SM_free(p);
    SM_free(t);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, SecondInitAnswersFalse) {
  in_fresh_process([] {
    EXPECT_TRUE(SM_init(record));
    // The refused call must not install its null handler: the next line still gets record back as
    // the previous one.
    EXPECT_FALSE(SM_init(nullptr));
    EXPECT_EQ(SM_change_error_handler(nullptr), record);
    EXPECT_EQ(SM_change_error_handler(record), nullptr);
  });
}

TEST(SmFreshTest, UseBeforeInitialisation) {
  // No SM_init and no recorder here, so the messages are matched as output text. Each of the two
  // calls gives the same two lines, and the anchors allow nothing else.
  in_fresh_process(
      [] {
        EXPECT_EQ(SM_alloc(5), nullptr);
        EXPECT_EQ(SM_alloc_persistent(5), nullptr);
      },
      // The growth refuses, then the search fails.
      0,
      "^ERROR: Storage Manager called when not initialised\n"
      "ERROR: Storage Manager unknown problem with initialisation - 903\n"
      "ERROR: Storage Manager called when not initialised\n"
      "ERROR: Storage Manager unknown problem with initialisation - 903\n$");
}

}  // namespace
