// Runtime start-up: brings the runtime-services layer up in its fixed order,
// names and opens the per-run system log, handles the termination signal.
#pragma once

#include <cstdint>

// Brings the runtime up once: SYS_init_basics, arg_ftn_init_module_, the
// system log (SYS__create_logfile), the file layer (fm1900_) and the
// termination-signal hook (SYS__handle_kill). Returns fm1900_'s status (0 or a
// negative file status); a second call returns 0 at once. Call
// ARG_set_command_line (syss/shar/args.h) first to hand over argc/argv.
int32_t sys_ftn_init_main_();

// The first half of start-up, once: machine description and checking level,
// floating-point set-up, error module without a log, storage manager, hash
// area, environment and environment file, error ranges, signal resetter,
// locale and code set.
void SYS_init_basics();

// Opens the system log in the directory named by VKSY_TMP_DIR (else TMPDIR,
// else /tmp).
void SYS__create_logfile(const char* program);

// Once only: names the log dir + "/" + program + hex time + ".syslog"
// (dir nullptr: TMPDIR, else /tmp), opens it through the error module as a
// new file (mode 0600, never through a link; a name that exists already
// gives way to the next time figure), turns trace-back on and sets the keep
// policy from VKSY_KEEP_SYSTEM_LOG. A name of
// more than 254 characters is not used (the error module keeps its default).
void SYS__open_logfile(const char* dir, const char* program);

// The system log name for dir, program and the time figure: "%s/%s%x.syslog"
// (a null program counts as "unknown"). The text lives until the next call.
const char* SYS_format_log_name(const char* dir, const char* program, uint32_t time_low);

// The low 32 bits of the current time in 100-nanosecond units since 1601.
uint32_t SYS_ask_time_stamp();

// The run-time library's standard text for errno code - 1040000; nullptr
// outside 1..4999. data (the registry's decoder argument) is not used.
const char* SYS_decode_error(int code, const void* data = nullptr);

// Installs SYS__signal_handler as the error module's signal hook.
void SYS__handle_kill();

// Signal 15 ends the process with status 0; any other signal returns 1 so
// that the error module handles it.
int SYS__signal_handler(int signal);

// Maps a code-set name (nl_langinfo(CODESET) form, or the bare code page
// number) to the run's code set: 437 -> 0, 850 -> 1, 1252 -> 1, 932 -> 3,
// 866 -> 8, 852 -> 10, 862 -> 11, anything else -> -1.
int32_t SYS_map_codeset(const char* name);

// Sets the locale (all categories from the user's default, LC_NUMERIC "C"),
// maps its code set and returns it.
int32_t TEXT_cs_get_codeset();

// Registers the text-structure conversion module's error range (once).
void CMSG_init_module();
