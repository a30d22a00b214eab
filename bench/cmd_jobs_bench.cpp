// The job commands' speed against the raw loopback round-trip limit of the
// same request/reply pairs, measured in the same run: BRIEF of a queue with
// 9,999 jobs, ADD and SAVE of a 100 MB plot file. Prints the ratios at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_bench_client.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "syss/start/sys.h"
#include "test_support.h"

namespace {

constexpr int kJobs = 9999;
// 100 * 1,048,576 / 512 gives 204,800 blocks, so a whole file takes 204,800 block requests in
// either direction.
constexpr int kBlocks = 100 * 1024 * 1024 / 512;  // a 100 MB plot file

// Frame sizes (request/reply) of one exchange, measured on the real daemon.
struct Sizes {
  // Both counts include the 3-byte frame header, because Conn adds 3 to the body length, so ping()
  // can use them as whole frame sizes.
  int req = 0, reply = 0;
};

// Does all the slow preparation once: fills both daemons, records the frame sizes that the raw
// benchmarks replay, and starts the in-process client. The members below are constructed before
// this body runs, so both daemons already have their ports here.
struct Fixture {
  Fixture() {
    // Job ids run out at 9,999: the listing has a daemon of its own, ADD
    // and SAVE another.
    vdbench::Conn c1(d.port());
    c1.login();
    vdbench::add_queue(c1, "Q1", out.path());
    for (int i = 0; i < kJobs; ++i) vdbench::upload(c1, "Q1", 1);
    c1.request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, "Q1");
    // Conn keeps the sizes of its latest exchange only, so each pair is copied before the next
    // request goes out.
    queue = {c1.last_request, c1.last_reply};
    char none16[16] = {}, none4[4] = {};
    c1.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none16, 4, none4, 0, 0);
    job = {c1.last_request, c1.last_reply};

    vdbench::Conn c(files.port());
    c.login();
    vdbench::add_queue(c, "Q2", out.path());
    vdbench::add_queue(c, "Q3", out.path());
    // The submit status serves as the job's id. It is used below to open the job and later in the
    // SAVE command line.
    save_id = vdbench::upload(c, "Q2", kBlocks);
    // The plot file for ADD, written once.
    plot = out.file("big.plt");
    {
      std::string block(512, 'p');
      block[0] = static_cast<char>(0xF3);
      FILE* f = std::fopen(plot.c_str(), "wb");
      for (int b = 0; b < kBlocks; ++b) std::fwrite(block.data(), 1, block.size(), f);
      std::fclose(f);
    }
    // This file exists only to measure one block write. It is closed with 1 and never submitted,
    // while vdbench::upload closes with 0 and then submits.
    c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q3", 3, 2034);
    char block[512] = {};
    c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block);
    write = {c.last_request, c.last_reply};
    c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1);
    // Opens the large job just uploaded and reads its first block, only to learn the frame sizes
    // of a block read.
    c.request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, "Q2", save_id, 1, 2034);
    c.request(PQ_REQ_READ, psCmd[PQ_REQ_READ].encode, 0, 512);
    read = {c.last_request, c.last_reply};
    c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0);

    // The commands run in this process on a connection of their own, over
    // the runtime started as the main program starts it.
    setenv("VKSY_TMP_DIR", out.path().c_str(), 1);
    sys_ftn_init_main_();
    // The client starts on the listing daemon. use_files_daemon() moves it later, so BRIEF must
    // run before ADD and SAVE.
    setenv("VKSY_PLOT_NODE", d.node().c_str(), 1);
    char prompt[kPqiPromptSize];
    int st = 0;
    pqi_ftn_init_dmn_(prompt, st);
    pqd_ftn_qad_login_(st, std::string_view("bench"));
  }
  // Declared before the daemons and so destroyed after them: the queues' output directory outlives
  // the processes that were given it.
  vktest::ScopedTempDir out;
  vktest::Daemon d;      // the queue of 9,999 jobs
  vktest::Daemon files;  // ADD and SAVE
  std::string plot;
  int save_id = 0;
  Sizes queue, job, write, read;
};

// Built on the first call and shared by every benchmark. main() makes that call before the run,
// which keeps the uploads out of the timings.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Moves the in-process client to the ADD/SAVE daemon (once).
void use_files_daemon() {
  // The move is one way. A BRIEF run after it would put its question to the daemon that has no Q1.
  static bool moved = false;
  if (moved) return;
  moved = true;
  char prompt[kPqiPromptSize];
  xiPQI_Node(fx().files.node().c_str(), prompt, std::string_view("bench"));
}

using vdbench::Quiet;

// A normalised command line in its 132-character field.
struct Line {
  char text[kQadLineWidth];
  int n;
  // The field is blank-padded and n keeps the length without the padding. The text must fit in
  // kQadLineWidth.
  explicit Line(const std::string& s) : n(static_cast<int>(s.size())) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, s.data(), s.size());
  }
};

void BM_BriefOf9999Jobs(benchmark::State& state) {
  fx();
  const Line l("BRIEF,Q1,");
  // Lives until the function returns, so the command's listing is dropped while the reporter's own
  // lines, printed afterwards, still appear.
  Quiet q;
  for (auto _ : state) {
    int st = 0;
    // 5 is the index of the comma after the command word in "BRIEF,Q1,". ADD and SAVE pass 3 and 4
    // in the same way.
    pq612_(l.text, l.n, 5, 1, st);
  }
  state.SetItemsProcessed(state.iterations() * (kJobs + 2));
}
// The fixed iteration count becomes part of the benchmark's name. main() looks the result up under
// "/iterations:5/real_time", so a change here needs the same change there.
BENCHMARK(BM_BriefOf9999Jobs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawBriefOf9999Jobs(benchmark::State& state) {
  // The order matters: ping() with 0 draws the queue-sized reply and with 1 the job-sized one.
  vdbench::PingPong peer({fx().queue.reply, fx().job.reply});
  const int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) {
    // Two queue-sized round trips and 9,999 job-sized ones make 10,001, the kJobs + 2 items
    // reported for both benchmarks.
    vdbench::ping(fd, fx().queue.req, 0);
    vdbench::ping(fd, fx().queue.req, 0);
    for (int i = 0; i < kJobs; ++i) vdbench::ping(fd, fx().job.req, 1);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * (kJobs + 2));
}
BENCHMARK(BM_RawBriefOf9999Jobs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AddOf100MB(benchmark::State& state) {
  use_files_daemon();
  const Line l("ADD,Q3," + fx().plot + ",");
  Quiet q;
  for (auto _ : state) {
    int st = 0;
    pq620_(l.text, l.n, 3, st);
    // Success is a positive status. As st starts at 0, a call that leaves it untouched also counts
    // as a failure.
    if (st <= 0) {
      state.SkipWithError("ADD failed");
      break;
    }
    PqField f;
    f.fill(' ');
    std::memcpy(f.data(), "Q3", 2);
    // The purge of Q3 between iterations is housekeeping, so the clock is stopped around it.
    state.PauseTiming();
    int pst = 0;
    pqd_ftn_purgej_(f.data(), pst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_AddOf100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawAddOf100MB(benchmark::State& state) {
  vdbench::PingPong peer({fx().write.reply});
  const int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) {
    // Four round trips beyond the blocks, 204,804 in all and each of block-write size. Only the
    // blocks count as bytes processed.
    for (int b = 0; b < kBlocks + 4; ++b) vdbench::ping(fd, fx().write.req, 0);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_RawAddOf100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SaveOf100MB(benchmark::State& state) {
  use_files_daemon();
  const std::string target = fx().out.file("saved.plt");
  const Line l("SAVE,ID=" + std::to_string(fx().save_id) + "," + target + ",");
  Quiet q;
  for (auto _ : state) {
    int st = 0;
    pq621_(l.text, l.n, 4, st);
    // Success is judged by the file and not by st. The target therefore has to be removed after
    // each pass, or an earlier file would hide a later failure.
    if (!vktest::file_exists(target)) {
      state.SkipWithError("SAVE failed");
      break;
    }
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_SaveOf100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawSaveOf100MB(benchmark::State& state) {
  vdbench::PingPong peer({fx().read.reply});
  const int fd = vdbench::connect_loopback(peer.port());
  for (auto _ : state) {
    // 204,805 round trips of block-read size: one for each block and five more.
    for (int b = 0; b < kBlocks + 5; ++b) vdbench::ping(fd, fx().read.req, 0);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * 512);
}
BENCHMARK(BM_RawSaveOf100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx();
  vdbench::KeepingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Command time over raw time, so 1.0 equals the loopback limit and higher is slower: 1,300 ms
  // against 1,000 ms gives 1.30. A benchmark left out by a filter has no entry, reads as 0, and as
  // the divisor yields 0.0.
  auto ratio = [&](const char* cmd, const char* raw) {
    const double a = rep.time[cmd], b = rep.time[raw];
    return b > 0 ? a / b : 0.0;
  };
  std::printf("\nFrame sizes (request/reply): queue %d/%d, job %d/%d, write %d/%d, read %d/%d bytes\n",
              fx().queue.req, fx().queue.reply, fx().job.req, fx().job.reply, fx().write.req,
              fx().write.reply, fx().read.req, fx().read.reply);
  std::printf(
      "BRIEF of %d jobs against the raw loopback limit: %.2fx (aim 1.3x or less)\n", kJobs,
      ratio("BM_BriefOf9999Jobs/iterations:5/real_time", "BM_RawBriefOf9999Jobs/iterations:5/real_time"));
  std::printf("ADD of a 100 MB plot file against the raw loopback limit: %.2fx (aim 1.3x or less)\n",
              ratio("BM_AddOf100MB/iterations:2/real_time", "BM_RawAddOf100MB/iterations:2/real_time"));
  std::printf("SAVE of a 100 MB job file against the raw loopback limit: %.2fx (aim 1.3x or less)\n",
              ratio("BM_SaveOf100MB/iterations:2/real_time", "BM_RawSaveOf100MB/iterations:2/real_time"));
  return 0;
}
