// File error codes: texts of the -1..-183 statuses, their registration with
// the error module, and the mapping of failed system calls.
#include "syss/cfix/fmerr.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "syss/error/error.h"

namespace {

constexpr int kCodes = 183;

struct OwnText {
  int32_t code;
  const char* text;
};

constexpr OwnText kOwnTexts[] = {
    {-1, "File not found"},
    {-2, "Open for read access"},
    {-3, "Open for write access"},
    {-4, "File already exists"},
    {-5, "Invalid file name"},
    {-6, "Invalid path name"},
    {-7, "Cannot set current directory"},
    {-9, "No read access"},
    {-10, "No write access"},
    {-11, "No supervisor access"},
    {-13, "Privilege violation"},
    {-14, "File not open"},
    {-15, "Directory not empty"},
    {-16, "File in use"},
    {-20, "Directory not open"},
    {-21, "File is not a directory"},
    {-22, "Too many files open"},
    {-23, "End of file on read"},
    {-29, "Disk I/O system error"},
    {-37, "Invalid string length"},
    {-38, "Invalid file format"},
    {-39, "Already initialized"},
    {-42, "Directory not found"},
    {-44, "Level too deep"},
    {-70, "Stale NFS handle"},
    {-71, "Network timed out"},
    {-96, "Conversion error"},
    {-120, "Disk full"},
    {-121, "Bad parameter"},
    {-122, "Out of memory"},
    {-123, "Invalid request"},
    {-142, "Not initialized"},
    {-143, "Parameter too big"},
    {-149, "Not a text file"},
    {-150, "Not a part file"},
    {-151, "No write access"},
    {-153, "Editor file not initialized."},
    {-157, "Unexpected end of file"},
    {-158, "No more records"},
    {-171, "Filename out of range"},
    {-172, "Filespec out of range"},
    {-174, "Invalid open mode"},
    {-177, "Invalid copy mode"},
    {-178, "Cannot get process id"},
    {-179, "Cannot set return status"},
    {-180, "Cannot get return status"},
    {-181, "Operation failed"},
    {-182, "Illegal format"},
    {-183, "Part file is a pre-V9 file"},
};
static_assert(std::size(kOwnTexts) == 49);

struct ErrnoCode {
  int err;
  int32_t code;
};

// Searched in order; the first match gives the code.
constexpr ErrnoCode kErrnoMap[] = {
    {ENOENT, -1},  {ENOMEM, -122}, {EEXIST, -4},  {ENOTDIR, -21},
    {EFBIG, -120}, {ENOSPC, -120}, {EACCES, -10}, {EROFS, -10},
};

// The decode table: one {error number, text} pair per code and a terminator.
struct Table {
  std::array<std::array<char, 16>, kCodes> generic{};
  std::array<ERROR_table_entry, kCodes + 1> entries{};
  Table() {
    for (int n = 1; n <= kCodes; ++n) {
      const char* text = nullptr;
      for (const OwnText& t : kOwnTexts) {
        if (t.code == -n) text = t.text;
      }
      if (text == nullptr) {
        std::snprintf(generic[n - 1].data(), generic[n - 1].size(), "CFI error: %d", -n);
        text = generic[n - 1].data();
      }
      entries[n - 1] = {CFI_ERROR_BASE + n, text};
    }
    entries[kCodes] = {0, nullptr};
  }
};

const Table& table() {
  static const Table t;
  return t;
}

bool g_decoder_registered = false;
int32_t g_last_system_error = 0;

}  // namespace

void CFI__init_error_decoder() {
  if (g_decoder_registered) return;
  g_decoder_registered = true;
  ERROR_register_decoder_fn(CFI_ERROR_BASE, CFI_ERROR_COUNT, ERROR_decode_in_table, table().entries.data());
}

const char* CFI_error_text(int32_t code) {
  if (code > -1 || code < -kCodes) return nullptr;
  return table().entries[static_cast<std::size_t>(-code - 1)].text;
}

int32_t udSysErr(int32_t result) {
  if (result >= 0) return result;
  const int err = errno;
  for (const ErrnoCode& m : kErrnoMap) {
    if (m.err == err) return m.code;
  }
  g_last_system_error = err;
  ERROR_note("uderr", 121, "CFI -59 - system error %d", err);
  return CFI_SYSTEM_ERROR;
}

int32_t CFI_ask_last_system_error() { return g_last_system_error; }
