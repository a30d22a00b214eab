// Tests of the storage manager in fresh processes, which depend on the chunks
// of a new process: chunk growth and return, merging, free lists, realloc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sm_test_support.h"
#include "syss/bsm/bsm.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

using namespace sm_test;

// Fresh-process scenarios: they depend on the chunks of a new process.

TEST(SmFreshTest, TransientChunksComeInMegabytes) {
  in_fresh_process([] {
    use_recorder();
    EXPECT_EQ(stats().transient_bytes_from_bsm, 0);
    void* a = SM_alloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(stats().transient_bytes_from_bsm, kMiB);
    void* b = SM_alloc(kMiB - 100);  // no longer fits the first chunk's free space
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stats().transient_bytes_from_bsm, 2 * kMiB);
    EXPECT_EQ(stats().transient_max_bytes_from_bsm, 2 * kMiB);
    // The second chunk empties and goes back; the last one is kept.
    SM_free(b);
    EXPECT_EQ(stats().transient_bytes_from_bsm, kMiB);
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
    void* b = SM_alloc_persistent(3 * kMiB);  // a chunk of 4 MiB
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stats().persistent_bytes_from_bsm, 5 * kMiB);
    SM_free(a);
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
    ASSERT_EQ(b, a + 32);
    ASSERT_EQ(c, b + 32);
    ASSERT_EQ(d, c + 32);
    SM_free(a);
    SM_free(c);
    EXPECT_EQ(word_at(a, -4), 24);
    EXPECT_EQ(word_at(c, -4), 24);
    SM_free(b);
    // One free block of the three: 3 * 32 - 8.
    EXPECT_EQ(word_at(a, -4), 88);
    EXPECT_EQ(word_at(a, 88), 88);
    // It serves an exact fit of 88 usable bytes from list 11.
    EXPECT_EQ(SM_alloc_persistent(88), a);
    // d merges with the chunk's remaining free space.
    SM_free(d);
    EXPECT_GT(word_at(d, -4), 1000000);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, SmallListsAndSplitting) {
  in_fresh_process([] {
    use_recorder();
    char* a = static_cast<char*>(SM_alloc_persistent(40));  // block 48
    char* sep = static_cast<char*>(SM_alloc_persistent(8));
    ASSERT_NE(sep, nullptr);
    SM_free(a);  // list 5 (40 usable bytes)
    // 32 usable bytes (block 40) cannot take a: it would leave 8 bytes.
    char* b = static_cast<char*>(SM_alloc_persistent(32));
    EXPECT_NE(b, a);
    // 24 usable bytes (block 32) take a and leave a 16-byte free block.
    char* c = static_cast<char*>(SM_alloc_persistent(24));
    EXPECT_EQ(c, a);
    EXPECT_EQ(word_at(a, 32 - 4), 8);
    EXPECT_EQ(SM_alloc_persistent(8), a + 32);
    EXPECT_TRUE(g_reports.empty());
  });
}

TEST(SmFreshTest, LargeListPrefersExactFitWithinProbe) {
  in_fresh_process([] {
    use_recorder();
    auto sep = [] { ASSERT_NE(SM_alloc_persistent(8), nullptr); };
    char* x = static_cast<char*>(SM_alloc_persistent(1000));
    sep();
    char* c = static_cast<char*>(SM_alloc_persistent(2000));
    sep();
    char* a = static_cast<char*>(SM_alloc_persistent(3000));
    sep();
    SM_free(x);  // front: not larger than the chunk's rest
    SM_free(c);  // larger than the front: second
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
    EXPECT_EQ(word_at(p, -4), -16);
    // Growth into the following free space: in place.
    EXPECT_EQ(SM_realloc_persistent(p, 100), p);
    EXPECT_EQ(word_at(p, -4), -100);
    EXPECT_EQ(word_at(p, block_size(100) - 8), kPersistentTag);
    // Shrinking leaves a free remainder: in place.
    EXPECT_EQ(SM_realloc_persistent(p, 10), p);
    EXPECT_EQ(word_at(p, block_size(10) - 8), kPersistentTag);
    EXPECT_GT(word_at(p, block_size(10) - 4), 1000000);  // remainder joined the free space
    auto* q = static_cast<char*>(SM_alloc_persistent(10));
    EXPECT_EQ(q, p + 24);
    // Blocked by q: moved, contents kept.
    auto* r = static_cast<char*>(SM_realloc_persistent(p, 200));
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, p);
    EXPECT_EQ(std::memcmp(r, "0123456789", 10), 0);
    EXPECT_GT(word_at(p, -4), 0);  // the old block is free
    SM_statistics s = stats();
    EXPECT_EQ(s.persistent_bytes_in_use, 210);
    EXPECT_EQ(s.persistent_bytes_with_overhead, block_size(200) + block_size(10));
    EXPECT_TRUE(g_reports.empty());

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

    void* n = SM_realloc_persistent(nullptr, 30);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(word_at(n, -4), -30);
    EXPECT_EQ(SM_realloc_persistent(n, 0), nullptr);
    EXPECT_GT(word_at(n, -4), 0);
    EXPECT_TRUE(g_reports.empty());
  });
}

}  // namespace
