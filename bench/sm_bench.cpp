// Storage manager speed: SM_alloc/SM_free against malloc/free on the same
// mixed pattern of 16- to 256-byte blocks; prints the SM/malloc time ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "syss/sm/sm.h"

namespace {

constexpr int kSlots = 1024;     // live blocks at any time
constexpr int kSteps = 1 << 16;  // one step: free a slot's block, allocate a new one

// Parallel lists of kSteps entries: step i frees the block in slot[i] and puts one of size[i]
// bytes there.
struct Pattern {
  std::vector<int> slot;
  std::vector<int> size;
};

// Built once from a fixed seed, so each allocator replays the same sequence and random number
// generation stays out of the loop's steps.
const Pattern& pattern() {
  static const Pattern p = [] {
    Pattern r;
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> slot(0, kSlots - 1);
    std::uniform_int_distribution<int> size(16, 256);
    for (int i = 0; i < kSteps; ++i) {
      r.slot.push_back(slot(rng));
      r.size.push_back(size(rng));
    }
    return r;
  }();
  return p;
}

template <typename Alloc, typename Free>
void run_pattern(benchmark::State& state, Alloc alloc, Free release) {
  const Pattern& p = pattern();
  std::vector<void*> live(kSlots, nullptr);
  // Fills every slot before timing starts, using the first 1024 sizes, so the first release of a
  // slot already has a block to free.
  for (int i = 0; i < kSlots; ++i) live[i] = alloc(p.size[i]);
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) {
      // A reference, so the new block replaces the freed one in its slot and the number of live
      // blocks stays at 1024 after each step.
      void*& cell = live[p.slot[i]];
      release(cell);
      cell = alloc(p.size[i]);
      static_cast<char*>(cell)[0] = 1;
    }
    // Makes the compiler assume memory is read here, so the one-byte writes to the blocks cannot
    // be dropped.
    benchmark::ClobberMemory();
  }
  for (void* b : live) release(b);
  // One iteration is 65536 steps, so the rate printed counts free and allocate pairs.
  state.SetItemsProcessed(state.iterations() * kSteps);
}

void BM_SmAllocFree(benchmark::State& state) {
  run_pattern(
      state, [](int n) { return SM_alloc(n); }, [](void* b) { SM_free(b); });
}

void BM_SmPersistentAllocFree(benchmark::State& state) {
  run_pattern(
      state, [](int n) { return SM_alloc_persistent(n); }, [](void* b) { SM_free(b); });
}

void BM_MallocFree(benchmark::State& state) {
  run_pattern(
      state, [](int n) { return std::malloc(static_cast<std::size_t>(n)); }, [](void* b) { std::free(b); });
}

BENCHMARK(BM_SmAllocFree);
BENCHMARK(BM_SmPersistentAllocFree);
BENCHMARK(BM_MallocFree);

// Keeps each run's time per iteration while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Skips aggregates and runs without iterations. If a benchmark is repeated, its last run
      // replaces the earlier ones.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that did not run, for example one filtered out on the command line;
  // main then leaves out its ratio.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  SM_init(nullptr);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double sm = reporter.time("BM_SmAllocFree");
  double persistent = reporter.time("BM_SmPersistentAllocFree");
  double libc = reporter.time("BM_MallocFree");
  if (sm > 0 && libc > 0) {
    // Below 1 the storage manager is faster: 2 ms against 4 ms for malloc prints 0.50.
    std::printf("SM/malloc ratio: %.2f\n", sm / libc);
    if (persistent > 0) std::printf("SM persistent/malloc ratio: %.2f\n", persistent / libc);
  }
  benchmark::Shutdown();
  return 0;
}
