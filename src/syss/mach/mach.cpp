// Machine description of the x86-64 Linux host and 16-bit conversion between
// data representations.
#include "syss/mach/mach.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Keeps the process-wide machine description in globals and swaps 16-bit values between byte
// orders. MACH_init_module fills the description once and makes the conversion local to local;
// MACH_set_conversion then replaces the two stored records, whose byte orders the convert
// functions compare on each call. Because the first initialisation also clears the checking level,
// MACH_set_checking_from_env has to come after it.
const char* MACH_machine_name = kMachMachineName;
const char* MACH_OS = kMachOsName;
int MACH__local_machine = 15;
bool MACH_stack_grows_up = false;
std::uintptr_t MACH__stack_base = 0;
MACH_type_info MACH_type_information[kMachTypeCount] = {};
int MACH_struct_alignment = 1;
int MACH_union_alignment = 1;
int MACH_max_alignment = 8;
int MACH__checking_level = 0;
int MACH__source = 15;
int MACH__dest = 15;

// Different entries can hold equal records: 7 and 12 to 15 are all {1, 0, 0, 0}, so a record alone
// does not identify an index.
const MACH_representation_entry MACH_representations[kMachRepresentationCount] = {
    {{0, 0, 0, 0}, {' ', ' ', ' ', ' '}}, {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}},
    {{1, 1, 1, 0}, {'D', 'E', 'C', ' '}}, {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}},
    {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}}, {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}},
    {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}}, {{1, 0, 0, 0}, {'U', 'L', 'T', ' '}},
    {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}}, {{0, 2, 2, 0}, {'D', 'G', ' ', ' '}},
    {{0, 2, 2, 1}, {'I', 'B', 'M', ' '}}, {{0, 0, 0, 0}, {'U', 'N', 'X', ' '}},
    {{1, 0, 0, 0}, {'U', 'L', 'T', ' '}}, {{1, 0, 0, 0}, {'U', 'L', 'T', ' '}},
    {{1, 0, 0, 0}, {'U', 'L', 'T', ' '}}, {{1, 0, 0, 0}, {'U', 'L', 'T', ' '}},
};

namespace {

// Basic type table: alignment and size of types 0 to 11 (10 and 11 unused).
constexpr MACH_type_info kTypeTable[kMachTypeCount] = {
    {1, 1}, {1, 1}, {2, 2}, {4, 4}, {4, 4}, {4, 4}, {8, 8}, {1, 1}, {2, 8}, {4, 4}, {0, 0}, {0, 0},
};

bool g_initialised = false;
bool g_is_unix = true;
int g_session_codeset = -1;
MACH_representation g_source = MACH_representations[15].rep;
MACH_representation g_dest = MACH_representations[15].rep;

bool same_rep(const MACH_representation& a, const MACH_representation& b) {
  return a.byte_order == b.byte_order && a.float_format == b.float_format &&
         a.double_format == b.double_format && a.char_set == b.char_set;
}

// Index of the first of table entries 0 to 14 equal to rep, or -1.
int find_rep(const MACH_representation& rep) {
  // The first match wins: the local record {1, 0, 0, 0} gives 7, so MACH__source and MACH__dest
  // are 7 after MACH_init_module, while MACH__local_machine is 15.
  for (int i = 0; i < 15; ++i) {
    if (same_rep(MACH_representations[i].rep, rep)) return i;
  }
  return -1;
}

// The shift works on a promoted int, so the cast must drop the high bits: 0x1234 gives 0x123400 |
// 0x12 = 0x123412, then 0x3412.
std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); }

}  // namespace

// Kept out of line so that frame address 0 means this function's own frame, not that of a caller
// it was inlined into.
__attribute__((noinline)) void MACH_init_module() {
  if (g_initialised) return;
  g_initialised = true;
  std::memcpy(MACH_type_information, kTypeTable, sizeof kTypeTable);
  int max_align = 1;
  // Takes the largest alignment in the table, 8 from type 6.
  for (const MACH_type_info& t : kTypeTable) max_align = t.alignment > max_align ? t.alignment : max_align;
  MACH_max_alignment = max_align;
  MACH_struct_alignment = 1;
  MACH_union_alignment = 1;
  MACH_stack_grows_up = false;
  // The stack grows down: its origin lies above this frame.
  MACH__stack_base = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 2000;
  MACH__local_machine = 15;
  MACH__checking_level = 0;
  const MACH_representation& local = MACH_representations[MACH__local_machine].rep;
  MACH_set_conversion(&local, &local);
}

const char* MACH_set_checking_from_env(const char* name) {
  if (name == nullptr) return nullptr;
  const char* value = std::getenv(name);
  if (value == nullptr) return nullptr;
  // An empty value stops at the first test, before value[1] is read. "2" gives level 2; "10" fails
  // the terminator test and leaves the level alone, yet is still returned.
  if (value[0] >= '0' && value[0] <= '2' && value[1] == '\0') MACH__checking_level = value[0] - '0';
  return value;
}

int MACH_ask_checking_level() { return MACH__checking_level; }

long MACH_ask_page_size() {
  long v = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; 4096 is used then.
  return v > 0 ? v : 4096;
}

long MACH_ask_allocation_size() {
  // mmap places and sizes regions in whole pages.
  return MACH_ask_page_size();
}

int MACH_ask_local_machine() { return MACH__local_machine; }

bool MACH_set_conversion(const MACH_representation* source, const MACH_representation* destination) {
  if (source == nullptr || destination == nullptr) return false;
  // The records are copied, so the caller's need not outlive the call, and they govern the
  // conversion even when find_rep finds no index.
  g_source = *source;
  g_dest = *destination;
  int s = find_rep(g_source);
  if (s >= 0) MACH__source = s;
  int d = find_rep(g_dest);
  if (d >= 0) MACH__dest = d;
  return !same_rep(g_source, g_dest);
}

void MACH_get_conversion(MACH_representation* source, MACH_representation* destination) {
  if (source != nullptr) *source = g_source;
  if (destination != nullptr) *destination = g_dest;
}

void MACH_convert_short(std::int16_t* value) {
  // Only byte order counts here: records differing just in float format make MACH_set_conversion
  // return true, but shorts stay as they are.
  if (value == nullptr || g_source.byte_order == g_dest.byte_order) return;
  *value = static_cast<std::int16_t>(swap16(static_cast<std::uint16_t>(*value)));
}

void MACH_convert_shorts(int count, std::int16_t* buffer) {
  if (buffer == nullptr || count <= 0 || g_source.byte_order == g_dest.byte_order) return;
  for (int i = 0; i < count; ++i)
    buffer[i] = static_cast<std::int16_t>(swap16(static_cast<std::uint16_t>(buffer[i])));
}

int mach_ftn_is_unix_() { return g_is_unix ? 1 : 0; }

int mach_ftn_is_vms_() { return 0; }

// MACH_init_module does not touch this flag, so a setting lasts until the next call here.
void MACH_set_platform_for_test(bool is_unix) { g_is_unix = is_unix; }

void OM_set_session_codeset(int codeset) { g_session_codeset = codeset; }

int OM_ask_session_codeset() { return g_session_codeset; }
