// Small submissions: 1 KB ADDs (create, two block writes, close, submit) by
// one session and by 8 at once, against the floor of their round trips (a
// raw loopback ping-pong of the same frames) plus one fsync of a 1 KB file,
// all measured in this run. Prints the ratios at the end.
#include <fcntl.h>

#include <cstdio>
#include <memory>

#include "daemon_bench_client.h"
#include "test_support.h"

namespace {

constexpr int kRoundTrips = 5;     // create, write, write, close, submit
constexpr int kPurgeAfter = 1000;  // jobs a session's queue holds before it is purged (untimed)

struct Fixture {
  Fixture() : d({"--max-spool-bytes", "1073741824"}) {
    vdbench::Conn c(d.port());
    c.login();
    for (int q = 0; q < 8; ++q) vdbench::add_queue(c, "S" + std::to_string(q), out.path());
    // The frame sizes of one submission's requests, for the raw floor.
    c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "S0", 3, 2034);
    sizes.push_back({c.last_request, c.last_reply});
    char block[512] = {static_cast<char>(0xF3)};
    for (int b = 0; b < 2; ++b) {
      c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, b, 512, 512, block);
      sizes.push_back({c.last_request, c.last_reply});
    }
    c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0);
    sizes.push_back({c.last_request, c.last_reply});
    char name[16] = {'J'}, comment[44] = {};
    c.request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, "S0", 16, name, 44, comment, 1, 50, 1, 1);
    sizes.push_back({c.last_request, c.last_reply});
    c.request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, "S0");
  }
  vktest::ScopedTempDir out;
  vktest::ScopedTempDir scratch;
  vktest::Daemon d;
  std::vector<std::pair<int, int>> sizes;  // request / reply frame bytes
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_Fsync1KFile(benchmark::State& state) {
  const std::string path = fx().scratch.file("one.dat");
  char data[1024] = {};
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data) || fsync(fd) != 0)
      state.SkipWithError("write failed");
    close(fd);
  }
}
BENCHMARK(BM_Fsync1KFile)->UseRealTime();

void BM_RawSubmitRoundTrips(benchmark::State& state) {
  std::vector<int> replies;
  for (auto& s : fx().sizes) replies.push_back(s.second);
  vdbench::PingPong peer(replies);
  int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state)
    for (int i = 0; i < kRoundTrips; ++i) vdbench::ping(fd, fx().sizes[static_cast<std::size_t>(i)].first, i);
  close(fd);
}
BENCHMARK(BM_RawSubmitRoundTrips)->UseRealTime();

// Each thread adds 1 KB jobs to a queue of its own.
void BM_DaemonAdd1K(benchmark::State& state) {
  static std::vector<std::unique_ptr<vdbench::Conn>> conns(8);
  auto& c = conns[static_cast<std::size_t>(state.thread_index())];
  if (!c) {
    c = std::make_unique<vdbench::Conn>(fx().d.port());
    c->login();
  }
  const std::string queue = "S" + std::to_string(state.thread_index());
  int held = 0;
  for (auto _ : state) {
    if (vdbench::upload(*c, queue, 2) <= 0) state.SkipWithError("upload failed");
    if (++held == kPurgeAfter) {
      state.PauseTiming();
      c->request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, queue.c_str());
      held = 0;
      state.ResumeTiming();
    }
  }
  c->request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, queue.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonAdd1K)->Threads(1)->Threads(8)->UseRealTime();

// Each thread deletes jobs of its own queue; the upload before each delete
// is not timed.
void BM_DaemonDelete(benchmark::State& state) {
  static std::vector<std::unique_ptr<vdbench::Conn>> conns(8);
  auto& c = conns[static_cast<std::size_t>(state.thread_index())];
  if (!c) {
    c = std::make_unique<vdbench::Conn>(fx().d.port());
    c->login();
  }
  const std::string queue = "S" + std::to_string(state.thread_index());
  for (auto _ : state) {
    state.PauseTiming();
    const int id = vdbench::upload(*c, queue, 2);
    char text[8];
    snprintf(text, sizeof text, "%4d", id);
    state.ResumeTiming();
    if (id <= 0 || c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, queue.c_str(), 4, text) != 0)
      state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonDelete)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double fsync_ns = rep.time["BM_Fsync1KFile/real_time"];
  const double trips_ns = rep.time["BM_RawSubmitRoundTrips/real_time"];
  const double one_ns = rep.time["BM_DaemonAdd1K/real_time/threads:1"];
  const double r1 = rep.rate["BM_DaemonAdd1K/real_time/threads:1"];
  const double r8 = rep.rate["BM_DaemonAdd1K/real_time/threads:8"];
  if (fsync_ns + trips_ns > 0)
    std::printf(
        "\n1 KB ADD, one session: %.0f us against the floor %.0f us (%d round trips %.0f us + one fsync %.0f "
        "us): "
        "%.2fx (goal 1.5x or less)\n",
        one_ns / 1e3, (fsync_ns + trips_ns) / 1e3, kRoundTrips, trips_ns / 1e3, fsync_ns / 1e3,
        one_ns / (fsync_ns + trips_ns));
  if (r1 > 0)
    std::printf("1 KB ADDs per second: 1 session %.0f, 8 sessions %.0f: %.2fx (goal 3x or more; %u cores)\n",
                r1, r8, r8 / r1, std::thread::hardware_concurrency());
  const double d1 = rep.rate["BM_DaemonDelete/real_time/threads:1"];
  const double d8 = rep.rate["BM_DaemonDelete/real_time/threads:8"];
  if (d1 > 0)
    std::printf(
        "DELETEs per second: 1 session %.0f (%.0f us each; floor one round trip + one fsync %.0f us), "
        "8 sessions %.0f: %.2fx\n",
        d1, 1e6 / d1, (trips_ns / kRoundTrips + fsync_ns) / 1e3, d8, d8 / d1);
  return 0;
}
