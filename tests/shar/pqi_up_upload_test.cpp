// Tests of the job file upload against a scripted peer: whole blocks, the
// clean-up on failure, a copy, and an upload from a block source.
#include <gtest/gtest.h>

#include <algorithm>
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

// ---- Upload ----

TEST_F(Transfer, UploadSendsWholeBlocksWithZeroFill) {
  // The sizes sit around the 512-byte block boundary: 1 and 512 give one block, 1024 gives two,
  // 1025 spills a single byte into a third, and 5000 gives ten.
  for (std::size_t size : {1u, 512u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(size);
    std::string data = plot_data(size);
    std::string spec = local("job.plt", data);
    std::size_t blocks = (size + 511) / 512;
    // The reply to the create carries a name as a counted string, the length 8 and then the eight
    // characters of REMOTE01.
    std::vector<Reply> script{vkpeer::ok(" 8 REMOTE01 ")};
    for (std::size_t i = 0; i < blocks; ++i) script.push_back(vkpeer::ok());
    script.push_back(vkpeer::ok());    // close
    script.push_back(vkpeer::st(42));  // submit
    FakePeer peer(script);
    // Starting from a fault that a good upload must not report proves that the upload itself
    // stores PQ_XFER_DONE.
    PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
    int id;
    {
      Connection c(peer);
      ASSERT_TRUE(c.ok());
      id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
    }
    EXPECT_EQ(id, 42);
    EXPECT_EQ(fault, PQ_XFER_DONE);
    EXPECT_EQ(open_channels(), 0);
    peer.join();
    auto codes = peer.codes();
    auto texts = peer.texts();
    // The three requests besides the writes are create, close and submit, so 1025 bytes make six
    // requests in all.
    ASSERT_EQ(codes.size(), blocks + 3);
    EXPECT_EQ(codes.front(), 15);
    EXPECT_EQ(texts.front(), " 2 Q1  3 2034 ");
    // The fill completes the last block: 1025 bytes need 3 * 512 - 1025 = 511 zeros, while 512
    // bytes need none.
    std::string padded_data = data + std::string(blocks * 512 - size, '\0');
    for (std::size_t i = 0; i < blocks; ++i) {
      EXPECT_EQ(codes[1 + i], 18);
      EXPECT_EQ(texts[1 + i], write_text(static_cast<int>(i), padded_data.substr(i * 512, 512)));
    }
    EXPECT_EQ(codes[blocks + 1], 19);
    // A close with text 0 keeps the job file; the failure tests below expect text 1 where it is
    // discarded.
    EXPECT_EQ(texts[blocks + 1], " 0 ");
    EXPECT_EQ(codes[blocks + 2], 24);
    EXPECT_EQ(texts[blocks + 2], kSubmitText);
  }
}

// Each case breaks a different step of the upload. Local failures reach the peer with nothing at
// all, a refused create or submit is the last request sent, and a failure between those two is
// followed by a discarding close.
TEST_F(Transfer, UploadFailuresCleanUp) {
  struct Case {
    const char* what;
    std::string data;
    bool check;
    std::vector<Reply> script;
    std::vector<int> codes;  // what reaches the daemon
    std::string last_text;   // text of the last request ("" when unchecked)
    // The status alone is ambiguous, as -1 stands both for a file that is no plot and for a lost
    // daemon; the fault tells which step failed.
    PqTransferFault fault;
    int status;
  };
  // In the mid-way case 1500 bytes make three blocks. The second write is answered with -9, so the
  // third is never sent and a close with text 1 follows; its good reply must not replace the -9. A
  // refused close gives two 19s, the keeping one and then the discarding one.
  std::vector<Case> cases = {
      {"empty file", "", true, {}, {}, "", PQ_XFER_LOCAL_READ, -23},
      {"not a plot file", plot_data(600, 0x02), true, {}, {}, "", PQ_XFER_NOT_PLOT, -1},
      {"create refused", plot_data(600), true, {vkpeer::st(-4)}, {15}, "", PQ_XFER_CREATE, -4},
      {"write fails mid-way",
       plot_data(1500),
       true,
       {vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::st(-9), vkpeer::ok()},
       {15, 18, 18, 19},
       " 1 ",
       PQ_XFER_REMOTE_WRITE,
       -9},
      {"close refused",
       plot_data(100),
       true,
       {vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::st(-3), vkpeer::ok()},
       {15, 18, 19, 19},
       " 1 ",
       PQ_XFER_REMOTE_CLOSE,
       -3},
      {"submit refused",
       plot_data(100),
       true,
       {vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::ok(), vkpeer::st(-2)},
       {15, 18, 19, 24},
       "",
       PQ_XFER_SUBMIT,
       -2},
      {"daemon vanishes",
       plot_data(1500),
       true,
       {vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::hang_up()},
       {15, 18, 18},
       "",
       PQ_XFER_REMOTE_WRITE,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string spec = local("in.plt", c.data);
    FakePeer peer(c.script);
    PqTransferFault fault = PQ_XFER_DONE;
    int st;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      st = xiPQI_upload(spec, "Q1", "Q1", c.check, &fault);
    }
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(open_channels(), 0);
    peer.join();
    auto codes = peer.codes();
    // Whatever is recorded after the hang-up at the third request is left out. The min keeps
    // resize from padding a shorter list with zeros, so a missing request still shows as a
    // difference.
    if (c.what == std::string("daemon vanishes")) codes.resize(std::min<std::size_t>(codes.size(), 3));
    EXPECT_EQ(codes, c.codes);
    // This also keeps back() away from an empty list in the cases where nothing was sent.
    if (!c.last_text.empty()) {
      EXPECT_EQ(peer.texts().back(), c.last_text);
    }
    EXPECT_EQ(vktest::read_file(spec), c.data);  // the source is never touched
  }
}

// The same failures with the whole upload in one flight (a window
// above 1): create, blocks, keeping close and submit go out together; the
// peer answers each as virader does (after a refused create or block the
// keeping close and the submit are refused). The fault, the status and
// what follows the flight are those of the serial upload: the discard
// once a job file was created, nothing after a refused create or submit.
TEST_F(Transfer, UploadFailuresInOneFlightEndAsTheSerialOnes) {
  const std::vector<int> flight = {15, 18, 18, 18, 19, 24};  // 1,500 bytes: three blocks
  struct Case {
    const char* what;
    std::vector<Reply> script;  // the flight's replies, then the discard's
    std::vector<int> after;     // requests after the flight
    PqTransferFault fault;
    int status;
  };
  using vkpeer::ok;
  using vkpeer::st;
  // The first refusal in request order decides the outcome: with the first write at -9 and the
  // close and submit at -1, the status is -9. In the undecodable name case the count 999 exceeds
  // the text that follows, so the upload fails with PQ_XFER_CREATE although the peer accepts
  // everything, the submit included.
  const std::vector<Case> cases = {
      {"done", {ok(" 1 R "), ok(), ok(), ok(), ok(), st(7)}, {}, PQ_XFER_DONE, 7},
      {"create refused", {st(-4), st(-1), st(-1), st(-1), ok(), st(-1)}, {}, PQ_XFER_CREATE, -4},
      {"create's name does not decode",
       {ok(" 999 R "), ok(), ok(), ok(), ok(), st(7)},
       {},
       PQ_XFER_CREATE,
       -1},
      {"first write refused",
       {ok(" 1 R "), st(-9), ok(), ok(), st(-1), st(-1), ok()},
       {19},
       PQ_XFER_REMOTE_WRITE,
       -9},
      {"last write refused",
       {ok(" 1 R "), ok(), ok(), st(-5), st(-1), st(-1), ok()},
       {19},
       PQ_XFER_REMOTE_WRITE,
       -5},
      {"close refused",
       {ok(" 1 R "), ok(), ok(), ok(), st(-3), st(-1), ok()},
       {19},
       PQ_XFER_REMOTE_CLOSE,
       -3},
      {"submit refused", {ok(" 1 R "), ok(), ok(), ok(), ok(), st(-2)}, {}, PQ_XFER_SUBMIT, -2},
      {"daemon vanishes", {ok(" 1 R "), ok(), vkpeer::hang_up()}, {}, PQ_XFER_REMOTE_WRITE, -1},
  };
  const std::string data = plot_data(1500);
  const std::string spec = local("in.plt", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer(c.script);
    PqTransferFault fault = PQ_XFER_DONE;
    int status = 0;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      // A window of 64 holds the six requests of this upload with room to spare. It is set again
      // in each case because each makes its own connection.
      PQT_cpi_set_window(sSrvr.handle, 64);
      ASSERT_EQ(pq_transfer_window(), 64);
      status = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(open_channels(), 0);
    peer.join();
    std::vector<int> codes = peer.codes();
    if (c.what == std::string("daemon vanishes")) {
      // The peer hangs up instead of giving its third reply, so only the first three requests are
      // certain and the checks below are skipped.
      EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 3),
                std::vector<int>(flight.begin(), flight.begin() + 3));
      continue;
    }
    std::vector<int> want = flight;
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(codes, want);
    const std::vector<std::string> texts = peer.texts();
    ASSERT_EQ(texts.size(), want.size());
    EXPECT_EQ(texts[1], write_text(0, data.substr(0, 512)));
    // Block 2 starts at byte 1024 and holds the remaining 476 bytes, so 36 zeros fill it up to
    // 512.
    EXPECT_EQ(texts[3], write_text(2, data.substr(1024) + std::string(36, '\0')));
    EXPECT_EQ(texts[4], " 0 ");
    EXPECT_EQ(texts[5], kSubmitText);
    if (!c.after.empty()) {
      EXPECT_EQ(texts.back(), " 1 ");
    }
  }
}

// The empty script shows that the local file is opened before the create goes out: a missing file
// leaves no request to answer.
TEST_F(Transfer, UploadOfAMissingFileSendsNothing) {
  FakePeer peer({});
  PqTransferFault fault = PQ_XFER_DONE;
  int st;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    st = xiPQI_upload(dir_.file("none.plt"), "Q1", "Q1", true, &fault);
  }
  EXPECT_LT(st, 0);
  EXPECT_EQ(fault, PQ_XFER_LOCAL_OPEN);
  peer.join();
  EXPECT_TRUE(peer.frames().empty());
}

// The same first byte, 0x02, is refused as PQ_XFER_NOT_PLOT in the failure test; here the check
// argument is false and the file goes through to the submit.
TEST_F(Transfer, CopyDoesNotTestTheFirstByte) {
  std::string spec = local("spool.plt", plot_data(10, 0x02));
  FakePeer peer({vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::ok(), vkpeer::st(7)});
  PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(xiPQI_upload(spec, "Q1", "Q2", false, &fault), 7);
  }
  EXPECT_EQ(fault, PQ_XFER_DONE);
}

// A source of given blocks whose read n fails when n is fail_at; it notes
// how many requests the peer had seen when it was told the blocks are done.
class ListedBlocks final : public PqBlockSource {
 public:
  // Block numbers count from 0, so a fail_at of -1 never fails. The peer is held by reference and
  // must outlive the source.
  ListedBlocks(std::vector<std::string> blocks, int fail_at, FakePeer& peer)
      : blocks_(std::move(blocks)), fail_at_(fail_at), peer_(peer) {}
  // Returns the byte count of the block, 0 past the last one and -1 on failure. The buffer is
  // cleared first, so a short block arrives already filled with zeros.
  int read(int block, unsigned char* buf) override {
    std::memset(buf, 0, PQ_BLOCK_SIZE);
    if (block == fail_at_) return -1;
    if (block >= static_cast<int>(blocks_.size())) return 0;
    const std::string& b = blocks_[static_cast<std::size_t>(block)];
    std::memcpy(buf, b.data(), b.size());
    return static_cast<int>(b.size());
  }
  void finished() override {
    ++finished_calls;
    seen_at_finish = peer_.codes().size();
  }
  int finished_calls = 0;
  std::size_t seen_at_finish = 0;

 private:
  // Each entry must fit in PQ_BLOCK_SIZE, since read copies it whole into the caller's buffer.
  std::vector<std::string> blocks_;
  int fail_at_;
  FakePeer& peer_;
};

TEST_F(Transfer, UploadFromASourceKeepsTheOrderAndTheCleanUp) {
  const std::string first = plot_data(512);
  const std::string last = plot_data(100, 'x');
  {
    // Whole: the source is done before the keeping close, then the submit.
    FakePeer peer({vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::ok(), vkpeer::ok(), vkpeer::st(9)});
    ListedBlocks source({first, last}, -1, peer);
    PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
    int id;
    {
      Connection c(peer);
      ASSERT_TRUE(c.ok());
      id = xiPQI_upload_from(source, "standard input", "Q1", "Q2", true, &fault);
    }
    EXPECT_EQ(id, 9);
    EXPECT_EQ(fault, PQ_XFER_DONE);
    peer.join();
    EXPECT_EQ(peer.codes(), (std::vector<int>{15, 18, 18, 19, 24}));
    EXPECT_EQ(peer.texts()[2], write_text(1, last + std::string(412, '\0')));
    EXPECT_EQ(source.finished_calls, 1);
    // The three requests are the create and two writes, which places the call ahead of the close.
    EXPECT_EQ(source.seen_at_finish, 3u);
  }
  {
    // A read failure at block 2: the job file is discarded, nothing submitted.
    FakePeer peer({vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::ok(), vkpeer::ok()});
    ListedBlocks source({first, first, first}, 2, peer);
    PqTransferFault fault = PQ_XFER_DONE;
    int st;
    {
      Connection c(peer);
      ASSERT_TRUE(c.ok());
      st = xiPQI_upload_from(source, "standard input", "Q1", "Q1", true, &fault);
    }
    EXPECT_EQ(st, -1);
    EXPECT_EQ(fault, PQ_XFER_LOCAL_READ);
    peer.join();
    EXPECT_EQ(peer.codes(), (std::vector<int>{15, 18, 18, 19}));
    EXPECT_EQ(peer.texts().back(), " 1 ");
    EXPECT_EQ(source.finished_calls, 1);
    // After a failed read the call comes later than on success: create, two writes and the
    // discarding close have been seen by then.
    EXPECT_EQ(source.seen_at_finish, 4u);
  }
}

}  // namespace
