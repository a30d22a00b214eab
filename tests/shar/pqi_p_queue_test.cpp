// Tests of the queue requests against a scripted peer: fetches decoded into
// the shared records, the queue cursor, the status mapping, add and modify.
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

// ---- Queue fetches ----

TEST_F(Requests, QueueFetchDecodesEveryFieldInWireOrder) {
  QueueProfile q = sample_queue();
  // Seven different values, so a word decoded into the wrong place would show.
  QueueStatus s{1, 2, 3, 4, 5, 6, 7};
  std::string text = queue_reply(q, 9, s);
  // The 4-byte field 17 travels before the 16-byte field 16.
  EXPECT_NE(text.find("4   42 16 NEXTJOB"), std::string::npos);
  // The same reply serves both fetches. Its index 9 becomes the cursor, and the second request
  // must send it back as " 9 ", whereas the first request has no text at all.
  FakePeer peer({vkpeer::ok(text), vkpeer::ok(text)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int status = 1;
    pqd_ftn_get_firstq_(status);
    EXPECT_EQ(status, 0);
    // Compares the whole record, including the padding bytes of the character fields, not just the
    // named ones checked after it.
    EXPECT_EQ(std::memcmp(&qinfo, &q, sizeof q), 0);
    EXPECT_EQ(str(qinfo.njt_id), std::string("  42", 4));
    EXPECT_EQ(str(qinfo.njt_name), blk("NEXTJOB", 16));
    EXPECT_EQ(qustat.despooler_up, 1);
    EXPECT_EQ(qustat.autorun, 7);
    EXPECT_EQ(qinfo.spare, 77);
    EXPECT_EQ(pq_queue_cursor(), 9);
    pqd_ftn_get_nextq_(status);
    EXPECT_EQ(status, 0);
  }
  peer.join();
  ASSERT_EQ(peer.codes(), (std::vector<int>{36, 37}));
  EXPECT_EQ(peer.texts()[0], "");
  EXPECT_EQ(peer.texts()[1], " 9 ");
}

TEST_F(Requests, QueueByNameKeepsTheCursorAndCutsTheName) {
  QueueProfile q = sample_queue();
  QueueStatus s{};
  FakePeer peer({vkpeer::ok(queue_reply(q, 5, s))});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    char name[132];
    // The bytes after the name are neither blank nor NUL, so the cut to "LP1" comes from the first
    // blank inside "LP1 TRAILING".
    std::memset(name, 'X', sizeof name);
    std::memcpy(name, "LP1 TRAILING", 12);
    int status = 1;
    pqd_ftn_get_queue_(name, status);
    EXPECT_EQ(status, 0);
    // The reply carries index 5, yet a fetch by name leaves the cursor at 0. A walk with first and
    // next is therefore not disturbed by a lookup in between.
    EXPECT_EQ(pq_queue_cursor(), 0);
    EXPECT_EQ(str(qinfo.queue_name), blk("LP1", 132));
  }
  peer.join();
  EXPECT_EQ(peer.texts()[0], " 3 LP1  ");
}

TEST_F(Requests, QueueNameIsCutAt131Characters) {
  FakePeer peer({vkpeer::ok()});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    char name[132];
    // All 132 bytes are letters, with no blank or NUL to stop at, so the length limit alone ends
    // the name at 131.
    std::memset(name, 'A', sizeof name);
    int status = 1;
    pqd_ftn_del_que_(name, status);
  }
  peer.join();
  EXPECT_EQ(peer.texts()[0], " 131 " + std::string(131, 'A') + "  ");
}

TEST_F(Requests, FailedOrMalformedQueueFetchLeavesTheRecordsZero) {
  QueueProfile q = sample_queue();
  QueueStatus s{1, 1, 1, 1, 1, 1, 1};
  std::string good = queue_reply(q, 3, s);
  std::string long_block = good;
  // Swaps the length prefix "132 " for "133 ", which declares one byte more than the first field
  // can take while the text keeps its size.
  long_block.replace(long_block.find("132 LP1"), 4, "133 ");  // longer than field 1
  struct Case {
    const char* what;
    Reply reply;
    int expect;
  };
  // The first two cases keep the daemon's own status, and the valid text sent with -1 is not
  // stored. The others cannot be decoded and become -2. Cutting three characters loses the last
  // number itself, unlike a missing final blank, which is tolerated.
  std::vector<Case> cases = {
      {"daemon says not found", vkpeer::st(-1, good), -1},
      {"daemon says no queues", vkpeer::st(-2), -2},
      {"reply text cut short", vkpeer::ok(good.substr(0, good.size() / 2)), -2},
      {"empty reply text", vkpeer::ok(""), -2},
      {"block longer than its field", vkpeer::ok(long_block), -2},
      {"reply shorter than its header", vkpeer::raw(std::string(10, '\0')), -2},
      {"wrong length for the last number", vkpeer::ok(good.substr(0, good.size() - 3)), -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 'Z' so that zeros afterwards prove the fetch clears both records even when it
    // fails. A caller must not expect the previous queue to survive a failed fetch.
    std::memset(&qinfo, 'Z', sizeof qinfo);
    std::memset(&qustat, 'Z', sizeof qustat);
    FakePeer peer({c.reply});
    int status = 99;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      pqd_ftn_get_firstq_(status);
    }
    EXPECT_EQ(status, c.expect);
    QueueProfile zq{};
    QueueStatus zs{};
    EXPECT_EQ(std::memcmp(&qinfo, &zq, sizeof zq), 0);
    EXPECT_EQ(std::memcmp(&qustat, &zs, sizeof zs), 0);
  }
}

TEST_F(Requests, QueueEntriesMapOnlyAFailedExchange) {
  std::string good = queue_reply(sample_queue(), 3, QueueStatus{});
  // Half a reply cannot fill all fields, so decoding fails although the reply arrived with status
  // 0.
  std::string bad = good.substr(0, good.size() / 2);
  struct Case {
    const char* what;
    std::function<int()> call;
    Reply reply;
    int expect;
  };
  // A status sent by the daemon goes through untouched, even -120. A failure found on this side is
  // -120 in the record form, but the by-name entry turns it into -3 and the first and next entries
  // into -2. The entries must therefore tell a local -120 from a received one.
  std::vector<Case> cases = {
      {"by name, daemon's -120",
       [] {
         int s;
         pqd_ftn_get_queue_("Q1", s);
         return s;
       },
       vkpeer::st(-120), -120},
      {"by name, malformed",
       [] {
         int s;
         pqd_ftn_get_queue_("Q1", s);
         return s;
       },
       vkpeer::ok(bad), -3},
      {"by name, daemon's -3",
       [] {
         int s;
         pqd_ftn_get_queue_("Q1", s);
         return s;
       },
       vkpeer::st(-3), -3},
      {"first, daemon's -120",
       [] {
         int s;
         pqd_ftn_get_firstq_(s);
         return s;
       },
       vkpeer::st(-120), -120},
      {"first, malformed",
       [] {
         int s;
         pqd_ftn_get_firstq_(s);
         return s;
       },
       vkpeer::ok(bad), -2},
      {"next, daemon's -1",
       [] {
         int s;
         pqd_ftn_get_nextq_(s);
         return s;
       },
       vkpeer::st(-1), -1},
      {"next, malformed",
       [] {
         int s;
         pqd_ftn_get_nextq_(s);
         return s;
       },
       vkpeer::ok(bad), -2},
      {"records, malformed",
       [] {
         QueueProfile q;
         QueueStatus t;
         // Called directly with the caller's records, this form shows the -120 that the other
         // entries replace.
         return xiPQI_get_firstq(&q, &t);
       },
       vkpeer::ok(bad), -120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer({c.reply});
    int status;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      status = c.call();
    }
    EXPECT_EQ(status, c.expect);
  }
}

TEST_F(Requests, CallerRecordsForTheNodeWideWalk) {
  QueueProfile q = sample_queue();
  QueueStatus s{0, 0, 0, 0, 0, 0, 1};
  // Index 1 in the first reply is what the next request must carry as " 1 "; the -1 that follows
  // ends the walk.
  FakePeer peer({vkpeer::ok(queue_reply(q, 1, s)), vkpeer::st(-1)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    QueueProfile mine{};
    QueueStatus mine_s{};
    EXPECT_EQ(xiPQI_get_firstq(&mine, &mine_s), 0);
    EXPECT_EQ(str(mine.queue_name), blk("LP1", 132));
    EXPECT_EQ(mine_s.autorun, 1);
    EXPECT_EQ(qinfo.pens, 0);  // the shared record is not touched
    EXPECT_EQ(xiPQI_get_nextq(&mine, &mine_s), -1);
  }
  peer.join();
  EXPECT_EQ(peer.texts()[1], " 1 ");
}

// ---- Queue add and modify ----

TEST_F(Requests, AddQueueCleansWordAndTextFieldsInPlace) {
  // Code 33 is add and 38 is modify. Both must clean the record and send the same text.
  for (int code : {33, 38}) {
    SCOPED_TRACE(code);
    put(qinfo.queue_name, "LP1", ' ');
    put(qinfo.reserved, "", ' ');
    put(qinfo.despooler_name, "A B", ' ');  // word field
    put(qinfo.vendor, "A B", ' ');          // text field: sent unchanged
    put(qinfo.plotter_type, "P", ' ');
    put(qinfo.controller_id, "", ' ');
    // The tab ends a word field just as a blank does, so "M" is sent followed by NULs.
    put(qinfo.plotter_model, "M\tX", ' ');
    put(qinfo.plotter_switches, "", ' ');
    put(qinfo.media_control, "C", ' ');
    put(qinfo.output_mode, "2", ' ');
    put(qinfo.plotter_line, "", ' ');
    put(qinfo.system_queue, "LPQ", ' ');
    // A text field keeps its blanks up to the first NUL; the blanks put behind this NUL must
    // become NULs.
    qinfo.system_queue[3] = '\0';  // text ends at its NUL
    put(qinfo.directory, "", ' ');
    put(qinfo.message_interval, "", ' ');
    put(qinfo.message_line, "", ' ');
    put(qinfo.njt_name, "", ' ');
    put(qinfo.njt_id, "", ' ');
    qinfo.pens = 8;
    qinfo.distance = 0;
    qinfo.density = 1600;
    qinfo.optimization = 3;
    qinfo.njt_priority = 26;
    // Must not travel: the nine numbers in the text end with njt_priority, 26.
    qinfo.spare = 27;
    FakePeer peer({vkpeer::ok()});
    int status = 1;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      if (code == 33)
        pqd_ftn_add_queue_(status);
      else
        pqd_ftn_mod_queue_(status);
    }
    EXPECT_EQ(status, 0);
    peer.join();
    ASSERT_EQ(peer.codes()[0], code);
    std::string t = peer.texts()[0];
    // Blocks padded with NULs were cut as words or ended at a NUL, and those padded with ' ' are
    // text sent as stored. In this direction the 16-byte njt_name goes before the 4-byte njt_id,
    // the reverse of the reply.
    std::string expect = " 132 " + blk("LP1", 132) + " 132 " + blk("", 132, ' ') + " 132 " + blk("A", 132) +
                         " 132 " + blk("A B", 132, ' ') + " 132 " + blk("P", 132, ' ') + " 132 " +
                         blk("", 132) + " 132 " + blk("M", 132) + " 132 " + blk("", 132) + " 132 " +
                         blk("C", 132, ' ') + " 4 " + blk("2", 4) + " 132 " + blk("", 132) + " 132 " +
                         blk("LPQ", 132) + " 132 " + blk("", 132) + " 4 " + blk("", 4) + " 132 " +
                         blk("", 132) + " 16 " + blk("", 16, ' ') + " 4 " + blk("", 4, ' ') +
                         " 8 0 1600 0 0 0 3 0 26 ";
    EXPECT_EQ(t, expect);
    // The cleaning was applied to the record itself.
    EXPECT_EQ(str(qinfo.despooler_name), blk("A", 132));
    // The vendor keeps its inner and trailing blanks in the record too, as opposed to
    // despooler_name, which was cut to "A".
    EXPECT_EQ(str(qinfo.vendor), blk("A B", 132, ' '));
  }
}

}  // namespace
