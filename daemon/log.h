// Daemon log: one line per event with time, level and context.
#pragma once

#include <string>

namespace vd {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Sends log lines to fd (standard error in the foreground, the log file when
// detached). Lines below min_level are dropped. Safe from any thread.
void log_open(int fd, LogLevel min_level);

// Writes "YYYY-MM-DD HH:MM:SS.mmm LEVEL [context] message\n" with the message
// formatted printf-style; every byte that is not printable is written as '?'
// so that client-supplied text cannot forge log lines.
void log_line(LogLevel level, const char* context, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The text of a client-supplied field made safe for a log line (at most max
// characters, unprintable bytes as '?').
std::string log_safe(std::string_view text, size_t max = 64);

}  // namespace vd

#define VD_INFO(ctx, ...) ::vd::log_line(::vd::LogLevel::kInfo, ctx, __VA_ARGS__)
#define VD_WARN(ctx, ...) ::vd::log_line(::vd::LogLevel::kWarn, ctx, __VA_ARGS__)
#define VD_ERROR(ctx, ...) ::vd::log_line(::vd::LogLevel::kError, ctx, __VA_ARGS__)
#define VD_DEBUG(ctx, ...) ::vd::log_line(::vd::LogLevel::kDebug, ctx, __VA_ARGS__)
