// Request round trips through PQI__command against a minimal loopback peer,
// compared with a raw socket ping-pong of the same frame sizes in the same
// run; prints the ratio of the rates (1.0 = as fast as the raw exchange).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "shar/pqi.h"
#include "shar/pqt_cpi_c.h"
#include "test_support.h"
#include "wire/frame.h"

namespace {

// Loops because recv may deliver fewer bytes than asked for. End of stream and errors both give
// false, even after part of the data has arrived.
bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Answers every frame with one reply frame of reply_size body bytes (status
// word 0), until the client closes.
class Peer {
 public:
  // Listens on a free loopback port and builds the reply once, so that serve only sends it.
  // reply_size must be at least 7, the bytes the status word and the text after it take up; a
  // smaller value would make the body longer than the length in its header.
  explicit Peer(int reply_size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::string body(static_cast<size_t>(reply_size), ' ');
    body.replace(0, 4, std::string(4, '\0'));
    body.replace(4, 3, " 0 ");
    // The body length follows the first byte, low byte first: 2500 is 0x09C4 and goes out as C4
    // 09.
    reply_ = std::string("\x1e") + static_cast<char>(reply_size & 0xFF) + static_cast<char>(reply_size >> 8) +
             body;
    // Started last, since serve uses the listener and reply_ set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    // serve returns once its client has closed, so a client must drop its connection before its
    // Peer is destroyed, or this join keeps waiting.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // Serves a single connection. The request's body is read in full though its content is ignored,
  // because the next header starts right behind it.
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    // Unsigned, so that a length byte above 127 does not turn negative in the sum below.
    unsigned char head[3];
    while (read_all(fd, head, 3) && read_all(fd, buf, head[1] + 256u * head[2])) {
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
  int listener_;
  int port_ = 0;
  std::string reply_;
  std::thread thread_;
};

constexpr int kRequestText = 7;  // " 2 Q1  ", the delete-queue request

void BM_PqiCommand(benchmark::State& state) {
  Peer peer(static_cast<int>(state.range(0)));
  std::string node = vktest::port_string(peer.port()) + "@127.0.0.1";
  char port[17] = "15625";
  if (PQI__connect(node.c_str(), port, 0) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  static PQI_message request, reply;
  // Encoded once, outside the loop, so the timed part is the exchange alone.
  int length = PQI__encode(request, " %S ", "Q1");
  int status = 0;
  for (auto _ : state) {
    if (PQI__command(request, length, 34, reply, status) < 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  // Must come before peer goes out of scope, since its destructor waits for this connection to
  // end.
  PQI__disconnect(0);
}

// The baseline uses the same Peer and reply size as BM_PqiCommand but plain socket calls, with one
// exchange in flight at a time.
void BM_RawPingPong(benchmark::State& state) {
  int reply_size = static_cast<int>(state.range(0));
  Peer peer(reply_size);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(peer.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  char frame[pqw::kFrameHeader + pqw::kEmptyRequest + kRequestText] = {};
  // Takes the body length without the header. It has to agree with the size of frame, because the
  // peer answers only after reading that many bytes.
  pqw::put_frame_head(frame, pqw::kEmptyRequest + kRequestText);
  // Room for a 3-byte header and a body of up to 4096 bytes, which bounds the Arg values
  // registered below.
  char buf[4096 + 3];
  for (auto _ : state) {
    ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    if (!read_all(fd, buf, static_cast<size_t>(reply_size) + 3)) {
      state.SkipWithError("peer gone");
      break;
    }
  }
  ::close(fd);
}

// Interleaved and repeated, the ratio taken from the medians, so that a
// change in machine load between the two halves does not decide it.
BENCHMARK(BM_PqiCommand)->Arg(20)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawPingPong)->Arg(20)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// Each Arg needs both benchmarks: a size registered for only one of them gets no ratio line.
BENCHMARK(BM_PqiCommand)->Arg(2500)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawPingPong)->Arg(2500)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Console output plus the ratio of each exchange's rate to the raw one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Of the aggregates over the repetitions only the median is kept.
      if (r.error_occurred || r.iterations == 0 || r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      size_t slash = name.find('/');
      std::string arg = slash == std::string::npos ? "" : name.substr(slash + 1);
      // Cuts off whatever follows the first argument, leaving the reply size as the key:
      // "BM_PqiCommand/2500" gives "2500".
      arg = arg.substr(0, arg.find('/'));
      double per_op = r.GetAdjustedRealTime();
      (name.rfind("BM_PqiCommand", 0) == 0 ? pqi_ : raw_)[arg] = per_op;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [arg, t] : pqi_) {
      auto raw = raw_.find(arg);
      // Without a raw partner, or with a time that cannot be divided by, no ratio is printed.
      if (raw == raw_.end() || t <= 0) continue;
      // The maps hold times per exchange, so the ratio of the rates is the raw time over the PQI
      // time: 10 us raw against 12.5 us gives 0.800.
      std::printf("PQI__command / raw ping-pong rate, %s-byte reply: %.3f\n", arg.c_str(), raw->second / t);
    }
  }

 private:
  // Median time per exchange, keyed by reply size; the shared key is what pairs the two in
  // Finalize.
  std::map<std::string, double> pqi_, raw_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tc_init();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
