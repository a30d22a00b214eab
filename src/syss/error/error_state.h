// Error module internals shared by its source files: the module state and
// the raise helpers the handler and signal code calls.
#pragma once

#include <signal.h>

#include <cstdint>

#include "syss/error/error.h"

namespace error_internal {

constexpr int kMaxSignals = 42;
constexpr int kMessageSize = 4096;
constexpr int kMaxNameLength = 254;

struct Handler {
  ERROR_handler_fn fn;
  int kind;
  std::intptr_t value;
};

struct SignalEntry {
  int number;
  void (*handler)(int, siginfo_t*, void*);
};

struct State {
  int init_state = 0;
  bool started = false;  // once-only flag of ERROR_init_module_no_log_file
  bool exit_registered = false;
  char log_name[kMaxNameLength + 1] = {};
  ERROR_log_name_fn next_log_name = nullptr;  // set: the log is always a new file
  FILE* log_file = nullptr;                   // the opened log file itself (ERROR_system_log may be stderr)
  int keep_policy = ERROR_LOG_NONE;
  bool summary_wanted = false;
  bool header_phase = false;
  int rewind_count = 0;
  bool traceback_on = false;
  int notes = 0;
  int errors = 0;
  int internals = 0;
  int failure_code = 0;
  int signal_code = 0;
  int exception_type = 0;
  int handlers_run = 0;
  bool error_pending = false;
  bool acknowledged = false;
  char last_file[256] = {};
  int last_line = -1;
  char last_message[kMessageSize] = {};
  Handler handlers[ERROR_MAX_HANDLERS] = {};
  int depth = 0;
  SignalEntry signals[kMaxSignals] = {};
  int signal_count = 0;
  ERROR_note_handler_fn note_handler = nullptr;
  ERROR_suppressor_fn suppressor = nullptr;
  ERROR_signal_resetter_fn signal_resetter = nullptr;
  ERROR_signal_handler_fn signal_hook = nullptr;
  ERROR_handler_fn debug_handler = nullptr;
  int debug_value = 0;
  int collapse_depth = 0;
  int trace_depth = 0;
};

// The module's state: one per process.
extern State g;

// Collapse and internal-error raises with a printf format.
[[noreturn]] void collapse_text(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void internal_text(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Runs the recovery handlers for a raise of the given type.
[[noreturn]] void run_handlers(int type);
// Raises a plain error of the given type; logged: already written to the log.
[[noreturn]] void raise_plain(int type, const char* file, int line, int code, bool logged, const char* format,
                              ...);
// Installs the module's handler for a signal; false when it cannot.
bool install_signal(int number);

}  // namespace error_internal
