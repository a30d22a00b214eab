// 1,000 small ADDs in one qadmin session and ADD/SAVE of 100 MiB, each against
// its floor measured in the same round.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "submit_bench.h"

namespace submit_bench {

namespace {

// Returns the seconds from connecting until the sink's one-byte answer arrives, so the final
// fdatasync is part of the figure. A setup failure or an incomplete copy gives 0, which best_of
// leaves out because it takes only positive values.
double loopback_floor(const std::string& source, const std::string& target) {
  using clock = std::chrono::steady_clock;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind picks a free one and getsockname writes it back into a for
  // the connect below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return 0;
  }
  // Read before the clock starts, so that loading the source is not part of the floor.
  std::string data = vktest::read_file(source);
  const auto t0 = clock::now();
  std::thread sink([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    // Ends at end of stream or on a read error. The break after a short write skips the increment,
    // so got stays below data.size() and the answer becomes 0.
    for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0; got += static_cast<std::size_t>(k))
      if (::write(out, buf.data(), static_cast<std::size_t>(k)) != k) break;
    const char done = out >= 0 && got == data.size() && fdatasync(out) == 0 ? 1 : 0;
    if (out >= 0) close(out);
    (void)!::write(fd, &done, 1);
    close(fd);
  });
  const int fd = vdbench::connect_loopback(ntohs(a.sin_port));
  vdbench::write_n(fd, data.data(), data.size());
  // The sink's read loop ends only at end of stream; without this half-close both sides would wait
  // for each other. The other direction stays open for the answer.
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

}  // namespace

// Each round runs the windowed session, the serial session and the floor one after the other. The
// two session times keep their minima independently, while the three floor figures come from one
// and the same round.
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
  // Returns the session's seconds, or -1 when the output does not confirm every job. The purge
  // comes after the clock has stopped and before the count is checked, so a failed session leaves
  // no jobs to the next one either.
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
  // A keep of 0 means no result yet, and failed sessions (-1) are passed over: -1, 2.0, 1.5 leaves
  // 1.5.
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
    // Removed after t2, untimed, so that the next round creates its files anew instead of
    // truncating old ones.
    for (int i = 0; i < jobs; ++i) unlink(fx().scratch.file("new" + std::to_string(i) + ".dat").c_str());
    const double trips = std::chrono::duration<double>(t1 - t0).count();
    const double syncs = std::chrono::duration<double>(t2 - t1).count();
    // Replaced together, so the per-job parts add up to the total: with 1,000 jobs, trips of 0.05
    // s and syncs of 0.20 s give 50 us, 200 us and a floor of 0.25 s.
    if (f.floor_s == 0 || trips + syncs < f.floor_s) {
      f.floor_s = trips + syncs;
      f.trip_us = trips / jobs * 1e6;
      f.sync_us = syncs / jobs * 1e6;
    }
  }
  close(fd);
  return f;
}

LargeFigures large_transfers(int rounds) {
  using clock = std::chrono::steady_clock;
  LargeFigures f;
  const std::string plot = fx().scratch.file("large.plt");
  {
    std::string block(512, 'p');
    block[0] = static_cast<char>(0xF3);
    std::string all;
    // 100 MiB is exactly 204,800 blocks of 512 bytes, so the loop stops at 104,857,600 bytes, the
    // size the saved file is checked against.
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
    // The label is 11 characters long and atoi skips the blanks after it: "UNIQUE ID = 42" gives
    // 42. A missing label gives -1, which fails the check after the SAVE.
    const int id = at == std::string::npos ? -1 : std::atoi(add.out.c_str() + at + 11);
    const std::string out = fx().scratch.file("saved" + std::to_string(r) + ".plt");
    t0 = clock::now();
    vktest::run_qadmin(fx().d.node(), "save id=" + std::to_string(id) + "," + out + "\n", {}, 600);
    saves.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    if (id < 0 || vktest::read_file(out).size() != (100u << 20)) {
      std::fprintf(stderr, "100 MiB ADD or SAVE failed\n%s\n", add.out.c_str());
      // Zeroes both times of the round, even if only the SAVE failed, so that best_of ignores
      // them.
      adds.back() = saves.back() = 0;
    }
    unlink(out.c_str());
    // Comes after the SAVE, which still needs the job, and keeps the 100 MiB jobs from piling up
    // over the rounds.
    c.request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, "S6");
    floors.push_back(loopback_floor(plot, fx().scratch.file("floor.dat")));
  }
  unlink(plot.c_str());
  // Each minimum is taken on its own, so the three figures may stem from different rounds.
  f.add_s = best_of(adds);
  f.save_s = best_of(saves);
  f.floor_s = best_of(floors);
  return f;
}

}  // namespace submit_bench
