// Tests of the single job file requests against a scripted peer: create, the
// block requests' pointer forms and argument checks, the plot file's first byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "pqi_up_fixture.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/shar/counted.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"

namespace {

using namespace pqi_up_test;

// ---- Single requests ----

TEST_F(Transfer, CreateHandsBackTheRemoteName) {
  // The replies are scripted in order, one for each of the four creates below, so adding or moving
  // a create means changing this list too.
  FakePeer peer({vkpeer::ok(" 8 SPOOL001 "), vkpeer::st(-6, " 3 BAD "),
                 vkpeer::ok(" 200 " + std::string(200, 'N') + " "), vkpeer::ok(" 3 ABC ")});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    CountedString remote;
    int st = 9;
    pqd_ftn_create_("Q1", remote, 3, 2034, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(remote.str(), "SPOOL001");
    // The refusal's reply still carries the name BAD. The output must end up empty, holding
    // neither that name nor the SPOOL001 left by the call before.
    pqd_ftn_create_("Q1", remote, 3, 2034, st);
    EXPECT_EQ(st, -6);
    EXPECT_EQ(remote.len, 0);
    // A counted buffer with room for 132 characters, followed by guard bytes. The third reply's
    // 200-character name does not fit, and a copy running past text would overwrite the G's.
    struct {
      std::int32_t length;
      char text[132];
      char guard[4];
    } small{};
    std::memset(small.guard, 'G', 4);
    pqd_ftn_create_("Q1", small, 3, 2034, st);
    EXPECT_EQ(st, -1);  // longer than the buffer: refused
    EXPECT_EQ(small.length, 0);
    EXPECT_EQ(std::string(small.guard, 4), "GGGG");
    // The same layout as plain bytes: a 4-byte length, then 132 for the text. With the x fill, the
    // string comparison below passes only if the call writes a zero after ABC.
    char raw[136];
    std::memset(raw, 'x', sizeof raw);
    pqd_ftn_create_("Q1", raw, 3, 2034, st);
    EXPECT_EQ(st, 0);
    std::int32_t len;
    std::memcpy(&len, raw, 4);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(raw + 4, "ABC");
  }
}

// The length in the reply decides how the name is taken: 5 with JOBF1 gives the name even without
// the closing blank, while 9 with the same five characters is an error and leaves no name. A reply
// with no text keeps its own status, here 0 or 2.
TEST_F(Transfer, CreateReplyWithoutTextOrTrailingBlank) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string name;
  };
  std::vector<Case> cases = {
      {"no text", vkpeer::ok(), 0, ""},
      {"no text, positive status", vkpeer::st(2), 2, ""},
      {"no trailing blank", vkpeer::ok(" 5 JOBF1"), 0, "JOBF1"},
      {"length past the text", vkpeer::ok(" 9 JOBF1"), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer({c.reply});
    // The old name and the status 99 match no expected result, so an output the call leaves
    // untouched fails the case.
    CountedString remote("OLD");
    int st = 99;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      pqd_ftn_create_("Q1", remote, 3, 2034, st);
    }
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(remote.str(), c.name);
    EXPECT_EQ(remote.len, static_cast<std::int32_t>(c.name.size()));
  }
}

TEST_F(Transfer, PointerFormsOfTheBlockRequests) {
  const int c3 = 3, c1 = 1, c2034 = 2034, block = 2, count = 512, keep = 0, job = 42;
  std::string data(512, 'D');
  FakePeer peer({vkpeer::ok(" 3 ABC "), vkpeer::ok(), vkpeer::ok(), vkpeer::ok(read_reply("xyz")),
                 vkpeer::ok(), vkpeer::st(17)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    CountedString remote;
    int st = 9;
    pqd_ftn_create_("Q1", &remote, &c3, &c2034, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(remote.str(), "ABC");
    pqd_ftn_write_(nullptr, &block, &count, data.data(), &st);
    EXPECT_EQ(st, 0);
    pqd_ftn_open_("Q1", &job, nullptr, &c1, &c2034, &st);
    EXPECT_EQ(st, 0);
    char buf[512];
    pqd_ftn_read_(nullptr, &block, &count, buf, &st);
    EXPECT_EQ(st, 0);
    // Four bytes are compared so that the zero following the three received ones is checked as
    // well.
    EXPECT_EQ(std::string(buf, 4), std::string("xyz\0", 4));
    pqd_ftn_close_(nullptr, &keep, &st);
    EXPECT_EQ(st, 0);
    pqd_ftn_submit_("Q2", &st);
    EXPECT_EQ(st, 17);
    int rev = 9;
    const unsigned char plot = 0xE2;
    // Judged locally: the six codes expected below include none for this call.
    pqd_ftn_check_rev_(&plot, &rev);
    EXPECT_EQ(rev, 0);
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{15, 18, 16, 17, 19, 24}));
  auto texts = peer.texts();
  EXPECT_EQ(texts[0], " 2 Q1  3 2034 ");
  // For block 2 the head is 11 characters long, so write_text adds one blank and the data starts
  // at offset 12.
  EXPECT_EQ(texts[1], write_text(2, data));
  EXPECT_EQ(texts[2], " 2 Q1  42 1 2034 ");
  EXPECT_EQ(texts[3], " 2 512 ");
  EXPECT_EQ(texts[4], " 0 ");
  // The submit call passes only the queue and the status; the rest of this text comes from the
  // jbinfo values set in SetUp.
  EXPECT_EQ(texts[5], kSubmitText);
}

// Five calls are made but only two replies are scripted: a count of 513 or a negative block must
// be refused before anything is sent, which the two read codes at the end confirm.
TEST_F(Transfer, BlockRequestsRefuseBadArguments) {
  FakePeer peer({vkpeer::ok(read_reply("abc")), vkpeer::st(-23)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    // Larger than a block, so that byte 512 shows whether the zero fill (3 bytes received plus 509
    // zeros) stops at the block's end.
    char buf[600];
    std::memset(buf, 'x', sizeof buf);
    int st = 0;
    pqd_ftn_write_(nullptr, 0, 513, buf, st);
    EXPECT_EQ(st, -1);
    pqd_ftn_write_(nullptr, -1, 512, buf, st);
    EXPECT_EQ(st, -1);
    pqd_ftn_read_(nullptr, 0, 513, buf, st);
    EXPECT_EQ(st, -1);
    pqd_ftn_read_(nullptr, 4, 512, buf, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(std::string(buf + 3, 509), std::string(509, '\0'));
    EXPECT_EQ(buf[512], 'x');
    // End of file: the buffer keeps what it held.
    std::memset(buf, 'y', sizeof buf);
    pqd_ftn_read_(nullptr, 5, 512, buf, st);
    EXPECT_EQ(st, -23);
    EXPECT_EQ(std::string(buf, 512), std::string(512, 'y'));
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{17, 17}));
  EXPECT_EQ(peer.texts()[0], " 4 512 ");
}

TEST(PlotFileTest, FirstByte) {
  struct Case {
    unsigned char first;
    int result;
  };
  for (Case c : {Case{0xF3, 0}, Case{0x01, 0}, Case{0xE2, 0}, Case{0x02, -1}, Case{0x00, -1}, Case{0xF2, -1},
                 Case{0xFF, -1}}) {
    unsigned char block[512] = {};
    block[0] = c.first;
    // Neither outcome is 5, so the check has to set the result itself.
    int result = 5;
    pqd_ftn_check_rev_(block, result);
    EXPECT_EQ(result, c.result) << static_cast<int>(c.first);
  }
}

}  // namespace
