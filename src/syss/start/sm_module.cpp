// The storage manager's link to the error module: start-up, the reporter that
// raises each code with its message, and the decode table for 900..949.
#include "syss/start/sm_module.h"

#include <cstdio>

#include "syss/bsm/bsm.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"

namespace {

// Turns the storage manager's numeric complaints into raised errors. SM_init_module starts the
// error module, hands sm_reporter to SM_init and then registers this table, which gives a fixed
// text for a code without its address or value. When the storage manager detects a problem it
// calls sm_reporter, which picks the message by code and raises it with the details filled in.
// Codes 915 and 916 have a message there but no entry here. The zero entry with a null text closes
// the table.
constexpr ERROR_table_entry kSmDecodeTable[] = {
    {901, "Invalid address found in Storage Manager"},
    {902, "Bad size for allocation request in Storage Manager"},
    {903, "Out of memory in Storage Manager"},
    {904, "Attempt to free already free memory in Storage Manager"},
    {905, "Invalid Storage Manager mark identifier specified"},
    {906, "Invalid trailer found in Storage Manager block"},
    {907, "Storage Manager overwritten"},
    {908, "Storage Manager operation attempted on free block"},
    {909, "Bad type passed to Storage Manager"},
    {910, "Operation attempted on persistant Storage Manager block"},
    {911, "Operation attempted on transient Storage Manager block"},
    {912, "Bad state passed to Storage Manager"},
    {913, "Unexpected zero size Storage Manager block found"},
    {914, "Storage Manager corrupted"},
    {917, "Found more transient Storage Manager blocks than expected"},
    {918, "Found more persistent Storage Manager blocks than expected"},
    {919, "Storage Manager free chain corrupt"},
    {920, "Invalid storage area identifier"},
    {921, "Operation invalid on system storage area"},
    {922, "Memory block not allocated in correct area"},
    {923, "Invalid Storage Manager option specified"},
    {924, "Internal Storage Manager assertion failure"},
    {925, "SM_free disabled on this area"},
    {926, "SM_free_in_area called with inconsistent arguments"},
    {0, nullptr},
};

bool g_module_initialised = false;
// Keeps the long memory reports to one per run, however often memory runs out.
bool g_statistics_written = false;

// The name of the area numbered value, without reporting a bad number.
const char* area_name(int value) {
  // Looks for the number among the areas in use before asking for a name. Asking directly with a
  // bad number would report 920 and so enter sm_reporter again while it is still building a
  // message.
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) {
    if (a == value) {
      const char* name = SM_ask_area_name(a);
      return name != nullptr ? name : "** Unknown name **";
    }
  }
  return "** Unknown name **";
}

// The cases have no break: they count on ERROR_raise not returning, otherwise control would run on
// into the next message. What value means depends on the code, for example a byte count for 902
// and 903, an area number for 920 to 922 and an option number for 923.
void sm_reporter(int code, const void* address, int value) {
  const char* f = __FILE_NAME__;
  switch (code) {
    case 901:
      ERROR_raise(f, __LINE__, code, "Invalid address (&%p) found in integrity check", address);
    case 902:
      ERROR_raise(f, __LINE__, code, "Bad size (%d) for allocation request", value);
    case 903:
      if (!g_statistics_written) {
        // Set before the reports are written, so another 903 arising while they are produced goes
        // straight to the raise.
        g_statistics_written = true;
        FILE* log = ERROR_ask_system_log_stream();
        // Without a system log the reports go to standard error.
        if (log == nullptr) log = stderr;
        BSM_custom_print_statistics(log, std::fprintf);
        SM_custom_print_statistics(log, std::fprintf);
        // Pushes the reports out before the raise below leaves this function.
        std::fflush(log);
      }
      ERROR_raise(f, __LINE__, code, "Run out of space whilst trying to allocate block of %d bytes", value);
    case 904:
      ERROR_raise(f, __LINE__, code, "Attempt to free already free block at &%p", address);
    case 905:
      ERROR_raise(f, __LINE__, code, "Invalid mark identifier (%d) specified", value);
    case 906:
      // The value comes before the address here because the format names them in that order.
      ERROR_raise(f, __LINE__, code, "Invalid trailer (%d) found in block &%p", value, address);
    case 907:
      ERROR_raise(f, __LINE__, code, "Block (&%p) overwritten", address);
    case 908:
      ERROR_raise(f, __LINE__, code, "Operation attempted on free block (&%p)", address);
    case 909:
      ERROR_raise(f, __LINE__, code, "Bad storage type %d specified", value);
    case 910:
      ERROR_raise(f, __LINE__, code, "Operation attempted on persistant block (&%p)", address);
    case 911:
      ERROR_raise(f, __LINE__, code, "Operation attempted on transient block (&%p)", address);
    case 912:
      ERROR_raise(f, __LINE__, code, "Bad state %d found", value);
    case 913:
      ERROR_raise(f, __LINE__, code, "Impossible zero size block found (&%p)", address);
    case 914:
      // For this code value is printed as a line number, not as a size or an area.
      ERROR_raise(f, __LINE__, code, "Storage manager corrupted sm line %d", value);
    case 915:
      ERROR_raise(f, __LINE__, code, "Storage manager called when not initialised");
    case 916:
      ERROR_raise(f, __LINE__, code, "Storage manager initialisation failure");
    case 917:
      ERROR_raise(f, __LINE__, code, "Found %d more transient blocks than expected", value);
    case 918:
      ERROR_raise(f, __LINE__, code, "Found %d more persistent blocks than expected", value);
    case 919:
      ERROR_raise(f, __LINE__, code, "SM free chain corrupt sm line %d", value);
    case 920:
      ERROR_raise(f, __LINE__, code, "Invalid area identifier %d", value);
    case 921:
      ERROR_raise(f, __LINE__, code, "Can not perform operation on system area (%s %d)", area_name(value),
                  value);
    case 922:
      ERROR_raise(f, __LINE__, code, "Memory block &%p is not in area %s %d", address, area_name(value),
                  value);
    case 923:
      ERROR_raise(f, __LINE__, code, "Bad SM option %d specified", value);
    case 924:
      ERROR_raise(f, __LINE__, code, "SM assertion failure on line %d", value);
    case 925:
      ERROR_raise(f, __LINE__, code, "Attempt to use SM_free on &%p in area %s %d for which it is disabled",
                  address, area_name(value), value);
    case 926:
      ERROR_raise(f, __LINE__, code, "SM_free_in_area called for &%p which is not in area %s %d", address,
                  area_name(value), value);
    default:
      // A code without a case is still raised, with all three arguments shown, so nothing reported
      // is dropped.
      ERROR_raise(f, __LINE__, code, "Unknown error code from SM %d (address &%p in %d)", code, address,
                  value);
  }
}

}  // namespace

void SM_init_module() {
  if (g_module_initialised) return;
  g_module_initialised = true;
  // Must come before SM_init, which can already report 916 through sm_reporter and so needs the
  // error module.
  ERROR_init_module_no_log_file();
  // False means that SM_init had been called before or has just failed. In both cases the reporter
  // is put in place by hand, and the handler it replaces shows what happened: null means none was
  // set, and sm_reporter itself means this very call stored it. Only a different handler is a
  // conflict that ends the run.
  if (!SM_init(sm_reporter)) {
    SM_error_fn previous = SM_change_error_handler(sm_reporter);
    if (previous != nullptr && previous != sm_reporter) {
      ERROR_collapse(__FILE_NAME__, __LINE__, "Attempt to set up conflicting error handlers for the SM");
    }
  }
  // The count is the width of the range, giving 900 to 949, not the number of table entries. It is
  // registered even when SM_init gave false.
  ERROR_register_decoder_fn(SM_ERROR_BASE, SM_ERROR_COUNT, ERROR_decode_in_table, kSmDecodeTable);
}
