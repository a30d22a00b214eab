// Daemon log lines with time, level and context, written whole with one write.
#include "log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace vd {
namespace {

std::atomic<int> g_fd{2};
std::atomic<int> g_min{static_cast<int>(LogLevel::kInfo)};
std::atomic<bool> g_journal{false};
// The log file's path for reopening; written before SIGHUP is handled, read
// by the handler, so a plain array (no allocation in the handler).
char g_path[4096] = {};

constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
// syslog priorities: debug, info, warning, err.
constexpr int kPriorities[] = {7, 6, 4, 3};

// Standard error is the journal's stream when JOURNAL_STREAM ("dev:inode")
// names its device and inode; a daemon that inherited the variable but
// writes to a file is not.
bool stderr_is_journal() {
  const char* js = getenv("JOURNAL_STREAM");
  if (!js || !*js) return false;
  unsigned long long dev = 0, ino = 0;
  if (sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

int open_log_file(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
}

// Puts fd on standard output and standard error and closes it.
void install_log_fd(int fd) {
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
}

void on_sighup(int) {
  const int saved = errno;
  log_reopen();
  errno = saved;
}

}  // namespace

void log_open(int fd, LogLevel min_level) {
  g_fd = fd;
  g_min = static_cast<int>(min_level);
  g_journal = fd == 2 && stderr_is_journal();
}

bool log_to_file(const std::string& path, std::string& err) {
  if (path.empty() || path.size() >= sizeof g_path) {
    err = "log file path empty or too long";
    return false;
  }
  int fd = open_log_file(path.c_str());
  if (fd < 0) {
    err = "cannot open log file " + path + ": " + strerror(errno);
    return false;
  }
  memcpy(g_path, path.c_str(), path.size() + 1);
  install_log_fd(fd);
  g_fd = 2;
  g_journal = false;
  return true;
}

void log_reopen() {
  if (!g_path[0]) return;
  int fd = open_log_file(g_path);
  if (fd >= 0) install_log_fd(fd);
}

void log_reopen_on_sighup() {
  struct sigaction sa {};
  sa.sa_handler = on_sighup;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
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

std::string log_time_stamp(const struct tm& t, long millis, long utc_offset_s) {
  const char sign = utc_offset_s < 0 ? '-' : '+';
  // UTC offsets lie within a day; milliseconds within a second.
  const int off = static_cast<int>((utc_offset_s < 0 ? -utc_offset_s : utc_offset_s) / 60 % (24L * 60));
  const int ms = static_cast<int>(millis % 1000);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms, sign, off / 60, off % 60);
  return buf;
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
  const int lv = static_cast<int>(level);
  char line[1200];
  int k;
  if (g_journal.load()) {
    k = snprintf(line, sizeof line, "<%d>[%s] %.*s\n", kPriorities[lv], context ? context : "-",
                 static_cast<int>(len), msg);
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    const std::string stamp = log_time_stamp(t, ts.tv_nsec / 1000000, t.tm_gmtoff);
    k = snprintf(line, sizeof line, "%s %-5s [%s] %.*s\n", stamp.c_str(), kLevelNames[lv],
                 context ? context : "-", static_cast<int>(len), msg);
  }
  if (k <= 0) return;
  size_t total = static_cast<size_t>(k) < sizeof line ? static_cast<size_t>(k) : sizeof line - 1;
  if (line[total - 1] != '\n') line[total - 1] = '\n';
  ssize_t w;
  do {
    w = write(g_fd.load(), line, total);
  } while (w < 0 && errno == EINTR);
}

}  // namespace vd
