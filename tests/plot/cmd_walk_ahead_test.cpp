// The job walk guard, serial and in the walk with next-job requests sent
// ahead: a daemon whose cursor stops advancing ends the walk as the serial
// walk ends, and the requests still in flight are read before the next
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"
#include "wire/stream.h"

namespace {

// Ten jobs whose cursor sticks at 3: the request with cursor 3 (and every
// later one) answers the job at cursor 3 again.
std::optional<std::string> stuck_daemon(const vkpeer::Request& r) {
  if (r.code == PQ_REQ_VERSION) return vkpeer::reply(0, "14 2");
  int cursor = 0;
  if (r.code == PQ_REQ_NEXT_JOB) {
    std::string text = r.text();
    xiDeStream(text.data(), static_cast<int>(text.size()), " %d ", &cursor);
  }
  JobRecord j{};
  j.job_id = std::min(cursor, 2) + 1;
  std::string out(4096, '\0');
  out.resize(static_cast<std::size_t>(
      pq_encode_job_reply(out.data(), static_cast<int>(out.size()), j, 10, 1, std::min(cursor + 1, 3))));
  return vkpeer::reply(0, out);
}

struct Walk {
  std::vector<int> ids;
  int status = 0;
  int version = 0;
  std::vector<int> codes;
};

Walk walk(int window) {
  Walk w;
  vkpeer::FakeDaemon d(stuck_daemon);
  {
    vkpeer::Connection conn(d);
    EXPECT_TRUE(conn.ok());
    pq_reset_request_state();
    int count = 0, match = 0;
    pqd_ftn_get_firstj_(count, match, w.status);
    if (window == 0) {
      pqc::WalkGuard guard;
      while (w.status == 0 && w.ids.size() < 20) {
        w.ids.push_back(jbinfo.job_id);
        guard.next_job(match, w.status);
      }
    } else if (w.status == 0) {
      w.status = pq_walk_jobs(window, count, match, [&](int) { w.ids.push_back(jbinfo.job_id); });
    }
    int v = 0, rev = 0;
    w.version = xiPQI_ask_version(&v, &rev);
  }
  d.stop();
  w.codes = d.codes();
  return w;
}

TEST(CmdWalkAhead, CursorThatStopsAdvancingEndsTheWalkAsSerially) {
  const Walk serial = walk(0);
  EXPECT_EQ(serial.ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(serial.status, -120);
  EXPECT_EQ(serial.version, 0);
  EXPECT_EQ(serial.codes, (std::vector<int>{25, 26, 26, 26, 57}));
  for (int window : {1, 16}) {
    SCOPED_TRACE(window);
    const Walk w = walk(window);
    EXPECT_EQ(w.ids, serial.ids);
    EXPECT_EQ(w.status, serial.status);
    EXPECT_EQ(w.version, serial.version);  // the version request had its own reply
    if (window == 1) {
      EXPECT_EQ(w.codes, serial.codes);
    }
    EXPECT_EQ(w.codes.back(), 57);
  }
}

}  // namespace
