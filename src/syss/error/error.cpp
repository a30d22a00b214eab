// Error module: system log, notes, raises, recovery handlers, signals and the
// end-of-run processing.
//
// The reporting paths use fixed static buffers and no objects with
// destructors, because a raise may leave every frame between it and the
// recovery point by longjmp, and may run inside a signal handler.
#include "syss/error/error.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "syss/error/error_state.h"
#include "syss/error/traceback.h"

// Writes the run's log and carries a raised error from its report to a recovery handler. The
// public entry points funnel into a few paths: notes log and return, raises go through
// raise_common, which fills the last-error record and then has run_handlers pop the handler stack,
// and collapses log and exit. Text for the log passes through lprintf, which falls back to stderr
// while no log is open. All paths share the state object g, so counters, handler depth and log
// stream stay in step. Initialisation installs the signal handlers before opening the log, and
// ERROR_exit_module, also registered with atexit, closes or deletes it.
FILE* ERROR_system_log = nullptr;

namespace error_internal {

State g;
char g_format_buffer[kMessageSize];
char g_collapse_buffer[kMessageSize];

void write_rule(FILE* f, char c, int n) {
  for (int i = 0; i < n; ++i) fputc(c, f);
  fputc('\n', f);
}

// The separator of the log-opening complaints: empty line, 80 underscores, empty line.
void separator() {
  fputc('\n', stderr);
  write_rule(stderr, '_', 80);
  fputc('\n', stderr);
}

// asctime form of the local time, with its newline.
void now_text(char* out, std::size_t size) {
  std::time_t t = std::time(nullptr);
  struct tm tmv;
  char buf[64];
  if (localtime_r(&t, &tmv) == nullptr || asctime_r(&tmv, buf) == nullptr) buf[0] = '\0';
  std::snprintf(out, size, "%s", buf);
}

// Drops one trailing newline from the message, because the format adds its own: "disk full\n" and
// "disk full" both come out as a single "+++ disk full" line. A null file is printed as empty.
void write_entry(const char* label, int line, const char* file, const char* message) {
  lprintf("*** %s in line %d of %s\n", label, line, file != nullptr ? file : "");
  std::size_t n = std::strlen(message);
  if (n > 0 && message[n - 1] == '\n') --n;
  lprintf("+++ %.*s\n", static_cast<int>(n), message);
}

// Trace into the log with the recursion guard.
void guarded_trace() {
  if (ERROR_system_log == nullptr) {
    fputs("*** ERROR system log never initialised, sending output to stderr ***\n", stderr);
    ERROR_system_log = stderr;
  }
  // Counts nested entries, so that a trace requested while one is being written logs its level,
  // starting at 2, instead of walking the stack again without end.
  ++g.trace_depth;
  if (g.trace_depth == 1) {
    ERROR_trace_back(ERROR_system_log);
    fflush(ERROR_system_log);
  } else {
    lprintf("**** Recursive call to trace back - level %d ****\n", g.trace_depth);
  }
  --g.trace_depth;
}

// A null format gives an empty string, and longer text is cut to kMessageSize - 1 characters. The
// out buffer must therefore hold at least kMessageSize bytes.
void format_message(char* out, const char* format, va_list args) {
  if (format == nullptr) {
    out[0] = '\0';
    return;
  }
  std::vsnprintf(out, kMessageSize, format, args);
}

[[noreturn]] void collapse_text(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Gives callers without a va_list a way into ERROR_vcollapse. There is no va_end because control
// does not come back from that call; internal_text follows the same pattern.
[[noreturn]] void collapse_text(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vcollapse(file, line, format, ap);
}

[[noreturn]] void internal_text(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void internal_text(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vinternal(file, line, format, ap);
}

// Unwinds the handler stack from the top. A handler recovers by jumping away; one that returns
// hands over to the entry below it, and when the stack is empty the run ends with status 1.
[[noreturn]] void run_handlers(int type) {
  if (g.debug_handler != nullptr && type == ERROR_ERROR) g.debug_handler(g.failure_code, g.debug_value);
  while (g.depth > 0) {
    // The entry is removed before its function is called, so a raise made inside a handler goes to
    // the next lower one and not back to itself.
    --g.depth;
    int position = g.depth;
    Handler h = g.handlers[position];
    // Counts entries popped since the last ERROR_longjump, including those skipped because their
    // kind does not match. The 101st ends the run, which stops handlers that keep raising without
    // recovering.
    if (++g.handlers_run > 100)
      collapse_text(__FILE_NAME__, __LINE__,
                    "Too many handlers run without an ERROR_longjump (error handling stuck in a loop?)\n");
    if (h.fn != nullptr &&
        (h.kind == ERROR_HANDLER_ESCAPE || (h.kind == ERROR_HANDLER_ERROR && type == ERROR_ERROR)))
      h.fn(g.failure_code, h.value);
    // A returning handler must leave the depth as it found it. If entry 2 was popped from depth 3
    // and the handler returns with depth 4, the depth is cut back to 2; if it returns with 1, the
    // lower value stands and entry 1 is not run.
    if (g.depth != position) {
      lprintf("*** WARNING: Current handler has left handlers set or cancelled too many.\n");
      guarded_trace();
      if (g.depth > position) g.depth = position;
    }
  }
  lprintf("Returned from last error handler\n");
  write_rule(stderr, '=', 52);
  fputs("Failed to handle error condition correctly - exiting\n", stderr);
  write_rule(stderr, '=', 52);
  // Closes the log before the exit call. The atexit call that follows finds the state already
  // reset and returns at once.
  ERROR_exit_module();
  std::exit(1);
}

// Common path of the raises: decides whether the error is logged, updates the counters, stores the
// last-error record and then runs the handlers. The record is complete before the handlers run, so
// they can read it through the query functions.
[[noreturn]] void raise_common(int type, const char* file, int line, int code, const char* format,
                               va_list args, bool logged) {
  // Taken first, since the library calls made further down may overwrite errno before it is
  // logged.
  int saved_errno = errno;
  bool quiet = !logged;
  g.error_pending = true;
  g.acknowledged = false;
  if (code == 0) code = ERROR_CODE_INTERNAL;
  if (code == ERROR_CODE_INTERNAL) ++g.internals;
  // The sign is dropped for the handlers, but code itself keeps it for the test below. A raise
  // with -11 gives failure code 11 and is still recognised as a signal, which the suppressor is
  // not asked about.
  g.failure_code = code < 0 ? -code : code;
  if (type == ERROR_ESCAPE || code == ERROR_CODE_USER_ABORT || code < 0 || code == ERROR_CODE_INTERNAL ||
      code == 4 || code == 11) {
    // Always-logged errors; escapes and user aborts skip the suppressor but
    // stay as quiet as they were.
    if (type == ERROR_ERROR && code != ERROR_CODE_USER_ABORT) quiet = false;
  } else if (g.suppressor != nullptr && !quiet) {
    // Reached for ordinary codes that would be logged. ERROR_exception starts out quiet, so with
    // code 7 it does not consult the suppressor, while with code 11 the branch above turns its
    // logging on.
    if (g.suppressor(code)) quiet = true;
  }
  if (type == ERROR_ERROR && code != ERROR_CODE_USER_ABORT && !quiet) {
    ++g.errors;
    lprintf("errno=%d\n", saved_errno);
  } else {
    // Errors that were not counted are not pending either. ERROR_acknowledge_handled then returns
    // early and does not subtract an error that was never added.
    g.error_pending = false;
  }

  if (file == nullptr) file = "";
  std::size_t flen = std::strlen(file);
  // Keeps the end of a long path, where the file name is: with 300 characters the copy starts at
  // offset 45 and takes the last 255.
  const char* tail = flen > 255 ? file + (flen - 255) : file;
  std::snprintf(g.last_file, sizeof g.last_file, "%s", tail);
  g.last_line = line;
  g.exception_type = type;
  if (format != nullptr) {
    // Formats into a separate buffer first, so an argument that points into the previous
    // last_message can still be read while the new text is built.
    format_message(g_format_buffer, format, args);
    std::memcpy(g.last_message, g_format_buffer, sizeof g.last_message);
  } else {
    std::snprintf(g.last_message, sizeof g.last_message, "%s",
                  code == ERROR_CODE_USER_ABORT ? "user abort" : "escape");
  }

  if (code == ERROR_CODE_INTERNAL) {
    write_entry("INTERNAL ERROR", line, file, g.last_message);
  } else if (!quiet) {
    char label[32];
    std::snprintf(label, sizeof label, "ERROR code %d", g.failure_code);
    write_entry(label, line, file, g.last_message);
  }
  if (type == ERROR_ERROR && !quiet && g.traceback_on) guarded_trace();
  run_handlers(type);
}

[[noreturn]] void raise_plain(int type, const char* file, int line, int code, bool logged, const char* format,
                              ...) {
  va_list ap;
  va_start(ap, format);
  raise_common(type, file, line, code, format, ap, logged);
}

void fault_trampoline(int signal, siginfo_t* info, void*) {
  general_fault_handler(signal, info != nullptr ? info->si_code : 0);
}

// A stack of its own for the handlers, so that a stack overflow is caught
// and logged like any other access violation.
alignas(16) char g_signal_stack[256 * 1024];

// SA_ONSTACK in install_signal has an effect only once this stack is registered. The registration
// belongs to the calling thread, and the zeroed flags leave the stack enabled.
void use_signal_stack() {
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = g_signal_stack;
  ss.ss_size = sizeof g_signal_stack;
  sigaltstack(&ss, nullptr);
}

// Installs the fault handler with the reset-on-delivery semantics the
// handler expects; the signal stays unblocked so a recovery by longjmp out
// of the handler leaves it deliverable.
bool install_signal(int number) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fault_trampoline;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND puts the default action back on delivery, so a second fault of the same signal
  // before general_fault_handler installs the handler again ends the process instead of looping.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  return sigaction(number, &sa, nullptr) == 0;
}

void exit_at_process_end() { ERROR_exit_module(); }

void write_header() {
  const char* user = "";
  struct passwd* pw = getpwuid(geteuid());
  if (pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
  char when[64];
  now_text(when, sizeof when);
  // The time text already ends in a newline, so this entry is followed by an empty line.
  lprintf("*** system log created by %s on %s\n", user, when);
  struct utsname u;
  if (uname(&u) != 0) std::memset(&u, 0, sizeof u);
  char host[256];
  if (gethostname(host, sizeof host) != 0) std::snprintf(host, sizeof host, "%s", u.nodename);
  // gethostname need not terminate a name it had to truncate, so the last byte is set by hand.
  host[sizeof host - 1] = '\0';
  lprintf("Node Name    :- %s\n", host);
  lprintf("Machine type :- %s\n", u.machine);
  lprintf("OS           :- %s %s %s\n", u.sysname, u.release, u.version);
}

// Opens name as the log: a new file only (exclusive) or created or
// truncated, never through a symbolic link. Null with errno on failure.
FILE* open_log_file(const char* name, bool exclusive) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(name, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w+");
  // Until fdopen succeeds the stream does not own the descriptor, so it has to be closed here or
  // it would leak.
  if (f == nullptr) ::close(fd);
  return f;
}

// The first open: with a name source, a name that exists is followed by the
// source's next names.
FILE* create_log() {
  const bool exclusive = g.next_log_name != nullptr;
  FILE* f = open_log_file(g.log_name, exclusive);
  // The count starts at 1 because the open above was the first try, leaving at most 99 names to
  // ask for. Errors other than EEXIST end the loop, since another name would not be expected to
  // cure them.
  for (int tries = 1; f == nullptr && errno == EEXIST && exclusive && tries < ERROR_LOG_NAME_TRIES; ++tries) {
    const char* next = g.next_log_name();
    // Reads at most one character past the limit, which is enough to tell that a name is too long.
    // An empty, null or overlong name ends the search.
    const std::size_t n = next != nullptr ? strnlen(next, kMaxNameLength + 1) : 0;
    if (n < 1 || n > static_cast<std::size_t>(kMaxNameLength)) {
      errno = EEXIST;
      break;
    }
    std::memcpy(g.log_name, next, n);
    g.log_name[n] = '\0';
    f = open_log_file(g.log_name, true);
  }
  return f;
}

// Tries the configured name, then removes what is there and creates it anew, then falls back to
// "system_log". If the removal fails, an internal error is raised; if the last open fails, the run
// exits with status 1.
void open_log() {
  if (g.log_name[0] == '\0') std::snprintf(g.log_name, sizeof g.log_name, "%s", "system_log");
  FILE* f = create_log();
  if (f == nullptr) {
    separator();
    fprintf(stderr, "Failed to open the log file \"%s\".\n", g.log_name);
    fputs("This could be because the file name is invalid, the directory\n", stderr);
    fputs("does not exist or the access rights on the directory\n", stderr);
    fputs("will not allow files to be created by you or the file already\n", stderr);
    fputs("exists and is not owned by you.\n", stderr);
    separator();
    if (std::remove(g.log_name) != 0) {
      // Saved before the complaint is printed, because the stderr output may change errno.
      int e = errno;
      separator();
      fprintf(stderr, "Tried to delete the existing log file \"%s\", but failed.\n", g.log_name);
      separator();
      const char* text = std::strerror(e);
      if (text != nullptr)
        internal_text(__FILE_NAME__, __LINE__, "UNIX ERROR: errno %d: %sTrying to remove %s\n", e, text,
                      g.log_name);
      internal_text(__FILE_NAME__, __LINE__, "UNIX ERROR: errno %dTrying to remove %s\n", e, g.log_name);
    }
    // Whatever was there is gone (a link only loses itself): a new file now.
    f = open_log_file(g.log_name, true);
    if (f == nullptr) {
      separator();
      fprintf(stderr, "Deleted the existing system log file (\"%s\")\n", g.log_name);
      fputs("but still failed to recreate it\n", stderr);
      separator();
      // The default name has just been tried, so there is nothing left to fall back to.
      if (std::strcmp(g.log_name, "system_log") == 0) std::exit(1);
      std::snprintf(g.log_name, sizeof g.log_name, "%s", "system_log");
      f = open_log_file(g.log_name, g.next_log_name != nullptr);
      if (f == nullptr) {
        separator();
        fputs("Tried to open the default named system log instead,\n", stderr);
        fprintf(stderr, "but failed (default log file was \"%s\").\n", g.log_name);
        fputs("This is probably because the access rights on the current directory\n", stderr);
        fputs("will not allow files to be created by you.\n", stderr);
        separator();
        std::exit(1);
      }
    }
  }
  // Unbuffered: every write reaches the file at once, and a failed write
  // leaves nothing behind in a buffer to be written again after a rewind.
  setvbuf(f, nullptr, _IONBF, 0);
  // log_file is the stream this module opened and must close. ERROR_system_log is where output
  // goes and may be pointed at stderr without losing the file.
  g.log_file = f;
  // Overwrites a policy stored earlier, so ERROR_set_log_file_status has to be called after the
  // log is open to take effect.
  g.keep_policy = ERROR_LOG_KEEP;
  ERROR_system_log = f;
  // While this is set, a failed write in vlprintf ends the run instead of rewinding a log that has
  // hardly begun.
  g.header_phase = true;
  write_header();
  g.header_phase = false;
  lprintf("error was compiled without CHECKING_COMPILE\n");
  ERROR_trace_set_output(f);
}

}  // namespace error_internal

using namespace error_internal;

void ERROR_init_module_no_log_file() {
  if (g.started) return;
  // Set before the work and not cleared by ERROR_exit_module, so signals and counters are set up
  // once per process.
  g.started = true;
  g.last_line = -1;
  g.last_file[0] = '\0';
  use_signal_stack();
  static const int kSignals[] = {SIGINT, SIGILL, SIGTERM, SIGSEGV, SIGABRT};
  for (int number : kSignals) {
    if (!install_signal(number))
      collapse_text(__FILE_NAME__, __LINE__, "Got error trying to set signal handler for %d\n", number);
    // general_fault_handler looks a caught signal up in this table and collapses if it is absent,
    // so an installed signal must be entered here.
    if (g.signal_count < kMaxSignals) g.signals[g.signal_count++] = {number, fault_trampoline};
  }
  g.notes = g.errors = g.internals = 0;
  g.failure_code = g.signal_code = g.exception_type = 0;
  g.depth = 0;
  g.handlers_run = 0;
  g.note_handler = nullptr;
  const char* tb = std::getenv("TRACEBACK");
  // Any other value, such as "On" or "1", leaves the setting as it was.
  if (tb != nullptr) {
    if (std::strcmp(tb, "ON") == 0 || std::strcmp(tb, "on") == 0)
      g.traceback_on = true;
    else if (std::strcmp(tb, "OFF") == 0 || std::strcmp(tb, "off") == 0)
      g.traceback_on = false;
  }
  ERROR_trace_set_output(stderr);
  if (!g.exit_registered) {
    g.exit_registered = true;
    std::atexit(exit_at_process_end);
  }
  g.init_state = 1;
}

void ERROR_init_module() {
  if (g.init_state == 2) return;
  ERROR_init_module_no_log_file();
  open_log();
  g.init_state = 2;
}

// Applies the keep policy to the final counts. With 3 notes and no errors,
// ERROR_LOG_KEEP_IF_REPORTED keeps the file and ERROR_LOG_KEEP_IF_ERRORS deletes it. Acknowledged
// errors have been subtracted by then and no longer count.
void ERROR_exit_module() {
  if (g.init_state == 0 || g.keep_policy == ERROR_LOG_NONE) return;
  bool keep = true;
  switch (g.keep_policy) {
    case ERROR_LOG_KEEP:
      keep = true;
      break;
    case ERROR_LOG_KEEP_IF_REPORTED:
      keep = g.notes > 0 || g.errors > 0;
      break;
    case ERROR_LOG_KEEP_IF_ERRORS:
      keep = g.errors > 0;
      break;
    default:
      keep = true;
      break;
  }
  // Cleared before the stream is touched, so a second entry during shutdown returns at the test
  // above and does not close the file twice.
  g.keep_policy = ERROR_LOG_NONE;
  if (keep) {
    if (g.log_file != nullptr) {
      char when[64];
      now_text(when, sizeof when);
      fprintf(g.log_file, "@@@ End of session %s\n", when);
      fflush(g.log_file);
      fclose(g.log_file);
      g.log_file = nullptr;
    }
    // The summary needs an earlier call to ERROR_set_log_file_status, and is left out when nothing
    // was counted.
    if (g.summary_wanted && (g.notes > 0 || g.errors > 0)) {
      write_rule(stderr, '=', 50);
      fprintf(stderr, "There were %d note%s and %d error%s during this run\n", g.notes,
              g.notes == 1 ? "" : "s", g.errors, g.errors == 1 ? "" : "s");
      fprintf(stderr, "Please see log file in %s\n", g.log_name);
      write_rule(stderr, '=', 50);
    }
  } else if (g.log_file != nullptr) {
    fclose(g.log_file);
    g.log_file = nullptr;
    std::remove(g.log_name);
  }
  fflush(stderr);
  if (ERROR_trace_ask_output() != stderr) ERROR_trace_set_output(stderr);  // the log is closed
  ERROR_system_log = nullptr;
  g.init_state = 0;
}

// Call this before the log is opened. ERROR_exit_module reports or removes whatever name is stored
// at that time, so it must still be the name of the open file.
void ERROR_set_system_log(const char* name) {
  if (name == nullptr) return;
  std::size_t n = strnlen(name, kMaxNameLength + 1);
  if (n < 1 || n > static_cast<std::size_t>(kMaxNameLength)) return;
  std::memcpy(g.log_name, name, n);
  g.log_name[n] = '\0';
}

void ERROR_set_log_name_source(ERROR_log_name_fn next_name) { g.next_log_name = next_name; }

const char* ERROR_ask_system_log() { return g.log_name; }
FILE* ERROR_ask_system_log_stream() { return ERROR_system_log; }

// The value is not checked: an unknown policy keeps the log, and ERROR_LOG_NONE makes
// ERROR_exit_module return without doing anything.
void ERROR_set_log_file_status(int policy) {
  g.keep_policy = policy;
  g.summary_wanted = true;
}

int ERROR_ask_log_file_status() { return g.keep_policy; }
void ERROR_set_traceback(bool on) { g.traceback_on = on; }
bool ERROR_ask_traceback() { return g.traceback_on; }

int vlprintf(const char* format, va_list args) {
  if (ERROR_system_log == nullptr) {
    fputs("*** ERROR system never initialised, sending output to stderr ***\n", stderr);
    ERROR_system_log = stderr;
  }
  FILE* s = ERROR_system_log;
  int result = vfprintf(s, format, args);
  fflush(s);
  if (!ferror(s)) return result;
  if (g.header_phase) {
    if (g.log_file != nullptr) fclose(g.log_file);
    if (ERROR_system_log == g.log_file) ERROR_system_log = nullptr;
    g.log_file = nullptr;
    // Makes the ERROR_exit_module call triggered by the exit below return at once, as the log is
    // already closed.
    g.keep_policy = ERROR_LOG_NONE;
    write_rule(stderr, '=', 52);
    fputs("Error writing the header information to the log file\n", stderr);
    fprintf(stderr, "\"%s\" even though the file could be\n", g.log_name);
    fputs("opened. This could be because there is no disk space\n", stderr);
    fputs("available. Startup aborted.\n", stderr);
    write_rule(stderr, '=', 52);
    std::exit(1);
  }
  // The stream's error flag is sticky, so without this each later write would look failed and
  // rewind the log again.
  clearerr(s);
  if (s == stderr) return result;
  ++g.rewind_count;
  // Keeps the first 1536 bytes and lets later entries overwrite the older ones from there. The
  // message that failed is not written again.
  fseek(s, 1536, SEEK_SET);
  fputc('\n', s);
  write_rule(s, '*', 53);
  write_rule(s, '*', 53);
  fprintf(s, "** Log file rewound on error (disk full?) %d time%s **\n", g.rewind_count,
          g.rewind_count == 1 ? "" : "s");
  write_rule(s, '*', 53);
  write_rule(s, '*', 53);
  fflush(s);
  clearerr(s);
  return result;
}

int lprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vlprintf(format, ap);
  va_end(ap);
  return r;
}

void ERROR_vnote(const char* file, int line, const char* format, va_list args) {
  if (g.note_handler != nullptr) {
    // The note handler uses up the argument list it is given, and the arguments are needed again
    // for the log entry, so it gets a copy.
    va_list copy;
    va_copy(copy, args);
    g.note_handler(file, line, format, copy);
    va_end(copy);
  }
  static char message[kMessageSize];
  format_message(message, format, args);
  write_entry("NOTE::", line, file, message);
  ++g.notes;
  if (g.traceback_on) {
    // Note 100 is the last to get a stack trace; from note 101 on a single line takes its place.
    if (g.notes <= 100)
      guarded_trace();
    else
      lprintf("  Traceback suppressed after 100 notes\n");
  }
}

void ERROR_note(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vnote(file, line, format, ap);
  va_end(ap);
}

void ERROR_vraise(const char* file, int line, int code, const char* format, va_list args) {
  if (code == ERROR_CODE_USER_ABORT)
    internal_text(__FILE_NAME__, __LINE__, "You must use ERROR_user_abort to generate a user abort");
  raise_common(ERROR_ERROR, file, line, code, format, args, true);
}

void ERROR_raise(const char* file, int line, int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vraise(file, line, code, format, ap);
}

void ERROR_vinternal(const char* file, int line, const char* format, va_list args) {
  raise_common(ERROR_ERROR, file, line, ERROR_CODE_INTERNAL, format, args, true);
}

void ERROR_internal(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vinternal(file, line, format, ap);
}

void ERROR_vexception(const char* file, int line, int code, const char* format, va_list args) {
  raise_common(ERROR_ERROR, file, line, code, format, args, false);
}

void ERROR_exception(const char* file, int line, int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vexception(file, line, code, format, ap);
}

void ERROR_escape(const char* file, int line, int code) {
  raise_plain(ERROR_ESCAPE, file, line, code, false, nullptr);
}

// The type is ERROR_ERROR, so error handlers, escape handlers and the debug handler all run,
// although nothing is logged or counted.
void ERROR_user_abort(const char* file, int line) {
  raise_plain(ERROR_ERROR, file, line, ERROR_CODE_USER_ABORT, false, nullptr);
}

void ERROR_vcollapse(const char* file, int line, const char* format, va_list args) {
  // Detects a collapse caused by reporting a collapse. The second level switches to stderr in case
  // the log is at fault, and the third leaves through _exit, which skips the atexit processing
  // that might fail again.
  ++g.collapse_depth;
  if (g.collapse_depth == 2) {
    ERROR_system_log = stderr;
    fputs("ERROR: recursive call to ERROR_vcollapse\n", stderr);
    fputs("ERROR: sending output to stderr\n", stderr);
  } else if (g.collapse_depth >= 3) {
    _exit(1);
  }
  ++g.errors;
  // Uses its own buffer and leaves the last-error record alone, so a collapse during a raise does
  // not overwrite that raise's text.
  format_message(g_collapse_buffer, format, args);
  write_entry("COLLAPSE::", line, file, g_collapse_buffer);
  guarded_trace();
  write_rule(stderr, '=', 20);
  fputs("Fatal error detected\n", stderr);
  write_rule(stderr, '=', 20);
  std::exit(1);
}

void ERROR_collapse(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ERROR_vcollapse(file, line, format, ap);
}
