// Storage manager: the runtime's general-purpose allocator. Areas of blocks
// with boundary tags, carved from chunks of the basic storage pools.
#pragma once

#include <cstdio>

// Error codes reported through the error callback (code, address, value).
inline constexpr int SM_ERR_INVALID_ADDRESS = 901;
inline constexpr int SM_ERR_BAD_SIZE = 902;
inline constexpr int SM_ERR_OUT_OF_MEMORY = 903;
inline constexpr int SM_ERR_ALREADY_FREE = 904;
inline constexpr int SM_ERR_BAD_MARK = 905;
inline constexpr int SM_ERR_BAD_TRAILER = 906;
inline constexpr int SM_ERR_OVERWRITTEN = 907;
inline constexpr int SM_ERR_FREE_BLOCK = 908;
inline constexpr int SM_ERR_BAD_TYPE = 909;
inline constexpr int SM_ERR_PERSISTENT_BLOCK = 910;
inline constexpr int SM_ERR_TRANSIENT_BLOCK = 911;
inline constexpr int SM_ERR_BAD_STATE = 912;
inline constexpr int SM_ERR_ZERO_SIZE = 913;
inline constexpr int SM_ERR_CORRUPTED = 914;
inline constexpr int SM_ERR_NOT_INITIALISED = 915;
inline constexpr int SM_ERR_INIT_FAILED = 916;
inline constexpr int SM_ERR_MORE_TRANSIENT = 917;
inline constexpr int SM_ERR_MORE_PERSISTENT = 918;
inline constexpr int SM_ERR_FREE_CHAIN = 919;
inline constexpr int SM_ERR_BAD_AREA = 920;
inline constexpr int SM_ERR_SYSTEM_AREA = 921;
inline constexpr int SM_ERR_WRONG_AREA = 922;
inline constexpr int SM_ERR_BAD_OPTION = 923;
inline constexpr int SM_ERR_ASSERTION = 924;
inline constexpr int SM_ERR_FREE_DISABLED = 925;
inline constexpr int SM_ERR_FREE_IN_AREA = 926;

inline constexpr int SM_ERROR_BASE = 900;  // decoder range registered by SM_init_module (syss/start)
inline constexpr int SM_ERROR_COUNT = 50;

inline constexpr int SM_TRANSIENT_AREA = 0;
inline constexpr int SM_PERSISTENT_AREA = 1;
inline constexpr int SM_ANY_AREA = -2;  // SM_free_in_area: any area that allows SM_free

// Option numbers (SM_OPTIONS letters "C", "P", "F").
inline constexpr int SM_OPTION_CHECK = 0;
inline constexpr int SM_OPTION_PERSISTENT = 1;
inline constexpr int SM_OPTION_FILL = 2;

// Histogram selectors of SM_ask_current_usage.
inline constexpr int SM_TYPE_PERSISTENT = 1;  // all areas but 0
inline constexpr int SM_TYPE_TRANSIENT = 2;   // area 0
inline constexpr int SM_TYPE_ALL = 4;         // every area
inline constexpr int SM_STATE_ALLOCATED = 1;
inline constexpr int SM_STATE_FREE = 2;
inline constexpr int SM_STATE_BOTH = 3;

// Called for every detected misuse or exhaustion; the operation then gives
// null or does nothing.
using SM_error_fn = void (*)(int code, const void* address, int value);

// printf-like writer used by the statistics report (fprintf fits).
using SM_printer_fn = int (*)(FILE* stream, const char* format, ...);

// Fourteen figures, in this order. "From BSM" figures are the byte counts of
// the areas' pools.
struct SM_statistics {
  int persistent_bytes_in_use;
  int persistent_bytes_with_overhead;
  int persistent_bytes_from_bsm;
  int persistent_allocs;
  int persistent_frees;
  int persistent_max_bytes_in_use;
  int persistent_max_bytes_from_bsm;
  int transient_bytes_in_use;
  int transient_bytes_with_overhead;
  int transient_bytes_from_bsm;
  int transient_allocs;
  int transient_frees;
  int transient_max_bytes_in_use;
  int transient_max_bytes_from_bsm;
};

// The initialisation proper: stores the callback (may be null: start-up
// complaints then go to standard error), initialises the machine
// description, the pools and the stack-debug settings, creates the two
// system areas and reads SM_OPTIONS. False when already done or on failure.
bool SM_init(SM_error_fn callback);

// Installs callback; returns the previous one.
SM_error_fn SM_change_error_handler(SM_error_fn callback);

// A block of size bytes in the transient area (0) / the persistent area (1),
// 8-byte aligned and below 4 GiB. Null for size 0 (no report), null after
// reporting 902 for a negative size or 903 when memory runs out (its value
// is the request as the area saw it: size plus the 8-byte link record of a
// transient block). Before initialisation 915 (916 after a failed one) is
// reported first, then 903.
void* SM_alloc(int size);
void* SM_alloc_persistent(int size);

// Frees a block of any area; null is ignored. Misuse is reported (904 block
// already free, 906 trailer names no area, 901 address in no chunk, 925)
// and nothing is freed.
void SM_free(void* address);

// Frees a block that must belong to area (926 otherwise; -2 as SM_free).
void SM_free_in_area(int area, void* address);

// Resizes a persistent block (see the contract of each case): null address
// allocates, size 0 frees and gives null; otherwise the same or a new
// address with the smaller of the two sizes kept. 922 for a block of another
// area, 908 for a free block, 902 for a negative size: null.
void* SM_realloc_persistent(void* address, int size);

// Creates an area with its own pool named name: its number, or -1 after
// reporting 903.
int SM_create_area(const char* name, int initial_size);

// The name of the area's pool, or null after reporting 920.
const char* SM_ask_area_name(int area);

// The next area in use after area (-2 starts from the beginning), -2 at the end.
int SM_next_area(int area);

// Statistics of all areas (area 0 the transient half, the others summed into
// the persistent half) / of one area (one half; 920 for an invalid area).
void SM_ask_statistics(SM_statistics* record);
void SM_ask_area_statistics(int area, SM_statistics* record);

// Size histogram: counts[i] gets the blocks with bounds[i] <= size <
// bounds[i+1] (the last bucket open), *largest the largest size. type 1
// persistent areas, 2 transient, 4 all (909 otherwise); state 1 allocated,
// 2 free, 3 both (912 otherwise).
void SM_ask_current_usage(int count, const int* bounds, long* counts, long* largest, int type, int state);
void SM_ask_area_current_usage(int area, int count, const int* bounds, long* counts, long* largest,
                               int state);

// Writes the statistics report with printer.
void SM_custom_print_statistics(FILE* stream, SM_printer_fn printer);

// Option flags 0, 1, 2 (923 for any other number; SM_ask_option then gives
// false). Options 1 and 2 can be on only while option 0 is on.
void SM_set_option(int option, bool on);
bool SM_ask_option(int option);
