// The windowed request loop of job file transfers: up to a window of
// numbered requests in flight, sent in groups and answered in order, with the
// first failure in request order kept.
#pragma once

#include <algorithm>
#include <climits>
#include <concepts>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqt_cpi_c.h"

namespace pq_window {

// The first failure of a windowed transfer in request order: the one a
// serial transfer, which stops at its first failure, would have met.
struct Failure {
  int block = INT_MAX;  // the request it came at
  PqTransferFault where = PQ_XFER_DONE;
  int status = 0;
  explicit operator bool() const { return where != PQ_XFER_DONE; }
  void note(int at, PqTransferFault w, int st) {
    if (at < block) *this = Failure{at, w, st < 0 ? st : -1};
  }
};

// Sends a window's worth of requests together: the frames sent between
// the constructor and send() are held, then go out with one write (and the
// transport sends held frames before any reply's wait).
class Batch {
 public:
  explicit Batch(bool on) : on_(on) {
    if (on_) PQT_cpi_hold(sSrvr.handle);
  }
  ~Batch() { send(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // False when the held frames could not be sent.
  bool send() {
    if (!on_) return true;
    on_ = false;
    return PQT_cpi_flush(sSrvr.handle) == 0;
  }

 private:
  bool on_;
};

// How many requests a window refills at once: half the window, so that
// requests go out in groups while the replies to the others still arrive.
inline int refill_at(int window) { return window > 1 ? std::max(window / 2, 1) : 1; }

// One windowed exchange of numbered requests, as run_window drives it: the
// exchange says what request n is and what its reply means; the window,
// the grouping and the reply order are the loop's.
template <class Exchange>
concept WindowedExchange = requires(Exchange& x, int n, int status) {
  { x.open() } -> std::same_as<bool>;   // a group may be sent now
  { x.send(n) } -> std::same_as<bool>;  // sends request n; false: none goes now
  x.take(n, status);                    // the reply to request n
};

// How an exchange hears of a request that got no reply it can read: either
// the loop notes the failure itself, in request order, as what the request
// is (kind), or the exchange takes it (lost: the connection is gone, else
// the reply came whole but unreadable and the others still come).
template <class Exchange>
concept NotedFailures = requires(Exchange& x, int n) {
  { x.kind(n) } -> std::same_as<PqTransferFault>;  // what a failure at request n is
  { x.failed } -> std::same_as<Failure&>;          // the first failure in request order
};
template <class Exchange>
concept OwnFailures = requires(Exchange& x, int n, bool lost) {
  x.no_reply(n, lost);
};

template <class Exchange>
void no_reply(Exchange& x, int n, bool lost) {
  if constexpr (OwnFailures<Exchange>) {
    x.no_reply(n, lost);
  } else {
    x.failed.note(n, x.kind(n), -1);
  }
}

// Runs the exchange with up to window requests in flight: the window
// refilled half at a time, the group in one write, the replies read in
// order. A group that cannot be sent fails at its first request and no
// reply is read for it or later ones; a reply that does not arrive ends the
// exchange (the connection is gone), one that arrives whole but unreadable
// fails its request and the replies after it are still read. At window 1 it
// is the serial exchange, request for request.
template <WindowedExchange Exchange>
requires NotedFailures<Exchange> || OwnFailures<Exchange>
void run_window(Exchange& x, int window) {
  int sent = 0;
  int answered = 0;
  int reachable = INT_MAX;  // no reply comes for this request or later ones
  for (;;) {
    if (x.open() && window - (sent - answered) >= refill_at(window)) {
      Batch batch(window > 1);
      const int batch_first = sent;
      while (sent - answered < window && x.send(sent)) ++sent;
      if (!batch.send()) {
        no_reply(x, batch_first, true);
        reachable = batch_first;
      }
    }
    if (answered == std::min(sent, reachable)) break;
    int status = 0;
    bool lost = false;
    const int n = answered++;
    if (xiPQD__receive(&status, &lost) < 0) {
      no_reply(x, n, lost);
      if (lost) break;  // the connection is gone: nothing more will come
      continue;
    }
    x.take(n, status);
  }
}

}  // namespace pq_window
