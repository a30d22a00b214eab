// The progress line of long transfers: its text, when it is drawn (from
// the start of a long upload, once a download is long, at most every
// 200 ms) and that it is erased at the end. Time comes from a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plot/progress.h"

namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(TerminalProgress, Text) {
  struct Case {
    std::uint64_t moved;
    std::uint64_t total;
    int ms;
    std::string text;
  };
  const Case cases[] = {
      {0, 20 * kMiB, 0, "0 B of 20.0 MiB    0%"},
      {5 * kMiB, 20 * kMiB, 500, "5.0 MiB of 20.0 MiB   25%  10.0 MiB/s  0:02 left"},
      {20 * kMiB + 300, 20 * kMiB, 1000, "20.0 MiB of 20.0 MiB  100%  20.0 MiB/s  0:00 left"},
      {512, 100 * kMiB, 1000, "512 B of 100.0 MiB    0%  512 B/s  3413:19 left"},
      {3 * kMiB / 2, 0, 1000, "1.5 MiB  1.5 MiB/s"},
      {3 * kMiB / 2, 0, 0, "1.5 MiB"},
      {1536, 0, 2000, "1.5 KiB  768 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(qad_progress_text(c.moved, c.total, milliseconds(c.ms)), c.text);
}

// A progress line on a fake terminal and a fake clock.
struct Fake {
  explicit Fake(int width = 80) : columns(width) {}
  int columns;
  std::string out;
  std::chrono::steady_clock::time_point now{};
  std::uint64_t size = 0;
  QadTransferProgress progress{[this](std::string_view s) { out.append(s); }, [this] { return now; },
                               [this](std::string_view) { return size; }, columns};
  void after(int ms) { now += milliseconds(ms); }
};

TEST(TerminalProgress, LongUploadFromItsStartAtMostEvery200Ms) {
  Fake f;
  f.size = 4 * kMiB;
  f.progress.started("/tmp/x.plt", true);
  EXPECT_EQ(f.out, "\r0 B of 4.0 MiB    0%");
  f.out.clear();
  f.after(100);
  f.progress.moved(kMiB);
  EXPECT_EQ(f.out, "") << "redrawn within 200 ms";
  f.after(100);
  f.progress.moved(2 * kMiB);
  EXPECT_EQ(f.out, "\r2.0 MiB of 4.0 MiB   50%  10.0 MiB/s  0:00 left");
  f.out.clear();
  f.after(199);
  f.progress.moved(3 * kMiB);
  EXPECT_EQ(f.out, "");
  f.progress.ended();
  // Erased: as many blanks as the longest line drawn.
  EXPECT_EQ(f.out, "\r" + std::string(47, ' ') + "\r");
  f.out.clear();
  f.progress.ended();
  f.progress.moved(4 * kMiB);
  EXPECT_EQ(f.out, "") << "nothing after the end";
}

TEST(TerminalProgress, ShortTransfersAndDownloads) {
  Fake f;
  f.size = kMiB;  // not above 1 MiB: nothing at all
  f.progress.started("/tmp/x.plt", true);
  f.after(500);
  f.progress.moved(kMiB);
  f.progress.ended();
  EXPECT_EQ(f.out, "");

  // A download's size is not known: shown once past 1 MiB.
  f.progress.started("/tmp/y.plt", false);
  f.after(500);
  f.progress.moved(kMiB);
  EXPECT_EQ(f.out, "");
  f.after(500);
  f.progress.moved(2 * kMiB);
  EXPECT_EQ(f.out, "\r2.0 MiB  2.0 MiB/s");
  f.out.clear();
  f.progress.ended();
  EXPECT_EQ(f.out, "\r" + std::string(18, ' ') + "\r");
}

TEST(TerminalProgress, NeverWiderThanTheTerminal) {
  Fake f(20);
  f.size = 4 * kMiB;
  f.progress.started("/tmp/x.plt", true);
  EXPECT_EQ(f.out, "\r0 B of 4.0 MiB    0");
  f.out.clear();
  f.progress.ended();
  EXPECT_EQ(f.out, "\r" + std::string(19, ' ') + "\r");
}

}  // namespace
