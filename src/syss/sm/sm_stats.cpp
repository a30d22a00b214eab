// Storage manager reports: statistics of all areas or one, block size
// histograms and the printed statistics report.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "syss/bsm/bsm.h"
#include "syss/sm/sm.h"
#include "syss/sm/sm_internal.h"

using namespace sm_internal;

namespace {

// Reports on the allocator from two sources: running counters kept in each area, and a walk over
// the blocks themselves. Statistics combine an area's counters with its pool's byte counts, while
// histograms step through every chunk of the pool from block header to block header. The public
// calls clear the caller's results before checking the area, type or state, so a rejected request
// leaves zeros. SM_custom_print_statistics is built on those same calls and sends all its text
// through the given printer.
const char* area_name_or_unknown(int area) {
  const char* name = area_in_use(area) ? BSM_ask_pool_name(g.areas[area].pool) : nullptr;
  return name != nullptr ? name : "** Unknown name **";
}

// Adds to half instead of assigning, so several areas can be summed and the caller must start from
// a zeroed record. The maxima are summed too: peaks of 100 and 200 in two areas give 300, even if
// they were reached at different times.
void fill_half(const Area& a, int* half) {
  BSM_pool_statistics ps{};
  BSM_ask_pool_statistics(a.pool, &ps);
  half[0] += a.in_use;
  half[1] += a.with_overhead;
  half[2] += static_cast<int>(ps.bytes);
  half[3] += a.allocs;
  half[4] += a.frees;
  half[5] += static_cast<int>(a.max_in_use);
  half[6] += static_cast<int>(ps.max_bytes);
}

// Treats seven consecutive ints as an array starting at this field. The field order in
// SM_statistics must therefore match the indexes used in fill_half and print_lines.
int* persistent_half(SM_statistics* r) { return &r->persistent_bytes_in_use; }
int* transient_half(SM_statistics* r) { return &r->transient_bytes_in_use; }

// Counts the blocks of one area into the histogram.
void count_area(const Area& a, int count, const int* bounds, long* counts, long* largest, int state) {
  BSM_iterator it{};
  BSM_pool_init_iterator(a.pool, &it);
  while (BSM_pool_next_iterator(&it)) {
    Addr base = addr_of(it.address);
    Addr end = base + it.length;
    // Only a chunk that opens with a fence word is walked as a run of blocks; others are skipped.
    if (it.length < 16 || load(base) != kFence) continue;
    // The fence takes the first 4 bytes and the first header the next 4, which puts the first user
    // address at offset 8.
    Addr p = base + 8;
    while (p + 4 <= end) {
      std::int32_t h = header(p);
      if (h == kFence || h == 0) break;
      std::int64_t size;
      std::int64_t c;
      // The sign of the header tells the state. An allocated block holds the negated request: -28
      // with an 8-byte link record means 20 user bytes in a block of 40. A free block holds its
      // size less the 8 tag bytes, so 32 also means a block of 40.
      bool allocated = h < 0;
      if (allocated) {
        c = block_size(-static_cast<std::int64_t>(h));
        size = -static_cast<std::int64_t>(h) - a.link_size;
      } else {
        c = static_cast<std::int64_t>(h) + 8;
        size = h;
      }
      if ((allocated && (state & SM_STATE_ALLOCATED)) || (!allocated && (state & SM_STATE_FREE))) {
        if (size > *largest) *largest = static_cast<long>(size);
        int i = -1;
        // Finds the last bound not above size, so bounds must ascend: with 0, 4, 8, a size of 6
        // lands in bucket 1. A size below bounds[0] is not counted but can still set *largest.
        for (int j = 0; j < count && bounds[j] <= size; ++j) i = j;
        if (i >= 0) ++counts[i];
      }
      // Compared in 64 bits so a huge size cannot wrap round; a block reaching past the chunk ends
      // its walk.
      if (static_cast<std::int64_t>(p) + c > static_cast<std::int64_t>(end)) break;
      p += static_cast<Addr>(c);
    }
  }
}

bool usage_args_ok(int count, const int* bounds, long* counts, long* largest) {
  // Clears whatever results it can before judging the arguments. A count of 0 or less is accepted
  // without arrays, and then only *largest is filled.
  if (largest != nullptr) *largest = 0;
  if (count > 0 && counts != nullptr) std::fill(counts, counts + count, 0L);
  return largest != nullptr && (count <= 0 || (bounds != nullptr && counts != nullptr));
}

void print_lines(FILE* stream, SM_printer_fn printer, const char* kind, const int* half, bool with_max) {
  if (with_max) printer(stream, "# %s max bytes in use %d\n", kind, half[5]);
  printer(stream, "# %s bytes in use %d\n", kind, half[0]);
  printer(stream, "# %s bytes with overhead %d\n", kind, half[1]);
  printer(stream, "# %s max bytes from BSM %d\n", kind, half[6]);
  printer(stream, "# %s bytes from BSM %d\n", kind, half[2]);
  printer(stream, "# %s allocs %d\n", kind, half[3]);
  printer(stream, "# %s frees %d\n", kind, half[4]);
}

void print_histogram(FILE* stream, SM_printer_fn printer, const char* kind, const char* what,
                     const int* bounds, int count, int type, int state) {
  // Limits count to 64, the length of the longer bounds table passed in.
  long counts[64] = {};
  long largest = 0;
  SM_ask_current_usage(count, bounds, counts, &largest, type, state);
  printer(stream, "%s %s memory\n", kind, what);
  int i = 0;
  // Prints full ranges until the one holding the largest size, which is printed last and cut off
  // there. With bounds in steps of 4 and a largest size of 10, the ranges are 0-3, 4-7 and 8-10.
  while (i < count - 1 && bounds[i + 1] - 1 < largest) {
    printer(stream, "%7d-%7d: %4ld ", bounds[i], bounds[i + 1] - 1, counts[i]);
    if ((i + 1) % 4 == 0) printer(stream, "\n");
    ++i;
  }
  printer(stream, "%7d-%7ld: %4ld\n\n", bounds[i], largest, counts[i]);
}

}  // namespace

void SM_ask_statistics(SM_statistics* record) {
  if (record == nullptr) return;
  *record = SM_statistics{};
  for (int i = 0; i < g.area_count; ++i) {
    if (!g.areas[i].used) continue;
    fill_half(g.areas[i], i == SM_TRANSIENT_AREA ? transient_half(record) : persistent_half(record));
  }
}

void SM_ask_area_statistics(int area, SM_statistics* record) {
  if (record == nullptr) return;
  *record = SM_statistics{};
  if (!area_in_use(area)) {
    report(SM_ERR_BAD_AREA, nullptr, area);
    return;
  }
  const Area& a = g.areas[area];
  fill_half(a, a.chained ? transient_half(record) : persistent_half(record));
}

void SM_ask_current_usage(int count, const int* bounds, long* counts, long* largest, int type, int state) {
  if (!usage_args_ok(count, bounds, counts, largest)) return;
  if (type != SM_TYPE_PERSISTENT && type != SM_TYPE_TRANSIENT && type != SM_TYPE_ALL) {
    report(SM_ERR_BAD_TYPE, nullptr, type);
    return;
  }
  if (state < SM_STATE_ALLOCATED || state > SM_STATE_BOTH) {
    report(SM_ERR_BAD_STATE, nullptr, state);
    return;
  }
  for (int i = 0; i < g.area_count; ++i) {
    if (!g.areas[i].used) continue;
    // Compares two truth values: for the persistent type the left side is false, which matches
    // every area except 0.
    bool wanted = type == SM_TYPE_ALL || (type == SM_TYPE_TRANSIENT) == (i == SM_TRANSIENT_AREA);
    if (wanted) count_area(g.areas[i], count, bounds, counts, largest, state);
  }
}

void SM_ask_area_current_usage(int area, int count, const int* bounds, long* counts, long* largest,
                               int state) {
  if (!usage_args_ok(count, bounds, counts, largest)) return;
  if (!area_in_use(area)) {
    report(SM_ERR_BAD_AREA, nullptr, area);
    return;
  }
  if (state < SM_STATE_ALLOCATED || state > SM_STATE_BOTH) {
    report(SM_ERR_BAD_STATE, nullptr, state);
    return;
  }
  count_area(g.areas[area], count, bounds, counts, largest, state);
}

void SM_custom_print_statistics(FILE* stream, SM_printer_fn printer) {
  if (printer == nullptr) return;
  SM_statistics s{};
  SM_ask_statistics(&s);
  printer(stream, "Storage manager statistics\n");
  printer(stream, "==========================\n");
  print_lines(stream, printer, "persistent", persistent_half(&s), true);
  print_lines(stream, printer, "transient", transient_half(&s), true);
  for (int i = 0; i < g.area_count; ++i) {
    if (!g.areas[i].used) continue;
    printer(stream, "Area %d %s\n", i, area_name_or_unknown(i));
    printer(stream, "======================\n");
    SM_statistics r{};
    SM_ask_area_statistics(i, &r);
    if (r.persistent_allocs > 0) {
      print_lines(stream, printer, "persistent", persistent_half(&r), false);
    } else {
      print_lines(stream, printer, "transient", transient_half(&r), true);
    }
  }
  int fine[64];
  // The fine bounds run 0, 4, 8 up to 252 and put all larger blocks in one bucket. The coarse ones
  // double from 4 up to 2^28, so they spread those larger blocks out.
  for (int i = 0; i < 64; ++i) fine[i] = 4 * i;
  int coarse[28];
  coarse[0] = 0;
  for (int i = 1; i < 28; ++i) coarse[i] = 1 << (i + 1);
  struct Histogram {
    const char* kind;
    const char* what;
    int type;
    int state;
  };
  constexpr Histogram kHistograms[] = {
      {"Persistent", "in use", SM_TYPE_PERSISTENT, SM_STATE_ALLOCATED},
      {"Persistent", "free", SM_TYPE_PERSISTENT, SM_STATE_FREE},
      {"Transient", "in use", SM_TYPE_TRANSIENT, SM_STATE_ALLOCATED},
      {"Transient", "free", SM_TYPE_TRANSIENT, SM_STATE_FREE},
  };
  for (const Histogram& h : kHistograms) {
    print_histogram(stream, printer, h.kind, h.what, fine, 64, h.type, h.state);
    print_histogram(stream, printer, h.kind, h.what, coarse, 28, h.type, h.state);
  }
}
