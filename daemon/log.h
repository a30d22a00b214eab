// Daemon log: one line per event with time, level and context.
#pragma once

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
