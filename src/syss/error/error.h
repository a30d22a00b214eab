// Error module: the per-run system log, notes and raised errors, the stack of
// recovery handlers, signal catching and the registry of error-number decoders.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Exception types carried by a raise.
inline constexpr int ERROR_ESCAPE = 1;
inline constexpr int ERROR_ERROR = 2;

// Log keep policies (ERROR_set_log_file_status).
inline constexpr int ERROR_LOG_NONE = 0;              // left alone at the end of the run
inline constexpr int ERROR_LOG_KEEP = 1;              // kept
inline constexpr int ERROR_LOG_KEEP_IF_REPORTED = 2;  // kept if a note or an error was counted
inline constexpr int ERROR_LOG_KEEP_IF_ERRORS = 3;    // kept if an error was counted

// Special error codes. A raise with code 0 is taken as ERROR_CODE_INTERNAL;
// a negative code is a signal number turned into an error.
inline constexpr int ERROR_CODE_INTERNAL = 65;
inline constexpr int ERROR_CODE_USER_ABORT = 66;

// Handler kinds: escape handlers run for escapes and errors, error handlers
// for errors only.
inline constexpr int ERROR_HANDLER_ESCAPE = 1;
inline constexpr int ERROR_HANDLER_ERROR = 2;
inline constexpr int ERROR_MAX_HANDLERS = 1024;

// A recovery handler, called as fn(failure code, value). It recovers by
// calling ERROR_longjump (value is then the jump buffer); if it returns, the
// next lower handler runs.
using ERROR_handler_fn = void (*)(int code, std::intptr_t value);
// Called first by every note with the caller's file, line, format and arguments.
using ERROR_note_handler_fn = void (*)(const char* file, int line, const char* format, va_list args);
// Asked for every raise that would be logged; true makes the raise quiet.
using ERROR_suppressor_fn = bool (*)(int code);
// Called first in every caught signal (start-up sets fpinit_).
using ERROR_signal_resetter_fn = void (*)();
// Called with the signal number once the handler is re-established; an answer
// of 0 ends the handling and execution resumes, anything else raises.
using ERROR_signal_handler_fn = int (*)(int signal);
// A decoder: the text for code, or null.
using ERROR_decoder_fn = const char* (*)(int code, const void* data);

// One entry of a decode table; a table ends with an entry of code 0.
struct ERROR_table_entry {
  int code;
  const char* text;
};

// The log stream; null until the log is opened (or redirected to stderr).
extern FILE* ERROR_system_log;

// Set-up and shutdown --------------------------------------------------------

// Once only: signals, counters, the TRACEBACK setting ("ON"/"on", "OFF"/"off"),
// trace output to stderr, ERROR_exit_module at process exit. State becomes 1.
void ERROR_init_module_no_log_file();
// Performs the above if needed, opens the system log (name from
// ERROR_set_system_log, else "system_log") and writes its header. State 2.
// A log that cannot be created ends the run with status 1.
void ERROR_init_module();
// End-of-run processing: keeps or deletes the log by the keep policy, writes
// the closing line and the summary. A second call does nothing.
void ERROR_exit_module();
// Stores the log name when name is non-null and 1 to 254 characters long.
void ERROR_set_system_log(const char* name);
// The next name to try for the system log when the last one exists already;
// null when there is none.
using ERROR_log_name_fn = const char* (*)();
// Makes the system log a new file: ERROR_init_module then creates it with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and while the name exists takes the
// next one from next_name (at most ERROR_LOG_NAME_TRIES names in all)
// before the failure path. Without it the log is created or truncated, but
// never through a symbolic link, mode 0600.
void ERROR_set_log_name_source(ERROR_log_name_fn next_name);
inline constexpr int ERROR_LOG_NAME_TRIES = 100;
// The stored log name ("" until set).
const char* ERROR_ask_system_log();
// ERROR_system_log.
FILE* ERROR_ask_system_log_stream();
// Stores the keep policy and asks for the end-of-run summary on stderr.
void ERROR_set_log_file_status(int policy);
int ERROR_ask_log_file_status();
// Whether logged errors and notes are followed by a stack trace.
void ERROR_set_traceback(bool on);
bool ERROR_ask_traceback();

// Reporting ------------------------------------------------------------------

// Logs a note (label "NOTE::") and returns.
void ERROR_note(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ERROR_vnote(const char* file, int line, const char* format, va_list args);
// Logs and raises an error of type ERROR_ERROR with code; runs the handlers.
// Returns only by a handler's ERROR_longjump; with no recovery the run ends
// with exit status 1.
[[noreturn]] void ERROR_raise(const char* file, int line, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void ERROR_vraise(const char* file, int line, int code, const char* format, va_list args);
// Raises code ERROR_CODE_INTERNAL, logged.
[[noreturn]] void ERROR_internal(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void ERROR_vinternal(const char* file, int line, const char* format, va_list args);
// Raises an error of type ERROR_ERROR, unlogged unless the code is always
// logged (negative codes, 65, 4, 11).
[[noreturn]] void ERROR_exception(const char* file, int line, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void ERROR_vexception(const char* file, int line, int code, const char* format, va_list args);
// Raises an escape (type ERROR_ESCAPE) with the message "escape".
[[noreturn]] void ERROR_escape(const char* file, int line, int code);
// Raises ERROR_CODE_USER_ABORT with the message "user abort", unlogged.
[[noreturn]] void ERROR_user_abort(const char* file, int line);
// Logs a fatal error (label "COLLAPSE::", always with a stack trace) and ends
// the process with status 1.
[[noreturn]] void ERROR_collapse(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void ERROR_vcollapse(const char* file, int line, const char* format, va_list args);
// Writes formatted text to the system log and flushes it. Returns the number
// of characters written, negative on a write error (the log is then rewound
// to byte 1536 and marked; during the header the run ends with status 1).
int lprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vlprintf(const char* format, va_list args);

// Recovery -------------------------------------------------------------------
//
// Recovery pattern (no objects with destructors may live in the frames
// between the setjmp and the raise):
//   std::jmp_buf jb;
//   if (setjmp(jb) == 0) {
//     int h = ERROR_set_handler(ERROR_longjump_handler, reinterpret_cast<std::intptr_t>(jb));
//     ... work that may raise ...
//     ERROR_cancel_handler(h);
//   } else { ... recovered; the handler is already removed ... }

// Pushes an error handler; returns the new depth (the handler's number).
int ERROR_set_handler(ERROR_handler_fn fn, std::intptr_t value);
// Pushes an escape handler; returns the new depth.
int ERROR_set_escape_handler(ERROR_handler_fn fn, std::intptr_t value);
// With 1 <= number <= depth removes that handler and all above it; otherwise
// writes a note and changes nothing.
void ERROR_cancel_handler(int number);
// Current handler depth.
int ERROR_ask_handler_depth();
// Resets the handlers-run count and jumps to buf with value 1.
[[noreturn]] void ERROR_longjump(std::jmp_buf buf);
// Ready-made handlers: call ERROR_longjump with value as the jump buffer.
[[noreturn]] void ERROR_longjump_handler(int code, std::intptr_t value);
[[noreturn]] void ERROR__default_handler(int code, std::intptr_t value);
// Marks the pending error handled (one error less in the count).
void ERROR_acknowledge_handled();
// Cancels an acknowledgement and runs the remaining handlers again.
[[noreturn]] void ERROR_reraise();

// Queries and hooks ----------------------------------------------------------

int ERROR_ask_failure_code();  // absolute value of the last raise's code
void ERROR_set_failure_code(int code);
int ERROR_ask_signal_code();     // code word of the last signal
int ERROR_ask_exception_type();  // ERROR_ESCAPE or ERROR_ERROR, 0 before any raise
void ERROR_ask_statistics(int* notes, int* errors, int* internal_errors);
// Copies the last error record out: file (up to file_size - 1 characters;
// the record holds the last 255), line (-1 before any raise), message.
// Null outputs are skipped.
void ERROR_ask_last_error(char* file, std::size_t file_size, int* line, char* message,
                          std::size_t message_size);
void ERROR_set_note_handler(ERROR_note_handler_fn fn);
void ERROR_cancel_note_handler();
void ERROR_set_error_suppressor(ERROR_suppressor_fn fn);
void ERROR_set_signal_resetter(ERROR_signal_resetter_fn fn);
void ERROR_set_signal_handler(ERROR_signal_handler_fn fn);
ERROR_signal_handler_fn ERROR_ask_signal_handler();
// Called as fn(failure code, value) before the handlers run for every error.
void ERROR_set_debug_handler(ERROR_handler_fn fn, int value);
void ERROR_ask_debug_handler(ERROR_handler_fn* fn, int* value);

// Error numbers --------------------------------------------------------------

// Appends the range [base, base + count) with its decoder (memory from the
// storage manager's persistent area). A count above 5000 is noted first.
void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn decoder, const void* data);
// Text for code: the built-in table for 1..66, else the first range whose
// decoder answers; null when none does.
const char* ERROR_decode(int code);
// Decoder over a table of ERROR_table_entry ended by code 0 (data is the table).
const char* ERROR_decode_in_table(int code, const void* table);
// Base of the first range holding code; 0 for 1..66 and unregistered codes.
int ERROR_ask_base(int code);

// Signal entry: what a caught signal does (see ERROR_signal_handler_fn).
void general_fault_handler(int signal, int code);
