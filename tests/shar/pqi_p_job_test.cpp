// Tests of the despooler and job requests against a scripted peer: start and
// stop words, the job template and record, the job cursor, short replies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "pqi_p_fixture.h"
#include "record_builder.h"
#include "shar/pqi_p.h"
#include "syss/shar/counted.h"
#include "wire/stream.h"

using namespace std::string_literals;

namespace {

using namespace pqi_p_test;

// ---- Despoolers ----

TEST_F(Requests, StartDecodesTheExplanationAndStatusWords) {
  // daemon is the status the scripted reply carries and entry the status the call hands back. 0,
  // -2, -1 and 4 pass unchanged, while -7 comes back as -1.
  struct Case {
    int daemon;
    int entry;
  };
  for (Case c : {Case{0, 0}, Case{-2, -2}, Case{-7, -1}, Case{-1, -1}, Case{4, 4}}) {
    SCOPED_TRACE(c.daemon);
    // Starts non-zero so that the check for 0 below proves the call cleared it; the reply itself
    // carries no value for it.
    qustat.autorun = 9;
    // The text is a counted message followed by six numbers: 10 counts "no plotter", then 1 1 0 4
    // 0 1 fill the status words in record order, so word4 gets the fourth number and
    // stop_requested the sixth.
    FakePeer peer({vkpeer::st(c.daemon, " 10 no plotter 1 1 0 4 0 1 ")});
    char msg[132];
    std::memset(msg, 'x', sizeof msg);
    int status = 99;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      char q[132];
      // The name is blank-padded with no NUL. It is cut at the first blank, which is why the
      // request carries a length of 2.
      std::memset(q, ' ', sizeof q);
      std::memcpy(q, "Q1", 2);
      pqd_ftn_raise_despooler_(q, msg, status);
    }
    EXPECT_EQ(status, c.entry);
    EXPECT_STREQ(msg, "no plotter");
    EXPECT_EQ(qustat.despooler_up, 1);
    EXPECT_EQ(qustat.despooler_running, 1);
    EXPECT_EQ(qustat.word4, 4);
    EXPECT_EQ(qustat.stop_requested, 1);
    EXPECT_EQ(qustat.autorun, 0);  // cleared, not decoded
    peer.join();
    EXPECT_EQ(peer.texts()[0], " 2 Q1  ");
  }
}

TEST_F(Requests, StartReplyWithoutTextKeepsTheStatus) {
  for (int daemon : {0, -2, -5}) {
    SCOPED_TRACE(daemon);
    // A leftover value that has to be gone afterwards: a reply with no text still zeroes the whole
    // status record.
    qustat.despooler_up = 7;
    FakePeer peer({vkpeer::st(daemon)});
    char msg[PQ_MESSAGE_WIDTH];
    std::memset(msg, 'x', sizeof msg);
    int status = 99;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      pqd_ftn_raise_despooler_("Q1", msg, status);
    }
    // Among these statuses, -5 alone is changed to -1; 0 and -2 come back as sent even though
    // there is no text to decode.
    EXPECT_EQ(status, daemon == -5 ? -1 : daemon);
    EXPECT_STREQ(msg, "");
    QueueStatus zero{};
    EXPECT_EQ(std::memcmp(&qustat, &zero, sizeof zero), 0);
  }
}

TEST_F(Requests, StartMessageLongerThanTheBufferIsRefused) {
  // The counted message claims 200 characters, more than the caller's buffer holds.
  std::string text = " 200 " + std::string(200, 'M') + " 1 1 0 0 0 0 ";
  FakePeer peer({vkpeer::ok(text)});
  // The 8 extra bytes keep their 'x' fill and serve as a guard zone behind the PQ_MESSAGE_WIDTH
  // bytes the call may write.
  char msg[PQ_MESSAGE_WIDTH + 8];
  std::memset(msg, 'x', sizeof msg);
  int status = 99;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    pqd_ftn_raise_despooler_("Q1", msg, status);
  }
  EXPECT_EQ(status, -1);
  // With the buffer pre-filled with 'x', this length means the NUL sits in the last permitted
  // byte.
  EXPECT_EQ(std::strlen(msg), static_cast<std::size_t>(PQ_MESSAGE_WIDTH - 1));
  EXPECT_EQ(msg[PQ_MESSAGE_WIDTH], 'x');  // nothing written past the buffer
}

TEST_F(Requests, StopWithTimingOrActionOutOfRangeSendsNothing) {
  FakePeer peer({});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int status = 0;
    // Timing 3 is refused while its action 0 is valid; the next call pairs the valid timing 0 with
    // action -1. Both are turned down before a frame leaves, so the peer needs no scripted reply.
    pqd_ftn_stop_("Q1", 3, 0, status);
    EXPECT_EQ(status, -1);
    pqd_ftn_stop_("Q1", 0, -1, status);
    EXPECT_EQ(status, -1);
  }
  peer.join();
  EXPECT_TRUE(peer.frames().empty());
}

// ---- Jobs ----

TEST_F(Requests, FirstJobSendsTheTemplateAndFillsTheJobRecord) {
  put(cmdtem.job_name, "PLOT1", ' ');
  // Leaves blanks behind the NUL. They must be turned into NULs before sending, giving "PLOT1" and
  // eleven NULs on the wire.
  cmdtem.job_name[5] = '\0';
  put(cmdtem.job_id, "  42", ' ');
  cmdtem.media = 3;
  cmdtem.priority = 60;
  // Set to a value that must not travel: the request text ends with media 3 and priority 60.
  cmdtem.copies = 9;
  JobRecord j = sample_job(42);
  j.active = 1;
  // The numbers after each record are the count, the match flag and the cursor. The first reply
  // sets the cursor to 7, which the next-job request sends back as " 7 "; the second reply then
  // moves it to 8.
  FakePeer peer({vkpeer::ok(job_reply(j, 5, 1, 7)), vkpeer::ok(job_reply(sample_job(12345), 0, 0, 8))});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int count = 0, match = 0, status = 1;
    pqd_ftn_get_firstj_(count, match, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(pq_job_cursor(), 7);
    EXPECT_EQ(std::memcmp(&jbinfo, &j, sizeof j), 0);
    EXPECT_EQ(jbinfo.job_id, 42);
    EXPECT_EQ(jbinfo.active, 1);
    pqd_ftn_get_nextj_(match, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(jbinfo.job_id, 2345);  // the id travels as its last 4 characters
    EXPECT_EQ(pq_job_cursor(), 8);
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{25, 26}));
  EXPECT_EQ(peer.texts()[0], " 0   16 " + blk("PLOT1", 16) + " 4   42 3 60 ");
  EXPECT_EQ(peer.texts()[1], " 7 ");
  // The template was cleaned in place (bytes after the first NUL).
  EXPECT_EQ(str(cmdtem.job_name), blk("PLOT1", 16));
}

TEST_F(Requests, FirstJobFailureKeepsTheJobRecordAndReadsTheCount) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    int count;
  };
  // A well-formed reply from which the cut-short case takes the first 100 characters, too few even
  // for the 132-byte file name.
  std::string good = job_reply(sample_job(1), 5, 1, 7);
  std::vector<Case> cases = {
      {"no jobs", vkpeer::st(-1, " 0 "), -1, 0},
      {"no jobs, count given", vkpeer::st(-1, " 12 "), -1, 12},
      {"no text", vkpeer::st(-2), -2, 77},
      {"reply cut short", vkpeer::ok(good.substr(0, 100)), -120, 77},
      {"comment longer than its field",
       vkpeer::ok(" 132 " + blk("F", 132) + " 16 " + blk("N", 16) + " 4    1 45 " + std::string(45, 'C') +
                  " 1 2 3 4 5 6 7 8 "),
       -120, 77},
  };
  // A refusal keeps the daemon's status and may still carry a count, so -1 with " 12 " yields 12.
  // A reply that cannot be decoded gives -120 and leaves the count at its starting 77.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Job 99 is loaded beforehand so the comparison below shows that a failed fetch leaves the
    // previous record byte for byte.
    jbinfo = sample_job(99);
    int count = 77, match = 5, status = 1;
    FakePeer peer({c.reply});
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      pqd_ftn_get_firstj_(count, match, status);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(match, 5);
    JobRecord j = sample_job(99);
    EXPECT_EQ(std::memcmp(&jbinfo, &j, sizeof j), 0);
  }
}

TEST_F(Requests, DeleteAndMoveLowerTheJobCursor) {
  struct Case {
    const char* what;
    std::function<void(int&)> call;
  };
  // Delete takes the id as four right-aligned characters, move takes it as an integer; both must
  // treat the cursor alike.
  std::vector<Case> cases = {
      {"delete", [](int& s) { pqd_ftn_del_job_("Q1", "   7", s); }},
      {"move", [](int& s) { pqd_ftn_move_job_("Q1", "Q2", 7, s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not once per loop pass, so each case resets the cursor itself.
    pq_reset_request_state();
    // First job at cursor 2, delete it, next job must ask from cursor 1;
    // a refused delete leaves the cursor; at 0 it stays 0.
    FakePeer peer({vkpeer::ok(job_reply(sample_job(7), 3, 0, 2)), vkpeer::ok(),
                   vkpeer::ok(job_reply(sample_job(8), 0, 0, 1)), vkpeer::st(-1), vkpeer::ok(), vkpeer::ok(),
                   vkpeer::st(-1)});
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      int n, m, s;
      pqd_ftn_get_firstj_(n, m, s);
      ASSERT_EQ(s, 0);
      // Cursor trace over the calls: 2 after the fetch, 1 after this accepted call, 1 again after
      // the next fetch, unchanged at 1 by the refused call, 0 after the second accepted one, and
      // held at 0 by the third.
      c.call(s);
      EXPECT_EQ(s, 0);
      EXPECT_EQ(pq_job_cursor(), 1);
      pqd_ftn_get_nextj_(m, s);
      EXPECT_EQ(pq_job_cursor(), 1);
      c.call(s);
      EXPECT_EQ(s, -1);
      EXPECT_EQ(pq_job_cursor(), 1);
      c.call(s);
      EXPECT_EQ(pq_job_cursor(), 0);
      c.call(s);
      EXPECT_EQ(pq_job_cursor(), 0);
      pqd_ftn_get_nextj_(m, s);
      EXPECT_EQ(s, -1);
    }
    peer.join();
    auto texts = peer.texts();
    ASSERT_EQ(texts.size(), 7u);
    // Requests are numbered from 0, so entry 2 is the fetch after the first accepted call and
    // entry 6 the final fetch, sent from cursor 0.
    EXPECT_EQ(texts[2], " 1 ");
    EXPECT_EQ(texts[6], " 0 ");
  }
}

// A peer that leaves out the separator a format ends with still has every
// value read.
TEST_F(Requests, RepliesMissingTheirTrailingBlankStillDecode) {
  QueueProfile q = sample_queue();
  QueueStatus qs{1, 0, 0, 0, 1, 0, 2};
  std::string queue = queue_reply(q, 4, qs);
  // Removes the closing blank, so the last number ends at the end of the text instead of at a
  // separator.
  queue.pop_back();
  JobRecord j = sample_job(31);
  std::string job = job_reply(j, 6, 1, 9);
  job.pop_back();
  {
    FakePeer peer(
        {vkpeer::ok(queue), vkpeer::ok(job), vkpeer::st(-1, " 12"), vkpeer::ok(" 7 stopped 1 1 0 0 1 0")});
    // Declared after the peer in the same block, so the connection is destroyed first.
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int status = 99;
    pqd_ftn_get_firstq_(status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::memcmp(&qinfo, &q, sizeof q), 0);
    EXPECT_EQ(qustat.autorun, 2);
    EXPECT_EQ(pq_queue_cursor(), 4);
    int count = 0, match = 0;
    pqd_ftn_get_firstj_(count, match, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::memcmp(&jbinfo, &j, sizeof j), 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(pq_job_cursor(), 9);
    // This fetch gets the refusal " 12": the count is taken from it although the status is -1.
    pqd_ftn_get_firstj_(count, match, status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(count, 12);
    char msg[PQ_MESSAGE_WIDTH];
    pqd_ftn_raise_despooler_("Q1", msg, status);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(msg, "stopped");
    // The fifth of the six numbers 1 1 0 0 1 0 lands in closed.
    EXPECT_EQ(qustat.closed, 1);
  }
}

}  // namespace
