// Tests of the storage manager: block layout, free lists and merging, chunk
// growth and return, misuse reports, realloc, areas, statistics, histograms,
// options and the report raised through the error module.
#include "syss/sm/sm.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "syss/bsm/bsm.h"
#include "syss/mach/mach.h"
#include "test_support.h"

namespace {

constexpr int kMiB = 1048576;
// The tag in the last word of an allocated block is minus the sum of 345678 and the area number: 1
// for the persistent area, 0 for the transient one.
constexpr std::int32_t kPersistentTag = -(345678 + 1);
constexpr std::int32_t kTransientTag = -(345678 + 0);

struct Report {
  int code;
  const void* address;
  int value;
};
// Filled by record and shared by the tests of a process. use_recorder empties it, and tests that
// provoke errors clear it between steps.
std::vector<Report> g_reports;

void record(int code, const void* address, int value) { g_reports.push_back({code, address, value}); }

void use_recorder() {
  // SM_init answers false once the manager has been started in this process, and then leaves the
  // handler as it was, so the recorder has to be put in separately.
  if (!SM_init(record)) SM_change_error_handler(record);
  g_reports.clear();
}

using vktest::in_fresh_process;

// Offsets count from the address the caller got. The word at -4 is the block's header: minus the
// requested size while allocated, the usable size as a positive number once free. Copying the
// bytes avoids reading them through a pointer of another type.
std::int32_t word_at(const void* p, long offset) {
  std::int32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + offset, 4);
  return v;
}

void set_word(void* p, long offset, std::int32_t v) { std::memcpy(static_cast<char*>(p) + offset, &v, 4); }

// 8 bytes of overhead are added, the sum is rounded up to a multiple of 8, and 16 is the least.
// For 9 bytes that is (9 + 15) & ~7 = 24, for 17 bytes 32.
int block_size(int n) { return std::max(16, (n + 15) & ~7); }

SM_statistics stats() {
  SM_statistics s{};
  SM_ask_statistics(&s);
  return s;
}

// open_memstream sets buf and len when the stream is flushed or closed, so the text is copied
// after fclose. The buffer comes from malloc and goes back with free.
std::string report_text() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  SM_custom_print_statistics(f, std::fprintf);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

class SmTest : public ::testing::Test {
 protected:
  void SetUp() override { use_recorder(); }
  void TearDown() override { SM_change_error_handler(record); }
};

TEST_F(SmTest, ZeroAndNegativeSizes) {
  // A size of zero is a plain null without a report or a counted allocation; a negative one is an
  // error that carries the size asked for.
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
  // A transient request is reported with the 8 bytes of its links, 2000000000 + 8. Adding them to
  // 0x7FFFFFFF would overflow an int, so that size is reported as it is.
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
    // The address must be a multiple of 8 and lie below 4 GiB.
    void* p = SM_alloc_persistent(c.n);
    ASSERT_NE(p, nullptr);
    auto a = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(a % 8, 0u);
    EXPECT_LT(a, std::uintptr_t{1} << 32);
    // The header keeps the size as requested, not the rounded one.
    EXPECT_EQ(word_at(p, -4), -c.n);
    // The tag is the last word of the block and the next header follows it directly. For 9 bytes
    // the block is 24, the tag is at 16 and the next header at 20.
    EXPECT_EQ(word_at(p, c.block - 8), kPersistentTag) << c.n;
    // Writing every byte asked for would damage the tag if the block were too small, and the free
    // below would then be reported.
    std::memset(p, 0xA5, static_cast<std::size_t>(c.n));
    SM_statistics after = stats();
    // Bytes in use count what was requested; the figure with overhead counts whole blocks.
    EXPECT_EQ(after.persistent_bytes_in_use - before.persistent_bytes_in_use, c.n);
    EXPECT_EQ(after.persistent_bytes_with_overhead - before.persistent_bytes_with_overhead, c.block);
    EXPECT_EQ(after.persistent_allocs - before.persistent_allocs, 1);

    // A transient block carries 8 more bytes for its chain links.
    void* t = SM_alloc(c.n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t) % 8, 0u);
    // The header of a transient block includes the 8 bytes of the links, but the statistics below
    // count n without them.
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
  // The same sequence runs for both system areas, as each has its own blocks and counters.
  for (auto alloc : {SM_alloc, SM_alloc_persistent}) {
    void* a = alloc(40);
    void* b = alloc(40);
    void* keep = alloc(40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SM_free(a);
    SM_free(b);  // may merge with a
    ASSERT_TRUE(g_reports.empty());
    // After the merge b's old header may lie in the middle of a larger free block, yet freeing b
    // again has to be recognised and reported with b's own address.
    SM_statistics before = stats();
    SM_free(a);
    SM_free(b);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].code, SM_ERR_ALREADY_FREE);
    EXPECT_EQ(g_reports[0].address, a);
    EXPECT_EQ(g_reports[1].code, SM_ERR_ALREADY_FREE);
    EXPECT_EQ(g_reports[1].address, b);
    // A refused free must not be counted.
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
  // Each round damages the tag, sees the free refused, then puts the tag back and frees for real.
  // The second free succeeds only if the refused one left the block and the lists untouched.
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
  // Aligned to 8, so the refusal of outside + 8 comes from where the address lies and not from its
  // alignment.
  alignas(8) static char outside[64] = {};
  void* from_malloc = std::malloc(64);
  void* inside = SM_alloc_persistent(64);
  ASSERT_NE(inside, nullptr);
  // The zeros make the word in front of inside + 8 read as a header of size 0.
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
  // A negative size in front of table + 64 looks like the header of an allocated block, so the
  // address has to be refused because no area owns the storage around it.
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
  // The wrong area and the unknown area are each reported with the area number that was passed,
  // and p stays allocated until it is freed in its own area.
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
  // The fixed seed repeats the same sequence on each run, so a failing step can be reached again.
  std::mt19937 rng(12345);
  std::vector<Live> live;
  SM_statistics before = stats();
  for (int step = 0; step < 30000; ++step) {
    // 55 of 100 steps allocate, so the number of blocks grows slowly. At 3000 live blocks an
    // allocating step frees one instead.
    bool do_alloc = live.empty() || rng() % 100 < 55;
    if (do_alloc && live.size() < 3000) {
      // One request in ten may reach 20000 bytes and the others stay at 300 or below, which mixes
      // small and large free lists.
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
      // The block must still hold its fill byte throughout; a change means that another block or
      // the manager's own words overlapped it.
      for (int k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "block overwritten at step " << step;
      SM_free(l.p);
      // The last entry takes the place of the freed one, so removal costs the same however long
      // the list is.
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const Live& l : live) {
    for (int k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill);
    SM_free(l.p);
  }
  EXPECT_TRUE(g_reports.empty());
  // The figures are compared with those at the start, not with zero, because other tests may have
  // left blocks in this process.
  SM_statistics after = stats();
  EXPECT_EQ(after.persistent_bytes_in_use, before.persistent_bytes_in_use);
  EXPECT_EQ(after.transient_bytes_in_use, before.transient_bytes_in_use);
  EXPECT_EQ(after.transient_bytes_with_overhead, before.transient_bytes_with_overhead);
}

TEST_F(SmTest, Options) {
  // Checking comes first because the other two options depend on it.
  SM_set_option(SM_OPTION_CHECK, true);
  SM_set_option(SM_OPTION_PERSISTENT, true);
  SM_set_option(SM_OPTION_FILL, true);
  EXPECT_TRUE(SM_ask_option(0));
  EXPECT_TRUE(SM_ask_option(1));
  EXPECT_TRUE(SM_ask_option(2));
  // Turning checking off takes the other two with it, and while it is off the fill option cannot
  // be turned on. That attempt is ignored without a report.
  SM_set_option(SM_OPTION_CHECK, false);
  EXPECT_FALSE(SM_ask_option(1));
  EXPECT_FALSE(SM_ask_option(2));
  SM_set_option(SM_OPTION_FILL, true);
  EXPECT_FALSE(SM_ask_option(2));
  EXPECT_TRUE(g_reports.empty());
  // Option numbers outside 0 to 2 are reported with the number; asking for one answers false.
  SM_set_option(3, true);
  EXPECT_FALSE(SM_ask_option(-1));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_OPTION);
  EXPECT_EQ(g_reports[0].value, 3);
  EXPECT_EQ(g_reports[1].value, -1);
}

TEST_F(SmTest, AreasByName) {
  // Numbers 0 and 1 belong to the transient and persistent system areas, so a created area has at
  // least 2.
  int area = SM_create_area("RT_HASH_AREA", 1024);
  ASSERT_GE(area, 2);
  EXPECT_STREQ(SM_ask_area_name(area), "RT_HASH_AREA");
  EXPECT_STREQ(SM_ask_area_name(SM_TRANSIENT_AREA), "SM system transient area");
  EXPECT_STREQ(SM_ask_area_name(SM_PERSISTENT_AREA), "SM system persistent area");
  std::vector<int> seen;
  // -2 serves both to start the walk and to mark its end.
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) seen.push_back(a);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  EXPECT_NE(std::find(seen.begin(), seen.end(), area), seen.end());
  SM_statistics s{};
  // A new area has taken no storage from the pools before its first request.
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
  // Each call has one bad argument: the type 3, the state 0, the area 77.
  SM_ask_current_usage(2, bounds, counts, &largest, 3, SM_STATE_BOTH);
  SM_ask_current_usage(2, bounds, counts, &largest, SM_TYPE_ALL, 0);
  SM_ask_area_current_usage(77, 2, bounds, counts, &largest, SM_STATE_BOTH);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].code, SM_ERR_BAD_TYPE);
  EXPECT_EQ(g_reports[0].value, 3);
  EXPECT_EQ(g_reports[1].code, SM_ERR_BAD_STATE);
  EXPECT_EQ(g_reports[2].code, SM_ERR_BAD_AREA);
  // largest starts at -1, so the 0 shows that a refused call still sets it.
  EXPECT_EQ(largest, 0);
}

// Fresh-process scenarios: they depend on the chunks of a new process.

TEST(SmFreshTest, TransientChunksComeInMegabytes) {
  in_fresh_process([] {
    use_recorder();
    EXPECT_EQ(stats().transient_bytes_from_bsm, 0);
    void* a = SM_alloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(stats().transient_bytes_from_bsm, kMiB);
    // The first block takes block_size(108) = 120 bytes and this one needs 1048496. Together that
    // is more than the 1048576 of one chunk, but a second chunk of the same size is enough for it.
    void* b = SM_alloc(kMiB - 100);  // no longer fits the first chunk's free space
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stats().transient_bytes_from_bsm, 2 * kMiB);
    EXPECT_EQ(stats().transient_max_bytes_from_bsm, 2 * kMiB);
    // The second chunk empties and goes back; the last one is kept.
    SM_free(b);
    EXPECT_EQ(stats().transient_bytes_from_bsm, kMiB);
    // The transient area keeps its last chunk even when nothing is in use, whereas the persistent
    // area returns its last one, as the next test shows.
    SM_free(a);
    EXPECT_EQ(stats().transient_bytes_from_bsm, kMiB);
    EXPECT_EQ(stats().transient_bytes_in_use, 0);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, EmptyPersistentChunkGoesBack) {
  in_fresh_process([] {
    use_recorder();
    void* a = SM_alloc_persistent(100);
    // The overhead comes on top of exactly 3 MiB, so the size is rounded up to the next whole MiB.
    void* b = SM_alloc_persistent(3 * kMiB);  // a chunk of 4 MiB
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stats().persistent_bytes_from_bsm, 5 * kMiB);
    SM_free(a);
    // The chunk of a is returned as soon as it is empty, though the area still has another in use.
    EXPECT_EQ(stats().persistent_bytes_from_bsm, 4 * kMiB);
    SM_free(b);
    EXPECT_EQ(stats().persistent_bytes_from_bsm, 0);
    EXPECT_EQ(stats().persistent_max_bytes_from_bsm, 5 * kMiB);
    // The next request grows again (and the chunk is reusable).
    void* c = SM_alloc_persistent(100);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(stats().persistent_bytes_from_bsm, kMiB);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, MergingWithBothNeighbours) {
  in_fresh_process([] {
    use_recorder();
    // Consecutive blocks are cut from the front of the first chunk.
    char* a = static_cast<char*>(SM_alloc_persistent(24));
    char* b = static_cast<char*>(SM_alloc_persistent(24));
    char* c = static_cast<char*>(SM_alloc_persistent(24));
    char* d = static_cast<char*>(SM_alloc_persistent(24));
    // 24 bytes make a block of 32, which is the distance between neighbours.
    ASSERT_EQ(b, a + 32);
    ASSERT_EQ(c, b + 32);
    ASSERT_EQ(d, c + 32);
    SM_free(a);
    SM_free(c);
    // The sign has changed: a free block shows its usable size, 32 - 8 = 24. The two stay apart
    // because b is still allocated between them.
    EXPECT_EQ(word_at(a, -4), 24);
    EXPECT_EQ(word_at(c, -4), 24);
    SM_free(b);
    // One free block of the three: 3 * 32 - 8.
    EXPECT_EQ(word_at(a, -4), 88);
    // A free block repeats its size in its last word, where an allocated one has its tag.
    EXPECT_EQ(word_at(a, 88), 88);
    // It serves an exact fit of 88 usable bytes from list 11.
    EXPECT_EQ(SM_alloc_persistent(88), a);
    // d merges with the chunk's remaining free space.
    SM_free(d);
    // The chunk's rest is close to 1 MiB, so a size this large can come only from joining it.
    EXPECT_GT(word_at(d, -4), 1000000);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, SmallListsAndSplitting) {
  in_fresh_process([] {
    use_recorder();
    char* a = static_cast<char*>(SM_alloc_persistent(40));  // block 48
    // Stands between a and the rest of the chunk; without it the freed a would merge with that
    // space and never reach a small list.
    char* sep = static_cast<char*>(SM_alloc_persistent(8));
    ASSERT_NE(sep, nullptr);
    // The list number is the usable size divided by 8.
    SM_free(a);  // list 5 (40 usable bytes)
    // 32 usable bytes (block 40) cannot take a: it would leave 8 bytes.
    char* b = static_cast<char*>(SM_alloc_persistent(32));
    // 48 - 40 leaves 8 bytes, less than the smallest block of 16, so a is passed over.
    EXPECT_NE(b, a);
    // 24 usable bytes (block 32) take a and leave a 16-byte free block.
    char* c = static_cast<char*>(SM_alloc_persistent(24));
    EXPECT_EQ(c, a);
    // The remainder of 48 - 32 = 16 bytes has its header just before a + 32 and 8 usable bytes,
    // which the next request takes exactly.
    EXPECT_EQ(word_at(a, 32 - 4), 8);
    EXPECT_EQ(SM_alloc_persistent(8), a + 32);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, LargeListPrefersExactFitWithinProbe) {
  in_fresh_process([] {
    use_recorder();
    // An 8-byte block after each large one keeps the freed blocks from merging with one another or
    // with the chunk's rest.
    auto sep = [] { ASSERT_NE(SM_alloc_persistent(8), nullptr); };
    char* x = static_cast<char*>(SM_alloc_persistent(1000));
    sep();
    char* c = static_cast<char*>(SM_alloc_persistent(2000));
    sep();
    char* a = static_cast<char*>(SM_alloc_persistent(3000));
    sep();
    SM_free(x);  // front: not larger than the chunk's rest
    SM_free(c);  // larger than the front: second
    // The list now runs x, a, c, rest. A request for 2000 passes x as too small and finds that a
    // fits, but goes on to the exact c.
    SM_free(a);  // larger than the front: second, before c
    // First fit would take a; the exact fit c wins.
    EXPECT_EQ(SM_alloc_persistent(2000), c);
    // No exact fit for 1500: the first block that fits, a.
    EXPECT_EQ(SM_alloc_persistent(1500), a);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, ReallocPersistent) {
  in_fresh_process([] {
    use_recorder();
    auto* p = static_cast<char*>(SM_alloc_persistent(10));
    std::memcpy(p, "0123456789", 10);
    // Same rounded size: in place.
    EXPECT_EQ(SM_realloc_persistent(p, 16), p);
    // 10 and 16 bytes both need a block of 24, so just the size in the header changes.
    EXPECT_EQ(word_at(p, -4), -16);
    // Growth into the following free space: in place.
    EXPECT_EQ(SM_realloc_persistent(p, 100), p);
    EXPECT_EQ(word_at(p, -4), -100);
    EXPECT_EQ(word_at(p, block_size(100) - 8), kPersistentTag);
    // Shrinking leaves a free remainder: in place.
    EXPECT_EQ(SM_realloc_persistent(p, 10), p);
    // For 10 bytes the block is 24 again: the tag moves back to 16, and the freed part has its
    // header at 20.
    EXPECT_EQ(word_at(p, block_size(10) - 8), kPersistentTag);
    EXPECT_GT(word_at(p, block_size(10) - 4), 1000000);  // remainder joined the free space
    auto* q = static_cast<char*>(SM_alloc_persistent(10));
    // Cut from the free space directly behind p, so p can no longer grow in place.
    EXPECT_EQ(q, p + 24);
    // Blocked by q: moved, contents kept.
    auto* r = static_cast<char*>(SM_realloc_persistent(p, 200));
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, p);
    EXPECT_EQ(std::memcmp(r, "0123456789", 10), 0);
    EXPECT_GT(word_at(p, -4), 0);  // the old block is free
    SM_statistics s = stats();
    // 200 + 10 bytes requested. The blocks are 208 and 24, and the old block of p is no longer
    // counted.
    EXPECT_EQ(s.persistent_bytes_in_use, 210);
    EXPECT_EQ(s.persistent_bytes_with_overhead, block_size(200) + block_size(10));
    EXPECT_TRUE(g_reports.empty());

    // The three refusals that follow are a block of the transient area, a block that is already
    // free, and a negative size.
    void* t = SM_alloc(10);
    EXPECT_EQ(SM_realloc_persistent(t, 20), nullptr);
    EXPECT_EQ(SM_realloc_persistent(p, 20), nullptr);
    EXPECT_EQ(SM_realloc_persistent(r, -1), nullptr);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports[0].code, SM_ERR_WRONG_AREA);
    EXPECT_EQ(g_reports[0].value, SM_PERSISTENT_AREA);
    EXPECT_EQ(g_reports[1].code, SM_ERR_FREE_BLOCK);
    EXPECT_EQ(g_reports[2].code, SM_ERR_BAD_SIZE);
    g_reports.clear();

    // A null address makes the call a plain allocation, and a size of 0 makes it a free that
    // returns null.
    void* n = SM_realloc_persistent(nullptr, 30);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(word_at(n, -4), -30);
    EXPECT_EQ(SM_realloc_persistent(n, 0), nullptr);
    EXPECT_GT(word_at(n, -4), 0);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, StatisticsFigures) {
  in_fresh_process([] {
    use_recorder();
    void* a = SM_alloc_persistent(10);
    void* b = SM_alloc_persistent(20);
    // Freed before the figures are taken, so the bytes in use drop to 20 while the maximum keeps
    // 10 + 20 = 30.
    SM_free(a);
    void* t = SM_alloc(5);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(t, nullptr);
    SM_statistics s = stats();
    EXPECT_EQ(s.persistent_bytes_in_use, 20);
    EXPECT_EQ(s.persistent_bytes_with_overhead, 32);
    EXPECT_EQ(s.persistent_bytes_from_bsm, kMiB);
    EXPECT_EQ(s.persistent_allocs, 2);
    EXPECT_EQ(s.persistent_frees, 1);
    EXPECT_EQ(s.persistent_max_bytes_in_use, 30);
    EXPECT_EQ(s.persistent_max_bytes_from_bsm, kMiB);
    EXPECT_EQ(s.transient_bytes_in_use, 5);
    // 5 bytes and 8 for the links make 13, which need a block of 24.
    EXPECT_EQ(s.transient_bytes_with_overhead, 24);
    EXPECT_EQ(s.transient_allocs, 1);
    EXPECT_EQ(s.transient_frees, 0);
    EXPECT_EQ(s.transient_max_bytes_in_use, 5);
    SM_statistics area{};
    SM_ask_area_statistics(SM_TRANSIENT_AREA, &area);
    EXPECT_EQ(area.transient_bytes_in_use, 5);
    // In the figures of a single area just the half for its own kind is filled, and the other half
    // stays at zero.
    EXPECT_EQ(area.persistent_allocs, 0);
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
    // Each bound is the lower limit of its class and the last class is open above: 0 to 15, 16 to
    // 31, 32 to 255, and 256 upwards. So 10 falls in the first, both 20s in the second and 300 in
    // the last.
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
    // The persistent and the transient block of 10 bytes.
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[3], 3);  // 300 and the two chunks' free rests
    // 24 + 2 * 32 + 312 = 400 bytes.
    const int persistent_used = block_size(10) + 2 * block_size(20) + block_size(300);
    SM_ask_area_current_usage(SM_PERSISTENT_AREA, 4, bounds, counts, &largest, SM_STATE_FREE);
    EXPECT_EQ(counts[3], 1);
    // 1048576 - 16 - 400 = 1048160 usable bytes in one free block.
    EXPECT_EQ(largest, kMiB - 16 - persistent_used);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, StatisticsReport) {
  in_fresh_process([] {
    use_recorder();
    SM_alloc_persistent(10);
    std::string text = report_text();
    // Used twice, as the transient half of the totals and again as the whole of area 0, since
    // nothing transient is allocated here.
    const std::string zeros =
        "# transient max bytes in use 0\n# transient bytes in use 0\n# transient bytes with overhead 0\n"
        "# transient max bytes from BSM 0\n# transient bytes from BSM 0\n# transient allocs 0\n"
        "# transient frees 0\n";
    // 10 bytes need a block of 24. The last class of a histogram ends at the largest block found,
    // hence 8 to 10 rather than 8 to 11.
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
    // The start and the end of the report are compared exactly. The long histograms between them
    // are checked by their last classes, which end at the largest free block, 1048576 - 24 - 16 =
    // 1048536.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("    244-    247:    0     248-    251:    0     252-1048536:    1\n\n"),
              std::string::npos);
    EXPECT_NE(text.find(" 131072- 262143:    0  262144- 524287:    0  524288-1048536:    1\n\n"),
              std::string::npos);
    const std::string tail =
        "Transient in use memory\n      0-      0:    0\n\n"
        "Transient in use memory\n      0-      0:    0\n\n"
        "Transient free memory\n      0-      0:    0\n\n"
        "Transient free memory\n      0-      0:    0\n\n";
    // If the text were shorter than the tail, the subtraction below would wrap round to a huge
    // position.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  });
}

TEST(SmFreshTest, OptionsFromEnvironment) {
  struct Case {
    const char* options;  // null: unset
    int checking;
    bool c, p, f;
  };
  // The checking level gives the starting values and the letters change them: level 1 alone turns
  // on C and P, and "-p" at level 2 takes P away. Upper and lower case mean the same, a minus
  // turns off the letter after it, and unknown characters are skipped. In "-C+P" checking is off,
  // so P cannot be on either.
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
      MACH_init_module();
      // SM_init takes the options from the level and the variable, so both are in place before it
      // is called.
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
    // Enough areas to make the area table grow. Created areas are numbered in order from 2, so the
    // last one is 151.
    for (int i = 0; i < 150; ++i) {
      std::string name = "AREA " + std::to_string(i);
      ASSERT_EQ(SM_create_area(name.c_str(), 100), i + 2);
    }
    EXPECT_STREQ(SM_ask_area_name(2), "AREA 0");
    EXPECT_STREQ(SM_ask_area_name(151), "AREA 149");
    EXPECT_STREQ(SM_ask_area_name(1), "SM system persistent area");
    int count = 0;
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) ++count;
    // The 150 created areas and the two of the system.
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
    // The refused second start must not replace the handler: the next line still finds record as
    // the one in force.
    EXPECT_FALSE(SM_init(nullptr));
    // The call returns the handler it replaces, and null stands for having none of one's own.
    EXPECT_EQ(SM_change_error_handler(nullptr), record);
    EXPECT_EQ(SM_change_error_handler(record), nullptr);
  });
}

TEST(SmFreshTest, UseBeforeInitialisation) {
  in_fresh_process(
      [] {
        // Each of the two requests returns null and leaves one pair of messages. The anchors of
        // the pattern allow no other output before or after them.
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
