// Tests of the request catalogue against a scripted peer: the exact request
// bytes, the statuses each entry hands back, and the version reply.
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
#include "test_support.h"
#include "wire/stream.h"

using namespace std::string_literals;

namespace {

using namespace pqi_p_test;

// ---- Request bytes ----

TEST_F(Requests, DeleteQueueSendsTheDocumentedFrame) {
  FakePeer peer({vkpeer::ok()});
  {
    Connection c(peer);
    ASSERT_TRUE(c.ok());
    char name[132];
    // Blank padding without a NUL; the frame below carries just the two characters before the
    // first blank.
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, "Q1", 2);
    int status = 99;
    pqd_ftn_del_que_(name, status);
    EXPECT_EQ(status, 0);
  }
  peer.join();
  ASSERT_GE(peer.frames().size(), 1u);
  // The explicit length 4 is needed because the third byte is a NUL that would otherwise end the
  // literal. The parts add up to 4 + 19 + 7 + 4 = 34 bytes, the size checked last.
  std::string expect =
      std::string("\x1e\x1f\x00\x22", 4) + std::string(19, '\0') + " 2 Q1  " + std::string(4, '\0');
  EXPECT_EQ(peer.frames()[0], expect);
  EXPECT_EQ(peer.frames()[0].size(), 34u);
}

// One row of a request table: the call to make, and the code and text the peer must then have
// received. The loop supplies the scripted status, so a row holds no expected status.
struct RequestCase {
  const char* what;
  std::function<int()> call;  // returns the status handed back
  int code;
  std::string text;
};

// Queue names as the console passes them: blank-padded to the line.
const vktest::CmdLine kQ1("Q1");
// At namespace scope, so the capture-free lambdas in the tables can use it.
const vktest::CmdLine kLaser("LASER");

// Every request with the code and text it sends and the status it hands
// back; the next job template (code 42) hands back none.
const std::vector<RequestCase> kRequestCases = {
    {"purge",
     [] {
       int s;
       pqd_ftn_purgej_(kQ1.text, s);
       return s;
     },
     30, " 2 Q1  "},
    {"reset stops",
     [] {
       int s;
       pqd_ftn_reset_stops_(kQ1.text, s);
       return s;
     },
     11, " 2 Q1  "},
    {"restart",
     [] {
       int s;
       pqd_ftn_restart_despooler_(kQ1.text, 2, s);
       return s;
     },
     12, " 2 Q1  2 "},
    {"stop at once",
     [] {
       int s;
       // The two arguments are packed into one number. The pairs (0,0), (1,1) and (2,2) give 17,
       // 34 and 68, that is 16+1, 32+2 and 64+4.
       pqd_ftn_stop_(kQ1.text, 0, 0, s);
       return s;
     },
     10, " 2 Q1  17 "},
    {"stop eoj kill",
     [] {
       int s;
       pqd_ftn_stop_(kQ1.text, 2, 2, s);
       return s;
     },
     10, " 2 Q1  68 "},
    {"stop eop down", [] { return xiPQI_stop("Q1", pq_stop_word(1, 1)); }, 10, " 2 Q1  34 "},
    {"closed flag",
     [] {
       // The flag is not an argument: the call reads it from the shared status record, so it has
       // to be set first.
       qustat.closed = 1;
       int s;
       pqd_ftn_set_qustat_(kQ1.text, s);
       return s;
     },
     43, " 2 Q1  1 "},
    {"delete job",
     [] {
       int s;
       // The id is a block of exactly four characters, hence "4" followed by the id with its
       // leading blanks.
       pqd_ftn_del_job_(kQ1.text, "  42", s);
       return s;
     },
     29, " 2 Q1  4   42 "},
    {"delete job, id shorter than 4",
     [] {
       int s;
       // A one-character id is filled up to four bytes with NULs, not blanks; the literal needs
       // its s suffix to keep them.
       pqd_ftn_del_job_(kQ1.text, "7", s);
       return s;
     },
     29, " 2 Q1  4 7\0\0\0 "s},
    {"move job",
     [] {
       int s;
       // Unlike delete, move sends the id as a plain number, so no length stands before the 42.
       pqd_ftn_move_job_(kQ1.text, kLaser.text, 42, s);
       return s;
     },
     28, " 2 Q1  5 LASER  42 "},
    {"modify job",
     [] {
       int s;
       pqd_ftn_mod_job_(kQ1.text, 42, "NEWNAME         ", 1, 2, 0, 50, s);
       return s;
     },
     27, " 2 Q1  7 NEWNAME  42 1 2 0 50 "},
    {"modify job, blank name",
     [] {
       int s;
       // A name of blanks shrinks to length 0. The empty string still has its separators, which
       // leaves three blanks between the 0 and the job number 7.
       pqd_ftn_mod_job_(kQ1.text, 7, "                ", 0, 0, 1, 0, s);
       return s;
     },
     27, " 2 Q1  0   7 0 0 1 0 "},
    {"activity", [] { return xiPQI_set_action("Deleting Queue."); }, 46, " 15 Deleting Queue. "},
    {"activity, counted",
     [] {
       // Any record with a length in front of its text is accepted here. The length 5 decides what
       // is sent, so "FG" is left out.
       struct {
         std::int32_t length;
         char text[132];
       } a{};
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
       // A length far beyond the text is not believed: the request falls back to the two
       // characters really stored.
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
       // Offset 4 is the comma after MSET and 10 the number of characters typed. What lies between
       // the two commas, "TTY7", is sent.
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
       // Nothing follows the comma, so an empty name is sent, the same text as for the message
       // line "-1".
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
       // The name becomes "JOB", two blanks, then a NUL. As a text field it keeps those blanks,
       // and the eleven bytes from the NUL on are sent as NULs.
       qinfo.njt_name[5] = '\0';
       put(qinfo.njt_id, "  42", ' ');
       qinfo.njt_media = 1;
       qinfo.njt_priority = 2;
       pqd_ftn_set_njt_(kQ1.text);
       // The call has no status argument, so the row returns a fixed 0 and the loop skips the
       // status check for code 42.
       return 0;
     },
     42, " 2 Q1  16 JOB  \0\0\0\0\0\0\0\0\0\0\0 4   42, 1 2 "s},
};

TEST_F(Requests, RequestTextsAndStatusesAsReceived) {
  // Success, a negative and a positive status: each must reach the caller unchanged.
  for (int answer : {0, -5, 3}) {
    for (const auto& c : kRequestCases) {
      SCOPED_TRACE(c.what);
      FakePeer peer({vkpeer::st(answer)});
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
      // The body is the request text plus 24 further bytes, whatever the request.
      EXPECT_EQ(peer.bodies()[0].size(), c.text.size() + 24);
      if (c.code != 42) {
        EXPECT_EQ(status, answer);
      }
    }
  }
}

// The integer arguments passed by pointer.
namespace arg {
// Objects with static storage, so the lambdas below can take their addresses without capturing.
// The values match the rows of the by-value table.
const int two = 2, kill = 2, job = 42, zero = 0, one = 1, fifty = 50, end = 10, start = 4;
}  // namespace arg

// The pointer forms of the requests, with the code and text each sends.
const std::vector<RequestCase> kPointerCases = {
    {"delete queue",
     [] {
       // Starts at 9, a value the peer never sends, so the expected -5 can only have been written
       // through the pointer.
       int s = 9;
       pqd_ftn_del_que_(kQ1.text, &s);
       return s;
     },
     34, " 2 Q1  "},
    {"purge",
     [] {
       int s = 9;
       pqd_ftn_purgej_(kQ1.text, &s);
       return s;
     },
     30, " 2 Q1  "},
    {"stop eoj kill",
     [] {
       int s = 9;
       pqd_ftn_stop_(kQ1.text, &arg::two, &arg::kill, &s);
       return s;
     },
     10, " 2 Q1  68 "},
    {"restart",
     [] {
       int s = 9;
       pqd_ftn_restart_despooler_(kQ1.text, &arg::two, &s);
       return s;
     },
     12, " 2 Q1  2 "},
    {"reset stops",
     [] {
       int s = 9;
       pqd_ftn_reset_stops_(kQ1.text, &s);
       return s;
     },
     11, " 2 Q1  "},
    {"closed flag",
     [] {
       qustat.closed = 1;
       int s = 9;
       pqd_ftn_set_qustat_(kQ1.text, &s);
       return s;
     },
     43, " 2 Q1  1 "},
    {"delete job",
     [] {
       int s = 9;
       pqd_ftn_del_job_(kQ1.text, "  42", &s);
       return s;
     },
     29, " 2 Q1  4   42 "},
    {"move job",
     [] {
       int s = 9;
       // The trailing blank in the literal is dropped, giving the same length 5 as the padded line
       // does.
       pqd_ftn_move_job_(kQ1.text, "LASER ", &arg::job, &s);
       return s;
     },
     28, " 2 Q1  5 LASER  42 "},
    {"modify job",
     [] {
       int s = 9;
       pqd_ftn_mod_job_(kQ1.text, &arg::job, "NEWNAME         ", &arg::one, &arg::two, &arg::zero,
                        &arg::fifty, &s);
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
       pqd_ftn_set_all_mclines_(line, &arg::end, &arg::start, &s);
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
       pqd_ftn_get_queue_(kQ1.text, &s);
       return s;
     },
     35, " 2 Q1  "},
    {"first job",
     [] {
       int n = 0, m = 0, s = 9;
       // SetUp cleared the job template, so the name and id travel as blocks of NULs and both
       // numbers as 0.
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

// Every integer argument may also be passed by pointer.
TEST_F(Requests, PointerFormsSendTheSameRequests) {
  for (const auto& c : kPointerCases) {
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

// Used for the calls whose exchange breaks off. The fallback status differs by entry, so each row
// names its own.
struct FailureCase {
  const char* what;
  std::function<int()> call;
  int expect;  // the status handed back when the daemon hangs up
};

// Every entry with the failure status it gives when no reply comes.
const std::vector<FailureCase> kFailureCases = {
    {"queue by name",
     [] {
       // With no reply, a lookup by name reports -3, whereas first and next report -2. The record
       // forms further down hand back -120 for the same event.
       int s;
       pqd_ftn_get_queue_(kQ1.text, s);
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
       // The version request shares the -120 of the job fetches; the requests below it report -1.
       int v = 0, r = 0, s;
       pqd_ftn_ask_version_(v, r, s);
       return s;
     },
     -120},
    {"delete queue",
     [] {
       int s;
       pqd_ftn_del_que_(kQ1.text, s);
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
     [] {
       char m[132];
       int s;
       pqd_ftn_raise_despooler_(kQ1.text, m, s);
       return s;
     },
     -1},
    {"start, records",
     [] {
       char m[132];
       QueueStatus s;
       // Here the record form gives -1 as well, the same as the entry above it, unlike the queue
       // fetches.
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

TEST_F(Requests, NoReplyGivesTheFailureStatusOfEachEntry) {
  for (const auto& c : kFailureCases) {
    SCOPED_TRACE(c.what);
    qinfo.pens = 5;
    qustat.closed = 1;
    // The peer is scripted to hang up instead of replying, so what comes back is made on this
    // side.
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

// ---- Version ----

TEST_F(Requests, VersionIsStoredOnlyOnSuccess) {
  // Three replies in turn: a good version, a refusal that also carries numbers, and text that is
  // not a number.
  FakePeer peer({vkpeer::ok("14 2"), vkpeer::st(-3, "15 9"), vkpeer::ok("x")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    int v = 0, r = 0, s = 1;
    pqd_ftn_ask_version_(v, r, s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(v, 14);
    EXPECT_EQ(r, 2);
    // The refusal's "15 9" must be ignored, so 14 stays.
    pqd_ftn_ask_version_(v, r, s);
    EXPECT_EQ(s, -3);
    EXPECT_EQ(v, 14);
    // Status 0 with undecodable text becomes -120, and neither output is changed.
    pqd_ftn_ask_version_(v, r, s);
    EXPECT_EQ(s, -120);
    EXPECT_EQ(v, 14);
    EXPECT_EQ(r, 2);
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{57, 57, 57}));
  // 24 bytes is the size of a body with no text.
  EXPECT_EQ(peer.bodies()[0].size(), 24u);
}

}  // namespace
