// Tests of the request catalogue against a scripted peer: the exact request
// bytes, the decoding of replies into the shared records, the status
// mappings, the cursors and the users list packets.
#include "shar/pqi_p.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "record_builder.h"
#include "syss/shar/counted.h"
#include "wire/stream.h"

using namespace std::string_literals;

namespace {

using vkpeer::Connection;
using vkpeer::FakePeer;
using vkpeer::Reply;

// A field of width w holding s, padded with pad.
std::string blk(const std::string& s, std::size_t w, char pad = '\0') {
  // Cuts before padding, so the result has exactly w bytes: blk("LP1", 132) is three letters and
  // 129 NULs, and a longer s loses its tail.
  std::string out = s.substr(0, w);
  out.resize(w, pad);
  return out;
}

using vktest::put;

// Takes all N bytes, NULs and padding included. Comparing the result with blk() therefore also
// checks what lies behind the text.
template <std::size_t N>
std::string str(const std::array<char, N>& f) {
  return std::string(f.data(), N);
}

// A queue reply text as the daemon encodes it.
std::string queue_reply(const QueueProfile& q, int index, const QueueStatus& s) {
  // Encodes into a 4096-byte buffer and shrinks the string to the length written. A negative
  // result from the encoder becomes an empty string, which would make the fetch under test fail
  // instead of passing unnoticed.
  std::string out(4096, '\0');
  int n = pq_encode_queue_reply(out.data(), static_cast<int>(out.size()), q, index, s);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// The three numbers after the record are the count, the match flag and the cursor the client is to
// keep for its next request. An encoding failure gives an empty text, as for the queue reply.
std::string job_reply(const JobRecord& j, int count, int match, int cursor) {
  std::string out(4096, '\0');
  int n = pq_encode_job_reply(out.data(), static_cast<int>(out.size()), j, count, match, cursor);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// A profile with recognisable content. Its ten numbers are all different, so two swapped fields
// cannot compare equal, and njt_id has leading blanks that must survive the trip.
QueueProfile sample_queue() {
  QueueProfile q = vktest::profile_of({{"queue_name", "LP1"},
                                       {"despooler_name", "HPGL"},
                                       {"vendor", "HEWLETT-PACKARD"},
                                       {"plotter_type", "P"},
                                       {"output_mode", "2"},
                                       {"system_queue", "LPQ"},
                                       {"njt_name", "NEXTJOB"},
                                       {"njt_id", "  42"}});
  q.pens = 8;
  q.distance = 255;
  q.density = 1600;
  q.horizontal_max = 11;
  q.vertical_max = 12;
  q.steps_per_inch = 13;
  q.optimization = 3;
  q.njt_media = 4;
  q.njt_priority = 50;
  q.spare = 77;
  return q;
}

// The calls work on shared records and on cursors kept between requests, so leftovers of one test
// would alter the next one's requests and checks. Each test therefore starts with that state reset
// and the four records cleared. Tests that loop over cases repeat the reset where a case depends
// on it.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    pq_reset_request_state();
    pq_clear(qinfo);
    pq_clear(qustat);
    pq_clear(jbinfo);
    pq_clear(cmdtem);
  }
};

// ---- Request bytes ----

TEST_F(Requests, DeleteQueueSendsTheDocumentedFrame) {
  FakePeer peer({vkpeer::ok()});
  {
    Connection c(peer);
    ASSERT_TRUE(c.ok());
    char name[132];
    // No NUL follows the name: the blank after "Q1" has to end it.
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, "Q1", 2);
    int status = 99;
    pqd_ftn_del_que_(name, status);
    EXPECT_EQ(status, 0);
  }
  peer.join();
  ASSERT_GE(peer.frames().size(), 1u);
  // Built with an explicit length since the third byte is NUL. Then come 19 NULs, the 7-character
  // text and 4 NULs: 4 + 19 + 7 + 4 = 34.
  std::string expect =
      std::string("\x1e\x1f\x00\x22", 4) + std::string(19, '\0') + " 2 Q1  " + std::string(4, '\0');
  EXPECT_EQ(peer.frames()[0], expect);
  EXPECT_EQ(peer.frames()[0].size(), 34u);
}

// Pairs a call with the code and text it must put on the wire. Both tables below use it, and the
// status to expect comes from the loop that runs them.
struct RequestCase {
  const char* what;
  std::function<int()> call;  // returns the status handed back
  int code;
  std::string text;
};

TEST_F(Requests, RequestTextsAndStatusesAsReceived) {
  // Static, so the lambdas can use it without a capture; the same holds for q2.
  static char q1[132];
  std::memset(q1, ' ', sizeof q1);
  std::memcpy(q1, "Q1", 2);
  static char q2[132];
  std::memset(q2, ' ', sizeof q2);
  std::memcpy(q2, "LASER", 5);
  std::vector<RequestCase> cases = {
      {"purge",
       [] {
         int s;
         pqd_ftn_purgej_(q1, s);
         return s;
       },
       30, " 2 Q1  "},
      {"reset stops",
       [] {
         int s;
         pqd_ftn_reset_stops_(q1, s);
         return s;
       },
       11, " 2 Q1  "},
      {"restart",
       [] {
         int s;
         pqd_ftn_restart_despooler_(q1, 2, s);
         return s;
       },
       12, " 2 Q1  2 "},
      {"stop at once",
       [] {
         int s;
         // Timing and action travel as one number: (0,0) gives 17, (2,2) gives 68, and (1,1) in
         // the direct call below gives 34.
         pqd_ftn_stop_(q1, 0, 0, s);
         return s;
       },
       10, " 2 Q1  17 "},
      {"stop eoj kill",
       [] {
         int s;
         pqd_ftn_stop_(q1, 2, 2, s);
         return s;
       },
       10, " 2 Q1  68 "},
      {"stop eop down", [] { return xiPQI_stop("Q1", pq_stop_word(1, 1)); }, 10, " 2 Q1  34 "},
      {"closed flag",
       [] {
         // The request takes its last number from this shared field, so it must be set before the
         // call.
         qustat.closed = 1;
         int s;
         pqd_ftn_set_qustat_(q1, s);
         return s;
       },
       43, " 2 Q1  1 "},
      {"delete job",
       [] {
         int s;
         pqd_ftn_del_job_(q1, "  42", s);
         return s;
       },
       29, " 2 Q1  4   42 "},
      {"delete job, id shorter than 4",
       [] {
         int s;
         // The id block is four bytes wide; "7" is completed with three NULs, which the s suffix
         // keeps in the expected literal.
         pqd_ftn_del_job_(q1, "7", s);
         return s;
       },
       29, " 2 Q1  4 7\0\0\0 "s},
      {"move job",
       [] {
         int s;
         // Here the id is an integer and goes out as a bare number, whereas delete sends it as a
         // four-byte block.
         pqd_ftn_move_job_(q1, q2, 42, s);
         return s;
       },
       28, " 2 Q1  5 LASER  42 "},
      {"modify job",
       [] {
         int s;
         pqd_ftn_mod_job_(q1, 42, "NEWNAME         ", 1, 2, 0, 50, s);
         return s;
       },
       27, " 2 Q1  7 NEWNAME  42 1 2 0 50 "},
      {"modify job, blank name",
       [] {
         int s;
         // Sixteen blanks trim to an empty name, sent as length 0 with its separators still in
         // place before the 7.
         pqd_ftn_mod_job_(q1, 7, "                ", 0, 0, 1, 0, s);
         return s;
       },
       27, " 2 Q1  0   7 0 0 1 0 "},
      {"activity", [] { return xiPQI_set_action("Deleting Queue."); }, 46, " 15 Deleting Queue. "},
      {"activity, counted",
       [] {
         // A stand-alone record with a length and text is enough for this call; CountedString is
         // used in the next case.
         struct {
           std::int32_t length;
           char text[132];
         } a{};
         // Shorter than the text copied in, so the length field and not the content ends the
         // string: "ABCDE" is sent.
         a.length = 5;
         std::memcpy(a.text, "ABCDEFG", 7);
         int s;
         pqd_ftn_set_action_(a, s);
         return s;
       },
       46, " 5 ABCDE "},
      {"activity, counted, bad length",
       [] {
         CountedString a("XY");
         // Exceeds anything the record can hold. Instead of reading that far, the call sends the
         // stored "XY" with length 2.
         a.len = 100000;
         int s;
         pqd_ftn_set_action_(a, s);
         return s;
       },
       46, " 2 XY "},
      {"plot directory", [] { return xiPQI_set_dir("/PLOTS/OUT"); }, 49, " 10 /PLOTS/OUT  "},
      {"message line", [] { return xiPQI_set_mcl("TTY5"); }, 50, " 4 TTY5  "},
      {"message line -1", [] { return xiPQI_set_mcl("-1"); }, 50, " 0   "},
      {"all message lines",
       [] {
         static char line[132];
         std::memset(line, ' ', sizeof line);
         std::memcpy(line, "MSET,TTY7,", 10);
         int s;
         // The arguments are the typed length, 10, and the position of the comma after MSET, 4.
         // The name runs from behind that comma to the next one, giving "TTY7".
         pqd_ftn_set_all_mclines_(line, 10, 4, s);
         return s;
       },
       50, " 4 TTY7  "},
      {"all message lines, none typed",
       [] {
         static char line[132];
         std::memset(line, ' ', sizeof line);
         std::memcpy(line, "MSET,", 5);
         int s;
         // The typed length ends right behind the comma, so the name is empty and length 0 is
         // sent.
         pqd_ftn_set_all_mclines_(line, 5, 4, s);
         return s;
       },
       50, " 0   "},
      {"terminate",
       [] {
         int s;
         pqd_ftn_term_(s);
         return s;
       },
       55, ""},
      {"next job template",
       [] {
         put(qinfo.njt_name, "JOB", ' ');
         // Puts a NUL after "JOB" and two blanks. Those blanks are kept because this is a text
         // field, and the remaining eleven bytes are sent as NULs.
         qinfo.njt_name[5] = '\0';
         put(qinfo.njt_id, "  42", ' ');
         qinfo.njt_media = 1;
         qinfo.njt_priority = 2;
         pqd_ftn_set_njt_(q1);
         return 0;
       },
       42, " 2 Q1  16 JOB  \0\0\0\0\0\0\0\0\0\0\0 4   42, 1 2 "s},
  };
  // Each case runs with a success, a negative and a positive status to show that none of them is
  // mapped on the way back.
  for (int answer : {0, -5, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // One scripted reply per peer, so every case gets a fresh peer and connection.
      FakePeer peer({vkpeer::st(answer)});
      int status;
      {
        Connection conn(peer);
        ASSERT_TRUE(conn.ok());
        status = c.call();
      }
      peer.join();
      // Stops the test before the indexing below if no request arrived.
      ASSERT_GE(peer.codes().size(), 1u);
      EXPECT_EQ(peer.codes()[0], c.code);
      EXPECT_EQ(peer.texts()[0], c.text);
      // Besides the text, a body has 24 bytes; this ties the length on the wire to the text of
      // every case.
      EXPECT_EQ(peer.bodies()[0].size(), c.text.size() + 24);
      if (c.code != 42) {
        EXPECT_EQ(status, answer);
      }
    }
  }
}

// Every integer argument may also be passed by pointer.
TEST_F(Requests, PointerFormsSendTheSameRequests) {
  static char q1[132];
  std::memset(q1, ' ', sizeof q1);
  std::memcpy(q1, "Q1", 2);
  // Static so that their addresses can be taken inside lambdas without captures. two and kill are
  // equal but stand for different arguments of the stop call.
  static const int two = 2, kill = 2, job = 42, zero = 0, one = 1, fifty = 50, end = 10, start = 4;
  std::vector<RequestCase> cases = {
      {"delete queue",
       [] {
         // Any value other than the scripted -5 would do; it shows that the status really is
         // written through the pointer.
         int s = 9;
         pqd_ftn_del_que_(q1, &s);
         return s;
       },
       34, " 2 Q1  "},
      {"purge",
       [] {
         int s = 9;
         pqd_ftn_purgej_(q1, &s);
         return s;
       },
       30, " 2 Q1  "},
      {"stop eoj kill",
       [] {
         int s = 9;
         pqd_ftn_stop_(q1, &two, &kill, &s);
         return s;
       },
       10, " 2 Q1  68 "},
      {"restart",
       [] {
         int s = 9;
         pqd_ftn_restart_despooler_(q1, &two, &s);
         return s;
       },
       12, " 2 Q1  2 "},
      {"reset stops",
       [] {
         int s = 9;
         pqd_ftn_reset_stops_(q1, &s);
         return s;
       },
       11, " 2 Q1  "},
      {"closed flag",
       [] {
         qustat.closed = 1;
         int s = 9;
         pqd_ftn_set_qustat_(q1, &s);
         return s;
       },
       43, " 2 Q1  1 "},
      {"delete job",
       [] {
         int s = 9;
         pqd_ftn_del_job_(q1, "  42", &s);
         return s;
       },
       29, " 2 Q1  4   42 "},
      {"move job",
       [] {
         int s = 9;
         // One trailing blank is enough to check that the target name is trimmed to five
         // characters.
         pqd_ftn_move_job_(q1, "LASER ", &job, &s);
         return s;
       },
       28, " 2 Q1  5 LASER  42 "},
      {"modify job",
       [] {
         int s = 9;
         pqd_ftn_mod_job_(q1, &job, "NEWNAME         ", &one, &two, &zero, &fifty, &s);
         return s;
       },
       27, " 2 Q1  7 NEWNAME  42 1 2 0 50 "},
      {"activity",
       [] {
         CountedString a("Deleting Queue.");
         int s = 9;
         pqd_ftn_set_action_(&a, &s);
         return s;
       },
       46, " 15 Deleting Queue. "},
      {"all message lines",
       [] {
         static char line[132];
         std::memset(line, ' ', sizeof line);
         std::memcpy(line, "MSET,TTY7,", 10);
         int s = 9;
         pqd_ftn_set_all_mclines_(line, &end, &start, &s);
         return s;
       },
       50, " 4 TTY7  "},
      {"terminate",
       [] {
         int s = 9;
         pqd_ftn_term_(&s);
         return s;
       },
       55, ""},
      {"first queue",
       [] {
         int s = 9;
         pqd_ftn_get_firstq_(&s);
         return s;
       },
       36, ""},
      {"queue by name",
       [] {
         int s = 9;
         pqd_ftn_get_queue_(q1, &s);
         return s;
       },
       35, " 2 Q1  "},
      {"first job",
       [] {
         int n = 0, m = 0, s = 9;
         // The template was cleared in SetUp, so its name and id go out as 16 and 4 NULs, followed
         // by two zeros.
         pqd_ftn_get_firstj_(&n, &m, &s);
         return s;
       },
       25, " 0   16 " + std::string(16, '\0') + " 4 " + std::string(4, '\0') + " 0 0 "},
      {"version",
       [] {
         int v = 0, r = 0, s = 9;
         pqd_ftn_ask_version_(&v, &r, &s);
         return s;
       },
       57, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer({vkpeer::st(-5)});
    int status;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      status = c.call();
    }
    peer.join();
    ASSERT_GE(peer.codes().size(), 1u);
    EXPECT_EQ(peer.codes()[0], c.code);
    EXPECT_EQ(peer.texts()[0], c.text);
    EXPECT_EQ(status, -5);
  }
}

TEST_F(Requests, NoReplyGivesTheFailureStatusOfEachEntry) {
  // Not static, unlike the array in the tests above, so the lambdas that use it capture by
  // reference. They run before this function returns.
  char q1[132];
  std::memset(q1, ' ', sizeof q1);
  std::memcpy(q1, "Q1", 2);
  struct Case {
    const char* what;
    std::function<int()> call;
    int expect;
  };
  // The status for a broken exchange depends on the entry: -3 for a queue by name, -2 for first
  // and next queue, -120 for the record forms of those two, for the job fetches and for the
  // version, and -1 for the rest.
  std::vector<Case> cases = {
      {"queue by name",
       [&] {
         int s;
         pqd_ftn_get_queue_(q1, s);
         return s;
       },
       -3},
      {"first queue",
       [] {
         int s;
         pqd_ftn_get_firstq_(s);
         return s;
       },
       -2},
      {"next queue",
       [] {
         int s;
         pqd_ftn_get_nextq_(s);
         return s;
       },
       -2},
      {"first queue, records",
       [] {
         QueueProfile q;
         QueueStatus s;
         return xiPQI_get_firstq(&q, &s);
       },
       -120},
      {"next queue, records",
       [] {
         QueueProfile q;
         QueueStatus s;
         return xiPQI_get_nextq(&q, &s);
       },
       -120},
      {"first job",
       [] {
         int n = 0, m = 0, s;
         pqd_ftn_get_firstj_(n, m, s);
         return s;
       },
       -120},
      {"next job",
       [] {
         int m = 0, s;
         pqd_ftn_get_nextj_(m, s);
         return s;
       },
       -120},
      {"version",
       [] {
         int v = 0, r = 0, s;
         pqd_ftn_ask_version_(v, r, s);
         return s;
       },
       -120},
      {"delete queue",
       [&] {
         int s;
         pqd_ftn_del_que_(q1, s);
         return s;
       },
       -1},
      {"add queue",
       [] {
         int s;
         pqd_ftn_add_queue_(s);
         return s;
       },
       -1},
      {"start",
       [&] {
         char m[132];
         int s;
         pqd_ftn_raise_despooler_(q1, m, s);
         return s;
       },
       -1},
      {"start, records",
       [] {
         char m[132];
         QueueStatus s;
         return xiPQI_start("Q1", &s, m);
       },
       -1},
      {"terminate",
       [] {
         int s;
         pqd_ftn_term_(s);
         return s;
       },
       -1},
      {"users",
       [] {
         const char* n;
         const char* a;
         int k;
         return pqd_user(&n, &k, &a);
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qinfo.pens = 5;
    qustat.closed = 1;
    // Hangs up in place of an answer, so no daemon status exists that could be passed on.
    FakePeer peer({vkpeer::hang_up()});
    int status;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      status = c.call();
    }
    EXPECT_EQ(status, c.expect);
  }
}

// ---- Queue fetches ----

TEST_F(Requests, QueueFetchDecodesEveryFieldInWireOrder) {
  QueueProfile q = sample_queue();
  // Distinct words from 1 to 7 reveal any shift in decoding; the first and the last are checked by
  // name.
  QueueStatus s{1, 2, 3, 4, 5, 6, 7};
  std::string text = queue_reply(q, 9, s);
  // The 4-byte field 17 travels before the 16-byte field 16.
  EXPECT_NE(text.find("4   42 16 NEXTJOB"), std::string::npos);
  // Both fetches get the same text. What differs is the request: the first one sends nothing, the
  // next one sends the index 9 taken from the first reply.
  FakePeer peer({vkpeer::ok(text), vkpeer::ok(text)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int status = 1;
    pqd_ftn_get_firstq_(status);
    EXPECT_EQ(status, 0);
    // Covers the complete record, so fields without a check of their own are compared as well.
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
    // Fills the rest with letters, so only the blank after "LP1" can end the name.
    std::memset(name, 'X', sizeof name);
    std::memcpy(name, "LP1 TRAILING", 12);
    int status = 1;
    pqd_ftn_get_queue_(name, status);
    EXPECT_EQ(status, 0);
    // The reply's index 5 is not taken over: looking up a queue by name leaves the position of a
    // first/next walk alone.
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
    // With no blank and no NUL in the 132 bytes, the name is cut by length, and 131 characters are
    // sent.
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
  // Changes only the announced length, from 132 to 133. The field has room for 132 bytes, so the
  // block must be refused rather than written past it.
  long_block.replace(long_block.find("132 LP1"), 4, "133 ");  // longer than field 1
  struct Case {
    const char* what;
    Reply reply;
    int expect;
  };
  // A status from the daemon is kept, and its text is not stored even when it is a complete reply.
  // With status 0, a text that is empty, cut or wrong in a length counts as a failed exchange,
  // which this entry reports as -2. The same goes for ten raw bytes, too few for a reply header.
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
    // Non-zero filler, so the zero checks prove that the records were cleared by the call.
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
  // Cut in the middle, so the reply arrives with status 0 and then fails to decode.
  std::string bad = good.substr(0, good.size() / 2);
  struct Case {
    const char* what;
    std::function<int()> call;
    Reply reply;
    int expect;
  };
  // Shows which side a status came from. Received values are passed on, so the daemon's -120 stays
  // -120. A reply that fails to decode is -120 inside, and the by-name entry hands back -3 for it,
  // first and next hand back -2, and the record form leaves it as it is. Mapping by value alone
  // would break the first case.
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
  // One queue at index 1 and then a refusal. The second request must send " 1 ", so the record
  // form also keeps the cursor from the reply.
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
  // Add (33) and modify (38) differ in the code alone; the record is refilled in each pass because
  // the call before changed it.
  for (int code : {33, 38}) {
    SCOPED_TRACE(code);
    put(qinfo.queue_name, "LP1", ' ');
    put(qinfo.reserved, "", ' ');
    put(qinfo.despooler_name, "A B", ' ');  // word field
    put(qinfo.vendor, "A B", ' ');          // text field: sent unchanged
    put(qinfo.plotter_type, "P", ' ');
    put(qinfo.controller_id, "", ' ');
    // Checks that a tab cuts a word field like a blank does: "X" is lost and "M" is followed by
    // NULs.
    put(qinfo.plotter_model, "M\tX", ' ');
    put(qinfo.plotter_switches, "", ' ');
    put(qinfo.media_control, "C", ' ');
    put(qinfo.output_mode, "2", ' ');
    put(qinfo.plotter_line, "", ' ');
    put(qinfo.system_queue, "LPQ", ' ');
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
    // Left out of the request, which ends with the njt_priority of 26, though the reply format
    // does carry this field.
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
    // Seventeen blocks, then nine numbers. blk() with ' ' marks text fields that go out as stored.
    // NUL padding marks word fields, cut at the first blank or tab, and system_queue, whose bytes
    // after the NUL were cleared. The name of the next job precedes its id here, while a reply has
    // them the other way round.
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
    EXPECT_EQ(str(qinfo.vendor), blk("A B", 132, ' '));
  }
}

// ---- Despoolers ----

TEST_F(Requests, StartDecodesTheExplanationAndStatusWords) {
  // daemon is what the reply says, entry what the caller sees.
  struct Case {
    int daemon;
    int entry;
  };
  // -7 is the one value that changes, to -1. The positive 4 is handed on like 0, and so are -1 and
  // -2.
  for (Case c : {Case{0, 0}, Case{-2, -2}, Case{-7, -1}, Case{-1, -1}, Case{4, 4}}) {
    SCOPED_TRACE(c.daemon);
    // Set so that the 0 expected later cannot be a leftover: the reply has six numbers, none of
    // them for this seventh word.
    qustat.autorun = 9;
    // The message is counted (10 for "no plotter"), so its inner blank does not end it. The six
    // numbers follow the order of the record: the fourth goes to word4, the sixth to
    // stop_requested.
    FakePeer peer({vkpeer::st(c.daemon, " 10 no plotter 1 1 0 4 0 1 ")});
    char msg[132];
    std::memset(msg, 'x', sizeof msg);
    int status = 99;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      char q[132];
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
    // Stale on purpose; after a reply without text the whole status record must be zero.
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
    // Missing text is not itself an error: 0 stays 0 and -2 stays -2, and -5 becomes -1 as it also
    // would with text.
    EXPECT_EQ(status, daemon == -5 ? -1 : daemon);
    EXPECT_STREQ(msg, "");
    QueueStatus zero{};
    EXPECT_EQ(std::memcmp(&qustat, &zero, sizeof zero), 0);
  }
}

TEST_F(Requests, StartMessageLongerThanTheBufferIsRefused) {
  // 200 characters are more than PQ_MESSAGE_WIDTH allows, while the rest of the reply is well
  // formed.
  std::string text = " 200 " + std::string(200, 'M') + " 1 1 0 0 0 0 ";
  FakePeer peer({vkpeer::ok(text)});
  // The last 8 bytes lie outside what the call may use, and their 'x' must survive.
  char msg[PQ_MESSAGE_WIDTH + 8];
  std::memset(msg, 'x', sizeof msg);
  int status = 99;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    pqd_ftn_raise_despooler_("Q1", msg, status);
  }
  // The reply came with status 0, so this -1 is caused by the oversized message alone.
  EXPECT_EQ(status, -1);
  EXPECT_EQ(std::strlen(msg), static_cast<std::size_t>(PQ_MESSAGE_WIDTH - 1));
  EXPECT_EQ(msg[PQ_MESSAGE_WIDTH], 'x');  // nothing written past the buffer
}

TEST_F(Requests, StopWithTimingOrActionOutOfRangeSendsNothing) {
  FakePeer peer({});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int status = 0;
    // The arguments are checked before sending. One call has a bad timing, the other a bad action,
    // and neither leaves a frame at the peer.
    pqd_ftn_stop_("Q1", 3, 0, status);
    EXPECT_EQ(status, -1);
    pqd_ftn_stop_("Q1", 0, -1, status);
    EXPECT_EQ(status, -1);
  }
  peer.join();
  EXPECT_TRUE(peer.frames().empty());
}

// ---- Jobs ----

JobRecord sample_job(int id) {
  // Zeroed first, so unset bytes are equal when two records for the same id are compared with
  // memcmp. The id also appears in the file and job names, which makes records of different jobs
  // differ in several fields.
  JobRecord j{};
  put(j.job_file, "/spool/lp1/j" + std::to_string(id));
  put(j.job_name, "PLOT" + std::to_string(id));
  j.job_id = id;
  j.media = 1;
  j.priority = 50;
  j.copies = 2;
  j.released = 1;
  j.active = 0;
  put(j.comment, "a comment");
  return j;
}

TEST_F(Requests, FirstJobSendsTheTemplateAndFillsTheJobRecord) {
  put(cmdtem.job_name, "PLOT1", ' ');
  // The blanks that put() left behind this NUL must not be sent; the call clears them in the
  // shared template too, as the last check shows.
  cmdtem.job_name[5] = '\0';
  put(cmdtem.job_id, "  42", ' ');
  cmdtem.media = 3;
  cmdtem.priority = 60;
  // Does not appear in the request: after the id come just media 3 and priority 60.
  cmdtem.copies = 9;
  JobRecord j = sample_job(42);
  j.active = 1;
  // The second reply uses an id of five digits. The id field holds four characters, so 12345 is
  // read back as 2345.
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
    // Sends the cursor 7 that the first reply left and takes 8 from its own reply; it has no count
    // argument.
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
  std::string good = job_reply(sample_job(1), 5, 1, 7);
  // Refusals keep their status, and a number in their text is still read as the count. Replies
  // with status 0 that are cut off, or whose comment claims 45 characters where fewer fit, end as
  // -120 with no output touched.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jbinfo = sample_job(99);
    // Starting values no reply contains: 77 marks a count that was not written, and match has to
    // stay 5 throughout.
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
  // The same steps are run with both calls, since an accepted move lowers the cursor just as an
  // accepted delete does.
  std::vector<Case> cases = {
      {"delete", [](int& s) { pqd_ftn_del_job_("Q1", "   7", s); }},
      {"move", [](int& s) { pqd_ftn_move_job_("Q1", "Q2", 7, s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop body runs twice inside one test, and SetUp has reset the cursor for the first pass
    // only.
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
      // Accepted: the cursor falls from 2 to 1, and the following fetch has to ask from there.
      c.call(s);
      EXPECT_EQ(s, 0);
      EXPECT_EQ(pq_job_cursor(), 1);
      pqd_ftn_get_nextj_(m, s);
      EXPECT_EQ(pq_job_cursor(), 1);
      // Answered with -1, so the cursor may not move. The two accepted calls after it take the
      // cursor to 0 and then leave it there, never below.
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
    // Guards the indexing below and fixes the number of exchanges at seven, one per scripted
    // reply.
    ASSERT_EQ(texts.size(), 7u);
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
  // Drops the blank after the last number, so that number is ended by the end of the text.
  queue.pop_back();
  JobRecord j = sample_job(31);
  std::string job = job_reply(j, 6, 1, 9);
  job.pop_back();
  {
    FakePeer peer(
        {vkpeer::ok(queue), vkpeer::ok(job), vkpeer::st(-1, " 12"), vkpeer::ok(" 7 stopped 1 1 0 0 1 0")});
    // In this test the connection shares the peer's block. Being declared later, it is destroyed
    // first.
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
    // The second job fetch meets the refusal and replaces the count 6 by 12, read from a text
    // without its final blank.
    pqd_ftn_get_firstj_(count, match, status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(count, 12);
    char msg[PQ_MESSAGE_WIDTH];
    pqd_ftn_raise_despooler_("Q1", msg, status);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(msg, "stopped");
    EXPECT_EQ(qustat.closed, 1);
  }
}

// ---- Version ----

TEST_F(Requests, VersionIsStoredOnlyOnSuccess) {
  // The second reply pairs a refusal with valid numbers and the third pairs success with text that
  // cannot be decoded. Neither may change the 14 and 2 stored from the first.
  FakePeer peer({vkpeer::ok("14 2"), vkpeer::st(-3, "15 9"), vkpeer::ok("x")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int v = 0, r = 0, s = 1;
    pqd_ftn_ask_version_(v, r, s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(v, 14);
    EXPECT_EQ(r, 2);
    pqd_ftn_ask_version_(v, r, s);
    EXPECT_EQ(s, -3);
    EXPECT_EQ(v, 14);
    pqd_ftn_ask_version_(v, r, s);
    // Produced on this side, as opposed to the -3 before it, which the daemon sent.
    EXPECT_EQ(s, -120);
    EXPECT_EQ(v, 14);
    EXPECT_EQ(r, 2);
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{57, 57, 57}));
  EXPECT_EQ(peer.bodies()[0].size(), 24u);
}

// ---- Users list ----

// A users list of the given entries (kind, node, activity) as the daemon
// lays it out: " <count> <first offset> " then one " 0 <kind> <node> <act> <next> "
// per entry.
std::string users_list(const std::vector<std::tuple<int, std::string, std::string>>& entries) {
  // The entries are encoded first, because the position of each one depends on the sizes of those
  // before it.
  std::vector<std::string> parts;
  for (const auto& [kind, node, act] : entries) {
    // Large enough for the activity texts of about 4,000 characters used by the packet limit
    // cases.
    char buf[8192];
    int n = xiEnStream(buf, " %2d %2S ", 0, kind, node.c_str(), act.c_str());
    parts.emplace_back(buf, static_cast<std::size_t>(n));
  }
  // Offsets depend on the header's length; a fixed-width header keeps it simple.
  char head[64];
  // Measures the header with a dummy offset. The fixed widths make it 1 + 2 + 1 + 6 + 1 = 11 bytes
  // for counts up to 99, so filling in the real offset does not change its length.
  int header_len = std::snprintf(head, sizeof head, " %2d %6d ", static_cast<int>(entries.size()), 0);
  std::string out;
  int offset = header_len;
  std::snprintf(head, sizeof head, " %2d %6d ", static_cast<int>(entries.size()), offset);
  out = head;
  for (const auto& p : parts) {
    // The 8 is the width of the tail written by "%7d ". An entry of 20 bytes at offset 11 is thus
    // followed by one at 11 + 20 + 8 = 39. Offsets count from the start of the list, and the last
    // entry's link points at its end.
    int next = offset + static_cast<int>(p.size()) + 8;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%7d ", next);
    out += p + tail;
    offset = next;
  }
  return out;
}

// Puts the byte count before the data, the form in which a packet travels. The blanks around it
// are added by the callers.
std::string users_packet(const std::string& bytes) { return std::to_string(bytes.size()) + " " + bytes; }

TEST_F(Requests, UsersListHandsOutOneEntryPerCall) {
  std::string list = users_list({{2, "WS1", "Displaying USERS."}, {1, "WS2", "idle"}, {3, "PLOTSRV", ""}});
  int total = static_cast<int>(list.size());
  // The list arrives in three packets; each further packet's status is the
  // number of bytes still to come after it.
  std::string p1 = list.substr(0, 20), p2 = list.substr(20, 30), p3 = list.substr(50);
  // The first status is the size of the whole list, later ones the bytes still missing. The cuts
  // at 20 and 50 ignore entry boundaries, so the list can be read only after it has been put
  // together.
  FakePeer peer({vkpeer::st(total, " " + users_packet(p1) + " "),
                 vkpeer::st(static_cast<int>(p3.size()), " " + users_packet(p2) + " "),
                 vkpeer::st(0, " " + users_packet(p3) + " "),
                 vkpeer::st(static_cast<int>(list.size()), " " + users_packet(list) + " ")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    const char* node = nullptr;
    const char* act = nullptr;
    int kind = 0;
    // The return value is the number of entries left after this one: 2, 1 and then 0 for the last.
    // Zero therefore still comes with an entry.
    EXPECT_EQ(pqd_user(&node, &kind, &act), 2);
    EXPECT_STREQ(node, "WS1");
    EXPECT_EQ(kind, 2);
    EXPECT_STREQ(act, "Displaying USERS.");
    EXPECT_EQ(pqd_user(&node, &kind, &act), 1);
    EXPECT_STREQ(node, "WS2");
    EXPECT_EQ(kind, 1);
    EXPECT_STREQ(act, "idle");
    EXPECT_EQ(pqd_user(&node, &kind, &act), 0);
    EXPECT_STREQ(node, "PLOTSRV");
    EXPECT_EQ(kind, 3);
    EXPECT_STREQ(act, "");
    // The fourth call fetches the list again (here with plain pointers).
    char* plain_node = nullptr;
    char* plain_act = nullptr;
    EXPECT_EQ(pqd_user(&plain_node, &kind, &plain_act), 2);
    EXPECT_STREQ(plain_node, "WS1");
    EXPECT_STREQ(plain_act, "Displaying USERS.");
  }
  peer.join();
  // 47 starts a list and 48 asks for a further packet. Three packets cost 47, 48, 48; the fresh
  // list in a single packet costs one more 47.
  EXPECT_EQ(peer.codes(), (std::vector<int>{47, 48, 48, 47}));
  for (const auto& b : peer.bodies()) EXPECT_EQ(b.size(), 24u);
}

TEST_F(Requests, UsersListFaultsBecomeFailures) {
  std::string list = users_list({{2, "WS1", "a"}, {1, "WS2", "b"}});
  int total = static_cast<int>(list.size());
  struct Case {
    const char* what;
    std::vector<Reply> script;
    // What pqd_user() returns: the daemon's own status if it refused, otherwise -1 for a list that
    // breaks the rules.
    int expect;
  };
  // The limits checked are: a packet must fit in the announced total and within its own reply, the
  // total may not exceed 1 MiB, a further packet may not be empty, and the stream may not end
  // before the total is reached. The header must decode, and its entry count must be plausible for
  // the list's size.
  std::vector<Case> cases = {
      {"first packet larger than the total", {vkpeer::st(10, " " + users_packet(list) + " ")}, -1},
      {"nothing more announced before the total",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "),
        vkpeer::st(0, " " + users_packet(list.substr(10, 5)) + " ")},
       -1},
      {"block longer than its packet",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "),
        vkpeer::st(0, " 500 " + list.substr(10) + " ")},
       -1},
      {"total above 1 MiB", {vkpeer::st((1 << 20) + 1, " 0  ")}, -1},
      {"empty further packet", {vkpeer::st(total, " 0  "), vkpeer::st(5, " 0  ")}, -1},
      {"further packet refused",
       {vkpeer::st(total, " " + users_packet(list.substr(0, 10)) + " "), vkpeer::st(-6)},
       -6},
      {"list refused", {vkpeer::st(-4)}, -4},
      {"total beyond any list", {vkpeer::st(2000000000, " 0  ")}, -1},
      {"entry count beyond the list", {vkpeer::st(12, " " + users_packet(" 5 4  0 2 1 ") + " ")}, -1},
      {"garbage header", {vkpeer::st(5, " " + users_packet("xxxxx") + " ")}, -1},
      // One entry pointing at itself, announced 40 times: more entries than bytes.
      {"entry count above the list's size",
       {vkpeer::st(23, " " + users_packet(" 40 6  0 2 1 A  1 B  6 ") + " ")},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops whatever the case before left of a list, so that the call below begins with a new
    // request.
    pq_reset_request_state();
    FakePeer peer(c.script);
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      const char* node = "untouched";
      const char* act = nullptr;
      int kind = 0;
      EXPECT_EQ(pqd_user(&node, &kind, &act), c.expect);
    }
  }
}

// A list of one entry whose size is exactly bytes.
std::string users_list_of_size(std::size_t bytes) {
  // The length of the activity text is itself written in the list, so the right n is found by
  // trying. The search starts 64 below the target to leave room for the other parts. When the
  // written length gains a digit the list grows by two bytes at once, so a size can be skipped and
  // the result is then empty.
  for (std::size_t n = bytes > 64 ? bytes - 64 : 0; n < bytes; ++n) {
    std::string l = users_list({{2, "WS", std::string(n, 'a')}});
    if (l.size() == bytes) return l;
  }
  return {};
}

// One byte per packet, each further status the bytes still to come.
std::vector<Reply> byte_packets(const std::string& list) {
  std::vector<Reply> script;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first status is the total. For 4,096 bytes the statuses run 4096, 4094, 4093 and so on
    // down to 0.
    int status = i == 0 ? static_cast<int>(list.size()) : static_cast<int>(list.size() - i - 1);
    script.push_back(vkpeer::st(status, " 1 " + list.substr(i, 1) + " "));
  }
  return script;
}

TEST_F(Requests, UsersListIsCompleteOnceTheTotalHasArrived) {
  std::string list = users_list({{2, "WS1", "a"}, {1, "WS2", "b"}});
  int total = static_cast<int>(list.size());
  std::string p1 = list.substr(0, 10), p2 = list.substr(10);
  const std::string full = users_list_of_size(4096);
  const std::string over = users_list_of_size(4097);
  // An empty string here means no list of that exact size could be built, and the packet cases
  // below would be pointless.
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(over.empty());
  struct Case {
    const char* what;
    std::vector<Reply> script;
    int expect;            // the first pqd_user return
    std::size_t requests;  // requests sent for the list
  };
  // Completion is decided by the bytes received against the total, not by the later statuses: 0,
  // the packet's own length and 50 all end the list. Surplus bytes are cut off. At most 4,096
  // packets are requested, so the one-byte list of 4,097 fails after that many.
  std::vector<Case> cases = {
      {"status: the bytes still to come",
       {vkpeer::st(total, " " + users_packet(p1) + " "), vkpeer::st(0, " " + users_packet(p2) + " ")},
       1,
       2},
      {"status: the packet's own length",
       {vkpeer::st(total, " " + users_packet(p1) + " "),
        vkpeer::st(static_cast<int>(p2.size()), " " + users_packet(p2) + " ")},
       1,
       2},
      {"status promises more than the total",
       {vkpeer::st(total, " " + users_packet(p1) + " "), vkpeer::st(50, " " + users_packet(p2) + " ")},
       1,
       2},
      {"last packet runs past the total: cut at it",
       {vkpeer::st(total, " " + users_packet(p1) + " "),
        vkpeer::st(0, " " + users_packet(p2 + "EXTRA") + " ")},
       1,
       2},
      {"first packet holds the whole list", {vkpeer::st(total, " " + users_packet(list) + " ")}, 1, 1},
      {"4,096 packets", byte_packets(full), 0, 4096},
      {"a 4,097th packet is not asked for", byte_packets(over), -1, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that returns 1 leaves an entry undelivered. Without the reset the next case would be
    // handed that entry instead of fetching its own list.
    pq_reset_request_state();
    FakePeer peer(c.script);
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      const char* node = nullptr;
      const char* act = nullptr;
      int kind = 0;
      EXPECT_EQ(pqd_user(&node, &kind, &act), c.expect);
      if (c.expect >= 0) {
        // The two-entry lists begin with WS1, the single-entry list built to size with WS.
        EXPECT_STREQ(node, c.expect == 1 ? "WS1" : "WS");
      }
    }
    EXPECT_EQ(peer.codes().size(), c.requests);
  }
}

TEST_F(Requests, EmptyUsersListDeliversNothing) {
  // The packet holds 8 bytes: a count of 0, the offset 8 and padding, which is the whole list.
  FakePeer peer({vkpeer::st(8, " 8  0 8     ")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    const char* node = "x";
    const char* act = "y";
    int kind = 5;
    EXPECT_EQ(pqd_user(&node, &kind, &act), 0);
    // Both pointers are set to null. As 0 is also returned with the last entry of a list, this is
    // how a caller recognises an empty one.
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(act, nullptr);
  }
}

// ---- Argument clean-up ----

TEST(RequestCleanup, StringHelpers) {
  // gcln and trm are the results expected from the two helpers for the same input.
  struct Case {
    std::string in;
    int width;
    const char* gcln;
    const char* trm;
  };
  // The first helper stops at the first blank, tab or NUL, so a leading blank leaves nothing. The
  // second stops at a NUL and strips trailing blanks, but keeps leading and inner ones and the
  // tab. Both respect the width even if the input goes on.
  std::vector<Case> cases = {
      {"Q1  ", 4, "Q1", "Q1"},
      {"A B ", 4, "A", "A B"},
      {std::string("AB\0CD", 5), 5, "AB", "AB"},
      {"ABCDEF", 3, "ABC", "ABC"},
      {"  X", 3, "", "  X"},
      {"X\tY", 3, "X", "X\tY"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[133];
    EXPECT_STREQ(xpcPQD__StrGCln(out, c.in.data(), c.width), c.gcln);
    EXPECT_STREQ(xpcPQD__StrTrm(out, c.in.data(), c.width), c.trm);
  }
  char out[133];
  EXPECT_STREQ(xpcPQD__StrGCln(out, nullptr, 10), "");
  std::string big(300, 'Q');
  // The width of 1000 is capped: 132 characters and the NUL fill out[133] exactly.
  EXPECT_EQ(std::strlen(xpcPQD__StrGCln(out, big.data(), 1000)), 132u);
}

TEST(RequestCleanup, WordAndTextFields) {
  struct Case {
    std::string in;
    std::string word;
    std::string text;
  };
  // Word cleaning writes NULs from the first blank, control character or NUL to the end of the
  // field; text cleaning does so only after a NUL. A full field such as "ABCD" stays without a
  // terminator. The \x01 literals are split because "BC" would otherwise be read as part of the
  // hex escape.
  std::vector<Case> cases = {
      {"AB  ", std::string("AB\0\0", 4), "AB  "},
      {std::string("A\0B ", 4), std::string("A\0\0\0", 4), std::string("A\0\0\0", 4)},
      {"ABCD", "ABCD", "ABCD"},
      {" ABC", std::string(4, '\0'), " ABC"},
      {"A\x01"
       "BC",
       std::string("A\0\0\0", 4),
       "A\x01"
       "BC"},
  };
  for (const auto& c : cases) {
    // Two copies, as both functions change their argument in place.
    std::string w = c.in, t = c.in;
    xvPQD__WordCln(w.data(), w.size());
    xvPQD__TextCln(t.data(), t.size());
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(t, c.text);
  }
}

TEST(RequestCatalogue, FormatTable) {
  // The table is indexed by request code. This format yields texts such as " 2 Q1  ": the counted
  // string brings its own trailing blank, and the format adds another.
  EXPECT_STREQ(psCmd[35].encode, " %S ");
  // 17 character blocks, then 18 numbers: ten from the profile, the index and the seven status
  // words.
  EXPECT_STREQ(psCmd[35].decode, " %17b %18d ");
  EXPECT_STREQ(psCmd[36].encode, "");
  // The comma is part of the format, hence "4   42, 1 2 " in the request for the next job
  // template.
  EXPECT_STREQ(psCmd[42].encode, " %S %2b, %2d ");
  EXPECT_STREQ(psCmd[57].decode, "%2d");
  EXPECT_STREQ(psCmd[55].encode, "");
  EXPECT_STREQ(psCmd[4].decode, "");
  // Counts the codes with at least one non-empty format. Entries without a format hold empty
  // strings, since both pointers may be dereferenced here. Adding a request with a format means
  // raising the expected 36.
  int with_format = 0;
  for (const auto& e : psCmd) with_format += (*e.encode != '\0' || *e.decode != '\0');
  EXPECT_EQ(with_format, 36);
  // The same values appear in the stop requests: 68 for (2,2) and 17 for (0,0).
  EXPECT_EQ(pq_stop_word(2, 2), 68);
  EXPECT_EQ(pq_stop_word(0, 0), 17);
}

}  // namespace
