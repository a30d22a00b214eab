// Listings from many clients at once, and READY of a root start against a
// non-root one on the same store.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "submit_bench.h"

namespace submit_bench {

ListingFigures concurrent_listings(int clients, double seconds) {
  using clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::atomic<long> rows{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto start = clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      vdbench::Conn c(fx().d.port());
      c.login();
      while (!go.load()) std::this_thread::yield();
      while (clock::now() < stop) {
        const auto t0 = clock::now();
        const int requests = vdbench::walk_jobs(c, "L");
        if (requests < kListingJobs + 2) {
          std::fprintf(stderr, "a listing of %d clients failed after %d requests\n", clients, requests);
          return;
        }
        times[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        rows += requests - 2;
      }
    });
  const auto t0 = clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(clock::now() - t0).count();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  ListingFigures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rows_per_s = static_cast<double>(rows.load()) / took;
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.median_ms = all[all.size() / 2];
  return f;
}

namespace {

// A virader started on dir (as uid:gid when uid is not 0) with extra
// arguments: its pid and the port its READY line named (0: it did not
// become ready; pid -1: it could not be started).
struct Started {
  pid_t pid = -1;
  int port = 0;
};

Started start_virader(const std::string& program, const std::string& dir, uid_t uid, gid_t gid,
                      const std::vector<std::string>& extra) {
  Started st;
  int ready[2];
  if (pipe(ready) != 0) return st;
  std::vector<std::string> args = {program, "--foreground", "--port",    "0",          "--data-dir",
                                   dir,     "--listen",     "127.0.0.1", "--ready-fd", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  st.pid = fork();
  if (st.pid == 0) {
    const int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    dup2(ready[1], 3);
    for (int fd = 4; fd < 256; ++fd) close(fd);
    unsetenv("VIRADER_UNSAFE_KEEP_ROOT");
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(ready[1]);
  std::string text;
  char ch = 0;
  while (text.find('\n') == std::string::npos && read(ready[0], &ch, 1) == 1) text += ch;
  close(ready[0]);
  if (text.rfind("READY ", 0) == 0) st.port = std::atoi(text.c_str() + 6);
  return st;
}

void stop_virader(const Started& st) {
  if (st.pid <= 0) return;
  kill(st.pid, SIGTERM);
  waitpid(st.pid, nullptr, 0);
}

// Starts virader on dir, waits for READY, stops it; returns the time to
// READY in ms (0 on failure).
double ready_ms(const std::string& program, const std::string& dir, uid_t uid, gid_t gid,
                const std::vector<std::string>& extra) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const Started st = start_virader(program, dir, uid, gid, extra);
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  stop_virader(st);
  return st.port > 0 ? ms : 0;
}

}  // namespace

ReadyFigures ready_starts(int rounds) {
  ReadyFigures f;
  if (geteuid() != 0) return f;
  constexpr uid_t kUid = 64117;  // ids no account on the machine has
  constexpr gid_t kGid = 64117;
  vktest::ScopedTempDir top;
  chmod(top.path().c_str(), 0755);
  const std::string program = vktest::program_copy("virader", top);
  const std::string dir = top.path() + "/data";
  const std::string outs = top.path() + "/out";
  mkdir(dir.c_str(), 0755);
  mkdir(outs.c_str(), 0777);
  const std::vector<std::string> as_user = {"--user", std::to_string(kUid) + ":" + std::to_string(kGid)};
  // The store: 9,999 jobs of 1 KB in one queue, made by a root start that
  // hands the folders to the user.
  {
    const Started st = start_virader(program, dir, 0, 0, as_user);
    if (st.port > 0) {
      vdbench::Conn c(st.port);
      c.login();
      vdbench::add_queue(c, "R", outs);
      for (int i = 0; i < 9999; ++i)
        if (vdbench::upload(c, "R", 2) < 0) break;
    }
    stop_virader(st);
    if (st.port <= 0) return f;
  }
  std::vector<double> root, user;
  for (int r = 0; r < rounds; ++r) {
    root.push_back(ready_ms(program, dir, 0, 0, as_user));
    user.push_back(ready_ms(program, dir, kUid, kGid, {}));
  }
  f.root_ms = median(root);
  f.user_ms = median(user);
  f.ran = f.root_ms > 0 && f.user_ms > 0;
  return f;
}

}  // namespace submit_bench
