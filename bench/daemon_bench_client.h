// Shared pieces of the daemon benchmarks: a minimal protocol client, a raw
// loopback ping-pong peer of chosen sizes, and a reporter that keeps the
// results so that ratios can be printed from one run.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shar/pq_records.h"
#include "shar/pqi_p.h"
#include "wire/frame.h"
#include "wire/stream.h"

namespace vdbench {

// Standard output goes to /dev/null while it lives (the console output of
// timed commands).
struct Quiet {
  // Text already buffered must reach the real standard output first, so the flush comes before
  // descriptor 1 is replaced; saved keeps the original for the destructor.
  Quiet() : saved(dup(1)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  // Flushes while descriptor 1 still points at /dev/null, so what the timed commands left in the
  // buffer is dropped instead of appearing on the console after the restore.
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  int saved;
};

// Returns a connected socket that the caller must close, or -1 when the connection is refused.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Without TCP_NODELAY a small frame could wait for the acknowledgement of an earlier one, and
  // that delay would show up in the round trips measured.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because recv may deliver less than asked for. False means the peer closed or an error came
// up, and p may then hold part of the data; n = 0 succeeds at once.
inline bool read_n(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool write_n(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE
    // would end the whole benchmark.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One connection speaking the daemon protocol.
class Conn {
 public:
  // A failed connect is not reported here: fd_ stays -1 and the first request returns -9999.
  explicit Conn(int port) : fd_(connect_loopback(port)) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends one frame and blocks for its reply, so a connection has one request under way at a time.
  // The frame is a 3-byte head, then the message with the code in byte 0 and the encoded arguments
  // from byte 20. Arguments that encode to 16 bytes give a message of 40 and last_request 43.
  // Returns the status in the reply, or -9999 when sending or receiving fails.
  int request(int code, const char* fmt, ...) {
    char frame[4100] = {};
    char* msg = frame + 3;
    msg[0] = static_cast<char>(code);
    va_list ap;
    va_start(ap, fmt);
    // An empty format skips the encoder and sends the bare 24-byte message, as walk_node does for
    // the first queue.
    int t = *fmt ? xiEnStreamV(msg + 20, fmt, ap) : 0;
    va_end(ap);
    int len = t + 24;
    pqw::put_frame_head(frame, static_cast<std::size_t>(len));
    last_request = len + 3;
    if (!write_n(fd_, frame, static_cast<std::size_t>(len) + 3)) return -9999;
    unsigned char h[3];
    if (!read_n(fd_, reinterpret_cast<char*>(h), 3)) return -9999;
    const auto n = static_cast<int>(pqw::frame_length(h));
    if (!read_n(fd_, body_, static_cast<std::size_t>(n))) return -9999;
    body_[n] = '\0';
    last_reply = n + 3;
    // The status is text in bytes 4 to 19 of the reply; it is copied out to get a terminator of
    // its own before it is decoded.
    char st[17];
    std::memcpy(st, body_ + 4, 16);
    st[16] = '\0';
    // Stays -9999 if the decoder stores nothing, so an unreadable status is not taken for 0.
    int status = -9999;
    xiDeStream(st, 16, " %d ", &status);
    return status;
  }
  // Points into body_, which the next request overwrites, so a reply has to be decoded before
  // anything else is sent.
  char* text() { return body_ + 20; }
  int login() {
    return request(PQ_REQ_LOGIN, psCmd[PQ_REQ_LOGIN].encode, 2, 2, "VKv10.0p11a", "bench", "Bench.", 0, "");
  }
  // Whole frame sizes, head included, as ping and PingPong expect them. A request that fails on
  // the wire leaves last_reply at its earlier value.
  int last_request = 0, last_reply = 0;

 private:
  int fd_;
  char body_[4100] = {};
};

inline int add_queue(Conn& c, const std::string& name, const std::string& dir) {
  QueueProfile p{};
  // Names are copied without a length check, so name and dir must fit their fields in the profile.
  std::memcpy(p.queue_name.data(), name.data(), name.size());
  std::memcpy(p.despooler_name.data(), "D", 1);
  std::memcpy(p.vendor.data(), "POSTSCRIPT", 10);
  std::memcpy(p.output_mode.data(), "3", 1);
  std::memcpy(p.directory.data(), dir.data(), dir.size());
  // The variadic call checks no types: the order and the width before each text field must match
  // the encode format of the command.
  return c.request(PQ_REQ_ADD_QUEUE, psCmd[PQ_REQ_ADD_QUEUE].encode, 132, p.queue_name.data(), 132,
                   p.reserved.data(), 132, p.despooler_name.data(), 132, p.vendor.data(), 132,
                   p.plotter_type.data(), 132, p.controller_id.data(), 132, p.plotter_model.data(), 132,
                   p.plotter_switches.data(), 132, p.media_control.data(), 4, p.output_mode.data(), 132,
                   p.plotter_line.data(), 132, p.system_queue.data(), 132, p.directory.data(), 4,
                   p.message_interval.data(), 132, p.message_line.data(), 16, p.njt_name.data(), 4,
                   p.njt_id.data(), 8, 0, 1600, 0, 0, 0, 0, 0, 0);
}

// CREATE, WRITE, CLOSE and SUBMIT must run in this order on one connection, since WRITE and CLOSE
// name no file and rely on the session. Returns -1 if a step before SUBMIT fails, otherwise the
// answer to SUBMIT, which callers use as the job id when it is positive.
inline int upload(Conn& c, const std::string& queue, int blocks) {
  if (c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, queue.c_str(), 3, 2034) < 0) return -1;
  char block[512];
  std::memset(block, 'x', sizeof block);
  block[0] = static_cast<char>(0xF3);
  for (int b = 0; b < blocks; ++b)
    if (c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, b, 512, 512, block) < 0) return -1;
  if (c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0) < 0) return -1;
  char name[16] = {'J'}, comment[44] = {};
  return c.request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, queue.c_str(), 16, name, 44, comment, 1, 50, 1,
                   1);
}

// Fetches the queue, then walks its jobs; returns the number of requests.
inline int walk_jobs(Conn& c, const std::string& queue) {
  // Counts the queue request here, then the first-job request and one next-job request per job,
  // the last of which meets the end. So 9,999 jobs give 10,001 requests and an empty queue gives
  // 2. An error also ends the walk, which callers notice by a count that is too low.
  int requests = 1;
  c.request(PQ_REQ_GET_QUEUE, psCmd[PQ_REQ_GET_QUEUE].encode, queue.c_str());
  char none16[16] = {}, none4[4] = {};
  int st = c.request(PQ_REQ_FIRST_JOB, psCmd[PQ_REQ_FIRST_JOB].encode, "", 16, none16, 4, none4, 0, 0);
  ++requests;
  while (st == 0) {
    char file[132], name[16], id[4], comment[44];
    int v[8] = {};
    // Replies to next-job requests have the layout of the first-job reply, so one format decodes
    // both. The last number, v[7], is the cursor the next request must carry.
    xiDeStream(c.text(), 4000, psCmd[PQ_REQ_FIRST_JOB].decode, file, 132, name, 16, id, 4, comment, 44, &v[0],
               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    st = c.request(PQ_REQ_NEXT_JOB, psCmd[PQ_REQ_NEXT_JOB].encode, v[7]);
    ++requests;
  }
  return requests;
}

// A raw loopback peer: answers every frame with a frame of reply_size bytes
// (the request's first body byte selects one of the sizes given), on
// connection after connection.
class PingPong {
 public:
  explicit PingPong(std::vector<int> reply_sizes) : sizes_(std::move(reply_sizes)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. As
    // listen is done before the constructor returns, a client can connect even if the thread has
    // not reached accept yet.
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 8);
    socklen_t l = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      // The replies are built before the first accept, so a round trip costs little more than the
      // socket calls. Each size counts the head and must not be smaller than it.
      std::vector<std::string> reply;
      for (int n : sizes_) {
        std::string r(static_cast<std::size_t>(n), 'r');
        pqw::put_frame_head(r.data(), static_cast<std::size_t>(n - pqw::kFrameHeader));
        reply.push_back(std::move(r));
      }
      char buf[4100];
      // Connection after connection, each served until the client closes it.
      while (true) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accept fails once the destructor shuts the listening socket down, and that ends the
        // thread.
        if (fd < 0) break;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char h[3];
        while (read_n(fd, reinterpret_cast<char*>(h), 3)) {
          const auto n = static_cast<int>(pqw::frame_length(h));
          if (!read_n(fd, buf, static_cast<std::size_t>(n))) break;
          // The modulo keeps the index in range for any selector byte, but at least one size must
          // have been given. With two sizes, selector 1 picks the second and 2 the first again.
          const std::string& r = reply[static_cast<unsigned char>(buf[0]) % reply.size()];
          if (!write_n(fd, r.data(), r.size())) break;
        }
        close(fd);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept. Clients must have closed their connections by
  // now: a thread still serving one waits in read_n, and the join would wait with it.
  ~PingPong() {
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    if (th_.joinable()) th_.join();
  }
  int port() const { return port_; }

 private:
  std::vector<int> sizes_;
  int lfd_ = -1, port_ = 0;
  std::thread th_;
};

// Sends one frame of request_size bytes whose first body byte is which, and
// waits for the peer's reply.
inline bool ping(int fd, int request_size, int which) {
  // The buffer serves both request and reply. request_size counts the head, so it must be at least
  // 4 to hold the selector byte and at most 4100.
  char frame[4100];
  std::memset(frame, 0, static_cast<std::size_t>(request_size));
  pqw::put_frame_head(frame, static_cast<std::size_t>(request_size - pqw::kFrameHeader));
  frame[3] = static_cast<char>(which);
  if (!write_n(fd, frame, static_cast<std::size_t>(request_size))) return false;
  unsigned char h[3];
  if (!read_n(fd, reinterpret_cast<char*>(h), 3)) return false;
  const auto n = static_cast<int>(pqw::frame_length(h));
  return read_n(fd, frame, static_cast<std::size_t>(n));
}

// Keeps every run's real time per iteration (in ns) and items per second.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The adjusted time is in the run's own unit, so it is scaled to ns: 2.5 ms becomes 2.5 *
      // 1e9 / 1e3 = 2.5e6. The key is the full name with suffixes such as "/real_time", which
      // lookups must spell exactly; a name that did not run reads as 0.
      time[r.benchmark_name()] =
          r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> time, rate;
};

// One GET on a connection of its own; the bytes of the answer (0 on failure).
inline std::size_t http_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" lets the end of the stream mark the end of the answer, which the read
    // loop below depends on. The count therefore includes the status line and headers.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(k);
    }
  }
  close(fd);
  return got;
}

}  // namespace vdbench
