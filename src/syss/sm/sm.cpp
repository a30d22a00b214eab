// Storage manager core: boundary-tag blocks in areas, 34 size-class free lists
// per area, the transient chain, growth from the basic pools and the checks on
// every free.
#include "syss/sm/sm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "syss/bsm/bsm.h"
#include "syss/sm/sm_internal.h"

using namespace sm_internal;

namespace sm_internal {

Area g_static_areas[2] = {};
State g;

[[gnu::cold, gnu::noinline]] void report(int code, const void* address, int value) {
  if (g.callback != nullptr) {
    g.callback(code, address, value);
    return;
  }
  if (code == SM_ERR_NOT_INITIALISED) {
    std::fputs("ERROR: Storage Manager called when not initialised\n", stderr);
  } else if (code == SM_ERR_INIT_FAILED) {
    std::fputs("ERROR: Storage Manager initialisation failed\n", stderr);
  } else {
    std::fprintf(stderr, "ERROR: Storage Manager unknown problem with initialisation - %d\n", code);
  }
}

}  // namespace sm_internal

namespace {

constexpr int kExactProbe = 25;
constexpr std::int64_t kMaxBlock = 0x7FFF0000;  // larger requests cannot be met
constexpr unsigned kMiB = 1048576;

inline std::int32_t area_tag_word(const Area& a) { return -(kTagBase + a.tag); }
// The list heads with their non-empty mask: an Area, or a copy of its two
// fields held in registers across one allocation or free (the block stores
// go through untyped memory, which the compiler must assume may alias the
// area record).
struct Lists {
  Addr lists;
  std::uint64_t nonempty;
};

template <class L>
inline Addr head(const L& a, int k) {
  return a.lists + static_cast<Addr>(8 * k);
}
// List of a free block of usable size s > 0 (no branch: sizes of 264 and
// more give 33 or above, cut to the large list).
inline int list_for(std::int32_t s) {
  return static_cast<int>(
      std::min(static_cast<std::uint32_t>(s) >> 3, static_cast<std::uint32_t>(kLargeList)));
}

// Unlinks b from list k and clears the list's bit when it empties. With b
// the always empty head 0 (and k 0) nothing changes, which lets callers
// unlink without a branch on whether there is a block.
template <class L>
[[gnu::always_inline]] inline void unlink_from(L& a, Addr b, int k) {
  Addr n = next_of(b);
  Addr p = prev_of(b);
  set_next(p, n);
  set_prev(n, p);
  Addr h = head(a, k);
  a.nonempty &= ~(static_cast<std::uint64_t>(next_of(h) == h) << k);
}

template <class L>
[[gnu::always_inline]] inline void unlink_block(L& a, Addr b, std::int32_t s) {
  unlink_from(a, b, list_for(s));
}

// Takes the front block off list k (not empty) and returns it.
template <class L>
[[gnu::always_inline]] inline Addr take_front(L& a, int k) {
  Addr h = head(a, k);
  Addr b = next_of(h);
  Addr n = next_of(b);
  set_next(h, n);
  set_prev(n, h);
  a.nonempty &= ~(static_cast<std::uint64_t>(n == h) << k);
  return b;
}

[[gnu::always_inline]] inline void insert_after(Addr at, Addr b) {
  Addr n = next_of(at);
  set_next(b, n);
  set_prev(b, at);
  set_prev(n, b);
  set_next(at, b);
}

// Puts a free block of usable size s on its list: the front of an exact
// list, or the large list whose front block is never larger than the second.
template <class L>
[[gnu::always_inline]] inline void insert_free(L& a, Addr b, std::int32_t s) {
  int k = list_for(s);
  Addr h = head(a, k);
  a.nonempty |= std::uint64_t{1} << k;
  if (k == kLargeList) {
    Addr first = next_of(h);
    if (first != h && s > header(first)) {
      insert_after(first, b);
      return;
    }
  }
  insert_after(h, b);
}

// Writes header and trailer of a free block of usable size s.
inline void write_free_tags(Addr b, std::int32_t s) {
  set_header(b, s);
  store(b + static_cast<Addr>(s), s);
}

Addr search_large(Addr lists, std::int64_t c) {
  Lists a{lists, 0};
  Addr h = head(a, kLargeList);
  Addr b = next_of(h);
  // Large blocks hold 264 bytes or more: no exact fit for a smaller block.
  if (c - 8 > 256) {
    for (int i = 0; b != h && i < kExactProbe; ++i, b = next_of(b)) {
      if (header(b) == c - 8) return b;
    }
  }
  for (b = next_of(h); b != h; b = next_of(b)) {
    std::int64_t s = header(b);
    if (s == c - 8 || s >= c + 8) return b;
  }
  return 0;
}

// Takes a new chunk of at least c + 24 bytes from the area's pool and puts
// its one free block at the front of the large list.
bool grow(Area& a, std::int64_t c) {
  if (!g.ok) {
    report(g.failed ? SM_ERR_INIT_FAILED : SM_ERR_NOT_INITIALISED, nullptr, 0);
    return false;
  }
  std::uint64_t need = static_cast<std::uint64_t>(c) + 24;
  void* chunk = nullptr;
  unsigned size = 0;
  int error = 0;
  if (a.increment == 0) {
    chunk = BSM_pool_alloc_block(a.pool, static_cast<unsigned>(need), &size, &error);
  } else {
    BSM_pool_statistics ps{};
    BSM_ask_pool_statistics(a.pool, &ps);
    std::uint64_t inc = static_cast<std::uint64_t>(a.increment);
    while (inc < kMiB && 16 * inc < ps.bytes) inc *= 2;
    a.increment = static_cast<int>(inc);
    std::uint64_t rounded = (need + inc - 1) / inc * inc;
    if (rounded > 0xFFFFFFF0u) return false;
    size = static_cast<unsigned>(rounded);
    chunk = BSM_pool_alloc(a.pool, size, &error);
  }
  if (chunk == nullptr) return false;
  Addr base = addr_of(chunk);
  auto s = static_cast<std::int32_t>((size - 16) & ~7u);
  Addr b = base + 8;
  store(base, kFence);
  write_free_tags(b, s);
  store(b + static_cast<Addr>(s) + 4, kFence);
  Addr h = head(a, kLargeList);
  insert_after(h, b);
  a.nonempty |= std::uint64_t{1} << kLargeList;
  return true;
}

// The request as the out-of-memory report gives it (link record included).
inline int reported(std::int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

// Before a successful initialisation the area's growth reports 915 (or 916)
// and the failed search then reports 903.
[[gnu::cold, gnu::noinline]] void* refuse_uninitialised(std::int64_t n) {
  report(g.failed ? SM_ERR_INIT_FAILED : SM_ERR_NOT_INITIALISED, nullptr, 0);
  report(SM_ERR_OUT_OF_MEMORY, nullptr, reported(n));
  return nullptr;
}

// Allocates n bytes (n > 0, link record included) in area a.
[[gnu::always_inline]] inline void* alloc_in_area(Area& a, std::int64_t n) {
  if (!g.ok) return refuse_uninitialised(n);
  if (n > kMaxBlock) {
    report(SM_ERR_OUT_OF_MEMORY, nullptr, reported(n));
    return nullptr;
  }
  std::int64_t c = block_size(n);
  auto k = static_cast<int>((c - 8) / 8);
  auto c32 = static_cast<std::int32_t>(c);
  // Small lists that serve the request: list k (exact fit), or lists k + 2
  // to 32, which leave a remainder of at least 16 bytes. The lowest
  // non-empty one is the first the search would find.
  Lists l{a.lists, a.nonempty};
  std::uint64_t fits = 0;
  if (k <= 32)
    fits = l.nonempty & ((((std::uint64_t{1} << 33) - 1) & ~((std::uint64_t{1} << (k + 2)) - 1)) |
                         (std::uint64_t{1} << k));
  Addr b;
  if (fits != 0) [[likely]] {
    int j = __builtin_ctzll(fits);
    b = take_front(l, j);
    if (j != k) {
      // The remainder, 8 (j - k - 1) bytes usable, goes on a small list.
      Addr rest = b + static_cast<Addr>(c32);
      auto rs = static_cast<std::int32_t>(8 * (j - k - 1));
      write_free_tags(rest, rs);
      Addr h = head(l, j - k - 1);
      l.nonempty |= std::uint64_t{1} << (j - k - 1);
      insert_after(h, rest);
    }
  } else {
    b = search_large(l.lists, c);
    if (b == 0) {
      if (grow(a, c)) b = search_large(l.lists, c);
      l.nonempty = a.nonempty;
      if (b == 0) {
        report(SM_ERR_OUT_OF_MEMORY, nullptr, reported(n));
        return nullptr;
      }
    }
    std::int32_t s = header(b);
    unlink_block(l, b, s);
    if (s > c32 - 8) {
      Addr rest = b + static_cast<Addr>(c32);
      std::int32_t rs = s - c32;
      write_free_tags(rest, rs);
      insert_free(l, rest, rs);
    }
  }
  a.nonempty = l.nonempty;
  set_header(b, -static_cast<std::int32_t>(n));
  store(b + static_cast<Addr>(c32) - 8, area_tag_word(a));
  ++a.allocs;
  a.in_use += static_cast<int>(n) - a.link_size;
  a.with_overhead += c32;
  if (a.in_use > 0 && static_cast<unsigned>(a.in_use) > a.max_in_use)
    a.max_in_use = static_cast<unsigned>(a.in_use);
  return ptr(b);
}

// Position of a transient block's link record (newer, older): the last L
// bytes before the trailer. The chain links hold the neighbours' record
// positions, so unlinking touches no other block's header.
inline Addr link_record(Addr p, std::int32_t n, int link_size) {
  return p + static_cast<Addr>(block_size(n)) - 8 - static_cast<Addr>(link_size);
}

[[gnu::always_inline]] inline void chain_unlink(Addr p, std::int32_t n, int link_size) {
  Addr rec = link_record(p, n, link_size);
  Addr newer = load_addr(rec);
  Addr older = load_addr(rec + 4);
  // Both neighbours are written: ask for their lines now.
  __builtin_prefetch(ptr(newer), 1);
  __builtin_prefetch(ptr(older), 1);
  if (newer != 0) {
    store_addr(newer + 4, older);
  } else {
    g.chain = older;
  }
  if (older != 0) store_addr(older, newer);
}

// Whether pool holds the chunks of an area (the manager's own tables lie
// in the default pool).
bool is_area_pool(int pool) {
  for (int i = 0; i < g.area_count; ++i) {
    if (g.areas[i].used && g.areas[i].pool == pool) return true;
  }
  return false;
}

// Checks that p is the user address of an allocated block of some area.
// Returns the area number, or -1 after reporting the fault. *n gets the
// requested size from the header.
[[gnu::always_inline]] inline int checked_block(const void* address, std::int32_t* n,
                                                bool free_block_code_908) {
  auto raw = reinterpret_cast<std::uintptr_t>(address);
  if ((raw & 7) != 0 || raw > 0xFFFFFFFFu) {
    report(SM_ERR_INVALID_ADDRESS, address, 0);
    return -1;
  }
  if (raw < g.chunk_lo + 8 || raw >= g.chunk_hi) {
    void* start = nullptr;
    unsigned length = 0;
    int pool = -1;
    if (!BSM_find_block(address, &start, &length, &pool) || !is_area_pool(pool)) {
      report(SM_ERR_INVALID_ADDRESS, address, 0);
      return -1;
    }
    g.chunk_lo = reinterpret_cast<std::uintptr_t>(start);
    g.chunk_hi = g.chunk_lo + length;
    g.chunk_pool = pool;
    if (raw < g.chunk_lo + 8) {
      report(SM_ERR_INVALID_ADDRESS, address, 0);
      return -1;
    }
  }
  auto p = static_cast<Addr>(raw);
  std::int32_t h = header(p);
  if (h > 0) {
    report(free_block_code_908 ? SM_ERR_FREE_BLOCK : SM_ERR_ALREADY_FREE, address, 0);
    return -1;
  }
  if (h == 0) {
    report(SM_ERR_ZERO_SIZE, address, 0);
    return -1;
  }
  std::int64_t c = block_size(-static_cast<std::int64_t>(h));
  // The trailer and the word after it must lie inside the chunk.
  if (static_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(c) - 4 + 4 > g.chunk_hi) {
    report(SM_ERR_OVERWRITTEN, address, 0);
    return -1;
  }
  std::int32_t trailer = load(p + static_cast<Addr>(c) - 8);
  std::int64_t area = -(static_cast<std::int64_t>(trailer) + kTagBase);
  if (area < 0 || area >= g.area_count || !g.areas[area].used || g.areas[area].pool != g.chunk_pool) {
    report(SM_ERR_BAD_TRAILER, address, trailer);
    return -1;
  }
  *n = -h;
  return static_cast<int>(area);
}

void forget_chunk(std::uintptr_t start) {
  if (start == g.chunk_lo) {
    g.chunk_lo = 0;
    g.chunk_hi = 0;
    g.chunk_pool = -1;
  }
}

// Gives the whole empty chunk whose free block is b back to the pool, unless
// the pool is backable or b's chunk is the last one of a chained area. True
// when the chunk is gone; false when it is kept (and counted).
[[gnu::noinline]] bool return_empty_chunk(Area& a, Addr b) {
  BSM_pool_statistics ps{};
  BSM_ask_pool_statistics(a.pool, &ps);
  bool keep = BSM_is_pool_backable(a.pool) || (a.chained && ps.blocks == 1);
  if (!keep) {
    std::uintptr_t start = static_cast<std::uintptr_t>(b) - 8;
    forget_chunk(start);
    if (BSM_free(reinterpret_cast<void*>(start)) == BSM_OK) return true;
  }
  ++a.empty_kept;
  return false;
}

// Frees the checked block p (requested size n) of area a: counts, merging,
// return of a whole empty chunk.
[[gnu::always_inline]] inline void release_block(Area& a, Addr p, std::int32_t n) {
  if (a.chained) chain_unlink(p, n, a.link_size);
  auto c = static_cast<std::int32_t>(block_size(n));
  ++a.frees;
  a.in_use -= n - a.link_size;
  a.with_overhead -= c;
  // Merging with a free previous and a free next block. Without branches:
  // a neighbour that is not free is replaced by the empty head 0, whose
  // unlinking changes nothing.
  std::int32_t before = load(p - 8);
  Addr after = p + static_cast<Addr>(c);
  std::int32_t next = header(after);
  // All-ones masks for a free neighbour; selections by mask, since whether
  // a neighbour is free follows no pattern a branch predictor could learn.
  Addr prev_mask = static_cast<Addr>(-static_cast<std::int32_t>(before > 0));
  Addr next_mask = static_cast<Addr>(-static_cast<std::int32_t>(next > 0));
  Lists l{a.lists, a.nonempty};
  Addr h0 = head(l, 0);
  Addr prev = ((p - 8 - static_cast<Addr>(before)) & prev_mask) | (h0 & ~prev_mask);
  unlink_from(l, prev, static_cast<int>(static_cast<Addr>(list_for(before)) & prev_mask));
  unlink_from(l, (after & next_mask) | (h0 & ~next_mask),
              static_cast<int>(static_cast<Addr>(list_for(next)) & next_mask));
  a.nonempty = l.nonempty;
  // The old header may end up inside a free block: keep it positive so that
  // a second free of p is seen as a double free (a block that stays on its
  // own gets its free header below).
  set_header(p, 1);
  Addr b = (prev & prev_mask) | (p & ~prev_mask);
  c += static_cast<std::int32_t>((static_cast<Addr>(before + 8) & prev_mask) +
                                 (static_cast<Addr>(next + 8) & next_mask));
  std::int32_t s = c - 8;
  // Fences on both sides mean a whole empty chunk; the chunk found by the
  // checks of this free says so without reading them.
  if (static_cast<std::uintptr_t>(b) - 8 == g.chunk_lo &&
      static_cast<std::uintptr_t>(b) + s + 8 + 8 > g.chunk_hi && load(b - 8) == kFence &&
      load(b + static_cast<Addr>(s) + 4) == kFence) {
    if (return_empty_chunk(a, b)) return;
  }
  write_free_tags(b, s);
  insert_free(l, b, s);
  a.nonempty = l.nonempty;
}

}  // namespace

void* SM_alloc(int size) {
  if (size <= 0) {
    if (size < 0) report(SM_ERR_BAD_SIZE, nullptr, size);
    return nullptr;
  }
  Area& a = g.areas[SM_TRANSIENT_AREA];
  std::int64_t n = static_cast<std::int64_t>(size) + a.link_size;
  void* p = alloc_in_area(a, n);
  if (p == nullptr) return nullptr;
  Addr b = addr_of(p);
  Addr rec = link_record(b, static_cast<std::int32_t>(n), a.link_size);
  store_addr(rec, 0);
  store_addr(rec + 4, g.chain);
  if (g.chain != 0) store_addr(g.chain, rec);
  g.chain = rec;
  return p;
}

void* SM_alloc_persistent(int size) {
  if (size <= 0) {
    if (size < 0) report(SM_ERR_BAD_SIZE, nullptr, size);
    return nullptr;
  }
  return alloc_in_area(g.areas[SM_PERSISTENT_AREA], size);
}

namespace {

[[gnu::always_inline]] inline void free_in_area(int area, void* address) {
  if (address == nullptr) return;
  if (area != SM_ANY_AREA && !area_in_use(area)) {
    report(SM_ERR_BAD_AREA, address, area);
    return;
  }
  std::int32_t n = 0;
  int owner = checked_block(address, &n, false);
  if (owner < 0) return;
  Area& a = g.areas[owner];
  if (area == SM_ANY_AREA) {
    if (!a.general_free) {
      report(SM_ERR_FREE_DISABLED, address, owner);
      return;
    }
  } else if (owner != area) {
    report(SM_ERR_FREE_IN_AREA, address, area);
    return;
  }
  release_block(a, addr_of(address), n);
}

}  // namespace

void SM_free(void* address) { free_in_area(SM_ANY_AREA, address); }

void SM_free_in_area(int area, void* address) { free_in_area(area, address); }

void* SM_realloc_persistent(void* address, int size) {
  if (address == nullptr) return SM_alloc_persistent(size);
  if (size == 0) {
    SM_free(address);
    return nullptr;
  }
  if (size < 0) {
    report(SM_ERR_BAD_SIZE, address, size);
    return nullptr;
  }
  std::int32_t n = 0;
  int owner = checked_block(address, &n, true);
  if (owner < 0) return nullptr;
  if (owner != SM_PERSISTENT_AREA) {
    report(SM_ERR_WRONG_AREA, address, SM_PERSISTENT_AREA);
    return nullptr;
  }
  Area& a = g.areas[SM_PERSISTENT_AREA];
  Addr p = addr_of(address);
  auto c_old = static_cast<std::int32_t>(block_size(n));
  std::int64_t c_new64 = block_size(size);
  auto resize_in_place = [&](std::int32_t c_new) {
    set_header(p, -size);
    store(p + static_cast<Addr>(c_new) - 8, area_tag_word(a));
    a.in_use += size - n;
    a.with_overhead += c_new - c_old;
    if (a.in_use > 0 && static_cast<unsigned>(a.in_use) > a.max_in_use)
      a.max_in_use = static_cast<unsigned>(a.in_use);
    return address;
  };
  if (c_new64 <= kMaxBlock) {
    auto c_new = static_cast<std::int32_t>(c_new64);
    if (c_new == c_old) return resize_in_place(c_new);
    Addr after = p + static_cast<Addr>(c_old);
    std::int32_t next = header(after);
    if (c_new > c_old && next > 0) {
      std::int64_t merged = static_cast<std::int64_t>(c_old) + next + 8;
      if (merged == c_new || merged >= c_new + 16) {
        unlink_block(a, after, next);
        if (merged > c_new) {
          Addr rest = p + static_cast<Addr>(c_new);
          auto rs = static_cast<std::int32_t>(merged - c_new - 8);
          write_free_tags(rest, rs);
          insert_free(a, rest, rs);
        }
        return resize_in_place(c_new);
      }
    }
    if (c_new < c_old && c_old - c_new >= 16) {
      Addr rest = p + static_cast<Addr>(c_new);
      std::int32_t rs = c_old - c_new - 8;
      if (next > 0) {
        unlink_block(a, after, next);
        rs += next + 8;
      }
      write_free_tags(rest, rs);
      insert_free(a, rest, rs);
      return resize_in_place(c_new);
    }
  }
  void* moved = alloc_in_area(a, size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, address, static_cast<std::size_t>(std::min(n, size)));
  SM_free_in_area(SM_PERSISTENT_AREA, address);
  return moved;
}
