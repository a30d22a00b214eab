// What the parts of the small-submission benchmark share: its daemon and
// queues (one fixture for the whole run), the constants, and the figures
// each part measures for the summary printed by main.
#pragma once

#include <string>
#include <vector>

#include "daemon_bench_client.h"
#include "record_builder.h"
#include "test_support.h"

namespace submit_bench {

constexpr int kRoundTrips = 5;      // create, write, write, close, submit
constexpr int kPurgeAfter = 1000;   // jobs a session's queue holds before it is purged (untimed)
constexpr int kListingJobs = 1000;  // jobs of queue L, which the concurrent listings walk

// The daemon of the run with its queues: S0-S7 for the sessions, P0-P7 for
// profile changes, CB/CJ/CD for the console commands, L with kListingJobs
// jobs for the listings.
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

// The run's one fixture, made on first use.
Fixture& fx();

// A queue's profile as request 33 (add) or 38 (modify the current queue)
// carries it.
int send_profile(vdbench::Conn& c, int code, const QueueProfile& p);
// A queue profile of the benchmark's kind (despooler D, POSTSCRIPT, output
// mode 3, writing into dir).
QueueProfile profile(const std::string& name, const std::string& dir);
// The median of v (0 when empty).
double median(std::vector<double> v);
// The best (shortest) of the positive values; 0 when none.
double best_of(const std::vector<double>& v);

// Single console commands (commands.cpp): prints each command's median
// against its floor, measured by BM_Command.
void print_command_figures();

// 1,000 ADDs of 1 KB in one qadmin session (the program, its console input
// from a file), with the window the daemon announces and with the serial
// protocol (VKSY_PLOT_WINDOW=1), against the floor of one raw round trip
// plus one new 1 KB file written and fdatasync'd per job, timed in the same
// round. The best of `rounds` rounds of each; the queue is purged between
// them, untimed.
struct SessionFigures {
  double flight_s = 0, serial_s = 0, floor_s = 0, trip_us = 0, sync_us = 0;
};
SessionFigures qadmin_session(int jobs, int rounds);

// ADD and SAVE of 100 MiB by qadmin (a session each) against the floor: the
// same bytes through a loopback TCP connection into a new file, made
// durable with one fdatasync, all in each round.
struct LargeFigures {
  double add_s = 0, save_s = 0, floor_s = 0;
};
LargeFigures large_transfers(int rounds);

// Listings from many clients at once: each client on a connection of its
// own walks the jobs of queue L (kListingJobs) again and again for `seconds`;
// the aggregate job rows per second and the 99th percentile of one
// listing's time.
struct ListingFigures {
  double rows_per_s = 0, p99_ms = 0, median_ms = 0;
};
ListingFigures concurrent_listings(int clients, double seconds);

// READY of a daemon started by root (serving as a user of its own, the
// folders already that user's) against a start by that user itself, on the
// same store of 9,999 jobs: the medians of `rounds` starts each. Run as
// root only.
struct ReadyFigures {
  double root_ms = 0, user_ms = 0;
  bool ran = false;
};
ReadyFigures ready_starts(int rounds);

}  // namespace submit_bench
