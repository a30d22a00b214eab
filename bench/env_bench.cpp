// Environment file loading: the time to load files of 10,000, 40,000, 80,000
// and 100,000 assignments, each in a fresh process; prints the 80k/40k and
// 100k/10k ratios (about 2 and 10 when loading is linear).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/shar/env.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

constexpr int kRounds = 9;

// lines assignments with distinct names; every tenth refers to an earlier one.
std::string environment_text(int lines) {
  std::string text;
  text.reserve(static_cast<std::size_t>(lines) * 40);
  for (int i = 0; i < lines; ++i) {
    text += "VKB_NAME_" + std::to_string(i) + " = ";
    text += i % 10 == 9 ? "${VKB_NAME_" + std::to_string(i - 9) + "}/more" : "value_" + std::to_string(i);
    text += '\n';
  }
  return text;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds to load path in a new process (the module keeps its definitions
// for the run, so each load needs a process of its own); negative on failure.
double load_seconds(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    MACH_init_module();
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    ENV_init_module();
    // Processor time of this process: other load on the machine counts less.
    const double start = cpu_seconds();
    const int32_t rc = ENV_load_file(path.c_str());
    const double s = cpu_seconds() - start;
    const double answer = rc == 0 ? s : -1;
    const bool sent = write(fds[1], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  double s = -1;
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return s;
}

}  // namespace

int main() {
  vktest::ScopedTempDir dir;
  constexpr int kSizes[] = {10000, 40000, 80000, 100000};
  std::vector<std::string> paths;
  for (int lines : kSizes) {
    paths.push_back(dir.file("env" + std::to_string(lines) + ".dat"));
    vktest::write_file(paths.back(), environment_text(lines));
  }
  // Rounds over all sizes in turn, so that a busy moment of the machine
  // falls on every size alike; the fastest round of each size counts.
  std::vector<double> best(paths.size(), -1);
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const double s = load_seconds(paths[k]);
      if (s < 0) {
        std::fputs("environment file load failed\n", stderr);
        return 1;
      }
      if (best[k] < 0 || s < best[k]) best[k] = s;
    }
  }
  for (std::size_t k = 0; k < paths.size(); ++k)
    std::printf("%7d lines: %8.2f ms\n", kSizes[k], best[k] * 1e3);
  std::printf("80k/40k ratio: %.2f\n", best[2] / best[1]);
  std::printf("100k/10k ratio: %.2f\n", best[3] / best[0]);
  return 0;
}
