// Error module: the recovery handler stack, the module's queries and
// settings, and the fault handler that turns a signal into a raise.
#include <csetjmp>
#include <cstdio>

#include "syss/error/error.h"
#include "syss/error/error_state.h"

using namespace error_internal;

// Maintains the stack of recovery handlers and turns caught signals into raises. Setting a handler
// pushes an entry and returns the new depth, which is later the number used to cancel it; a raise
// pops entries through run_handlers until one jumps to its recovery point. The acknowledge and
// reraise calls act on the error last raised and keep its count correct. Everything works on the
// shared state g, so the module must be initialised before a handler is set.
int ERROR_set_handler(ERROR_handler_fn fn, std::intptr_t value) {
  if (!g.started)
    collapse_text(__FILE_NAME__, __LINE__, "attempt to set error handler before initialising ERROR module");
  if (g.depth >= ERROR_MAX_HANDLERS)
    internal_text(__FILE_NAME__, __LINE__, "trying to set too many error handlers");
  g.handlers[g.depth++] = {fn, ERROR_HANDLER_ERROR, value};
  return g.depth;
}

int ERROR_set_escape_handler(ERROR_handler_fn fn, std::intptr_t value) {
  if (!g.started)
    collapse_text(__FILE_NAME__, __LINE__,
                  "attempt to set exception handler before initialising ERROR module");
  if (g.depth >= ERROR_MAX_HANDLERS)
    collapse_text(__FILE_NAME__, __LINE__, "trying to set too many error handlers");
  g.handlers[g.depth++] = {fn, ERROR_HANDLER_ESCAPE, value};
  return g.depth;
}

void ERROR_cancel_handler(int number) {
  if (number < 1 || number > g.depth) {
    ERROR_note(__FILE_NAME__, __LINE__, "attempt to cancel bad handler %d, should be between 1 and %d",
               number, g.depth);
    return;
  }
  // Cancelling 2 at depth 5 leaves depth 1, so handlers 2 to 5 go together. An inner handler that
  // was left behind is removed with the outer one.
  g.depth = number - 1;
}

int ERROR_ask_handler_depth() { return g.depth; }

void ERROR_longjump(std::jmp_buf buf) {
  // A recovery starts a new count; otherwise handlers from separate, successfully handled errors
  // would add up to the limit in run_handlers.
  g.handlers_run = 0;
  std::longjmp(buf, 1);
}

void ERROR_longjump_handler(int, std::intptr_t value) {
  // The value is the address of the jump buffer. The function that called setjmp must still be
  // active when the jump is made.
  ERROR_longjump(*reinterpret_cast<std::jmp_buf*>(value));
}

void ERROR__default_handler(int, std::intptr_t value) {
  ERROR_longjump(*reinterpret_cast<std::jmp_buf*>(value));
}

void ERROR_acknowledge_handled() {
  // Quiet errors and escapes are not pending, so acknowledging them changes nothing. The flag
  // stays set after an acknowledgement, which is how a second one for the same error is noticed.
  if (!g.error_pending) return;
  if (g.acknowledged) internal_text(__FILE_NAME__, __LINE__, "You can not acknowledge the same error twice");
  g.acknowledged = true;
  --g.errors;
  lprintf(">>>> last error successfully handled and acknowledged\n");
}

void ERROR_reraise() {
  // The error is unhandled again, so the subtraction made by the acknowledgement is undone before
  // the remaining handlers run with the stored type.
  if (g.acknowledged) {
    ++g.errors;
    g.acknowledged = false;
    lprintf(">>>> cancelling last error acknowledgement on ERROR_reraise\n");
  }
  run_handlers(g.exception_type);
}

int ERROR_ask_failure_code() { return g.failure_code; }
void ERROR_set_failure_code(int code) { g.failure_code = code; }
int ERROR_ask_signal_code() { return g.signal_code; }
int ERROR_ask_exception_type() { return g.exception_type; }

void ERROR_ask_statistics(int* notes, int* errors, int* internal_errors) {
  if (notes != nullptr) *notes = g.notes;
  if (errors != nullptr) *errors = g.errors;
  if (internal_errors != nullptr) *internal_errors = g.internals;
}

void ERROR_ask_last_error(char* file, std::size_t file_size, int* line, char* message,
                          std::size_t message_size) {
  if (file != nullptr && file_size > 0) std::snprintf(file, file_size, "%s", g.last_file);
  if (line != nullptr) *line = g.last_line;
  if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "%s", g.last_message);
}

void ERROR_set_note_handler(ERROR_note_handler_fn fn) { g.note_handler = fn; }
void ERROR_cancel_note_handler() { g.note_handler = nullptr; }
void ERROR_set_error_suppressor(ERROR_suppressor_fn fn) { g.suppressor = fn; }
void ERROR_set_signal_resetter(ERROR_signal_resetter_fn fn) { g.signal_resetter = fn; }
void ERROR_set_signal_handler(ERROR_signal_handler_fn fn) { g.signal_hook = fn; }
ERROR_signal_handler_fn ERROR_ask_signal_handler() { return g.signal_hook; }

void ERROR_set_debug_handler(ERROR_handler_fn fn, int value) {
  g.debug_handler = fn;
  g.debug_value = value;
}

void ERROR_ask_debug_handler(ERROR_handler_fn* fn, int* value) {
  if (fn != nullptr) *fn = g.debug_handler;
  if (value != nullptr) *value = g.debug_value;
}

void general_fault_handler(int signal, int code) {
  g.signal_code = code;
  if (g.signal_resetter != nullptr) g.signal_resetter();
  int slot = -1;
  for (int i = 0; i < g.signal_count; ++i) {
    if (g.signals[i].number == signal) {
      slot = i;
      break;
    }
  }
  if (slot < 0) collapse_text(__FILE_NAME__, __LINE__, "trying to reestablish an unknown signal %d", signal);
  // Delivery has reset the signal to its default action, so the handler goes back in before the
  // hook or a recovery can leave this function.
  if (!install_signal(signal))
    collapse_text(__FILE_NAME__, __LINE__, "Got error trying to set signal handler for %d\n", signal);
  if (g.signal_hook != nullptr && g.signal_hook(signal) == 0) return;
  // The negated number marks the code as a signal: SIGSEGV, 11 on Linux, is raised as -11, is
  // logged without asking the suppressor, and reaches the handlers as 11.
  raise_plain(ERROR_ERROR, __FILE_NAME__, __LINE__, -signal, true, "O/S ERROR: signal %d, code %08x", signal,
              static_cast<unsigned>(code));
}
