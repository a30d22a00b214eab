// Storage manager set-up: initialisation and the two system areas, created
// areas, the error handler and the option flags.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syss/bsm/bsm.h"
#include "syss/mach/mach.h"
#include "syss/mach/stkdbg.h"
#include "syss/sm/sm.h"
#include "syss/sm/sm_internal.h"

using namespace sm_internal;

namespace {

// Builds the storage manager's shared state g and extends it as areas are added. SM_init must come
// first: it stores the callback before any step that can report, sets up areas 0 and 1 on one page
// of list heads, then settles the option flags. SM_create_area refuses to work until that has
// succeeded; it then gives each new area a table slot, a stretch of list heads and a pool. A list
// head linked to itself stands for an empty list.
void init_heads(Addr lists) {
  for (int k = 0; k < kListCount; ++k) {
    Addr h = lists + static_cast<Addr>(8 * k);
    set_next(h, h);
    set_prev(h, h);
  }
}

// Sets up the transient and persistent system areas, their list heads in
// the page at heads.
void init_system_areas(Addr heads, int pool0, int pool1, int link) {
  Area& t = g.areas[SM_TRANSIENT_AREA];
  t = Area{};
  t.lists = heads;
  t.pool = pool0;
  t.link_size = link;
  t.tag = 0;
  t.used = true;
  t.chained = true;
  t.general_free = true;
  Area& p = g.areas[SM_PERSISTENT_AREA];
  p = Area{};
  p.lists = heads + kHeadsBytes;
  p.pool = pool1;
  p.tag = 1;
  p.used = true;
  p.general_free = true;
  init_heads(t.lists);
  init_heads(p.lists);
}

// Applies the SM_OPTIONS letters: C, P and F name options, a preceding
// + or - sets or clears the next one (set when neither is given).
void apply_sm_options(const char* text) {
  bool sense = true;
  for (const char* c = text; *c != '\0'; ++c) {
    int option = -1;
    switch (*c) {
      case '+':
        sense = true;
        break;
      case '-':
        sense = false;
        break;
      case 'C':
      case 'c':
        option = 0;
        break;
      case 'P':
      case 'p':
        option = 1;
        break;
      case 'F':
      case 'f':
        option = 2;
        break;
      default:
        break;
    }
    if (option >= 0) {
      SM_set_option(option, sense);
      sense = true;
    }
  }
}

}  // namespace

bool SM_init(SM_error_fn callback) {
  if (g.init_called) return false;
  g.init_called = true;
  g.callback = callback;
  MACH_init_module();
  BSM_init_module();
  STKDBG_init_module();
  if (8 % MACH_max_alignment != 0) {
    std::fprintf(stderr, "ERROR: storage manager compiled with max alignment %d needs %d\n", 8,
                 MACH_max_alignment);
    std::exit(1);
  }
  int align = MACH_type_information[4].alignment > 0 ? MACH_type_information[4].alignment : 1;
  int link = (8 + align - 1) / align * align;

  // The system areas' list heads: one page of their own below 4 GiB.
  void* page = mmap(nullptr, static_cast<std::size_t>(MACH_ask_page_size()), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  int pool0 = page != MAP_FAILED ? BSM_create_pool("SM system transient area") : -1;
  int pool1 = pool0 >= 0 ? BSM_create_pool("SM system persistent area") : -1;
  if (pool1 < 0) {
    g.failed = true;
    report(SM_ERR_INIT_FAILED, nullptr, 0);
    return false;
  }
  init_system_areas(addr_of(page), pool0, pool1, link);

  g.chain = 0;
  bool checking = MACH_ask_checking_level() > 0;
  g.options[0] = checking;
  g.options[1] = checking;
  g.options[2] = false;
  if (const char* text = std::getenv("SM_OPTIONS")) apply_sm_options(text);
  g.ok = true;
  return true;
}

SM_error_fn SM_change_error_handler(SM_error_fn callback) {
  SM_error_fn old = g.callback;
  g.callback = callback;
  return old;
}

int SM_create_area(const char* name, int initial_size) {
  if (!g.ok) {
    report(g.failed ? SM_ERR_INIT_FAILED : SM_ERR_NOT_INITIALISED, nullptr, 0);
    return -1;
  }
  long granularity = MACH_ask_allocation_size();
  int slot = 0;
  while (slot < g.area_count && g.areas[slot].used) ++slot;
  if (slot == g.area_count) {
    // Doubles the table, then lets the rounding add slots: from 2 areas of 64 bytes, 256 bytes
    // become 4096 at that granularity, room for 64. The table moves, so no Area reference may be
    // held across this call.
    std::size_t bytes = 2 * static_cast<std::size_t>(g.area_count) * sizeof(Area);
    bytes = (bytes + granularity - 1) / granularity * granularity;
    int error = 0;
    void* table = BSM_alloc(static_cast<unsigned>(bytes), &error);
    if (table == nullptr) {
      report(SM_ERR_OUT_OF_MEMORY, nullptr, static_cast<int>(bytes));
      return -1;
    }
    auto* areas = static_cast<Area*>(table);
    int count = static_cast<int>(bytes / sizeof(Area));
    std::memset(table, 0, bytes);
    std::memcpy(areas, g.areas, static_cast<std::size_t>(g.area_count) * sizeof(Area));
    // The first table is static and did not come from BSM_alloc, so it must not be freed.
    if (g.areas != g_static_areas) BSM_free(g.areas);
    g.areas = areas;
    g.area_count = count;
  }
  // A 16384-byte block serves 60 areas of 272 bytes. A full block is simply replaced here, since
  // earlier areas still have their heads in it.
  if (g.heads_block == 0 || g.heads_used + kHeadsBytes > g.heads_size) {
    auto size = static_cast<unsigned>((16384 + granularity - 1) / granularity * granularity);
    int error = 0;
    void* block = BSM_alloc(size, &error);
    if (block == nullptr) {
      report(SM_ERR_OUT_OF_MEMORY, nullptr, static_cast<int>(size));
      return -1;
    }
    g.heads_block = addr_of(block);
    g.heads_size = size;
    g.heads_used = 0;
  }
  // Comes before the slot is marked used and heads_used moves on, so a failure leaves both for the
  // next call.
  int pool = BSM_create_pool(name);
  if (pool < 0) {
    report(SM_ERR_OUT_OF_MEMORY, nullptr, 64);
    return -1;
  }
  Area& a = g.areas[slot];
  a = Area{};
  a.lists = g.heads_block + g.heads_used;
  g.heads_used += kHeadsBytes;
  init_heads(a.lists);
  a.pool = pool;
  a.tag = slot;
  // Worked out in 64 bits so that rounding up a size near the int limit cannot overflow; the
  // result is capped at 1 GiB. A negative size counts as 0, and 1024 becomes 4096 when that is the
  // granularity.
  std::int64_t initial = initial_size > 0 ? initial_size : 0;
  initial = (initial + granularity - 1) / granularity * granularity;
  a.initial_increment = static_cast<int>(std::min<std::int64_t>(initial, 0x40000000));
  a.increment = a.initial_increment;
  a.used = true;
  a.general_free = true;
  a.chained = false;
  return slot;
}

const char* SM_ask_area_name(int area) {
  if (!area_in_use(area)) {
    report(SM_ERR_BAD_AREA, nullptr, area);
    return nullptr;
  }
  return BSM_ask_pool_name(g.areas[area].pool);
}

int SM_next_area(int area) {
  // A negative number starts at area 0, so the -2 that ends a walk can also begin one.
  for (int i = area < 0 ? 0 : area + 1; i < g.area_count; ++i) {
    if (g.areas[i].used) return i;
  }
  return -2;
}

void SM_set_option(int option, bool on) {
  if (option < 0 || option > 2) {
    report(SM_ERR_BAD_OPTION, nullptr, option);
    return;
  }
  if (option == 0) {
    g.options[0] = on;
    // Turning option 0 back on later does not bring the other two back.
    if (!on) g.options[1] = g.options[2] = false;
    return;
  }
  // Options 1 and 2 need option 0.
  g.options[option] = on && g.options[0];
}

bool SM_ask_option(int option) {
  if (option < 0 || option > 2) {
    report(SM_ERR_BAD_OPTION, nullptr, option);
    return false;
  }
  return g.options[option];
}
