// File error codes: the -1..-183 statuses of the file layer, their texts in
// the error module's decoder registry, and the mapping of system errors.
#pragma once

#include <cstdint>

inline constexpr int32_t CFI_ERROR_BASE = 1020000;  // error number = base - code
inline constexpr int32_t CFI_ERROR_COUNT = 5000;

// Codes used by name.
enum : int32_t {
  CFI_NOT_FOUND = -1,
  CFI_EXISTS = -4,
  CFI_BAD_NAME = -5,
  CFI_NO_CWD = -7,
  CFI_NO_READ = -9,
  CFI_NO_WRITE = -10,
  CFI_NOT_OPEN = -14,
  CFI_NOT_DIRECTORY = -21,
  CFI_TOO_MANY = -22,
  CFI_EOF = -23,
  CFI_DIR_NOT_FOUND = -42,
  CFI_SYSTEM_ERROR = -59,
  CFI_DISK_FULL = -120,
  CFI_BAD_PARAMETER = -121,
  CFI_NO_MEMORY = -122,
  CFI_NAME_RANGE = -171,
  CFI_SPEC_RANGE = -172,
  CFI_BAD_MODE = -174,
};

// Registers the text table with the error module for 1020000..1024999 (once).
void CFI__init_error_decoder();

// The text of code -1..-183 ("CFI error: -N" for codes without their own);
// nullptr outside that range.
const char* CFI_error_text(int32_t code);

// A result of 0 or more is returned unchanged; for a negative one errno is
// mapped (ENOENT -1, ENOMEM -122, EEXIST -4, ENOTDIR -21, EFBIG and ENOSPC
// -120, EACCES and EROFS -10). An unmapped errno is remembered, noted in the
// system log ("CFI -59 - system error %d") and gives -59.
int32_t udSysErr(int32_t result);

// The last errno udSysErr could not map (0 when none).
int32_t CFI_ask_last_system_error();
