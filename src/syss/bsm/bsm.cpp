// Basic storage pools over anonymous mmap regions placed below 4 GiB, with a
// one-block release cache and an optional pseudo-virtual-memory limit.
#include "syss/bsm/bsm.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "syss/mach/mach.h"

namespace {

// Hands out blocks of virtual memory, files each under a numbered pool and keeps counts per pool
// and overall. An allocation makes room in the block table, obtains memory from BSM_os_alloc, then
// inserts a record; BSM_free takes the record out and passes the memory to BSM_os_free. The table
// stays sorted by start address, which lets BSM_find_block search by halving and the iterator walk
// in address order. Both tables get their own memory from the same two functions, so they share
// the release cache and the limit but count as overhead, not as bytes in use. State is global and
// no lock is taken, so threads must take turns.
struct PoolRecord {
  char name[32];
  bool valid;
  bool backable;
  unsigned allocs;
  unsigned frees;
  unsigned bytes;
  unsigned max_bytes;
  unsigned blocks;
  unsigned max_blocks;
  unsigned overhead;
};
// The overhead figures charge 64 bytes for a pool record and the table steps are computed from
// that size, so a changed field must not alter it.
static_assert(sizeof(PoolRecord) == 64);

// Covers the half-open range from start up to but not including end. Records of live blocks never
// overlap, which BSM_find_block relies on.
struct BlockRecord {
  std::uintptr_t start;
  std::uintptr_t end;
  std::uint32_t state;  // back-up state, unused here
  std::uint32_t user;   // user word, unused here
  std::uint32_t length;
  std::int32_t pool;
};
static_assert(sizeof(BlockRecord) == 32);

constexpr unsigned kPoolRecordOverhead = 64;
constexpr unsigned kBlockRecordOverhead = 32;

// These two serve until a third pool is created. The array is static storage, so it must never be
// passed to BSM_os_free.
PoolRecord g_static_pools[2] = {
    {"BSM default pool", true, false, 0, 0, 0, 0, 0, 0, kPoolRecordOverhead},
    {"BSM undo pool", true, false, 0, 0, 0, 0, 0, 0, kPoolRecordOverhead},
};

// The starting values already agree with each other: a 4096-byte granule holds 128 block records
// of 32 bytes or 64 pool records of 64 bytes.
struct State {
  bool initialised = false;
  PoolRecord* pools = g_static_pools;
  int pool_count = 2;
  BlockRecord* blocks = nullptr;
  unsigned block_capacity = 0;
  unsigned block_count = 0;
  BSM_statistics stats = {};
  void* cache_address = nullptr;
  unsigned cache_length = 0;
  bool has_limit = false;
  unsigned long limit = 0;
  long page_size = 4096;
  long granularity = 4096;
  unsigned block_step = 128;
  unsigned pool_step = 64;
};

State g;

void ensure_init() {
  if (!g.initialised) BSM_init_module();
}

// The range is tested first, so a number outside the table never indexes it.
bool valid_pool(int pool) { return pool >= 0 && pool < g.pool_count && g.pools[pool].valid; }

void set_error(int* error, int code) {
  if (error != nullptr) *error = code;
}

// Index of the first block record whose start is above address.
unsigned upper_bound(std::uintptr_t address) {
  // Records before lo start at or below address, and records from hi on start above it; the loop
  // ends when the two meet. With starts 0x1000 and 0x5000, address 0x3000 gives 1, while 0x5000
  // itself gives 2.
  unsigned lo = 0;
  unsigned hi = g.block_count;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    if (g.blocks[mid].start <= address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Grows the block table by one step; 0 or the allocation's error code.
int grow_block_table() {
  // With a step of 128 the first table takes 4096 bytes and the second, for 256 records, 8192.
  unsigned new_capacity = g.block_capacity + g.block_step;
  int error = 0;
  void* table = BSM_os_alloc(new_capacity * sizeof(BlockRecord), &error);
  // Until the new table exists nothing has changed, so a failure leaves the old one usable.
  if (table == nullptr) return error;
  auto* records = static_cast<BlockRecord*>(table);
  // The copy comes before the release, because BSM_os_free may unmap the old table. The rest of
  // the new table needs no clearing: a record is written before block_count takes it in.
  if (g.block_count > 0) std::memcpy(records, g.blocks, g.block_count * sizeof(BlockRecord));
  if (g.blocks != nullptr) BSM_os_free(g.blocks, g.block_capacity * sizeof(BlockRecord));
  g.blocks = records;
  g.block_capacity = new_capacity;
  g.stats.overhead += static_cast<unsigned long>(g.block_step) * kBlockRecordOverhead;
  return 0;
}

}  // namespace

void BSM_init_module() {
  if (g.initialised) return;
  // Set before any other work, so that a call coming back into this code during start-up does not
  // begin it again.
  g.initialised = true;
  MACH_init_module();
  g.page_size = MACH_ask_page_size();
  g.granularity = MACH_ask_allocation_size();
  // One step fills one granule with records, 32 bytes for a block and 64 for a pool. The checks
  // below keep a step at 1 or more, since a block step of 0 would never make room.
  g.block_step = static_cast<unsigned>(g.granularity / 32);
  g.pool_step = static_cast<unsigned>(g.granularity / 64);
  if (g.block_step == 0) g.block_step = 1;
  if (g.pool_step == 0) g.pool_step = 1;
  const char* text = std::getenv("BSM_PSEUDO_VM_LIMIT");
  if (text != nullptr) {
    char* end = nullptr;
    // strtoul reports an out-of-range number only through errno and never clears it, so an old
    // value there would be taken for a failure.
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 0);
    // Only a number counts; an empty or non-numeric text sets no limit.
    if (end != text && errno == 0) {
      // A separate flag lets 0 be a real limit, one that refuses every nonzero request, instead of
      // meaning none.
      g.has_limit = true;
      g.limit = value;
    }
  }
}

void* BSM_os_alloc(unsigned size, int* error) {
  ensure_init();
  // Table memory counts against the limit too. With a limit of 1048576 and a first block table of
  // 4096 bytes, a 1 MiB block is refused, because 4096 + 0 + 1048576 is above it. The waiting
  // cache block is not counted.
  if (g.has_limit && g.stats.overhead + g.stats.bytes_in_use + size > g.limit) {
    set_error(error, BSM_NO_MEMORY);
    return nullptr;
  }
  if (g.cache_address != nullptr) {
    // Only an exact match in size is reused, and the block comes back with its old contents,
    // whereas a new mapping is zero-filled; callers must not count on zeros. On success *error is
    // left alone, so callers set it to 0 beforehand.
    if (g.cache_length == size) {
      void* p = g.cache_address;
      g.cache_address = nullptr;
      g.cache_length = 0;
      return p;
    }
    // A cached block of another size is unmapped before the new mapping is made, so its address
    // range is free again for that request.
    munmap(g.cache_address, g.cache_length);
    g.cache_address = nullptr;
    g.cache_length = 0;
  }
  // mmap rejects a length of 0, so this is answered here, after the cache has been emptied.
  if (size == 0) {
    set_error(error, BSM_NO_MEMORY);
    return nullptr;
  }
  // Below 4 GiB: the storage manager keeps its links in 32-bit words.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    set_error(error, BSM_NO_MEMORY);
    return nullptr;
  }
  return p;
}

int BSM_os_free(void* address, unsigned length) {
  ensure_init();
  int result = BSM_OK;
  // The cache holds one block, so the one freed earlier is unmapped first. The 102 returned may
  // therefore concern that earlier block and not address.
  if (g.cache_address != nullptr) {
    if (munmap(g.cache_address, g.cache_length) != 0) result = BSM_FREE_FAILED;
    g.cache_address = nullptr;
    g.cache_length = 0;
  }
  // A null address thus serves to empty the cache alone.
  if (address == nullptr) return result;
  // A block of exactly 1 MiB, the smallest that BSM_pool_alloc_block asks for, still goes to the
  // cache; a larger one is unmapped at once.
  if (length > BSM_BLOCK_UNIT) {
    if (munmap(address, length) != 0) result = BSM_FREE_FAILED;
  } else {
    g.cache_address = address;
    g.cache_length = length;
  }
  return result;
}

void* BSM_alloc(unsigned size, int* error) { return BSM_pool_alloc(BSM_DEFAULT_POOL, size, error); }

void* BSM_pool_alloc(int pool, unsigned size, int* error) {
  ensure_init();
  if (!valid_pool(pool)) {
    set_error(error, BSM_NO_SUCH_POOL);
    return nullptr;
  }
  // Room is made before the memory is obtained, so once the block exists its record can be
  // inserted without a failure that would have to give it back.
  if (g.block_count == g.block_capacity) {
    int code = grow_block_table();
    if (code != 0) {
      set_error(error, code);
      return nullptr;
    }
  }
  int code = 0;
  void* p = BSM_os_alloc(size, &code);
  if (p == nullptr) {
    set_error(error, code != 0 ? code : BSM_NO_MEMORY);
    return nullptr;
  }
  auto start = reinterpret_cast<std::uintptr_t>(p);
  // Inserting before the first record with a higher start keeps the order. With starts 0x1000 and
  // 0x5000, a block at 0x3000 goes to index 1 and the record of 0x5000 moves to 2.
  unsigned at = upper_bound(start);
  std::memmove(&g.blocks[at + 1], &g.blocks[at], (g.block_count - at) * sizeof(BlockRecord));
  g.blocks[at] = BlockRecord{start, start + size, 0, 0, size, pool};
  ++g.block_count;

  // The peaks are taken after the new size is added and are not lowered when blocks are freed.
  BSM_statistics& s = g.stats;
  ++s.allocs;
  s.bytes_in_use += size;
  if (s.bytes_in_use > s.max_bytes_in_use) s.max_bytes_in_use = s.bytes_in_use;
  if (s.bytes_in_use > s.watermark) s.watermark = s.bytes_in_use;
  PoolRecord& r = g.pools[pool];
  ++r.allocs;
  ++r.blocks;
  r.bytes += size;
  if (r.bytes > r.max_bytes) r.max_bytes = r.bytes;
  if (r.blocks > r.max_blocks) r.max_blocks = r.blocks;
  r.overhead += kBlockRecordOverhead;
  set_error(error, BSM_OK);
  return p;
}

void* BSM_pool_alloc_block(int pool, unsigned size, unsigned* actual_size, int* error) {
  // The sum is done in 64 bits so that an overflow can be seen. A size of 1 gives 1048576 and
  // 1048577 gives 2097152, while any size above 0xFFF00000 rounds to 4 GiB, which a 32-bit length
  // cannot hold.
  std::uint64_t rounded =
      (static_cast<std::uint64_t>(size) + BSM_BLOCK_UNIT - 1) / BSM_BLOCK_UNIT * BSM_BLOCK_UNIT;
  if (rounded == 0 || rounded > 0xFFFFFFFFu) rounded = BSM_BLOCK_UNIT;
  auto length = static_cast<unsigned>(rounded);
  // Stored before the allocation is tried, so it is set even when null is returned.
  if (actual_size != nullptr) *actual_size = length;
  return BSM_pool_alloc(pool, length, error);
}

int BSM_free(void* address) {
  ensure_init();
  auto start = reinterpret_cast<std::uintptr_t>(address);
  unsigned at = 0;
  while (at < g.block_count && g.blocks[at].start != start) ++at;
  // Only a block's exact start is accepted, not an address inside it. The search goes through the
  // records one by one, so its cost grows with the number of blocks.
  if (at == g.block_count || address == nullptr) return BSM_NOT_A_BLOCK;
  // Copied out, because the memmove below overwrites this slot while the length is still needed
  // for the release.
  BlockRecord record = g.blocks[at];
  ++g.stats.frees;
  g.stats.bytes_in_use -= record.length;
  if (valid_pool(record.pool)) {
    PoolRecord& r = g.pools[record.pool];
    ++r.frees;
    --r.blocks;
    r.bytes -= record.length;
    r.overhead -= kBlockRecordOverhead;
  }
  std::memmove(&g.blocks[at], &g.blocks[at + 1], (g.block_count - at - 1) * sizeof(BlockRecord));
  --g.block_count;
  // By now the record and the counts are gone, so a 102 from here does not mean the block is still
  // held, and a second BSM_free of the address gives 103.
  return BSM_os_free(address, record.length);
}

int BSM_create_pool(const char* name) {
  ensure_init();
  // The lowest slot not in use is taken, so pool numbers stay small. With only the two built-in
  // pools the search ends at 2 and the table has to grow.
  int slot = 0;
  while (slot < g.pool_count && g.pools[slot].valid) ++slot;
  if (slot == g.pool_count) {
    bool from_static = g.pools == g_static_pools;
    // The first growth makes the table pool_step records in all, 64 for a 4096-byte granule, to
    // fill it exactly; later ones add that many. The check below ensures at least one new slot
    // when the step is very small.
    int new_count =
        from_static ? static_cast<int>(g.pool_step) : g.pool_count + static_cast<int>(g.pool_step);
    if (new_count <= g.pool_count) new_count = g.pool_count + 1;
    int error = 0;
    void* table = BSM_os_alloc(static_cast<unsigned>(new_count) * sizeof(PoolRecord), &error);
    if (table == nullptr) return -1;
    auto* records = static_cast<PoolRecord*>(table);
    // The memory may be a reused cache block with old contents; clearing it makes the new slots
    // read as not valid.
    std::memset(records, 0, static_cast<std::size_t>(new_count) * sizeof(PoolRecord));
    std::memcpy(records, g.pools, static_cast<std::size_t>(g.pool_count) * sizeof(PoolRecord));
    // After the copy, slot equals the old pool_count and so names the first of the new records.
    if (!from_static) BSM_os_free(g.pools, static_cast<unsigned>(g.pool_count) * sizeof(PoolRecord));
    g.pools = records;
    g.pool_count = new_count;
    g.stats.overhead += static_cast<unsigned long>(g.pool_step) * kPoolRecordOverhead;
  }
  PoolRecord& r = g.pools[slot];
  r = PoolRecord{};
  if (name != nullptr) {
    // At most 31 characters are copied; the record was just zeroed, so the name is terminated even
    // when cut.
    std::size_t n = strnlen(name, sizeof r.name - 1);
    std::memcpy(r.name, name, n);
  }
  r.valid = true;
  r.backable = false;
  r.overhead = kPoolRecordOverhead;
  return slot;
}

// The pointer leads into the pool table itself, so it should not be kept across BSM_create_pool,
// which may move the table.
const char* BSM_ask_pool_name(int pool) {
  ensure_init();
  return valid_pool(pool) ? g.pools[pool].name : nullptr;
}

int BSM_next_pool(int pool) {
  ensure_init();
  // Since -2 is both the start value and the end mark, a full walk begins with -2 and stops when
  // -2 comes back.
  for (int i = pool < 0 ? 0 : pool + 1; i < g.pool_count; ++i) {
    if (g.pools[i].valid) return i;
  }
  return -2;
}

void BSM_ask_statistics(BSM_statistics* record) {
  ensure_init();
  if (record != nullptr) *record = g.stats;
}

int BSM_ask_pool_statistics(int pool, BSM_pool_statistics* record) {
  ensure_init();
  if (!valid_pool(pool)) return BSM_NO_SUCH_POOL;
  if (record != nullptr) {
    const PoolRecord& r = g.pools[pool];
    *record =
        BSM_pool_statistics{r.allocs, r.frees, r.bytes, r.max_bytes, r.blocks, r.max_blocks, r.overhead};
  }
  return BSM_OK;
}

void BSM_pool_init_iterator(int pool, BSM_iterator* iterator) {
  ensure_init();
  if (iterator == nullptr) return;
  *iterator = BSM_iterator{pool, 0, nullptr, 0};
}

// The iterator keeps a position, not a pointer. If the block at index 2 were freed during a walk,
// the next record would move down to 2 while next_index is already 3, and that block would be
// missed.
bool BSM_pool_next_iterator(BSM_iterator* iterator) {
  if (iterator == nullptr || iterator->next_index < 0) return false;
  for (auto i = static_cast<unsigned>(iterator->next_index); i < g.block_count; ++i) {
    if (g.blocks[i].pool == iterator->pool) {
      iterator->address = reinterpret_cast<void*>(g.blocks[i].start);
      iterator->length = g.blocks[i].length;
      iterator->next_index = static_cast<int>(i + 1);
      return true;
    }
  }
  // Parks the iterator at the end, so a further call with the table unchanged gives false again.
  iterator->next_index = static_cast<int>(g.block_count);
  iterator->address = nullptr;
  iterator->length = 0;
  return false;
}

bool BSM_is_pool_backable(int pool) {
  ensure_init();
  return valid_pool(pool) && pool > BSM_UNDO_POOL && g.pools[pool].backable;
}

bool BSM_find_block(const void* address, void** start, unsigned* length, int* pool) {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  // The last record starting at or below address is the only one that can contain it. For a block
  // at 0x10000 of length 0x3000, 0x12FFF is inside, but 0x13000 equals end and gives false. On
  // false the out-parameters stay untouched.
  unsigned at = upper_bound(a);
  if (at == 0) return false;
  const BlockRecord& r = g.blocks[at - 1];
  if (a >= r.end) return false;
  if (start != nullptr) *start = reinterpret_cast<void*>(r.start);
  if (length != nullptr) *length = r.length;
  if (pool != nullptr) *pool = r.pool;
  return true;
}

void BSM_custom_print_statistics(FILE* stream, BSM_printer_fn printer) {
  ensure_init();
  if (printer == nullptr) return;
  const BSM_statistics& s = g.stats;
  printer(stream, "Basic Storage Manager statistics\n");
  printer(stream, "================================\n");
  printer(stream, "bytes in use: %lu (max %lu), ", s.bytes_in_use, s.max_bytes_in_use);
  printer(stream, "n_allocs: %lu, ", s.allocs);
  printer(stream, "n_frees: %lu, ", s.frees);
  printer(stream, "overhead: %lu\n\n", s.overhead);
  for (int i = 0; i < g.pool_count; ++i) {
    const PoolRecord& r = g.pools[i];
    // Skips the spare slots left by table growth, so the id printed is the table index that the
    // other calls take.
    if (!r.valid) continue;
    printer(stream, "Pool %s, id %d\n", r.name, i);
    printer(stream, "============================\n");
    // The pool counts are plain unsigned, and a variable argument list does not widen them to
    // match %lu, hence the casts.
    printer(stream, "n_allocs: %lu, ", static_cast<unsigned long>(r.allocs));
    printer(stream, "n_frees: %lu, ", static_cast<unsigned long>(r.frees));
    printer(stream, "n_bytes: %lu (max %lu), ", static_cast<unsigned long>(r.bytes),
            static_cast<unsigned long>(r.max_bytes));
    printer(stream, "n_blocks: %lu (max %lu), ", static_cast<unsigned long>(r.blocks),
            static_cast<unsigned long>(r.max_blocks));
    printer(stream, "overhead: %lu\n\n", static_cast<unsigned long>(r.overhead));
  }
}
