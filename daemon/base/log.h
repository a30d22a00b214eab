// Daemon log: one line per event with time, level and context.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace vd {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Sends log lines to fd (standard error in the foreground, the log file when
// detached). Lines below min_level are dropped. Safe from any thread. When
// fd is standard error and standard error is the journal's stream (its
// device and inode are those JOURNAL_STREAM names), lines carry the level as
// a syslog priority prefix ("<6>") instead of the time, which the journal
// records itself.
void log_open(int fd, LogLevel min_level);

// Makes path the log file: opens it for appending (never through a symbolic
// link; created 0600), puts it on standard output and standard error, logs
// there, and reopens it on SIGHUP so that a rotated log is let go. False with
// the reason in err when it cannot be opened.
bool log_to_file(const std::string& path, std::string& err);

// Caps the log file named by log_to_file: a line that takes it past
// max_bytes is followed by its rotation, virader.log renamed virader.log.1
// (replacing the one before) and a new virader.log opened, so that the two
// hold at most about twice max_bytes. 0: no cap. Standard error that is not
// the log file (a terminal, the journal) is never cut.
void log_set_max_bytes(long long max_bytes);

// Reopens the log file named by log_to_file (what SIGHUP does). Keeps the
// old file when the new one cannot be opened. Async-signal-safe.
void log_reopen();

// Makes SIGHUP reopen the log file (nothing while there is none).
void log_reopen_on_sighup();

// Writes "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM LEVEL [context] message\n" (local
// time, ISO 8601 with the UTC offset) with the message formatted
// printf-style; every byte that is not printable is written as '?' so that
// client-supplied text cannot forge log lines.
void log_line(LogLevel level, const char* context, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void vlog_line(LogLevel level, const char* context, const char* fmt, va_list args);

// Lines a client can cause again and again (refusals), folded per peer and
// kind so that no client can grow the log without bound: the first five
// lines of a peer's kind in 10 s are written as log_line writes them; the
// later ones of those 10 s are counted and told in one line once they have
// passed,
// "[context] KIND from PEER: 12,345 more in the last 10 s". At most 1,024
// peers and kinds are followed at a time; lines beyond them are folded
// together as those of "other peers". Safe from any thread.
void log_folded(LogLevel level, std::string_view peer, const char* kind, const char* context, const char* fmt,
                ...) __attribute__((format(printf, 5, 6)));
void vlog_folded(LogLevel level, std::string_view peer, const char* kind, const char* context,
                 const char* fmt, va_list args);

// The folds' window: 10 s unless set (tests shorten it).
void log_set_fold_window_ms(long ms);

// Writes the count lines of the folds whose 10 s have passed. Cheap when
// none has; called often (the listener's accept loop, every folded line).
void log_flush_folds();

// The text of a client-supplied field made safe for a log line (at most max
// characters, unprintable bytes as '?').
std::string log_safe(std::string_view text, size_t max = 64);

// The time stamp of a log line for the given time and UTC offset in seconds:
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM".
std::string log_time_stamp(const struct tm& local, long millis, long utc_offset_s);

}  // namespace vd

#define VD_INFO(ctx, ...) ::vd::log_line(::vd::LogLevel::kInfo, ctx, __VA_ARGS__)
#define VD_WARN(ctx, ...) ::vd::log_line(::vd::LogLevel::kWarn, ctx, __VA_ARGS__)
#define VD_ERROR(ctx, ...) ::vd::log_line(::vd::LogLevel::kError, ctx, __VA_ARGS__)
#define VD_DEBUG(ctx, ...) ::vd::log_line(::vd::LogLevel::kDebug, ctx, __VA_ARGS__)
