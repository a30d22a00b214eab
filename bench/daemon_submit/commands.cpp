// Single console commands, each on a connection of its own, against the floor of
// the same frames on a raw connection plus one fsync per store commit.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "submit_bench.h"

namespace submit_bench {

namespace {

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

bool fsync_1k(const std::string& path) {
  char data[1024] = {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok =
      fd >= 0 && write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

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

void print_command_figures() {
  for (const auto& cmd : console_commands()) {
    const CommandFigures& f = command_figures()[cmd.name];
    if (f.floor_ns > 0)
      std::printf(
          "%-6s one command (connect, login, activity, requests, logout): median %.0f us against the floor "
          "%.0f us (raw connection with its frames %.0f us + %d fsync): %.2fx (goal under 1 ms and 1.3x)\n",
          cmd.name, f.command_ns / 1e3, f.floor_ns / 1e3, f.raw_ns / 1e3, cmd.flushes,
          f.command_ns / f.floor_ns);
  }
}

}  // namespace submit_bench
