// Daemon request speed against a raw loopback ping-pong of the same frame
// sizes: one client's job listing, 512-byte block uploads, and the aggregate
// throughput of 1, 8 and 64 concurrent clients. Prints the ratios at the end.
#include <cstdio>
#include <memory>

#include "daemon_bench_client.h"
#include "test_support.h"

namespace {

constexpr int kJobs = 100;

// Fills one queue with two-block jobs and records the frame sizes for the raw benchmarks, which
// then exchange frames of exactly the daemon's lengths.
struct Fixture {
  Fixture() : d() {
    vdbench::Conn c(d.port());
    c.login();
    vdbench::add_queue(c, "Q1", out.path());
    for (int i = 0; i < kJobs; ++i) vdbench::upload(c, "Q1", 2);
    // Measure the frame sizes of one listing and one block write.
    c.request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, "Q1");
    // Saved after each exchange, because the next request replaces both values.
    queue_req = c.last_request;
    queue_reply = c.last_reply;
    char none16[16] = {}, none4[4] = {};
    c.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none16, 4, none4, 0, 0);
    job_req = c.last_request;
    job_reply = c.last_reply;
    c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034);
    char block[512] = {};
    c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block);
    write_req = c.last_request;
    write_reply = c.last_reply;
    // The file was opened only to measure a write, so it is closed without being submitted and the
    // queue keeps its kJobs jobs.
    c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1);
  }
  vktest::ScopedTempDir out;
  vktest::Daemon d;
  int queue_req = 0, queue_reply = 0, job_req = 0, job_reply = 0, write_req = 0, write_reply = 0;
};

// Created on the first call, which main() makes before the run, so no benchmark's time includes
// the uploads.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_DaemonJobListing(benchmark::State& state) {
  // Connecting and logging in happen once, outside the timed loop, so only listing requests are
  // measured.
  vdbench::Conn c(fx().d.port());
  c.login();
  for (auto _ : state) benchmark::DoNotOptimize(vdbench::walk_jobs(c, "Q1"));
  // 102 requests per pass: the queue, the first job, and 100 next-job requests, the last of which
  // reports the end.
  state.SetItemsProcessed(state.iterations() * (kJobs + 2));
}
BENCHMARK(BM_DaemonJobListing)->UseRealTime();

void BM_RawJobListing(benchmark::State& state) {
  vdbench::PingPong peer({fx().queue_reply, fx().job_reply});
  int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) {
    vdbench::ping(fd, fx().queue_req, 0);
    // The bound is inclusive: 101 job-sized round trips plus the queue's make the same 102 as the
    // daemon listing.
    for (int i = 0; i <= kJobs; ++i) vdbench::ping(fd, fx().job_req, 1);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * (kJobs + 2));
}
BENCHMARK(BM_RawJobListing)->UseRealTime();

void BM_DaemonBlockUpload(benchmark::State& state) {
  vdbench::Conn c(fx().d.port());
  c.login();
  c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034);
  char block[512];
  std::memset(block, 'b', sizeof block);
  int n = 0;
  for (auto _ : state) {
    // 2,048 blocks of 512 bytes are 1 MiB. Changing files is done with the clock stopped, so the
    // figure covers block writes alone.
    if (n == 2048) {
      // Blocks go in order only: a 1 MiB file, then a fresh one.
      state.PauseTiming();
      c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1);
      c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034);
      n = 0;
      state.ResumeTiming();
    }
    // n is the block number within the current file. It runs from 0 to 2,047 and starts again at 0
    // after each new CREATE.
    c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, n++, 512, 512, block);
  }
  c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonBlockUpload)->UseRealTime();

void BM_RawBlockUpload(benchmark::State& state) {
  vdbench::PingPong peer({fx().write_reply});
  int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) vdbench::ping(fd, fx().write_req, 0);
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawBlockUpload)->UseRealTime();

// Every client thread walks the queue's jobs on its own connection.
void BM_DaemonConcurrentListing(benchmark::State& state) {
  // Connections are kept from one run to the next; each thread owns its slot.
  static std::vector<std::unique_ptr<vdbench::Conn>> conns(64);
  // Thread indexes run from 0 to 63 at most, matching the 64 slots. The vector is never resized
  // and no two threads share a slot, so no lock is needed; a larger Threads() value needs a larger
  // vector.
  auto& c = conns[static_cast<std::size_t>(state.thread_index())];
  if (!c) {
    c = std::make_unique<vdbench::Conn>(fx().d.port());
    c->login();
  }
  long requests = 0;
  for (auto _ : state) requests += vdbench::walk_jobs(*c, "Q1");
  // Each thread reports its own requests and the library adds them up, so items_per_second is the
  // total over all clients.
  state.SetItemsProcessed(requests);
}
BENCHMARK(BM_DaemonConcurrentListing)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Raw time over daemon time, so higher is better and 1.0 means as fast as the bare loopback: 80
  // us raw against 100 us gives 0.80.
  auto ratio = [&](const char* raw, const char* daemon) {
    double a = rep.time[raw], b = rep.time[daemon];
    return b > 0 ? a / b : 0.0;
  };
  std::printf("\nFrame sizes: queue fetch %d/%d, job fetch %d/%d, block write %d/%d bytes (request/reply)\n",
              fx().queue_req, fx().queue_reply, fx().job_req, fx().job_reply, fx().write_req,
              fx().write_reply);
  std::printf("Job listing, daemon against raw loopback ping-pong: %.2f (aim 0.8 or better)\n",
              ratio("BM_RawJobListing/real_time", "BM_DaemonJobListing/real_time"));
  std::printf("512-byte block upload, daemon against raw ping-pong: %.2f (aim 0.8 or better)\n",
              ratio("BM_RawBlockUpload/real_time", "BM_DaemonBlockUpload/real_time"));
  double r1 = rep.rate["BM_DaemonConcurrentListing/real_time/threads:1"];
  double r8 = rep.rate["BM_DaemonConcurrentListing/real_time/threads:8"];
  double r64 = rep.rate["BM_DaemonConcurrentListing/real_time/threads:64"];
  // With the single-client run filtered out, r1 is 0 and the line is skipped to avoid dividing by
  // zero.
  if (r1 > 0)
    std::printf("Aggregate requests per second, 8 and 64 clients against 1: %.2f and %.2f (%u cores)\n",
                r8 / r1, r64 / r1, std::thread::hardware_concurrency());
  return 0;
}
