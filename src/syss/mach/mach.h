// Machine description: identity of the host, basic type layout, page size,
// the run-time checking level and 16-bit conversion between representations.
#pragma once

#include <cstdint>

// Host identity. The environment file's "#if" lines are matched against
// MACH_OS (in all its characters or in all but the last).
inline constexpr const char kMachMachineName[] = "x86-64/Linux";
inline constexpr const char kMachOsName[] = "x86_64lnx";

// Data representation of a machine: byte order (0 most significant byte
// first, 1 least significant first), float and double formats (0 IEEE,
// 1 VAX, 2 DG/IBM) and character set (0 ASCII, 1 EBCDIC). 16 bytes.
struct MACH_representation {
  int byte_order;
  int float_format;
  int double_format;
  int char_set;
};

// One entry of the representation table: the representation and its
// four-character machine code (not terminated).
struct MACH_representation_entry {
  MACH_representation rep;
  char code[4];
};

// Alignment and size in bytes of one basic type.
struct MACH_type_info {
  int alignment;
  int size;
};

inline constexpr int kMachTypeCount = 12;
inline constexpr int kMachRepresentationCount = 16;

// The description, filled by MACH_init_module.
extern const char* MACH_machine_name;    // "x86-64/Linux"
extern const char* MACH_OS;              // "x86_64lnx"
extern int MACH__local_machine;          // 15
extern bool MACH_stack_grows_up;         // false
extern std::uintptr_t MACH__stack_base;  // 2000 bytes above MACH_init_module's frame
extern MACH_type_info MACH_type_information[kMachTypeCount];
extern int MACH_struct_alignment;  // 1
extern int MACH_union_alignment;   // 1
extern int MACH_max_alignment;     // 8
extern int MACH__checking_level;   // 0, 1 or 2
extern int MACH__source;           // representation index of the conversion source
extern int MACH__dest;             // representation index of the conversion destination
extern const MACH_representation_entry MACH_representations[kMachRepresentationCount];

// Once only: fills the description, sets the conversion local -> local and
// the checking level to 0. Later calls do nothing.
void MACH_init_module();

// Reads the environment variable name; its exact values "0", "1" and "2"
// set the checking level, any other value leaves it. Returns the value, or
// null when the variable is unset (or name is null).
const char* MACH_set_checking_from_env(const char* name);

// The current checking level (MACH__checking_level).
int MACH_ask_checking_level();

// The page size and the virtual-memory allocation granularity in bytes, asked
// of the system on every call (both the page size on Linux).
long MACH_ask_page_size();
long MACH_ask_allocation_size();

// The local representation index (15).
int MACH_ask_local_machine();

// Sets the current conversion to (*source, *destination). Each record is
// looked up among table entries 0 to 14 and its index recorded in
// MACH__source / MACH__dest when found (else the previous index stays).
// Returns true when the two records differ, that is when data must be
// converted.
bool MACH_set_conversion(const MACH_representation* source, const MACH_representation* destination);

// Copies the current conversion records out.
void MACH_get_conversion(MACH_representation* source, MACH_representation* destination);

// Swaps the bytes of *value when source and destination byte orders differ.
void MACH_convert_short(std::int16_t* value);

// MACH_convert_short for count consecutive values; count <= 0 does nothing.
void MACH_convert_shorts(int count, std::int16_t* buffer);

// Platform queries used by the queue and job commands to pick their variant:
// mach_ftn_is_unix_ answers 1 on Linux (0 after
// MACH_set_platform_for_test(false)); mach_ftn_is_vms_ always 0.
int mach_ftn_is_unix_();
int mach_ftn_is_vms_();

// Test hook: makes mach_ftn_is_unix_ answer 1 (is_unix) or 0, so that tests
// can run the Windows NT variants of the commands in-process. Restore with
// MACH_set_platform_for_test(true).
void MACH_set_platform_for_test(bool is_unix);

// The code set of the run (a small number, -1 when unknown), stored by
// start-up; OM_ask_session_codeset returns it (-1 before any set).
void OM_set_session_codeset(int codeset);
int OM_ask_session_codeset();
