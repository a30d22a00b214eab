// Tests of the job walk with next-job requests sent ahead, against a fake
// daemon that answers each request by its cursor: what a walk lists, its
// status and the requests it sends, under windows 1 to 64 against the
// serial walk, for cursors that step, cursors that jump and replies that
// fail in the middle of the read-ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi_p.h"
#include "wire/stream.h"

namespace {

using vkpeer::FakeDaemon;

std::string job_reply(int pos, int count, int cursor) {
  JobRecord j{};
  const std::string name = "J" + std::to_string(pos);
  std::memcpy(j.job_name.data(), name.data(), name.size());
  j.job_id = pos + 1;
  j.media = 1 + pos % 3;
  j.priority = 50;
  j.copies = 1;
  j.released = 1;
  std::string out(4096, '\0');
  int n = pq_encode_job_reply(out.data(), static_cast<int>(out.size()), j, count, pos % 2, cursor);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// A queue of `jobs` jobs as the daemon walks it: a request with cursor c
// answers the first job at a 0-based position of c or more that the
// template lets through, with the cursor position + 1; none left is -1.
// The request with cursor fault_at (once) is answered with fault instead.
struct Queue {
  explicit Queue(
      int n, std::function<bool(int)> pass = [](int) { return true; }, int at = -1, std::string answer = {})
      : jobs(n), shown(std::move(pass)), fault_at(at), fault(std::move(answer)) {}
  int jobs;
  std::function<bool(int)> shown;
  int fault_at;
  std::string fault;

  std::optional<std::string> operator()(const vkpeer::Request& r) const {
    if (r.code == PQ_REQ_VERSION) return vkpeer::reply(0, "14 2");
    if (r.code != PQ_REQ_FIRST_JOB && r.code != PQ_REQ_NEXT_JOB) return vkpeer::reply(0);
    int cursor = 0;
    if (r.code == PQ_REQ_NEXT_JOB) {
      std::string text = r.text();
      xiDeStream(text.data(), static_cast<int>(text.size()), " %d ", &cursor);
      if (cursor == fault_at) return fault;
    }
    for (int pos = std::max(cursor, 0); pos < jobs; ++pos)
      if (shown(pos)) return vkpeer::reply(0, job_reply(pos, jobs, pos + 1));
    return vkpeer::reply(-1, " " + std::to_string(jobs) + " ");
  }
};

struct Walk {
  std::vector<int> ids;  // the jobs listed
  int status = 0;        // the status that ended the walk
  int version = 0;       // the status of the request after the walk
  std::vector<std::string> requests;
};

// One walk: the first job, then next jobs until a status other than 0, then
// a version request on the same connection. window 0 walks with
// pqd_ftn_get_nextj_ (at most 200 replies), others with pq_walk_jobs.
Walk walk(const Queue& q, int window) {
  Walk w;
  FakeDaemon d(q);
  {
    vkpeer::Connection conn(d);
    EXPECT_TRUE(conn.ok());
    pq_reset_request_state();
    int count = 0, match = 0;
    pqd_ftn_get_firstj_(count, match, w.status);
    if (window == 0) {
      for (int n = 0; w.status == 0 && n < 200; ++n) {
        w.ids.push_back(jbinfo.job_id);
        pqd_ftn_get_nextj_(match, w.status);
      }
    } else if (w.status == 0) {
      w.status = pq_walk_jobs(window, count, match, [&](int) { w.ids.push_back(jbinfo.job_id); });
    }
    int v = 0, rev = 0;
    w.version = xiPQI_ask_version(&v, &rev);
  }
  d.stop();
  for (const vkpeer::Request& r : d.requests()) w.requests.push_back(std::to_string(r.code) + r.text());
  return w;
}

// True when every element of sub appears in seq in the same order.
bool subsequence(const std::vector<std::string>& sub, const std::vector<std::string>& seq) {
  std::size_t k = 0;
  for (const std::string& s : seq)
    if (k < sub.size() && s == sub[k]) ++k;
  return k == sub.size();
}

struct Case {
  const char* what;
  Queue queue;
};

std::vector<Case> walks() {
  const std::string hang = FakeDaemon::hang_up();
  std::vector<Case> c = {
      {"no jobs", Queue(0)},
      {"one job", Queue(1)},
      {"cursors step by one", Queue(40)},
      {"a template skips every third job", Queue(40, [](int p) { return p % 3 != 1; })},
      {"cursors jump far", Queue(80, [](int p) { return p == 0 || p == 3 || p == 41 || p == 79; })},
      {"nothing after the first job", Queue(30, [](int p) { return p == 0; })},
      {"the connection ends mid-walk", Queue(
                                           40, [](int) { return true; }, 17, hang)},
      {"a cursor-jumping walk loses its connection", Queue(
                                                         40, [](int p) { return p % 4 == 0; }, 21, hang)},
      {"the daemon's failure mid-walk", Queue(
                                            40, [](int) { return true; }, 9, vkpeer::reply(-2))},
      {"a job reply that does not decode", Queue(
                                               40, [](int) { return true; }, 9, vkpeer::reply(0, " 132 x"))},
      {"a status word that is not a number", Queue(
                                                 40, [](int) { return true; }, 9, std::string(20, 'x'))},
      {"a reply too short for its status word", Queue(
                                                    40, [](int) { return true; }, 9, std::string(6, '\0'))},
  };
  return c;
}

TEST(JobReadAhead, ListsWhatTheSerialWalkListsWithItsRequestsInOrder) {
  for (const Case& c : walks()) {
    SCOPED_TRACE(c.what);
    const Walk serial = walk(c.queue, 0);
    ASSERT_FALSE(serial.requests.empty());
    // Window 1 is the serial walk, request for request.
    const Walk one = walk(c.queue, 1);
    EXPECT_EQ(one.ids, serial.ids);
    EXPECT_EQ(one.status, serial.status);
    EXPECT_EQ(one.version, serial.version);
    EXPECT_EQ(one.requests, serial.requests);
    for (int window : {2, 16, 64}) {
      SCOPED_TRACE(window);
      const Walk w = walk(c.queue, window);
      EXPECT_EQ(w.ids, serial.ids);
      EXPECT_EQ(w.status, serial.status);
      // The request after the walk has its own reply: nothing was left in
      // flight (or, after a lost connection, it fails as it does serially).
      EXPECT_EQ(w.version, serial.version);
      EXPECT_TRUE(subsequence(serial.requests, w.requests));
      // Only next-job requests are added, never past the queue's job count.
      for (const std::string& r : w.requests)
        EXPECT_TRUE(r.rfind("26", 0) == 0 || r.rfind("25", 0) == 0 || r.rfind("57", 0) == 0) << r;
      EXPECT_LE(w.requests.size(), serial.requests.size() + static_cast<std::size_t>(c.queue.jobs));
    }
  }
}

// Cursors that step by one need no request beyond the serial ones; cursors
// that jump cost the requests ahead that were dropped.
TEST(JobReadAhead, RequestsAheadStopAtTheJobCount) {
  Queue stepping(40);
  EXPECT_EQ(walk(stepping, 16).requests, walk(stepping, 0).requests);
  Queue jumping(40, [](int p) { return p % 3 != 1; });
  EXPECT_GT(walk(jumping, 16).requests.size(), walk(jumping, 0).requests.size());
}

}  // namespace
