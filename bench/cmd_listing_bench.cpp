// BRIEF and FULL of a queue of 9,999 jobs against the real daemon with the
// next-job requests serial (window 1) and sent ahead (windows 16 and 64),
// and the serial floor: the same request/reply pairs one after another over
// loopback to a peer that only echoes them, measured in the same run before
// and after the listings (the faster of the two counts).
// Prints each listing's time against the floor at the end, and the HTTP
// view's list of the same jobs against BRIEF.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_client.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "syss/start/sys.h"
#include "test_support.h"

namespace {

constexpr int kJobs = 9999;
constexpr int kFillers = 8;  // connections submitting the jobs side by side

struct Sizes {
  int req = 0, reply = 0;
};

struct Fixture {
  Fixture() {
    {
      vdbench::Conn c(d.port());
      c.login();
      vdbench::add_queue(c, "Q1", out.path());
    }
    std::vector<std::thread> fillers;
    for (int f = 0; f < kFillers; ++f) {
      fillers.emplace_back([this, f] {
        vdbench::Conn c(d.port());
        c.login();
        for (int i = f; i < kJobs; i += kFillers) vdbench::upload(c, "Q1", 1);
      });
    }
    for (std::thread& t : fillers) t.join();
    vdbench::Conn c(d.port());
    c.login();
    c.request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, "Q1");
    queue = {c.last_request, c.last_reply};
    char none16[16] = {}, none4[4] = {};
    c.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none16, 4, none4, 0, 0);
    job = {c.last_request, c.last_reply};
    jobs = vdbench::walk_jobs(c, "Q1") - 2;  // less the queue and the end

    setenv("VKSY_TMP_DIR", out.path().c_str(), 1);
    sys_ftn_init_main_();
    setenv("VKSY_PLOT_NODE", d.node().c_str(), 1);
    char prompt[kPqiPromptSize];
    int st = 0;
    pqi_ftn_init_dmn_(prompt, st);
  }
  vktest::ScopedTempDir out;
  vktest::Daemon d{{"--http", "127.0.0.1:0"}};
  Sizes queue, job;
  int jobs = 0;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

using vdbench::Quiet;

// The serial floor: the queue fetched twice, the first job, every next job
// and the end, one round trip after another. Measured before and after the
// listings; the faster of the two is the floor.
void serial_floor(benchmark::State& state) {
  fx();
  vdbench::PingPong peer({fx().queue.reply, fx().job.reply});
  const int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) {
    vdbench::ping(fd, fx().queue.req, 0);
    vdbench::ping(fd, fx().queue.req, 0);
    for (int i = 0; i < fx().jobs + 1; ++i) vdbench::ping(fd, fx().job.req, 1);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * (fx().jobs + 3));
}
void BM_SerialFloorBefore(benchmark::State& state) { serial_floor(state); }
BENCHMARK(BM_SerialFloorBefore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// BRIEF (variant 1) or FULL (2) of Q1, each on a login of its own as a
// command runs (the login and logout not timed).
void BM_Listing(benchmark::State& state) {
  fx();
  const int variant = static_cast<int>(state.range(0));
  setenv("VKSY_PLOT_WINDOW", std::to_string(state.range(1)).c_str(), 1);
  const std::string cmd = variant == 1 ? "BRIEF,Q1," : "FULL,Q1,";
  char line[kQadLineWidth];
  std::memset(line, ' ', sizeof line);
  std::memcpy(line, cmd.data(), cmd.size());
  const int pos = variant == 1 ? 5 : 4;
  Quiet q;
  for (auto _ : state) {
    state.PauseTiming();
    int st = 0;
    pqd_ftn_qad_login_(st, std::string_view("bench"));
    state.ResumeTiming();
    pq612_(line, static_cast<int>(cmd.size()), pos, variant, st);
    state.PauseTiming();
    const int walked = pq_job_cursor();
    pqd_ftn_qad_logout_(st);
    state.ResumeTiming();
    if (walked != fx().jobs) {
      state.SkipWithError("the listing did not walk every job");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (fx().jobs + 3));
}
BENCHMARK(BM_Listing)
    ->ArgsProduct({{1, 2}, {1, 16, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The HTTP view's list of the same jobs, on a connection of its own.
void BM_ApiJobs(benchmark::State& state) {
  fx();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = vdbench::http_get(fx().d.http_port(), "/api/queues/Q1/jobs");
  if (bytes < static_cast<std::size_t>(fx().jobs) * 100) state.SkipWithError("the job list is short");
}
BENCHMARK(BM_ApiJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SerialFloorAfter(benchmark::State& state) { serial_floor(state); }
BENCHMARK(BM_SerialFloorAfter)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double before = rep.time["BM_SerialFloorBefore/iterations:5/real_time"];
  const double after = rep.time["BM_SerialFloorAfter/iterations:5/real_time"];
  const double floor = std::min(before, after);
  std::printf("\n%d jobs; serial floor %.1f ms (before %.1f, after %.1f)\n", fx().jobs, floor / 1e6,
              before / 1e6, after / 1e6);
  for (int variant : {1, 2}) {
    for (int window : {1, 16, 64}) {
      const std::string name =
          "BM_Listing/" + std::to_string(variant) + "/" + std::to_string(window) + "/iterations:5/real_time";
      const double t = rep.time[name];
      std::printf("%s window %2d: %.1f ms, %.2fx the serial floor%s\n", variant == 1 ? "BRIEF" : "FULL ",
                  window, t / 1e6, floor > 0 ? t / floor : 0.0, window > 1 ? " (goal 0.5x or less)" : "");
    }
  }
  const double api = rep.time["BM_ApiJobs/iterations:5/real_time"];
  const double brief = rep.time["BM_Listing/1/64/iterations:5/real_time"];
  std::printf("/api/queues/Q1/jobs: %.1f ms, %.2fx BRIEF window 64 (goal at most 1.5x)\n", api / 1e6,
              brief > 0 ? api / brief : 0.0);
  return 0;
}
