// The progress line of long transfers (ADD, SAVE, COPY) on standard error
// when that is a terminal: bytes moved and total, percent, rate and time
// left, redrawn at most every 200 ms and erased when the transfer ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shar/pqi_up.h"

// The text of the line: "5.0 MiB of 20.0 MiB  25%  10.0 MiB/s  0:02 left";
// without a total (0) only the bytes and the rate; the rate and the time
// left are left out while no time has passed.
std::string qad_progress_text(std::uint64_t moved, std::uint64_t total, std::chrono::milliseconds elapsed);

class QadTransferProgress final : public PqTransferObserver {
 public:
  static constexpr std::uint64_t kShownAbove = 1 << 20;  // smaller transfers show nothing
  static constexpr std::chrono::milliseconds kRefresh{200};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Write = std::function<void(std::string_view)>;
  // The size of an upload's local file (0 when unknown).
  using SizeOf = std::function<std::uint64_t(std::string_view spec)>;

  // The observer installed in the transfer loops while standard error is a
  // terminal; nothing otherwise. Uninstalled when the object goes.
  static std::unique_ptr<QadTransferProgress> open();

  // A progress line written through write, timed by clock; for tests.
  QadTransferProgress(Write write, Clock clock, SizeOf size_of, int columns);
  ~QadTransferProgress() override;
  QadTransferProgress(const QadTransferProgress&) = delete;
  QadTransferProgress& operator=(const QadTransferProgress&) = delete;

  void started(std::string_view spec, bool upload) override;
  void moved(std::uint64_t bytes) override;
  void ended() override;

 private:
  void draw(std::uint64_t bytes);

  Write write_;
  Clock clock_;
  SizeOf size_of_;
  int columns_;
  bool installed_ = false;
  bool active_ = false;
  std::uint64_t total_ = 0;
  std::size_t shown_ = 0;  // characters of the line on the terminal
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point drawn_{};
};
