// Small submissions: 1 KB ADDs (create, two block writes, close, submit) by
// one session and by 8 at once, against the floor of their round trips (a
// raw loopback ping-pong of the same frames) plus one fsync of a 1 KB file,
// all measured in this run. Single console commands as the console sends
// them (a connection of their own: login, activity, the command's requests,
// logout) against a raw connection with the same frames, plus the one flush
// of those that change the store. Queue profile changes by one session and
// by 8 at once. Prints the ratios at the end.
// The parts under bench/daemon_submit/ add the console commands, the
// qadmin sessions and large transfers, the concurrent listings and READY.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "daemon_submit/submit_bench.h"

namespace {

using namespace submit_bench;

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

// Queue profile changes: each thread modifies a queue of its own (fetch,
// then modify with its message interval changed) on one session.
void BM_DaemonProfileChange(benchmark::State& state) {
  static std::vector<std::unique_ptr<vdbench::Conn>> conns(8);
  auto& c = conns[static_cast<std::size_t>(state.thread_index())];
  if (!c) {
    c = std::make_unique<vdbench::Conn>(fx().d.port());
    c->login();
  }
  const std::string queue = "P" + std::to_string(state.thread_index());
  QueueProfile p = profile(queue, fx().out.path());
  int n = 0;
  for (auto _ : state) {
    snprintf(p.message_interval.data(), p.message_interval.size(), "%d", ++n % 100);
    if (c->request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, queue.c_str()) != 0 ||
        send_profile(*c, PQ_REQ_MOD_QUEUE, p) != 0)
      state.SkipWithError("modify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonProfileChange)->Threads(1)->Threads(8)->UseRealTime();

// Runs the 100 MiB ADD and SAVE and prints them against their floor.
void print_large_transfers(int rounds) {
  const LargeFigures big = large_transfers(rounds);
  if (big.floor_s > 0)
    std::printf(
        "100 MiB (best of %d): ADD %.0f ms, SAVE %.0f ms, against the same bytes through loopback TCP into a "
        "new "
        "file with one fdatasync %.0f ms: ADD %.2fx, SAVE %.2fx (goal 2x or less)\n",
        rounds, big.add_s * 1e3, big.save_s * 1e3, big.floor_s * 1e3, big.add_s / big.floor_s,
        big.save_s / big.floor_s);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  const char* rounds_env = std::getenv("VK_BENCH_SESSION_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  // VK_BENCH_ONLY=large: only the 100 MiB transfers (for profiling them).
  if (const char* only = std::getenv("VK_BENCH_ONLY"); only != nullptr && std::string_view(only) == "large") {
    print_large_transfers(rounds);
    return 0;
  }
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
    std::printf("1 KB ADDs per second: 1 session %.0f, 8 sessions %.0f: %.2fx (goal 5x or more; %u cores)\n",
                r1, r8, r8 / r1, std::thread::hardware_concurrency());
  const double d1 = rep.rate["BM_DaemonDelete/real_time/threads:1"];
  const double d8 = rep.rate["BM_DaemonDelete/real_time/threads:8"];
  if (d1 > 0)
    std::printf(
        "DELETEs per second: 1 session %.0f (%.0f us each; floor one round trip + one fsync %.0f us), "
        "8 sessions %.0f: %.2fx\n",
        d1, 1e6 / d1, (trips_ns / kRoundTrips + fsync_ns) / 1e3, d8, d8 / d1);
  print_command_figures();
  const SessionFigures s = qadmin_session(1000, rounds);
  if (s.floor_s > 0 && s.flight_s > 0 && s.serial_s > 0)
    std::printf(
        "1,000 ADDs of 1 KB in one qadmin session (best of %d): one flight %.3f s, serial %.3f s (%.2fx of "
        "the "
        "flight); floor %.3f s (one round trip %.0f us + one new 1 KB file fdatasync'd %.0f us per job): "
        "%.2fx (goal 1.5x or less)\n",
        rounds, s.flight_s, s.serial_s, s.serial_s / s.flight_s, s.floor_s, s.trip_us, s.sync_us,
        s.flight_s / s.floor_s);
  print_large_transfers(rounds);
  const char* secs_env = std::getenv("VK_BENCH_LISTING_SECONDS");
  const double secs = secs_env != nullptr ? std::max(0.2, std::atof(secs_env)) : 2.0;
  std::map<int, ListingFigures> listing;
  for (int clients : {8, 64, 256}) listing[clients] = concurrent_listings(clients, secs);
  for (int clients : {8, 64, 256})
    if (listing[8].rows_per_s > 0)
      std::printf(
          "Listings of %d jobs, %3d clients at once: %.0f job rows/s (%.2fx of 8 clients; goal 1x or more), "
          "one listing median %.1f ms, p99 %.1f ms\n",
          kListingJobs, clients, listing[clients].rows_per_s,
          listing[clients].rows_per_s / listing[8].rows_per_s, listing[clients].median_ms,
          listing[clients].p99_ms);
  const ReadyFigures ready = ready_starts(rounds + 2);
  if (ready.ran)
    std::printf(
        "READY with 9,999 jobs (median of %d): root start serving as its own user %.1f ms, that user's own "
        "start "
        "%.1f ms: %.2fx (goal 1.5x or less)\n",
        rounds + 2, ready.root_ms, ready.user_ms, ready.root_ms / ready.user_ms);
  else
    std::printf("READY of a root start against a non-root one: skipped (%s)\n",
                geteuid() == 0 ? "the store could not be made" : "not run as root");
  const double p1 = rep.rate["BM_DaemonProfileChange/real_time/threads:1"];
  const double p8 = rep.rate["BM_DaemonProfileChange/real_time/threads:8"];
  if (p1 > 0)
    std::printf("queue profile changes per second: 1 session %.0f (%.0f us each), 8 sessions %.0f: %.2fx\n",
                p1, 1e6 / p1, p8, p8 / p1);
  return 0;
}