// Storage manager internals shared by its sources: the block and area
// layout, the manager's state and the word accessors. All block words and
// links are 32 bits: chunks and list heads lie below 4 GiB, so an address
// fits one word.
#pragma once

#include <cstdint>
#include <cstring>

#include "syss/sm/sm.h"

namespace sm_internal {

using Addr = std::uint32_t;  // an address below 4 GiB

constexpr std::int32_t kFence = -234567;
constexpr std::int32_t kTagBase = 345678;
constexpr int kListCount = 34;
constexpr int kLargeList = 33;
constexpr int kHeadsBytes = kListCount * 8;  // 272

struct Area {
  Addr lists;           // the 34 list heads
  unsigned max_in_use;  // high-water mark of bytes in use
  int in_use;           // user bytes allocated (without link records)
  int with_overhead;    // block sizes allocated
  int allocs;
  int frees;
  int pool;
  int link_size;
  int tag;
  int initial_increment;
  int increment;
  int empty_kept;
  bool used;
  bool chained;
  bool general_free;
  std::uint64_t nonempty;  // bit k set when list k is not empty
};

extern Area g_static_areas[2];

struct State {
  bool init_called = false;
  bool ok = false;
  bool failed = false;
  SM_error_fn callback = nullptr;
  Area* areas = g_static_areas;
  int area_count = 2;
  Addr chain = 0;        // link record of the newest transient block
  Addr heads_block = 0;  // shared block for created areas' heads
  unsigned heads_used = 0;
  unsigned heads_size = 0;
  bool options[3] = {false, false, false};
  // The chunk found last by a free: most frees hit the same chunk.
  std::uintptr_t chunk_lo = 0;
  std::uintptr_t chunk_hi = 0;
  int chunk_pool = -1;
};

extern State g;

inline char* ptr(Addr a) { return reinterpret_cast<char*>(static_cast<std::uintptr_t>(a)); }
inline Addr addr_of(const void* p) { return static_cast<Addr>(reinterpret_cast<std::uintptr_t>(p)); }

inline std::int32_t load(Addr a) {
  std::int32_t v;
  std::memcpy(&v, ptr(a), 4);
  return v;
}
inline void store(Addr a, std::int32_t v) { std::memcpy(ptr(a), &v, 4); }
inline Addr load_addr(Addr a) {
  Addr v;
  std::memcpy(&v, ptr(a), 4);
  return v;
}
inline void store_addr(Addr a, Addr v) { std::memcpy(ptr(a), &v, 4); }

// Block layout seen from the user address p.
inline std::int32_t header(Addr p) { return load(p - 4); }
inline void set_header(Addr p, std::int32_t v) { store(p - 4, v); }
inline Addr next_of(Addr p) { return load_addr(p); }
inline Addr prev_of(Addr p) { return load_addr(p + 4); }
inline void set_next(Addr p, Addr v) { store_addr(p, v); }
inline void set_prev(Addr p, Addr v) { store_addr(p + 4, v); }

// Block size for a request of n bytes: n plus the two tags, rounded up to 8.
inline std::int64_t block_size(std::int64_t n) {
  std::int64_t c = (n + 15) & ~static_cast<std::int64_t>(7);
  return c < 16 ? 16 : c;
}

// Gives a misuse or exhaustion to the error callback (start-up complaints
// to standard error when there is none).
[[gnu::cold, gnu::noinline]] void report(int code, const void* address, int value);

inline bool area_in_use(int area) { return area >= 0 && area < g.area_count && g.areas[area].used; }

}  // namespace sm_internal
