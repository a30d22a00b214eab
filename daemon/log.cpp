// Daemon log lines with time, level and context, written whole with one write.
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace vd {
namespace {

std::atomic<int> g_fd{2};
std::atomic<int> g_min{static_cast<int>(LogLevel::kInfo)};

constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

void log_open(int fd, LogLevel min_level) {
  g_fd = fd;
  g_min = static_cast<int>(min_level);
}

std::string log_safe(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

void log_line(LogLevel level, const char* context, const char* fmt, ...) {
  if (static_cast<int>(level) < g_min.load()) return;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1;
  for (size_t i = 0; i < len; ++i) {
    unsigned char u = static_cast<unsigned char>(msg[i]);
    if (u < 0x20 || u >= 0x7f) msg[i] = '?';
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char line[1200];
  int k =
      snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %-5s [%s] %.*s\n", t.tm_year + 1900,
               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
               kLevelNames[static_cast<int>(level)], context ? context : "-", static_cast<int>(len), msg);
  if (k <= 0) return;
  size_t total = static_cast<size_t>(k) < sizeof line ? static_cast<size_t>(k) : sizeof line - 1;
  if (line[total - 1] != '\n') line[total - 1] = '\n';
  ssize_t w = write(g_fd.load(), line, total);
  (void)w;
}

}  // namespace vd
