// Small submissions: 1 KB ADDs (create, two block writes, close, submit) by
// one session and by 8 at once, against the floor of their round trips (a
// raw loopback ping-pong of the same frames) plus one fsync of a 1 KB file,
// all measured in this run. Single console commands as the console sends
// them (a connection of their own: login, activity, the command's requests,
// logout) against a raw connection with the same frames, plus the one flush
// of those that change the store. Queue profile changes by one session and
// by 8 at once. Prints the ratios at the end.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "daemon_bench_client.h"
#include "record_builder.h"
#include "test_support.h"

namespace {

constexpr int kRoundTrips = 5;      // create, write, write, close, submit
constexpr int kPurgeAfter = 1000;   // jobs a session's queue holds before it is purged (untimed)
constexpr int kListingJobs = 1000;  // jobs of queue L, which the concurrent listings walk

// A queue's profile as request 33 (add) or 38 (modify the current queue)
// carries it.
int send_profile(vdbench::Conn& c, int code, const QueueProfile& p) {
  return c.request(code, psCmd[code].encode, 132, p.queue_name.data(), 132, p.reserved.data(), 132,
                   p.despooler_name.data(), 132, p.vendor.data(), 132, p.plotter_type.data(), 132,
                   p.controller_id.data(), 132, p.plotter_model.data(), 132, p.plotter_switches.data(), 132,
                   p.media_control.data(), 4, p.output_mode.data(), 132, p.plotter_line.data(), 132,
                   p.system_queue.data(), 132, p.directory.data(), 4, p.message_interval.data(), 132,
                   p.message_line.data(), 16, p.njt_name.data(), 4, p.njt_id.data(), 8, 0, 1600, 0, 0, 0, 0,
                   0, 0);
}

QueueProfile profile(const std::string& name, const std::string& dir) {
  return vktest::profile_of({{"queue_name", name},
                             {"despooler_name", "D"},
                             {"vendor", "POSTSCRIPT"},
                             {"output_mode", "3"},
                             {"directory", dir}});
}

// The frames of one console command after its login and activity.
using CommandBody = std::function<bool(vdbench::Conn&)>;
using Sizes = std::vector<std::pair<int, int>>;  // request / reply frame bytes

// One console command on a connection of its own: login, the activity, the
// body's requests, logout. The frame sizes go to sizes when given.
bool command_round(int port, const CommandBody& body, Sizes* sizes = nullptr) {
  vdbench::Conn c(port);
  auto note = [&](bool ok) {
    if (sizes) sizes->push_back({c.last_request, c.last_reply});
    return ok;
  };
  return note(c.login() == 0) &&
         note(c.request(PQ_REQ_ACTION, psCmd[PQ_REQ_ACTION].encode, "Interpreting Command.") == 0) &&
         body(c) && note(c.request(PQ_REQ_LOGOUT, psCmd[PQ_REQ_LOGOUT].encode) == 0);
}

// Request with its sizes noted.
struct Noting {
  vdbench::Conn& c;
  Sizes* sizes;
  template <class... A>
  int operator()(int code, A... args) {
    const int st = c.request(code, psCmd[code].encode, args...);
    if (sizes) sizes->push_back({c.last_request, c.last_reply});
    return st;
  }
};

std::string id_text(int id) {
  char t[8];
  snprintf(t, sizeof t, "%4d", id);
  return t;
}

// The console commands measured: BRIEF of an empty queue, MODIFY and DELETE
// of a job, START and STOP of a despooler, each as the console sends it.
struct ConsoleCommand {
  const char* name;
  int flushes;                                 // store commits before the answer
  std::function<CommandBody(Sizes*)> body;     // the command's requests
  std::function<void(vdbench::Conn&)> before;  // untimed preparation of each round, on a session of its own
  std::function<void(vdbench::Conn&)> after;   // leaves the node as it was found
};

struct Fixture {
  Fixture()
      : d({"--max-spool-bytes", "1073741824", "--max-clients", "1024", "--max-clients-per-peer", "1024"}) {
    vdbench::Conn c(d.port());
    c.login();
    for (int q = 0; q < 8; ++q) vdbench::add_queue(c, "S" + std::to_string(q), out.path());
    for (int q = 0; q < 8; ++q) vdbench::add_queue(c, "P" + std::to_string(q), out.path());
    for (const char* q : {"CB", "CJ", "CD", "L"}) vdbench::add_queue(c, q, out.path());
    for (int i = 0; i < kListingJobs; ++i) vdbench::upload(c, "L", 2);
    job = vdbench::upload(c, "CJ", 1);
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
  int job = 0;                             // the job MODIFY changes
  int doomed = 0;                          // the job the next DELETE removes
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

const std::vector<ConsoleCommand>& console_commands() {
  // Stop at once and down.
  const auto stop_cb = [](vdbench::Conn& c) {
    c.request(PQ_REQ_STOP, psCmd[PQ_REQ_STOP].encode, "CB", 1 | 32);
  };
  static const std::vector<ConsoleCommand> cmds = {
      {"BRIEF", 0,
       [](Sizes* s) {
         return [s](vdbench::Conn& c) {
           Noting r{c, s};
           char none16[16] = {}, none4[4] = {};
           return r(PQ_REQ_GET_QUEUE, "CB") == 0 && r(PQ_REQ_FIRST_JOB, "", 16, none16, 4, none4, 0, 0) == -1;
         };
       },
       nullptr, nullptr},
      {"MODIFY", 1,
       [](Sizes* s) {
         return [s](vdbench::Conn& c) {
           Noting r{c, s};
           char none16[16] = {}, none4[4] = {};
           static int copies = 1;
           copies = copies % 9 + 1;
           return r(PQ_REQ_GET_QUEUE, "CJ") == 0 &&
                  r(PQ_REQ_FIRST_JOB, "", 16, none16, 4, none4, 0, 0) == 0 &&
                  r(PQ_REQ_MOD_JOB, "CJ", "J", fx().job, 0, copies, 0, 0) == 0;
         };
       },
       nullptr, nullptr},
      {"DELETE", 1,
       [](Sizes* s) {
         return [s](vdbench::Conn& c) {
           Noting r{c, s};
           char none16[16] = {}, none4[4] = {};
           const std::string id = id_text(fx().doomed);
           return r(PQ_REQ_GET_QUEUE, "CD") == 0 &&
                  r(PQ_REQ_FIRST_JOB, "", 16, none16, 4, none4, 0, 0) == 0 &&
                  r(PQ_REQ_DEL_JOB, "CD", 4, id.c_str()) == 0;
         };
       },
       [](vdbench::Conn& c) { fx().doomed = vdbench::upload(c, "CD", 1); }, nullptr},
      {"START", 1,
       [](Sizes* s) {
         return [s](vdbench::Conn& c) {
           Noting r{c, s};
           char none16[16] = {}, none4[4] = {};
           return r(PQ_REQ_GET_QUEUE, "CB") == 0 &&
                  r(PQ_REQ_SET_NJT, "CB", 16, none16, 4, none4, 0, 0) == 0 && r(PQ_REQ_START, "CB") == 0;
         };
       },
       stop_cb, stop_cb},
      {"STOP", 0,
       [](Sizes* s) {
         return [s](vdbench::Conn& c) {
           Noting r{c, s};
           return r(PQ_REQ_GET_QUEUE, "CB") == 0 && r(PQ_REQ_STOP, "CB", 1 | 32) == 0;
         };
       },
       [](vdbench::Conn& c) { c.request(PQ_REQ_START, psCmd[PQ_REQ_START].encode, "CB"); }, nullptr},
  };
  return cmds;
}

// Medians of one command's rounds and of its floor, kept for the summary.
struct CommandFigures {
  double command_ns = 0, raw_ns = 0, floor_ns = 0;
};
std::map<std::string, CommandFigures>& command_figures() {
  static std::map<std::string, CommandFigures> f;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

bool fsync_1k(const std::string& path) {
  char data[1024] = {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok =
      fd >= 0 && write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// One console command, connection to logout, and in the same iteration its
// floor: a raw connection with the same frames to a peer that answers at
// once, plus one fsync of a 1 KB file for each store commit of the command.
// Both in one iteration, so that the load of the machine and the disk
// weighs on them alike; the medians of the iterations are compared. The
// preparation of each round is not timed.
void BM_Command(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const ConsoleCommand& cmd = console_commands()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(cmd.name);
  vdbench::Conn prep(fx().d.port());
  prep.login();
  Sizes sizes;
  if (cmd.before) cmd.before(prep);
  if (!command_round(fx().d.port(), cmd.body(&sizes), &sizes)) state.SkipWithError("command failed");
  // Login and activity come first, logout last; the body's requests between.
  std::rotate(sizes.begin() + 2, sizes.end() - 1, sizes.end());
  std::vector<int> replies;
  for (const auto& s : sizes) replies.push_back(s.second);
  vdbench::PingPong peer(replies);
  const std::string scratch = fx().scratch.file("flush.dat");
  const CommandBody body = cmd.body(nullptr);
  std::vector<double> times, raws, floors;
  for (auto _ : state) {
    if (cmd.before) cmd.before(prep);
    const auto t0 = clock::now();
    if (!command_round(fx().d.port(), body)) state.SkipWithError("command failed");
    const auto t1 = clock::now();
    int fd = vdbench::connect_loopback(peer.port());
    for (std::size_t i = 0; i < sizes.size(); ++i)
      if (!vdbench::ping(fd, sizes[i].first, static_cast<int>(i))) state.SkipWithError("ping failed");
    close(fd);
    const auto t2 = clock::now();
    for (int f = 0; f < cmd.flushes; ++f)
      if (!fsync_1k(scratch)) state.SkipWithError("fsync failed");
    const auto t3 = clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    raws.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    floors.push_back(std::chrono::duration<double, std::nano>(t3 - t1).count());
  }
  if (cmd.after) cmd.after(prep);
  CommandFigures& f = command_figures()[cmd.name];
  f.command_ns = median(times);
  f.raw_ns = median(raws);
  f.floor_ns = median(floors);
  state.counters["median_us"] = f.command_ns / 1e3;
  state.counters["floor_us"] = f.floor_ns / 1e3;
  state.counters["ratio"] = f.floor_ns > 0 ? f.command_ns / f.floor_ns : 0;
}
BENCHMARK(BM_Command)->DenseRange(0, 4)->UseManualTime()->Iterations(1000);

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

// 1,000 ADDs of 1 KB in one qadmin session (the program, its console input
// from a file), with the window the daemon announces and with the serial
// protocol (VKSY_PLOT_WINDOW=1), against the floor of one raw round trip
// plus one new 1 KB file written and fdatasync'd per job, timed in the same
// round. The best of `rounds` rounds of each; the queue is purged between
// them, untimed.
struct SessionFigures {
  double flight_s = 0, serial_s = 0, floor_s = 0, trip_us = 0, sync_us = 0;
};

SessionFigures qadmin_session(int jobs, int rounds) {
  using clock = std::chrono::steady_clock;
  SessionFigures f;
  const std::string plot = fx().scratch.file("small.plt");
  std::string data(1024, 'p');
  data[0] = static_cast<char>(0xF3);
  vktest::write_file(plot, data);
  std::string input;
  for (int i = 0; i < jobs; ++i) input += "add S7," + plot + ",ho\n";
  vdbench::Conn c(fx().d.port());
  c.login();
  vdbench::PingPong peer({fx().sizes[0].second});
  const int fd = vdbench::connect_loopback(peer.port());
  auto session = [&](const std::vector<std::string>& env) {
    const auto t0 = clock::now();
    const vktest::RunResult r = vktest::run_qadmin(fx().d.node(), input, env, 600);
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    const std::size_t added = [&] {
      std::size_t n = 0;
      for (std::size_t at = r.out.find("JOB HAS BEEN ADDED"); at != std::string::npos;
           at = r.out.find("JOB HAS BEEN ADDED", at + 1))
        ++n;
      return n;
    }();
    c.request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, "S7");
    if (added != static_cast<std::size_t>(jobs)) {
      std::fprintf(stderr, "qadmin added %zu of %d jobs\n", added, jobs);
      return -1.0;
    }
    return s;
  };
  auto best = [](double& keep, double v) {
    if (v > 0 && (keep == 0 || v < keep)) keep = v;
  };
  for (int r = 0; r < rounds; ++r) {
    best(f.flight_s, session({}));
    best(f.serial_s, session({"VKSY_PLOT_WINDOW=1"}));
    // The floor: per job one round trip and one new file made durable.
    const auto t0 = clock::now();
    for (int i = 0; i < jobs; ++i) vdbench::ping(fd, fx().sizes[0].first, 0);
    const auto t1 = clock::now();
    for (int i = 0; i < jobs; ++i) {
      const std::string path = fx().scratch.file("new" + std::to_string(i) + ".dat");
      const int nf = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (nf < 0 || write(nf, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
          fdatasync(nf) != 0)
        std::fprintf(stderr, "floor write failed\n");
      if (nf >= 0) close(nf);
    }
    const auto t2 = clock::now();
    for (int i = 0; i < jobs; ++i) unlink(fx().scratch.file("new" + std::to_string(i) + ".dat").c_str());
    const double trips = std::chrono::duration<double>(t1 - t0).count();
    const double syncs = std::chrono::duration<double>(t2 - t1).count();
    if (f.floor_s == 0 || trips + syncs < f.floor_s) {
      f.floor_s = trips + syncs;
      f.trip_us = trips / jobs * 1e6;
      f.sync_us = syncs / jobs * 1e6;
    }
  }
  close(fd);
  return f;
}

// The best (shortest) of the positive values; 0 when none.
double best_of(const std::vector<double>& v) {
  double b = 0;
  for (double x : v)
    if (x > 0 && (b == 0 || x < b)) b = x;
  return b;
}

// ADD and SAVE of 100 MiB by qadmin (a session each) against the floor: the
// same bytes through a loopback TCP connection into a new file, made
// durable with one fdatasync, all in each round.
struct LargeFigures {
  double add_s = 0, save_s = 0, floor_s = 0;
};

double loopback_floor(const std::string& source, const std::string& target) {
  using clock = std::chrono::steady_clock;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return 0;
  }
  std::string data = vktest::read_file(source);
  const auto t0 = clock::now();
  std::thread sink([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0; got += static_cast<std::size_t>(k))
      if (::write(out, buf.data(), static_cast<std::size_t>(k)) != k) break;
    const char done = out >= 0 && got == data.size() && fdatasync(out) == 0 ? 1 : 0;
    if (out >= 0) close(out);
    (void)!::write(fd, &done, 1);
    close(fd);
  });
  const int fd = vdbench::connect_loopback(ntohs(a.sin_port));
  vdbench::write_n(fd, data.data(), data.size());
  shutdown(fd, SHUT_WR);
  char done = 0;
  (void)!::read(fd, &done, 1);
  const double s = std::chrono::duration<double>(clock::now() - t0).count();
  sink.join();
  close(fd);
  close(listener);
  unlink(target.c_str());
  return done == 1 ? s : 0;
}

LargeFigures large_transfers(int rounds) {
  using clock = std::chrono::steady_clock;
  LargeFigures f;
  const std::string plot = fx().scratch.file("large.plt");
  {
    std::string block(512, 'p');
    block[0] = static_cast<char>(0xF3);
    std::string all;
    all.reserve(100u << 20);
    while (all.size() < (100u << 20)) all += block;
    vktest::write_file(plot, all);
  }
  vdbench::Conn c(fx().d.port());
  c.login();
  std::vector<double> adds, saves, floors;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    const vktest::RunResult add = vktest::run_qadmin(fx().d.node(), "add S6," + plot + ",ho\n", {}, 600);
    adds.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    const std::size_t at = add.out.find("UNIQUE ID =");
    const int id = at == std::string::npos ? -1 : std::atoi(add.out.c_str() + at + 11);
    const std::string out = fx().scratch.file("saved" + std::to_string(r) + ".plt");
    t0 = clock::now();
    vktest::run_qadmin(fx().d.node(), "save id=" + std::to_string(id) + "," + out + "\n", {}, 600);
    saves.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    if (id < 0 || vktest::read_file(out).size() != (100u << 20)) {
      std::fprintf(stderr, "100 MiB ADD or SAVE failed\n%s\n", add.out.c_str());
      adds.back() = saves.back() = 0;
    }
    unlink(out.c_str());
    c.request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, "S6");
    floors.push_back(loopback_floor(plot, fx().scratch.file("floor.dat")));
  }
  unlink(plot.c_str());
  f.add_s = best_of(adds);
  f.save_s = best_of(saves);
  f.floor_s = best_of(floors);
  return f;
}

// Listings from many clients at once: each client on a connection of its
// own walks the jobs of queue L (kListingJobs) again and again for `seconds`;
// the aggregate job rows per second and the 99th percentile of one
// listing's time.
struct ListingFigures {
  double rows_per_s = 0, p99_ms = 0, median_ms = 0;
};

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

// READY of a daemon started by root (serving as a user of its own, the
// folders already that user's) against a start by that user itself, on the
// same store of 9,999 jobs: the medians of `rounds` starts each. Run as
// root only.
struct ReadyFigures {
  double root_ms = 0, user_ms = 0;
  bool ran = false;
};

// Starts virader on dir (as uid:gid when uid is not 0), waits for READY,
// stops it; returns the time to READY in ms (0 on failure).
double ready_ms(const std::string& program, const std::string& dir, uid_t uid, gid_t gid,
                const std::vector<std::string>& extra) {
  using clock = std::chrono::steady_clock;
  int ready[2];
  if (pipe(ready) != 0) return 0;
  std::vector<std::string> args = {program, "--foreground", "--port",    "0",          "--data-dir",
                                   dir,     "--listen",     "127.0.0.1", "--ready-fd", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = clock::now();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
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
  while (text.find("READY") == std::string::npos && read(ready[0], &ch, 1) == 1) text += ch;
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  close(ready[0]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return text.find("READY") != std::string::npos ? ms : 0;
}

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
    int ready[2];
    if (pipe(ready) != 0) return f;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int nul = open("/dev/null", O_RDWR);
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
      dup2(ready[1], 3);
      for (int fd = 4; fd < 256; ++fd) close(fd);
      unsetenv("VIRADER_UNSAFE_KEEP_ROOT");
      execl(program.c_str(), program.c_str(), "--foreground", "--port", "0", "--data-dir", dir.c_str(),
            "--listen", "127.0.0.1", "--ready-fd", "3", "--user", as_user[1].c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    std::string text;
    char ch = 0;
    while (text.find('\n') == std::string::npos && read(ready[0], &ch, 1) == 1) text += ch;
    close(ready[0]);
    const int port = text.rfind("READY ", 0) == 0 ? std::atoi(text.c_str() + 6) : 0;
    if (port > 0) {
      vdbench::Conn c(port);
      c.login();
      vdbench::add_queue(c, "R", outs);
      for (int i = 0; i < 9999; ++i)
        if (vdbench::upload(c, "R", 2) < 0) break;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (port <= 0) return f;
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
  for (const auto& cmd : console_commands()) {
    const CommandFigures& f = command_figures()[cmd.name];
    if (f.floor_ns > 0)
      std::printf(
          "%-6s one command (connect, login, activity, requests, logout): median %.0f us against the floor "
          "%.0f us (raw connection with its frames %.0f us + %d fsync): %.2fx (goal under 1 ms and 1.3x)\n",
          cmd.name, f.command_ns / 1e3, f.floor_ns / 1e3, f.raw_ns / 1e3, cmd.flushes,
          f.command_ns / f.floor_ns);
  }
  const char* rounds_env = std::getenv("VK_BENCH_SESSION_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  const SessionFigures s = qadmin_session(1000, rounds);
  if (s.floor_s > 0 && s.flight_s > 0 && s.serial_s > 0)
    std::printf(
        "1,000 ADDs of 1 KB in one qadmin session (best of %d): one flight %.3f s, serial %.3f s (%.2fx of "
        "the "
        "flight); floor %.3f s (one round trip %.0f us + one new 1 KB file fdatasync'd %.0f us per job): "
        "%.2fx (goal 1.5x or less)\n",
        rounds, s.flight_s, s.serial_s, s.serial_s / s.flight_s, s.floor_s, s.trip_us, s.sync_us,
        s.flight_s / s.floor_s);
  const LargeFigures big = large_transfers(rounds);
  if (big.floor_s > 0)
    std::printf(
        "100 MiB (best of %d): ADD %.0f ms, SAVE %.0f ms, against the same bytes through loopback TCP into a "
        "new "
        "file with one fdatasync %.0f ms: ADD %.2fx, SAVE %.2fx (goal 2x or less)\n",
        rounds, big.add_s * 1e3, big.save_s * 1e3, big.floor_s * 1e3, big.add_s / big.floor_s,
        big.save_s / big.floor_s);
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
