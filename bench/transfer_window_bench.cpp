// Uploads and downloads of a 16 MiB plot file against the real daemon, the
// serial protocol (window 1) and block requests kept in flight (window 16)
// in the same run; prints the ratio of the serial time to the windowed one.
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

constexpr int kBlocks = 16 * 1024 * 1024 / 512;

struct Fixture {
  Fixture() {
    vdbench::Conn c(d.port());
    c.login();
    vdbench::add_queue(c, "Q1", out.path());
    save_id = vdbench::upload(c, "Q1", kBlocks);
    plot = out.file("big.plt");
    std::string block(512, 'p');
    block[0] = static_cast<char>(0xF3);
    FILE* f = std::fopen(plot.c_str(), "wb");
    for (int b = 0; b < kBlocks; ++b) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    // The transfers run in this process over the runtime as the program
    // starts it, on a connection logged in once.
    setenv("VKSY_TMP_DIR", out.path().c_str(), 1);
    sys_ftn_init_main_();
    PQI_login login;
    attached = PQI__Attach(d.node().c_str(), std::string_view("bench"), login, 0) == 0;
  }
  vktest::ScopedTempDir out;
  vktest::Daemon d;
  std::string plot;
  int save_id = 0;
  bool attached = false;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_Upload(benchmark::State& state) {
  setenv("VKSY_PLOT_WINDOW", std::to_string(state.range(0)).c_str(), 1);
  for (auto _ : state) {
    PqTransferFault fault = PQ_XFER_DONE;
    if (!fx().attached || xiPQI_upload(fx().plot, "Q1", "Q1", true, &fault) < 0) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_Upload)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Download(benchmark::State& state) {
  setenv("VKSY_PLOT_WINDOW", std::to_string(state.range(0)).c_str(), 1);
  const std::string target = fx().out.file("saved.plt");
  for (auto _ : state) {
    PqTransferFault fault = PQ_XFER_DONE;
    if (!fx().attached || xiPQI_download(target, "Q1", fx().save_id, &fault) < 0) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_Download)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* name) {
    const std::string base = std::string(name) + "/";
    const double serial = rep.time[base + "1/iterations:3/real_time"];
    const double windowed = rep.time[base + "16/iterations:3/real_time"];
    return windowed > 0 ? serial / windowed : 0.0;
  };
  std::printf("\nUpload of 16 MiB, serial time / window 16 time: %.2fx\n", ratio("BM_Upload"));
  std::printf("Download of 16 MiB, serial time / window 16 time: %.2fx\n", ratio("BM_Download"));
  return 0;
}
