// Tests of the basic storage pools: pool and block tables, statistics, the
// release cache, the pseudo-virtual-memory limit and the report text.
#include "syss/bsm/bsm.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Exercises the storage manager through its public calls and judges it by block addresses,
// lengths, counters and report text. Pool numbers, counters and the memory limit belong to the
// whole process, so tests that expect exact totals or pool numbers run in in_fresh_process, while
// the others create pools and use whatever number they get. The statistics helpers return copies,
// so they have to be called again after each change. Block requests are rounded up to whole
// mebibytes, whereas BSM_alloc and BSM_pool_alloc are checked with exact lengths.
constexpr unsigned kMiB = 1048576;

using vktest::in_fresh_process;

BSM_pool_statistics pool_stats(int pool) {
  BSM_pool_statistics s{};
  // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions that
  // return void.
  EXPECT_EQ(BSM_ask_pool_statistics(pool, &s), BSM_OK);
  return s;
}

BSM_statistics global_stats() {
  BSM_statistics s{};
  BSM_ask_statistics(&s);
  return s;
}

std::string report_text() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  BSM_custom_print_statistics(f, std::fprintf);
  // The stream must be closed before buf and len are read; only a flush or close brings them up to
  // date.
  std::fclose(f);
  std::string s(buf, len);
  // open_memstream allocates the buffer and leaves freeing it to the caller, which is possible
  // here because s holds a copy.
  std::free(buf);
  return s;
}

TEST(BsmTest, StaticPoolsAndCreatedPools) {
  in_fresh_process([] {
    // -2 both starts and ends the walk over the pools: -2, 0, 1 and back to -2 while only the two
    // static pools exist.
    EXPECT_EQ(BSM_next_pool(-2), 0);
    EXPECT_EQ(BSM_next_pool(0), 1);
    EXPECT_EQ(BSM_next_pool(1), -2);
    EXPECT_STREQ(BSM_ask_pool_name(0), "BSM default pool");
    EXPECT_STREQ(BSM_ask_pool_name(1), "BSM undo pool");
    // A pool without blocks is charged 64 bytes for its own record, even while the global figure
    // is still 0.
    EXPECT_EQ(pool_stats(0).overhead, 64u);
    EXPECT_EQ(global_stats().overhead, 0u);

    // The ids 0 and 1 are taken by the static pools, so the first created pool gets 2. This holds
    // only in a fresh process.
    EXPECT_EQ(BSM_create_pool("FIRST"), 2);
    EXPECT_EQ(BSM_next_pool(1), 2);
    EXPECT_EQ(BSM_next_pool(2), -2);
    EXPECT_STREQ(BSM_ask_pool_name(2), "FIRST");
    // The pool table left the static table: 64 records of 64 bytes.
    EXPECT_EQ(global_stats().overhead, 4096u);
    EXPECT_STREQ(BSM_ask_pool_name(0), "BSM default pool");

    std::string long_name(40, 'x');
    int p = BSM_create_pool(long_name.c_str());
    EXPECT_EQ(p, 3);
    // Only the first 31 of the 40 characters are kept.
    EXPECT_EQ(std::string(BSM_ask_pool_name(p)), std::string(31, 'x'));
    // A null name is accepted and stored as an empty one. This call also uses up id 4, which is
    // why the loop below starts at 5.
    EXPECT_STREQ(BSM_ask_pool_name(BSM_create_pool(nullptr)), "");

    // Growing past 64 pools takes a bigger table and keeps every pool.
    for (int i = 5; i < 70; ++i) EXPECT_EQ(BSM_create_pool("MANY"), i);
    // Ids 0 to 69 are 70 pools, more than 64 records can hold. The table doubles to 128 records of
    // 64 bytes, 8192 in all, and the old 4096 bytes are no longer counted.
    EXPECT_EQ(global_stats().overhead, 8192u);
    EXPECT_STREQ(BSM_ask_pool_name(2), "FIRST");
    EXPECT_EQ(pool_stats(69).overhead, 64u);
  });
}

TEST(BsmTest, InvalidPools) {
  int error = 0;
  EXPECT_EQ(BSM_pool_alloc(9999, 100, &error), nullptr);
  EXPECT_EQ(error, BSM_NO_SUCH_POOL);
  error = 0;
  // -1 is an invalid pool here, unlike the -2 that starts a walk.
  EXPECT_EQ(BSM_pool_alloc_block(-1, 100, nullptr, &error), nullptr);
  EXPECT_EQ(error, BSM_NO_SUCH_POOL);
  BSM_pool_statistics s{};
  EXPECT_EQ(BSM_ask_pool_statistics(9999, &s), BSM_NO_SUCH_POOL);
  EXPECT_EQ(BSM_ask_pool_name(9999), nullptr);
  EXPECT_EQ(BSM_ask_pool_name(-1), nullptr);
  for (int pool : {0, 1, 9999}) EXPECT_FALSE(BSM_is_pool_backable(pool));
  EXPECT_FALSE(BSM_is_pool_backable(BSM_create_pool("NOT BACKABLE")));
}

TEST(BsmTest, BlockCountsAndFree) {
  in_fresh_process([] {
    int pool = BSM_create_pool("COUNTED");
    unsigned actual = 0;
    int error = -1;
    auto* p = static_cast<char*>(BSM_pool_alloc_block(pool, 1, &actual, &error));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(error, BSM_OK);
    EXPECT_EQ(actual, kMiB);
    auto a = reinterpret_cast<std::uintptr_t>(p);
    // The whole block has to lie below 4 GiB, so that its addresses fit in 32 bits.
    EXPECT_LT(a + kMiB, std::uintptr_t{1} << 32);
    EXPECT_EQ(a % 4096, 0u);
    // Writes every byte, so the full rounded length must be usable and not just the one byte
    // requested.
    std::memset(p, 0x5a, kMiB);

    BSM_pool_statistics s = pool_stats(pool);
    EXPECT_EQ(s.allocs, 1u);
    EXPECT_EQ(s.frees, 0u);
    EXPECT_EQ(s.bytes, kMiB);
    EXPECT_EQ(s.max_bytes, kMiB);
    EXPECT_EQ(s.blocks, 1u);
    EXPECT_EQ(s.max_blocks, 1u);
    // 64 bytes for the pool plus 32 for its single block record.
    EXPECT_EQ(s.overhead, 96u);
    BSM_statistics g = global_stats();
    EXPECT_EQ(g.allocs, 1u);
    EXPECT_EQ(g.bytes_in_use, kMiB);
    EXPECT_EQ(g.max_bytes_in_use, kMiB);
    // The global figure counts whole tables: 4096 bytes of pool records plus room for 128 block
    // records of 32 bytes, 8192 together, although only one block exists.
    EXPECT_EQ(g.overhead, 4096u + 128u * 32u);

    void* start = nullptr;
    unsigned length = 0;
    int owner = -1;
    // Any address within the block finds it and yields its start, length and pool.
    EXPECT_TRUE(BSM_find_block(p + 12345, &start, &length, &owner));
    EXPECT_EQ(start, p);
    EXPECT_EQ(length, kMiB);
    EXPECT_EQ(owner, pool);
    // The end is exclusive: the first byte past the block no longer belongs to it. The output
    // pointers may be null.
    EXPECT_FALSE(BSM_find_block(p + kMiB, nullptr, nullptr, nullptr));

    // An address inside the block is not a block start: nothing changes.
    EXPECT_EQ(BSM_free(p + 8), BSM_NOT_A_BLOCK);
    EXPECT_EQ(BSM_free(nullptr), BSM_NOT_A_BLOCK);
    EXPECT_EQ(pool_stats(pool).blocks, 1u);
    // The two refused calls were not counted as frees.
    EXPECT_EQ(global_stats().frees, 0u);

    EXPECT_EQ(BSM_free(p), BSM_OK);
    s = pool_stats(pool);
    EXPECT_EQ(s.frees, 1u);
    EXPECT_EQ(s.bytes, 0u);
    // The peak stays after the block is gone, while the current figures return to zero and the
    // overhead to the bare 64 bytes.
    EXPECT_EQ(s.max_bytes, kMiB);
    EXPECT_EQ(s.blocks, 0u);
    EXPECT_EQ(s.overhead, 64u);
    g = global_stats();
    EXPECT_EQ(g.frees, 1u);
    EXPECT_EQ(g.bytes_in_use, 0u);
    EXPECT_EQ(g.max_bytes_in_use, kMiB);
    // Once freed, the address is no longer a known block, so a second free is refused.
    EXPECT_EQ(BSM_free(p), BSM_NOT_A_BLOCK);
  });
}

TEST(BsmTest, BlockRounding) {
  struct Case {
    unsigned request;
    unsigned actual;
  };
  // Sizes go up to the next mebibyte, so one byte over 1 MiB gives 2 MiB. 0 still gives one block,
  // and so does 0xFFFFFFFF, whose rounded size would not fit in 32 bits.
  const Case cases[] = {{0, kMiB}, {1, kMiB}, {kMiB, kMiB}, {kMiB + 1, 2 * kMiB}, {0xFFFFFFFFu, kMiB}};
  int pool = BSM_create_pool("ROUNDING");
  for (const Case& c : cases) {
    unsigned actual = 0;
    int error = -1;
    void* p = BSM_pool_alloc_block(pool, c.request, &actual, &error);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(actual, c.actual) << c.request;
    EXPECT_EQ(BSM_free(p), BSM_OK);
  }
}

TEST(BsmTest, ReleaseCacheReusesSameSizeBlock) {
  int pool = BSM_create_pool("CACHE");
  void* p = BSM_pool_alloc_block(pool, kMiB, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  static_cast<char*>(p)[0] = 7;
  ASSERT_EQ(BSM_free(p), BSM_OK);
  void* q = BSM_pool_alloc_block(pool, kMiB, nullptr, nullptr);
  // Getting the same address back shows that the freed block was reused.
  EXPECT_EQ(q, p);
  EXPECT_EQ(BSM_free(q), BSM_OK);
  // A block of another size does not take the cached one, and works.
  auto* r = static_cast<char*>(BSM_pool_alloc(pool, 3 * 4096, nullptr));
  ASSERT_NE(r, nullptr);
  // Touches the last of the 12288 bytes, so the block must be usable to its end.
  r[3 * 4096 - 1] = 1;
  EXPECT_EQ(BSM_free(r), BSM_OK);
}

TEST(BsmTest, ExactSizeBlocksInDefaultPool) {
  int error = -1;
  auto* p = static_cast<char*>(BSM_alloc(5000, &error));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(error, BSM_OK);
  void* start = nullptr;
  unsigned length = 0;
  int pool = -1;
  // 4999 is the offset of the last byte. The length is kept as 5000 and not rounded to a page, so
  // offset 5000 already misses.
  ASSERT_TRUE(BSM_find_block(p + 4999, &start, &length, &pool));
  EXPECT_EQ(length, 5000u);
  EXPECT_EQ(pool, BSM_DEFAULT_POOL);
  EXPECT_FALSE(BSM_find_block(p + 5000, nullptr, nullptr, nullptr));
  EXPECT_EQ(BSM_free(p), BSM_OK);
  error = 0;
  // A size of 0 is refused here, whereas BSM_pool_alloc_block turns it into a full mebibyte.
  EXPECT_EQ(BSM_alloc(0, &error), nullptr);
  EXPECT_EQ(error, BSM_NO_MEMORY);
}

TEST(BsmTest, PseudoVirtualMemoryLimit) {
  struct Case {
    const char* limit;
    int blocks_granted;  // 1 MiB blocks granted before the first refusal (9: no refusal seen)
  };
  // The limit may be decimal, hexadecimal or octal: 0x200000 and 010000000 are both 2097152. That
  // grants one block only, as a second would reach the limit exactly and is refused. 4000000 holds
  // three blocks (3145728) but not four (4194304), 1000000 is less than one block, and unreadable
  // text sets no limit that nine blocks would meet.
  const Case cases[] = {{"1000000", 0}, {"0x200000", 1}, {"010000000", 1}, {"4000000", 3}, {"junk", 9}};
  for (const Case& c : cases) {
    in_fresh_process([&c] {
      // Set before the module is initialised and before the first request, so that the limit
      // covers every block of this process.
      setenv("BSM_PSEUDO_VM_LIMIT", c.limit, 1);
      BSM_init_module();
      int pool = BSM_create_pool("LIMITED");
      int granted = 0;
      int error = 0;
      // The cap of nine ends the loop in the case where no request is refused.
      while (granted < 9) {
        if (BSM_pool_alloc_block(pool, 1, nullptr, &error) == nullptr) break;
        ++granted;
      }
      EXPECT_EQ(granted, c.blocks_granted) << c.limit;
      if (granted < 9) {
        EXPECT_EQ(error, BSM_NO_MEMORY);
        // The refusal changed no counter.
        EXPECT_EQ(pool_stats(pool).allocs, static_cast<unsigned>(granted));
        EXPECT_EQ(global_stats().allocs, static_cast<unsigned>(granted));
      }
    });
  }
}

TEST(BsmTest, IteratorVisitsOnePoolInAddressOrder) {
  int a = BSM_create_pool("ITER A");
  int b = BSM_create_pool("ITER B");
  std::vector<void*> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(BSM_pool_alloc(a, 4096 * (i + 1), nullptr));
    // Blocks of a second pool are allocated in between, so the iterator has to skip them to pass
    // the checks below.
    void* other = BSM_pool_alloc(b, 4096, nullptr);
    ASSERT_NE(other, nullptr);
  }
  BSM_iterator it{};
  BSM_pool_init_iterator(a, &it);
  std::vector<void*> seen;
  std::uintptr_t last = 0;
  unsigned total = 0;
  while (BSM_pool_next_iterator(&it)) {
    auto at = reinterpret_cast<std::uintptr_t>(it.address);
    // Strictly rising addresses also rule out visiting a block twice.
    EXPECT_GT(at, last);
    last = at;
    seen.push_back(it.address);
    total += it.length;
  }
  EXPECT_EQ(seen.size(), 4u);
  // The four lengths are 1, 2, 3 and 4 times 4096, ten units or 40960 bytes together.
  EXPECT_EQ(total, 4096u * 10);
  for (void* p : mine) EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end());
  // An unknown pool gives an iterator that ends at once.
  BSM_pool_init_iterator(9999, &it);
  EXPECT_FALSE(BSM_pool_next_iterator(&it));
}

TEST(BsmTest, BlockTableGrowsInSteps) {
  in_fresh_process([] {
    int pool = BSM_create_pool("TABLE");
    std::vector<void*> blocks;
    // One block more than the 128 records of the first table, which forces a single growth step.
    for (int i = 0; i < 129; ++i) {
      void* p = BSM_pool_alloc(pool, 4096, nullptr);
      ASSERT_NE(p, nullptr);
      blocks.push_back(p);
    }
    // 4096 for the pool table, 2 * 128 block records of 32 bytes.
    EXPECT_EQ(global_stats().overhead, 4096u + 2u * 4096u);
    EXPECT_EQ(pool_stats(pool).blocks, 129u);
    for (void* p : blocks) EXPECT_EQ(BSM_free(p), BSM_OK);
    EXPECT_EQ(pool_stats(pool).blocks, 0u);
    // The peak of 129 remains after all blocks have been freed.
    EXPECT_EQ(pool_stats(pool).max_blocks, 129u);
  });
}

TEST(BsmTest, StatisticsReport) {
  in_fresh_process([] {
    int pool = BSM_create_pool("TEST POOL");
    // The 10 bytes requested appear in the report as 1048576, the rounded size.
    void* p = BSM_pool_alloc_block(pool, 10, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    // The whole text is compared, spacing included. Pools appear in id order, and the static ones
    // are listed even without blocks. The overhead of 8192 is one pool table plus one block table
    // of 4096 bytes each; the 96 is 64 for the pool and 32 for its block.
    EXPECT_EQ(
        report_text(),
        "Basic Storage Manager statistics\n"
        "================================\n"
        "bytes in use: 1048576 (max 1048576), n_allocs: 1, n_frees: 0, overhead: 8192\n\n"
        "Pool BSM default pool, id 0\n"
        "============================\n"
        "n_allocs: 0, n_frees: 0, n_bytes: 0 (max 0), n_blocks: 0 (max 0), overhead: 64\n\n"
        "Pool BSM undo pool, id 1\n"
        "============================\n"
        "n_allocs: 0, n_frees: 0, n_bytes: 0 (max 0), n_blocks: 0 (max 0), overhead: 64\n\n"
        "Pool TEST POOL, id 2\n"
        "============================\n"
        "n_allocs: 1, n_frees: 0, n_bytes: 1048576 (max 1048576), n_blocks: 1 (max 1), overhead: 96\n\n");
  });
}

}  // namespace
