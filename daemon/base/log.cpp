// Daemon log lines with time, level and context, written whole with one write.
#include "log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

namespace vd {
namespace {

std::atomic<int> g_fd{2};
std::atomic<int> g_min{static_cast<int>(LogLevel::kInfo)};
std::atomic<bool> g_journal{false};
// The log file's path for reopening; written before SIGHUP is handled, read
// by the handler, so a plain array (no allocation in the handler).
char g_path[4096] = {};

// The log file's size as written since it was opened, and its cap (0: none).
std::atomic<long long> g_bytes{0};
std::atomic<long long> g_max_bytes{0};
std::mutex g_rotate_mu;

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
  struct stat st {};
  g_bytes = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
}

void write_whole(const char* line, size_t len) {
  ssize_t w;
  do {
    w = write(g_fd.load(), line, len);
  } while (w < 0 && errno == EINTR);
}

// Renames the log file to PATH.1 and opens a new one once it has passed its
// cap. When the rename fails the file is emptied instead: the cap holds.
void rotate_if_full() {
  std::lock_guard lk(g_rotate_mu);
  const long long cap = g_max_bytes.load();
  if (cap <= 0 || g_bytes.load() <= cap || !g_path[0]) return;
  char old_path[sizeof g_path + 2];
  snprintf(old_path, sizeof old_path, "%s.1", g_path);
  int fd = -1;
  if (rename(g_path, old_path) == 0) fd = open_log_file(g_path);
  if (fd >= 0) {
    install_log_fd(fd);
    return;
  }
  const int e = errno;
  if (ftruncate(2, 0) == 0) g_bytes = 0;
  char line[600];
  const int n =
      snprintf(line, sizeof line, "log file %s emptied at its cap of %lld bytes: cannot rotate it: %s\n",
               g_path, cap, strerror(e));
  if (n > 0) write_whole(line, std::min(static_cast<size_t>(n), sizeof line - 1));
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

void log_set_max_bytes(long long max_bytes) { g_max_bytes = max_bytes > 0 ? max_bytes : 0; }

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
  va_list ap;
  va_start(ap, fmt);
  vlog_line(level, context, fmt, ap);
  va_end(ap);
}

void vlog_line(LogLevel level, const char* context, const char* fmt, va_list args) {
  if (static_cast<int>(level) < g_min.load()) return;
  char msg[1024];
  int n = vsnprintf(msg, sizeof msg, fmt, args);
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
  write_whole(line, total);
  const long long cap = g_max_bytes.load();
  if (g_bytes.fetch_add(static_cast<long long>(total)) + static_cast<long long>(total) > cap && cap > 0 &&
      g_path[0])
    rotate_if_full();
}

namespace {

std::atomic<std::int64_t> g_fold_window_ns{std::int64_t{10} * 1000 * 1000 * 1000};
constexpr int kLinesInFull = 5;  // of a peer's kind in a window, before the rest are counted
constexpr std::size_t kMaxFolds = 1024;
constexpr std::size_t kMaxPeerText = 64;
constexpr std::string_view kOtherPeers = "other peers";

// The lines of one peer and kind in the current 10 s: `written` were
// written, `more` were not.
struct Fold {
  std::string peer;
  const char* kind;
  LogLevel level;
  std::string context;
  std::int64_t window_end;  // steady clock, ns
  int written;
  unsigned long long more;
};

std::mutex g_fold_mu;
std::vector<Fold> g_folds;  // at most kMaxFolds, plus the one of other peers
// The earliest window end of a fold with lines to tell; INT64_MAX: none.
std::atomic<std::int64_t> g_next_flush{INT64_MAX};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "12,345"
std::string grouped(unsigned long long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void tell(const Fold& f) {
  if (f.more == 0) return;
  log_line(f.level, f.context.c_str(), "%s from %s: %s more in the last %g s", f.kind, f.peer.c_str(),
           grouped(f.more).c_str(), static_cast<double>(g_fold_window_ns.load()) / 1e9);
}

// Tells and drops the folds whose window has ended; under g_fold_mu.
void flush_locked(std::int64_t now) {
  std::int64_t next = INT64_MAX;
  auto ended = [&](const Fold& f) {
    if (f.window_end > now) {
      if (f.more > 0) next = std::min(next, f.window_end);
      return false;
    }
    tell(f);
    return true;
  };
  g_folds.erase(std::remove_if(g_folds.begin(), g_folds.end(), ended), g_folds.end());
  g_next_flush = next;
}

}  // namespace

void log_set_fold_window_ms(long ms) { g_fold_window_ns = std::int64_t{ms > 0 ? ms : 1} * 1000 * 1000; }

void log_flush_folds() {
  const std::int64_t now = now_ns();
  if (now < g_next_flush.load()) return;
  std::lock_guard lk(g_fold_mu);
  flush_locked(now);
}

void log_folded(LogLevel level, std::string_view peer, const char* kind, const char* context, const char* fmt,
                ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_folded(level, peer, kind, context, fmt, ap);
  va_end(ap);
}

void vlog_folded(LogLevel level, std::string_view peer, const char* kind, const char* context,
                 const char* fmt, va_list args) {
  if (static_cast<int>(level) < g_min.load()) return;
  const std::int64_t now = now_ns();
  std::lock_guard lk(g_fold_mu);
  if (now >= g_next_flush.load()) flush_locked(now);
  const std::string peer_text = log_safe(peer, kMaxPeerText);
  auto find = [&](std::string_view who) {
    return std::find_if(g_folds.begin(), g_folds.end(), [&](const Fold& f) {
      return f.peer == who && (f.kind == kind || std::strcmp(f.kind, kind) == 0);
    });
  };
  auto it = find(peer_text);
  if (it == g_folds.end() && g_folds.size() >= kMaxFolds) {
    flush_locked(now);
    if (g_folds.size() >= kMaxFolds) it = find(kOtherPeers);
  }
  if (it != g_folds.end()) {
    if (now >= it->window_end) {
      // Its window has ended: what it holds is told, and a new one begins
      // with this line.
      tell(*it);
      it->window_end = now + g_fold_window_ns.load();
      it->written = 0;
      it->more = 0;
    }
    if (it->written >= kLinesInFull) {
      ++it->more;
      g_next_flush = std::min(g_next_flush.load(), it->window_end);
      return;
    }
    ++it->written;
  } else {
    const bool others = g_folds.size() >= kMaxFolds;
    g_folds.push_back({others ? std::string(kOtherPeers) : peer_text, kind, level,
                       log_safe(context ? context : "-", 31), now + g_fold_window_ns.load(), 1, 0});
  }
  vlog_line(level, context, fmt, args);
}

}  // namespace vd
