// A full plot node: 9,999 jobs in 100 queues, and 9,999 jobs in one queue.
// Measures how long the submissions take, listings of all 9,999 jobs, the
// HTTP view's node and metrics answers, and the daemon's resident memory;
// prints the figures at the end.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "daemon_bench_client.h"
#include "test_support.h"

namespace {

constexpr int kQueues = 100;
// Node submits this many jobs and then one more, whose answer it keeps.
constexpr int kJobs = 9999;

// Reads the resident size in KiB from the process's status file under /proc; atol skips the blanks
// after "VmRSS:" and stops at the unit. Gives -1 when the file or the line is missing.
long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Pads to three digits, so 7 becomes "Q007".
std::string qname(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "Q%03d", i);
  return n;
}

struct Node {
  // The order of the steps makes the figures: memory is read once with the queues still empty and
  // again after the jobs are in, and the extra submission comes only when all uploaders have
  // finished.
  explicit Node(int queues) : queues(queues) {
    vdbench::Conn c(d.port());
    c.login();
    for (int q = 0; q < queues; ++q) vdbench::add_queue(c, qname(q), out.path());
    rss_empty = rss_kib(d.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> uploaders;
    // Shared by the uploaders, so each job number is taken exactly once. With 100 queues, i %
    // queues puts 100 jobs into each of Q000 to Q098 and 99 into Q099.
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      // Each thread needs a connection of its own, because an upload is a sequence of requests
      // that depend on their session.
      uploaders.emplace_back([&] {
        vdbench::Conn u(d.port());
        u.login();
        for (int i; (i = next++) < kJobs;)
          if (vdbench::upload(u, qname(i % queues), 1) > 0) ++submitted;
      });
    }
    for (auto& t : uploaders) t.join();
    // Includes the connects and logins of the uploaders, not just the submissions.
    submit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The answer is kept as it comes and printed by main, whatever it is.
    refused = vdbench::upload(c, qname(0), 1);
    rss_full = rss_kib(d.pid());
  }
  int queues;
  // Declared before the daemon and so destroyed after it: the output folder outlives the process
  // that uses it.
  vktest::ScopedTempDir out;
  vktest::Daemon d{{"--http", "127.0.0.1:0"}};
  std::atomic<int> submitted{0};
  int refused = 0;
  long rss_empty = 0, rss_full = 0;
  double submit_seconds = 0;
};

// Built on the first call and kept until exit, so its daemon runs alongside that of one_queue().
Node& node() {
  static Node n(kQueues);
  return n;
}

Node& one_queue() {
  static Node n(1);
  return n;
}

// Walks every queue and, inside each, its jobs, all on one session. Returns the jobs seen; an
// error status ends a loop just as the end of a list does.
int walk_node(vdbench::Conn& c) {
  int jobs = 0;
  int st = c.request(PQ_REQ_FIRST_QUEUE, "");
  while (st == 0) {
    char f[17][132];
    int v[18] = {};
    xiDeStream(c.text(), 4000, psCmd[PQ_REQ_FIRST_QUEUE].decode, f[0], 132, f[1], 132, f[2], 132, f[3], 132,
               f[4], 132, f[5], 132, f[6], 132, f[7], 132, f[8], 132, f[9], 4, f[10], 132, f[11], 132, f[12],
               132, f[13], 4, f[14], 132, f[15], 4, f[16], 16, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17]);
    // The eleventh number of the queue reply is the cursor that the next-queue request needs after
    // the jobs have been walked.
    int cursor = v[10];
    char none16[16] = {}, none4[4] = {};
    // Names no queue: the session's current one, set by the queue request just before, decides
    // whose jobs are listed.
    int js = c.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none16, 4, none4, 0, 0);
    while (js == 0) {
      ++jobs;
      char file[132], name[16], id[4], comment[44];
      int w[8] = {};
      xiDeStream(c.text(), 4000, psCmd[PQ_REQ_FIRST_JOB].decode, file, 132, name, 16, id, 4, comment, 44,
                 &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]);
      js = c.request(PQ_REQ_NEXT_JOB, psCmd[PQ_REQ_NEXT_JOB].encode, w[7]);
    }
    st = c.request(PQ_REQ_NEXT_QUEUE, psCmd[PQ_REQ_NEXT_QUEUE].encode, cursor);
  }
  return jobs;
}

void BM_ListAll9999Jobs(benchmark::State& state) {
  // Connection and login stay outside the loop, so an iteration times the walk alone.
  vdbench::Conn c(node().d.port());
  c.login();
  int jobs = 0;
  for (auto _ : state) jobs = walk_node(c);
  state.counters["jobs"] = jobs;
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_ListAll9999Jobs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_List9999JobsOfOneQueue(benchmark::State& state) {
  vdbench::Conn c(one_queue().d.port());
  c.login();
  int requests = 0;
  for (auto _ : state) requests = vdbench::walk_jobs(c, qname(0));
  state.counters["requests"] = requests;
  // Items are requests here, where the listing of all queues counts jobs.
  state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK(BM_List9999JobsOfOneQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ApiNode(benchmark::State& state) {
  // http_get connects anew each time, so the connect is part of the figure.
  for (auto _ : state) benchmark::DoNotOptimize(vdbench::http_get(one_queue().d.http_port(), "/api/node"));
}
BENCHMARK(BM_ApiNode)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Metrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vdbench::http_get(one_queue().d.http_port(), "/metrics"));
}
BENCHMARK(BM_Metrics)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both nodes are filled before the benchmarks run; otherwise the first one to touch a node would
  // include thousands of submissions in its time.
  node();
  one_queue();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // UseRealTime adds "/real_time" to the name. A benchmark left out by a filter gives 0 here.
  double list_ns = rep.time["BM_ListAll9999Jobs/real_time"];
  std::printf(
      "\nSubmitted %d jobs into %d queues in %.1f s (%.0f jobs/s, each durable before its id); "
      "submission 10,000 answered %d\n",
      node().submitted.load(), kQueues, node().submit_seconds, node().submitted / node().submit_seconds,
      node().refused);
  std::printf("Listing all %d jobs (%d requests): %.1f ms, %.1f us per request\n", kJobs, kJobs + 2 * kQueues,
              list_ns / 1e6, list_ns / 1e3 / (kJobs + 2 * kQueues));
  double one_ns = rep.time["BM_List9999JobsOfOneQueue/real_time"];
  std::printf("Listing the %d jobs of one queue (%d requests): %.1f ms, %.1f us per request\n", kJobs,
              kJobs + 2, one_ns / 1e6, one_ns / 1e3 / (kJobs + 2));
  std::printf("/api/node %.0f us, /metrics %.0f us (goal under 1 ms each)\n",
              rep.time["BM_ApiNode/real_time"] / 1e3, rep.time["BM_Metrics/real_time"] / 1e3);
  std::printf(
      "Resident memory: %.1f MB with 100 empty queues, %.1f MB with %d jobs in 100 queues (aim under 50 MB); "
      "%.1f MB with %d jobs in one queue\n",
      node().rss_empty / 1024.0, node().rss_full / 1024.0, kJobs, one_queue().rss_full / 1024.0, kJobs);
  return 0;
}
