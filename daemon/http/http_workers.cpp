// The HTTP listener's workers and their early refusals.
#include "http_workers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "log.h"

namespace vd {
namespace {

// A positive setting is taken as it stands, even above 16. Otherwise the hardware decides within 4
// to 16: 32 threads give 16, and the 0 that hardware_concurrency() returns when it cannot tell
// gives 4.
int worker_count(int configured) {
  if (configured > 0) return configured;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 16);
}

}  // namespace

void HttpWorkers::start() {
  const int workers = worker_count(cfg_.workers);
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

// This blocks until the queue has been closed, so close it first. Clearing the vector makes a
// second call do nothing.
void HttpWorkers::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void HttpWorkers::work() {
  PendingRequest w;
  while (queue_.pop(w)) {
    serve(w);
    // serve() moves only the head out of w, so who is still valid here. The entry is forgotten on
    // every path, after refusals too.
    queue_.forget(w.who);
    ::shutdown(w.fd, SHUT_RDWR);
    ::close(w.fd);
  }
}

// Answers the request whose head w holds (complete, or over the limit).
void HttpWorkers::serve(PendingRequest& w) {
  const std::string& who = w.who;
  // The answer, the whole page at worst, gets a deadline of its own; the
  // socket blocks again, every wait bounded by the stream.
  fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) & ~O_NONBLOCK);
  // The clock starts when a worker takes the request, so neither the deadline nor the latency
  // includes the time spent in the queue.
  const auto t0 = HttpClock::now();
  ConnStream strm(w.fd, std::move(w.head), t0 + std::chrono::milliseconds(cfg_.write_timeout_ms), stopping_);
  if (!head_complete(strm.head())) {
    // A line feed shows that the request line did fit and the header fields were too long. Without
    // one, the request line itself is the oversized part.
    bool line_done = strm.head().find('\n') != std::string_view::npos;
    if (line_done)
      refuse(strm, who, 431, "Request Header Fields Too Large", "request head over the limit");
    else
      refuse(strm, who, 414, "URI Too Long", "request line over the limit");
    return;
  }
  std::string_view line = strm.head().substr(0, strm.head().find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view method = line.substr(0, line.find(' '));
  if (method != "GET" && method != "HEAD") {
    refuse(strm, who, 405, "Method Not Allowed", "method not GET or HEAD", "Allow: GET, HEAD\r\n");
    return;
  }
  // substr() throws when its start lies past the end. For the bare line "GET" the method takes all
  // 3 characters, and min(3, 4) gives an empty rest instead.
  std::string_view rest = line.substr(std::min(line.size(), method.size() + 1));
  std::string_view target = rest.substr(0, rest.find(' '));
  if (target.size() > cfg_.max_target) {
    refuse(strm, who, 414, "URI Too Long", "request target over the limit");
    return;
  }
  const int status = routes_.answer(strm);
  const double secs = std::chrono::duration<double>(HttpClock::now() - t0).count();
  // Only a positive status is timed and counted. Refusals return earlier, so they reach the counts
  // by code but not the latency.
  if (status > 0) {
    tally_.observe(secs);
    tally_.count(status);
    if (cfg_.verbose)
      VD_DEBUG("http", "%s %.*s %.*s -> %d", who.c_str(), static_cast<int>(method.size()), method.data(),
               static_cast<int>(std::min<std::size_t>(target.size(), 200)), target.data(), status);
  }
}

void HttpWorkers::refuse(ConnStream& strm, const std::string& who, int code, const char* reason,
                         const char* why, std::string_view extra) {
  std::string r = plain_response(code, reason, extra);
  strm.write(r.data(), r.size());
  tally_.count(code);
  VD_WARN("http", "%s: %d, %s", who.c_str(), code, why);
}

}  // namespace vd
