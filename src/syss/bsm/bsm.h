// Basic storage pools: large blocks straight from virtual memory, each filed
// under a named pool, with per-pool and global counts.
#pragma once

#include <cstdio>

// Result codes (0 is success).
inline constexpr int BSM_OK = 0;
inline constexpr int BSM_NO_MEMORY = 101;     // system refused, or pseudo-VM limit exceeded
inline constexpr int BSM_FREE_FAILED = 102;   // system refused to release a block
inline constexpr int BSM_NOT_A_BLOCK = 103;   // address is not the start of a block
inline constexpr int BSM_NO_SUCH_POOL = 104;  // invalid pool number
inline constexpr int BSM_NO_BACKUP = 106;     // no back-up functions registered

inline constexpr int BSM_DEFAULT_POOL = 0;           // "BSM default pool"
inline constexpr int BSM_UNDO_POOL = 1;              // "BSM undo pool"
inline constexpr unsigned BSM_BLOCK_UNIT = 1048576;  // BSM_pool_alloc_block rounds to this

// Global statistics, in this order.
struct BSM_statistics {
  unsigned long allocs;
  unsigned long frees;
  unsigned long bytes_in_use;
  unsigned long overhead;
  unsigned long max_bytes_in_use;
  unsigned long watermark;
};

// Statistics of one pool, in this order.
struct BSM_pool_statistics {
  unsigned long allocs;
  unsigned long frees;
  unsigned long bytes;
  unsigned long max_bytes;
  unsigned long blocks;
  unsigned long max_blocks;
  unsigned long overhead;  // 64 for the pool record plus 32 per block held
};

// Walks the blocks of one pool in address order.
struct BSM_iterator {
  int pool;
  int next_index;  // position in the block table
  void* address;   // the current block, set by BSM_pool_next_iterator
  unsigned length;
};

// printf-like writer used by the statistics reports (fprintf fits).
using BSM_printer_fn = int (*)(FILE* stream, const char* format, ...);

// Once only: reads BSM_PSEUDO_VM_LIMIT (decimal, 0x hexadecimal or leading-0
// octal; unset means no limit) and the page size and granularity. The other
// entry points call it when it has not run yet.
void BSM_init_module();

// A block of exactly size bytes in pool 0 / in the given pool, or null with
// *error set (101 no memory, 104 no such pool). error may be null.
// Blocks lie below 4 GiB and are page aligned.
void* BSM_alloc(unsigned size, int* error);
void* BSM_pool_alloc(int pool, unsigned size, int* error);

// A block in pool whose size is size rounded up to a multiple of 1 MiB (a
// size of 0, or one that overflows in the rounding, gets 1 MiB); the size
// given is stored in *actual_size (may be null). Null with *error on failure.
void* BSM_pool_alloc_block(int pool, unsigned size, unsigned* actual_size, int* error);

// Frees the block starting at address: 0, 103 when no block starts there
// (nothing changes), 102 when the system refused the release.
int BSM_free(void* address);

// Creates a pool named by at most 31 characters of name (null is taken as
// empty): its number, or -1 when the pool table cannot grow.
int BSM_create_pool(const char* name);

// The name of a valid pool, or null.
const char* BSM_ask_pool_name(int pool);

// The next valid pool after pool (-2 starts at the beginning), or -2 at the end.
int BSM_next_pool(int pool);

// Fills the global statistics.
void BSM_ask_statistics(BSM_statistics* record);

// Fills one pool's statistics: 0, or 104 for an invalid pool (record untouched).
int BSM_ask_pool_statistics(int pool, BSM_pool_statistics* record);

// Starts a walk over the blocks of pool (an invalid pool yields no blocks).
void BSM_pool_init_iterator(int pool, BSM_iterator* iterator);

// Steps to the next block of the pool: true with address and length set, or
// false at the end. Blocks must not be allocated or freed during a walk.
bool BSM_pool_next_iterator(BSM_iterator* iterator);

// Whether the pool's blocks are backed up: false for every pool here.
bool BSM_is_pool_backable(int pool);

// Finds the block that contains address: true with its start, length and
// pool, or false when address lies in no block. Any out-parameter may be null.
bool BSM_find_block(const void* address, void** start, unsigned* length, int* pool);

// Writes the statistics report (global, then each valid pool) with printer.
void BSM_custom_print_statistics(FILE* stream, BSM_printer_fn printer);

// Operating-system layer: reserves and commits size bytes below 4 GiB (or
// reuses the one-block release cache), or null with *error = 101.
void* BSM_os_alloc(unsigned size, int* error);

// Releases a block (blocks up to 1 MiB wait in the release cache): 0, or 102.
int BSM_os_free(void* address, unsigned length);
