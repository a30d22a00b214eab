// Uploads (ADD) and downloads (SAVE) of 16 MiB and 100 MiB plot files
// against the real daemon, in one run: the serial protocol
// (VKSY_PLOT_WINDOW=1), the window the daemon announces at login (the
// default), and the floor of the serial protocol: as many raw loopback
// round trips of the same frame sizes, with nothing else done. Prints the
// times and their ratios.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon_bench_client.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"
#include "syss/start/sys.h"
#include "test_support.h"

namespace {

constexpr int kSmall = 16 * 1024 * 1024 / 512;
constexpr int kLarge = 100 * 1024 * 1024 / 512;

// Frame sizes of one block's round trip: a write request of a block (5-digit
// block number) and its reply; a read request and its reply of a block.
constexpr int kWriteRequest = 556, kWriteReply = 27;
constexpr int kReadRequest = 35, kReadReply = 545;

struct Fixture {
  Fixture() {
    vdbench::Conn c(d.port());
    c.login();
    vdbench::add_queue(c, "Q1", out.path());
    for (int blocks : {kSmall, kLarge}) {
      saved[blocks] = vdbench::upload(c, "Q1", blocks);
      plot[blocks] = out.file("big" + std::to_string(blocks) + ".plt");
      std::string block(512, 'p');
      block[0] = static_cast<char>(0xF3);
      FILE* f = std::fopen(plot[blocks].c_str(), "wb");
      for (int b = 0; b < blocks; ++b) std::fwrite(block.data(), 1, block.size(), f);
      std::fclose(f);
    }
    // The transfers run in this process over the runtime as the program
    // starts it, on a connection logged in once.
    setenv("VKSY_TMP_DIR", out.path().c_str(), 1);
    sys_ftn_init_main_();
    PQI_login login;
    attached = PQI__Attach(d.node().c_str(), std::string_view("bench"), login, 0) == 0;
  }
  vktest::ScopedTempDir out;
  vktest::Daemon d;
  std::map<int, std::string> plot;
  std::map<int, int> saved;
  bool attached = false;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Arguments: blocks, window (0: the announced one).
void window_setting(benchmark::State& state) {
  if (state.range(1) > 0)
    setenv("VKSY_PLOT_WINDOW", std::to_string(state.range(1)).c_str(), 1);
  else
    unsetenv("VKSY_PLOT_WINDOW");
  state.counters["window"] = pq_transfer_window();
}

void BM_Upload(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  window_setting(state);
  for (auto _ : state) {
    PqTransferFault fault = PQ_XFER_DONE;
    if (!fx().attached || xiPQI_upload(fx().plot[blocks], "Q1", "Q1", true, &fault) < 0) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{blocks} * 512);
}

void BM_Download(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  window_setting(state);
  const std::string target = fx().out.file("saved.plt");
  for (auto _ : state) {
    PqTransferFault fault = PQ_XFER_DONE;
    if (!fx().attached || xiPQI_download(target, "Q1", fx().saved[blocks], &fault) < 0) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{blocks} * 512);
}

// The serial floor: one raw round trip per block, request and reply of the
// block's frame sizes (argument 1: 0 upload, 1 download).
void BM_Floor(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const bool up = state.range(1) == 0;
  vdbench::PingPong peer({up ? kWriteReply : kReadReply});
  int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state)
    for (int i = 0; i < blocks; ++i)
      if (!vdbench::ping(fd, up ? kWriteRequest : kReadRequest, 0)) {
        state.SkipWithError("ping failed");
        break;
      }
  close(fd);
}

void transfers(benchmark::internal::Benchmark* b, int blocks, int iterations) {
  b->Args({blocks, 1})
      ->Args({blocks, 0})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}
BENCHMARK(BM_Floor)
    ->Args({kSmall, 0})
    ->Args({kSmall, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Upload)->Apply([](auto* b) { transfers(b, kSmall, 3); });
BENCHMARK(BM_Download)->Apply([](auto* b) { transfers(b, kSmall, 3); });
BENCHMARK(BM_Floor)
    ->Args({kLarge, 0})
    ->Args({kLarge, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Upload)->Apply([](auto* b) { transfers(b, kLarge, 1); });
BENCHMARK(BM_Download)->Apply([](auto* b) { transfers(b, kLarge, 1); });

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  for (int blocks : {kSmall, kLarge}) {
    const int iterations = blocks == kSmall ? 3 : 1;
    const std::string tail = "/iterations:" + std::to_string(iterations) + "/real_time";
    const std::string size = std::to_string(blocks / 2048) + " MiB";
    for (int way = 0; way < 2; ++way) {
      const char* name = way == 0 ? "BM_Upload" : "BM_Download";
      const std::string args = "/" + std::to_string(blocks) + "/";
      const double floor = rep.time["BM_Floor" + args + std::to_string(way) + tail];
      const double serial = rep.time[name + args + "1" + tail];
      const double windowed = rep.time[name + args + "0" + tail];
      if (floor <= 0 || serial <= 0 || windowed <= 0) continue;
      std::printf(
          "%s %s: floor %.0f ms, serial %.0f ms, announced window %.0f ms; serial / window %.2fx, "
          "window / floor %.2f\n",
          way == 0 ? "ADD " : "SAVE", size.c_str(), floor / 1e6, serial / 1e6, windowed / 1e6,
          serial / windowed, windowed / floor);
    }
  }
  return 0;
}
