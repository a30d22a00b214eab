// Tests of the windowed request loop against a fake daemon: a reply that
// arrives whole but unreadable fails its request while the replies after it
// are still read, a lost connection ends the loop, and both failure forms
// (noted by the loop, taken by the exchange) see the same requests.
#include "shar/pqi_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi_p.h"
#include "wire/stream.h"

namespace {

using vkpeer::FakeDaemon;

constexpr int kRequests = 12;
constexpr int kFaultAt = 5;
constexpr int kAfter = 999;  // the cursor of the request after the loop

// Answers a next-job request with cursor c by the status word c + 100; the
// request with cursor kFaultAt gets `fault` instead.
FakeDaemon::Handler numbered(std::string fault) {
  return [fault](const vkpeer::Request& r) -> std::optional<std::string> {
    int cursor = 0;
    std::string text = r.text();
    xiDeStream(text.data(), static_cast<int>(text.size()), " %d ", &cursor);
    if (cursor == kFaultAt) return fault;
    return vkpeer::reply(cursor + 100);
  };
}

// kRequests numbered requests; the loop notes their failures.
struct Noted {
  bool open() const { return !failed; }
  bool send(int n) { return n < kRequests && !failed && pq_send<PQ_REQ_NEXT_JOB>(n) == 0; }
  void take(int n, int status) { taken.push_back(status - 100 == n ? n : -1); }
  static PqTransferFault kind(int /*n*/) { return PQ_XFER_REMOTE_READ; }
  pq_window::Failure failed;
  std::vector<int> taken;
};

// The same requests; the exchange takes what gets no readable reply.
struct Own {
  bool open() const { return gone < 0; }
  bool send(int n) { return n < kRequests && gone < 0 && pq_send<PQ_REQ_NEXT_JOB>(n) == 0; }
  void take(int n, int status) { taken.push_back(status - 100 == n ? n : -1); }
  void no_reply(int n, bool lost) { (lost ? gone : unread) = n; }
  int gone = -1;
  int unread = -1;
  std::vector<int> taken;
};

struct Outcome {
  std::vector<int> taken;
  int after = 0;  // the status of the request after the loop
};

template <class Exchange>
Outcome run(const std::string& fault, int window, Exchange& x) {
  Outcome out;
  FakeDaemon d(numbered(fault));
  {
    vkpeer::Connection conn(d);
    EXPECT_TRUE(conn.ok());
    pq_window::run_window(x, window);
    pq_request<PQ_REQ_NEXT_JOB>(&out.after, kAfter);
  }
  d.stop();
  out.taken = x.taken;
  return out;
}

std::vector<int> all_but_fault() {
  std::vector<int> v;
  for (int n = 0; n < kRequests; ++n)
    if (n != kFaultAt) v.push_back(n);
  return v;
}

TEST(RequestWindow, AnUnreadableReplyFailsItsRequestAndTheLaterRepliesAreStillRead) {
  const std::string bad_word(20, 'x');  // a status word that is not a number
  for (int window : {1, 4, 16}) {
    SCOPED_TRACE(window);
    Noted noted;
    const Outcome n = run(bad_word, window, noted);
    EXPECT_TRUE(noted.failed);
    EXPECT_EQ(noted.failed.block, kFaultAt);
    EXPECT_EQ(noted.failed.where, PQ_XFER_REMOTE_READ);
    // The request after the loop has its own reply: none was left in flight.
    EXPECT_EQ(n.after, kAfter + 100);
    // What was sent before the failure was taken, in order, each its own.
    ASSERT_GE(n.taken.size(), static_cast<std::size_t>(kFaultAt));
    for (int i = 0; i < static_cast<int>(n.taken.size()); ++i)
      EXPECT_EQ(n.taken[static_cast<std::size_t>(i)], i < kFaultAt ? i : i + 1);

    Own own;
    const Outcome o = run(bad_word, window, own);
    EXPECT_EQ(own.unread, kFaultAt);
    EXPECT_EQ(own.gone, -1);
    EXPECT_EQ(o.taken, all_but_fault());
    EXPECT_EQ(o.after, kAfter + 100);
  }
}

TEST(RequestWindow, ALostConnectionEndsTheLoop) {
  for (int window : {1, 4, 16}) {
    SCOPED_TRACE(window);
    Noted noted;
    const Outcome n = run(FakeDaemon::hang_up(), window, noted);
    EXPECT_EQ(noted.failed.block, kFaultAt);
    EXPECT_EQ(n.taken.size(), static_cast<std::size_t>(kFaultAt));
    EXPECT_LT(n.after, 0);

    Own own;
    const Outcome o = run(FakeDaemon::hang_up(), window, own);
    EXPECT_EQ(own.gone, kFaultAt);
    EXPECT_EQ(o.taken.size(), static_cast<std::size_t>(kFaultAt));
    EXPECT_LT(o.after, 0);
  }
}

}  // namespace
