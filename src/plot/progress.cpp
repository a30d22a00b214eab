// The progress line of long transfers: its text, when it is drawn, and its
// erasure, written on standard error only when that is a terminal.
#include "plot/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "syss/cfix/fm.h"
#include "syss/cfix/ud.h"

namespace {

std::string size_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The size of the local file an upload reads, found as the file layer
// finds it; 0 when it cannot be had.
std::uint64_t local_size(std::string_view spec) {
  CountedString path;
  CountedString unused;
  if (udSetSpec(CountedString(spec), FM_TYPE_PLOT, UD_OPT_ADD_EXT | UD_OPT_NUL, path, unused) < 0) return 0;
  struct stat st {};
  if (::stat(path.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

int stderr_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string qad_progress_text(std::uint64_t moved, std::uint64_t total, std::chrono::milliseconds elapsed) {
  if (total > 0 && moved > total) moved = total;  // the last block is padded
  std::string text = size_text(static_cast<double>(moved));
  if (total > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "  %3d%%", static_cast<int>(moved * 100 / total));
    text += " of " + size_text(static_cast<double>(total)) + percent;
  }
  if (elapsed.count() > 0) {
    const double rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsed.count());
    text += "  " + size_text(rate) + "/s";
    if (total > 0 && rate > 0) {
      const auto left = static_cast<std::uint64_t>(std::llround(static_cast<double>(total - moved) / rate));
      char eta[48];
      std::snprintf(eta, sizeof eta, "  %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
      text += eta;
    }
  }
  return text;
}

std::unique_ptr<QadTransferProgress> QadTransferProgress::open() {
  if (!::isatty(STDERR_FILENO)) return nullptr;
  auto progress = std::make_unique<QadTransferProgress>(
      write_stderr, [] { return std::chrono::steady_clock::now(); }, local_size, stderr_columns());
  xvPQI_set_transfer_observer(progress.get());
  progress->installed_ = true;
  return progress;
}

QadTransferProgress::QadTransferProgress(Write write, Clock clock, SizeOf size_of, int columns)
    : write_(std::move(write)), clock_(std::move(clock)), size_of_(std::move(size_of)), columns_(columns) {}

QadTransferProgress::~QadTransferProgress() {
  ended();
  if (installed_) xvPQI_set_transfer_observer(nullptr);
}

void QadTransferProgress::started(std::string_view spec, bool upload) {
  ended();
  active_ = true;
  total_ = upload ? size_of_(spec) : 0;
  start_ = clock_();
  // The console's own output comes first on the terminal.
  std::fflush(stdout);
  if (total_ > kShownAbove) draw(0);
}

void QadTransferProgress::moved(std::uint64_t bytes) {
  if (!active_) return;
  // An upload's size is known from the start; a download shows once it is
  // known to be long.
  if (total_ > 0 ? total_ <= kShownAbove : bytes <= kShownAbove) return;
  if (shown_ > 0 && clock_() - drawn_ < kRefresh) return;
  draw(bytes);
}

void QadTransferProgress::ended() {
  if (shown_ > 0) write_("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
  active_ = false;
}

void QadTransferProgress::draw(std::uint64_t bytes) {
  drawn_ = clock_();
  std::string text = qad_progress_text(
      bytes, total_, std::chrono::duration_cast<std::chrono::milliseconds>(drawn_ - start_));
  // One line, never wrapped: the last column of the terminal stays free.
  const std::size_t room = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : 1;
  if (text.size() > room) text.resize(room);
  const std::size_t width = text.size();
  if (width < shown_) text.append(shown_ - width, ' ');
  write_("\r" + text);
  shown_ = std::max(shown_, width);
}
