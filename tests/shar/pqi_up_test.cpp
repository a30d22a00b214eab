// Tests of the job file transfer against a scripted peer: the block
// requests, the upload and download orders and their clean-up on failure.
#include "shar/pqi_up.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/shar/counted.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"

namespace {

using vkpeer::Connection;
using vkpeer::FakePeer;
using vkpeer::Reply;

// The text of a write request for block n: block number, count, then the
// block aligned to 4 from the start of the text.
std::string write_text(int n, const std::string& data) {
  // Block 0 gives " 0 512 512 ", 11 characters, so one blank is added. Block 10 gives 12 and needs
  // none, and block 100 gives 13 and is filled to 16.
  std::string head = " " + std::to_string(n) + " 512 512 ";
  while (head.size() % 4 != 0) head += ' ';
  return head + data + " ";
}

// Reply text of a read: the byte count, a blank, the bytes and a closing blank, so "xyz" becomes "
// 3 xyz ".
std::string read_reply(const std::string& data) {
  return " " + std::to_string(data.size()) + " " + data + " ";
}

// A plot file of n bytes: first byte 0xF3, then a repeating pattern.
std::string plot_data(std::size_t n, unsigned char first = 0xF3) {
  std::string s(n, '\0');
  // The pattern repeats every 23 bytes, and 512 is no multiple of 23, so neighbouring blocks
  // differ and a swapped or repeated block shows in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  if (n > 0) s[0] = static_cast<char>(first);
  return s;
}

// The channel list of the file layer: one "Channel" line per open channel.
int open_channels() {
  FILE* f = std::tmpfile();
  // The list can only be printed, so it goes to a temporary file and is read back. Tests expect 0
  // after a transfer, whether it succeeded or failed.
  FM_print_channel_users(f, std::fprintf);
  std::rewind(f);
  char line[512];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "Channel", 7) == 0) ++n;
  std::fclose(f);
  return n;
}

// Cuts s to w bytes or fills it up with zero bytes, giving the fixed-width fields of the submit
// request.
std::string padded(const std::string& s, std::size_t w) {
  std::string out = s.substr(0, w);
  out.resize(w, '\0');
  return out;
}

// Error module without a log, storage manager and the file interface, once.
void runtime_up() {
  // The function-local static runs the start-up a single time per process and keeps its outcome,
  // so each later test checks the same result without starting the modules again.
  static const bool done = [] {
    ERROR_init_module_no_log_file();
    SM_init_module();
    std::int32_t status = 0;
    fm1900_(status);
    return status == 0;
  }();
  // ASSERT_TRUE returns from this function alone, but the fatal failure it records makes the test
  // framework skip the test body after SetUp.
  ASSERT_TRUE(done);
}

// Gives each test a fresh job record and its own temporary directory. The submit request is built
// from the global jbinfo, so the values set here must agree with kSubmitText.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    pq_clear(jbinfo);
    // Copies 5 letters without a terminator; the rest of the name field is expected to be zero
    // from pq_clear, as kSubmitText shows.
    std::memcpy(jbinfo.job_name.data(), "PLOT1", 5);
    jbinfo.media = 1;
    jbinfo.priority = 50;
    jbinfo.copies = 1;
    jbinfo.released = 1;
  }
  std::string local(const std::string& name, const std::string& data) {
    std::string p = dir_.file(name);
    vktest::write_file(p, data);
    return p;
  }
  vktest::ScopedTempDir dir_;
};

// Names Q2 as the queue, so a test comparing against this text has to submit to Q2.
const std::string kSubmitText = " 2 Q2  16 " + padded("PLOT1", 16) + " 44 " + padded("", 44) + " 1 50 1 1 ";

// ---- Upload ----

TEST_F(Transfer, UploadSendsWholeBlocksWithZeroFill) {
  // The sizes lie on and around block borders: 1 and 512 bytes make 1 block, 1024 makes 2, 1025
  // makes 3 and 5000 makes 10.
  for (std::size_t size : {1u, 512u, 1024u, 1025u, 5000u}) {
    SCOPED_TRACE(size);
    std::string data = plot_data(size);
    std::string spec = local("job.plt", data);
    std::size_t blocks = (size + 511) / 512;
    // The peer answers in script order: create, one reply per block, close, submit. That is blocks
    // + 3 replies, the number of requests checked below.
    std::vector<Reply> script{vkpeer::ok(" 8 REMOTE01 ")};
    for (std::size_t i = 0; i < blocks; ++i) script.push_back(vkpeer::ok());
    script.push_back(vkpeer::ok());    // close
    script.push_back(vkpeer::st(42));  // submit
    FakePeer peer(script);
    // Starts with a fault that is not the expected one, so the check for PQ_XFER_DONE proves that
    // the call stored it.
    PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
    int id;
    {
      Connection c(peer);
      ASSERT_TRUE(c.ok());
      // On success the result is the status of the submit reply, here 42, which is the job number.
      id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
    }
    EXPECT_EQ(id, 42);
    EXPECT_EQ(fault, PQ_XFER_DONE);
    EXPECT_EQ(open_channels(), 0);
    // The connection has ended with the scope above, so the peer can finish; its record of
    // requests is read after that.
    peer.join();
    auto codes = peer.codes();
    auto texts = peer.texts();
    ASSERT_EQ(codes.size(), blocks + 3);
    EXPECT_EQ(codes.front(), 15);
    EXPECT_EQ(texts.front(), " 2 Q1  3 2034 ");
    // The last block is sent at full length. For 1025 bytes, 3 blocks hold 1536 bytes, so 511
    // zeros follow the data.
    std::string padded_data = data + std::string(blocks * 512 - size, '\0');
    for (std::size_t i = 0; i < blocks; ++i) {
      EXPECT_EQ(codes[1 + i], 18);
      EXPECT_EQ(texts[1 + i], write_text(static_cast<int>(i), padded_data.substr(i * 512, 512)));
    }
    EXPECT_EQ(codes[blocks + 1], 19);
    // " 0 " closes and keeps the remote file; the failure cases below send " 1 " to discard it.
    EXPECT_EQ(texts[blocks + 1], " 0 ");
    EXPECT_EQ(codes[blocks + 2], 24);
    EXPECT_EQ(texts[blocks + 2], kSubmitText);
  }
}

TEST_F(Transfer, UploadFailuresCleanUp) {
  struct Case {
    const char* what;
    std::string data;
    bool check;
    std::vector<Reply> script;
    std::vector<int> codes;  // what reaches the daemon
    std::string last_text;   // text of the last request ("" when unchecked)
    PqTransferFault fault;
    int status;
  };
  // Clean-up depends on how far the upload got. Before the create succeeds there is nothing to
  // close remotely. A failed write or close is followed by a discarding close, and the status
  // returned is the first failure, such as -9, not the 0 of that close. After a good close, a
  // refused submit sends nothing more.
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
    // Once the peer has hung up, the clean-up may still leave traces in its record, so just the
    // first 3 requests are compared. The shorter of the two lengths is used so that resize never
    // adds made-up codes.
    if (c.what == std::string("daemon vanishes")) codes.resize(std::min<std::size_t>(codes.size(), 3));
    EXPECT_EQ(codes, c.codes);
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
    EXPECT_EQ(texts[3], write_text(2, data.substr(1024) + std::string(36, '\0')));
    EXPECT_EQ(texts[4], " 0 ");
    EXPECT_EQ(texts[5], kSubmitText);
    if (!c.after.empty()) {
      EXPECT_EQ(texts.back(), " 1 ");
    }
  }
}

// The local file is opened before the first request, so the peer, whose script is empty, must
// receive no frame at all.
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

TEST_F(Transfer, CopyDoesNotTestTheFirstByte) {
  std::string spec = local("spool.plt", plot_data(10, 0x02));
  FakePeer peer({vkpeer::ok(" 1 R "), vkpeer::ok(), vkpeer::ok(), vkpeer::st(7)});
  PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    // The same first byte, 0x02, is refused as PQ_XFER_NOT_PLOT when the check argument is true.
    EXPECT_EQ(xiPQI_upload(spec, "Q1", "Q2", false, &fault), 7);
  }
  EXPECT_EQ(fault, PQ_XFER_DONE);
}

// ---- Download ----

TEST_F(Transfer, DownloadWritesWholeBlocksUntilEndOfFile) {
  std::string b0 = plot_data(512);
  std::string b1 = plot_data(100);  // a short block is completed with zeros
  // The third read is answered with -23, which ends the file and is not a failure: the download
  // returns 0 and still closes the remote file.
  FakePeer peer(
      {vkpeer::ok(), vkpeer::ok(read_reply(b0)), vkpeer::ok(read_reply(b1)), vkpeer::st(-23), vkpeer::ok()});
  std::string spec = dir_.file("out.plt");
  PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(xiPQI_download(spec, "Q1", 42, &fault), 0);
  }
  EXPECT_EQ(fault, PQ_XFER_DONE);
  EXPECT_EQ(open_channels(), 0);
  // 512 + 100 + 412 = 1024 bytes, so the file is made of whole blocks even though the last reply
  // was short.
  EXPECT_EQ(vktest::read_file(spec), b0 + b1 + std::string(412, '\0'));
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{16, 17, 17, 17, 19}));
  auto t = peer.texts();
  EXPECT_EQ(t[0], " 2 Q1  42 1 2034 ");
  EXPECT_EQ(t[1], " 0 512 ");
  // The block number goes up by one per read; block 2 is the one that meets the end of the file.
  EXPECT_EQ(t[3], " 2 512 ");
  EXPECT_EQ(t[4], " 0 ");
}

TEST_F(Transfer, DownloadFailuresDeleteThePartialFile) {
  std::string b0 = plot_data(512);
  struct Case {
    const char* what;
    std::vector<Reply> script;
    std::vector<int> codes;
    PqTransferFault fault;
  };
  // Both malformed replies have status 0 and are refused for their length alone: 513 bytes exceed
  // a block, and " 512 abc " promises more than it holds. The refused open is followed by no
  // close, since nothing was opened.
  std::vector<Case> cases = {
      {"open refused", {vkpeer::st(-1)}, {16}, PQ_XFER_REMOTE_OPEN},
      {"read fails",
       {vkpeer::ok(), vkpeer::ok(read_reply(b0)), vkpeer::st(-5), vkpeer::ok()},
       {16, 17, 17, 19},
       PQ_XFER_REMOTE_READ},
      {"block longer than 512 bytes",
       {vkpeer::ok(), vkpeer::ok(read_reply(b0)), vkpeer::ok(read_reply(b0 + "X")), vkpeer::ok()},
       {16, 17, 17, 19},
       PQ_XFER_REMOTE_READ},
      {"block length past the reply",
       {vkpeer::ok(), vkpeer::ok(" 512 abc "), vkpeer::ok()},
       {16, 17, 19},
       PQ_XFER_REMOTE_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same name serves every case, so a partial file left by one would be in place for the
    // next.
    std::string spec = dir_.file("part.plt");
    FakePeer peer(c.script);
    PqTransferFault fault = PQ_XFER_DONE;
    int st;
    {
      Connection conn(peer);
      ASSERT_TRUE(conn.ok());
      st = xiPQI_download(spec, "Q1", 3, &fault);
    }
    EXPECT_LT(st, 0);
    EXPECT_EQ(fault, c.fault);
    EXPECT_FALSE(vktest::file_exists(spec));
    EXPECT_EQ(open_channels(), 0);
    peer.join();
    EXPECT_EQ(peer.codes(), c.codes);
    // A failed download closes with " 0 ", which keeps the remote job file; deleting is confined
    // to the local copy.
    if (c.codes.back() == 19) {
      EXPECT_EQ(peer.texts().back(), " 0 ");
    }
  }
}

TEST_F(Transfer, DownloadIntoAMissingDirectorySendsNothing) {
  FakePeer peer({});
  PqTransferFault fault = PQ_XFER_DONE;
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
    // The local file is created before the remote one is opened, so a bad path costs no request.
    EXPECT_LT(xiPQI_download(dir_.file("nodir/out.plt"), "Q1", 3, &fault), 0);
  }
  EXPECT_EQ(fault, PQ_XFER_LOCAL_OPEN);
  peer.join();
  EXPECT_TRUE(peer.frames().empty());
}

// ---- Single requests ----

TEST_F(Transfer, CreateHandsBackTheRemoteName) {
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
    pqd_ftn_create_("Q1", remote, 3, 2034, st);
    EXPECT_EQ(st, -6);
    // The text " 3 BAD " is ignored because the status is negative, and the name from the call
    // before is cleared.
    EXPECT_EQ(remote.len, 0);
    // A smaller buffer of the same layout, length first and then text. The guard bytes behind the
    // text would show a write past its 132 characters.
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
    // A plain array works too: 4 bytes of length, then the text. Filling it with 'x' first means
    // the string comparison passes only if a zero byte was stored after ABC.
    char raw[136];
    std::memset(raw, 'x', sizeof raw);
    pqd_ftn_create_("Q1", raw, 3, 2034, st);
    EXPECT_EQ(st, 0);
    std::int32_t len;
    // Copied out with memcpy because a char array need not be aligned for an int.
    std::memcpy(&len, raw, 4);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(raw + 4, "ABC");
  }
}

TEST_F(Transfer, CreateReplyWithoutTextOrTrailingBlank) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string name;
  };
  // A missing text means an empty name and leaves the status as it is. " 5 JOBF1" is complete
  // without its closing blank, but " 9 JOBF1" claims 9 characters where 5 follow and turns status
  // 0 into -1.
  std::vector<Case> cases = {
      {"no text", vkpeer::ok(), 0, ""},
      {"no text, positive status", vkpeer::st(2), 2, ""},
      {"no trailing blank", vkpeer::ok(" 5 JOBF1"), 0, "JOBF1"},
      {"length past the text", vkpeer::ok(" 9 JOBF1"), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer({c.reply});
    // The old name must be gone in each case, also where the reply brings no new one.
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
  // The peer follows its script and keeps no file, so these calls need not form a sensible
  // transfer; they have to match the order of the replies.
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
    // The explicit length 4 takes in the zero byte after xyz, the start of the fill.
    EXPECT_EQ(std::string(buf, 4), std::string("xyz\0", 4));
    pqd_ftn_close_(nullptr, &keep, &st);
    EXPECT_EQ(st, 0);
    pqd_ftn_submit_("Q2", &st);
    EXPECT_EQ(st, 17);
    int rev = 9;
    const unsigned char plot = 0xE2;
    pqd_ftn_check_rev_(&plot, &rev);
    EXPECT_EQ(rev, 0);
  }
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{15, 18, 16, 17, 19, 24}));
  auto texts = peer.texts();
  EXPECT_EQ(texts[0], " 2 Q1  3 2034 ");
  EXPECT_EQ(texts[1], write_text(2, data));
  EXPECT_EQ(texts[2], " 2 Q1  42 1 2034 ");
  EXPECT_EQ(texts[3], " 2 512 ");
  EXPECT_EQ(texts[4], " 0 ");
  EXPECT_EQ(texts[5], kSubmitText);
}

TEST_F(Transfer, BlockRequestsRefuseBadArguments) {
  // There are two replies for five calls: the three with a bad count or block number must be
  // refused locally, without using up a reply.
  FakePeer peer({vkpeer::ok(read_reply("abc")), vkpeer::st(-23)});
  {
    Connection conn(peer);
    ASSERT_TRUE(conn.ok());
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
    // A reply of 3 bytes is filled with 509 zeros up to the 512 asked for; the byte after that
    // must stay as it was.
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
  // Exactly 0xF3, 0x01 and 0xE2 pass here. 0xF2 lies next to an accepted value, and result starts
  // at 5 so that both outcomes must be stored.
  for (Case c : {Case{0xF3, 0}, Case{0x01, 0}, Case{0xE2, 0}, Case{0x02, -1}, Case{0x00, -1}, Case{0xF2, -1},
                 Case{0xFF, -1}}) {
    unsigned char block[512] = {};
    block[0] = c.first;
    int result = 5;
    pqd_ftn_check_rev_(block, result);
    EXPECT_EQ(result, c.result) << static_cast<int>(c.first);
  }
}

// ---- Blocks in flight ----

// VKSY_PLOT_WINDOW for the life of the object (0: unset).
class ScopedWindow {
 public:
  explicit ScopedWindow(int n) {
    if (n > 0) ::setenv("VKSY_PLOT_WINDOW", std::to_string(n).c_str(), 1);
  }
  // Unsets the variable instead of bringing back an earlier value, so these objects must not be
  // nested.
  ~ScopedWindow() { ::unsetenv("VKSY_PLOT_WINDOW"); }
  ScopedWindow(const ScopedWindow&) = delete;
  ScopedWindow& operator=(const ScopedWindow&) = delete;
};

// The login reply text of a block: " <length> <bytes> ".
std::string login_block(const std::string& block) {
  return " " + std::to_string(block.size()) + " " + block + " ";
}

// A login to a peer on a connection of its own, with the retry pauses
// skipped; logged out on exit.
class Session {
 public:
  template <class Peer>
  explicit Session(const Peer& peer) {
    // Installed before the login so that its retries do not wait either. The old hook returns in
    // the destructor after the logout, which may pause too.
    prev_delay_ = xvPQD_set_delay([](int) {});
    PQI_login login;
    // The login reply carries the peer's announced window, which pq_transfer_window uses later; a
    // bare Connection does no such login.
    rc_ = PQI__Attach(peer.node().c_str(), std::string_view("Testing."), login, 0);
  }
  ~Session() {
    xiPQI__Logout(0);
    xvPQD_set_delay(prev_delay_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return rc_ == 0; }

 private:
  int rc_ = -1;
  PQD_delay_fn prev_delay_ = nullptr;
};

// A daemon keeping one job file: writes fill it, reads hand it back (-23
// past its end); fail_block is answered fail_status. Its login reply
// block is announce.
struct JobFileDaemon {
  std::string file;
  int fail_block = -1;
  int fail_status = 0;
  std::string announce = "VIRADER WINDOW=64";
  int doubled = -1;      // the request code whose every reply is sent twice
  bool endless = false;  // reads never reach the end: every block is answered
  vkpeer::FakeDaemon daemon{[this](const vkpeer::Request& r) {
    std::optional<std::string> a = answer(r);
    return a && r.code == doubled ? vkpeer::FakeDaemon::twice(*a) : a;
  }};

  std::optional<std::string> answer(const vkpeer::Request& r) {
    std::string text = r.text();
    int block = -1;
    if (r.code == PQ_REQ_WRITE || r.code == PQ_REQ_READ) block = std::atoi(text.c_str());
    if (block >= 0 && block == fail_block) return vkpeer::reply(fail_status);
    switch (r.code) {
      case PQ_REQ_LOGIN:
        return vkpeer::reply(0, login_block(announce));
      case PQ_REQ_PROBE:
        return std::nullopt;
      case PQ_REQ_CREATE:
        return vkpeer::reply(0, " 8 REMOTE01 ");
      case PQ_REQ_WRITE: {
        std::size_t at = text.size() - 513;  // the block, then the closing blank
        if (file.size() < (block + 1) * 512u) file.resize((block + 1) * 512u, '\0');
        file.replace(static_cast<std::size_t>(block) * 512, 512, text.substr(at, 512));
        return vkpeer::reply(0);
      }
      case PQ_REQ_READ:
        if (endless) return vkpeer::reply(0, read_reply(plot_data(512)));
        if (static_cast<std::size_t>(block) * 512 >= file.size()) return vkpeer::reply(-23);
        return vkpeer::reply(0, read_reply(file.substr(static_cast<std::size_t>(block) * 512, 512)));
      case PQ_REQ_SUBMIT:
        return vkpeer::reply(42, " 42 ");
      default:
        return vkpeer::reply(0);
    }
  }
  // The requests of the transfers, without the login and logout.
  std::vector<vkpeer::Request> transfer() {
    std::vector<vkpeer::Request> out;
    for (const auto& r : daemon.requests())
      if (r.code != PQ_REQ_LOGIN && r.code != PQ_REQ_LOGOUT && r.code != PQ_REQ_PROBE) out.push_back(r);
    return out;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& r : transfer()) out.push_back(r.code);
    return out;
  }
  // The requests as "code text" lines.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : transfer()) out.push_back(std::to_string(r.code) + r.text().substr(0, 12));
    return out;
  }
};

TEST_F(Transfer, WindowsMoveTheSameBytesInTheSameOrder) {
  // 150 full blocks and 100 bytes make 151 blocks, more than twice the largest window, so a window
  // has to move on several times.
  const std::string data = plot_data(512 * 150 + 100);
  const std::string spec = local("in.plt", data);
  std::vector<std::string> serial_up, serial_down;
  // Window 1 must come first, since its requests are the reference for the other two.
  for (int window : {1, 4, 64}) {
    SCOPED_TRACE(window);
    ScopedWindow w(window);
    JobFileDaemon d;
    int id = 0, saved = 0;
    PqTransferFault fault = PQ_XFER_DONE, save_fault = PQ_XFER_DONE;
    const std::string out = dir_.file("out" + std::to_string(window) + ".plt");
    {
      Session c(d.daemon);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(pq_transfer_window(), window);
      id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
    }
    // Taken between the two sessions; its length marks where the download's requests begin in the
    // full list.
    std::vector<std::string> up = d.requests();
    {
      Session c(d.daemon);
      ASSERT_TRUE(c.ok());
      saved = xiPQI_download(out, "Q1", 42, &save_fault);
    }
    EXPECT_EQ(id, 42);
    EXPECT_EQ(fault, PQ_XFER_DONE);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(save_fault, PQ_XFER_DONE);
    EXPECT_EQ(d.file, data + std::string(412, '\0'));
    EXPECT_EQ(vktest::read_file(out), d.file);
    EXPECT_EQ(open_channels(), 0);
    std::vector<std::string> all = d.requests();
    std::vector<std::string> down(all.begin() + static_cast<long>(up.size()), all.end());
    if (window == 1) {
      serial_up = up;
      serial_down = down;
      continue;
    }
    // Uploads are request for request the serial ones; downloads add only
    // reads past the end, before the close.
    EXPECT_EQ(up, serial_up);
    ASSERT_GE(down.size(), serial_down.size());
    // Everything before the close: the open, 151 block reads and the read that meets the end, 153
    // requests.
    std::vector<std::string> head(down.begin(), down.begin() + static_cast<long>(serial_down.size()) - 1);
    EXPECT_EQ(head, std::vector<std::string>(serial_down.begin(), serial_down.end() - 1));
    EXPECT_EQ(down.back(), serial_down.back());
    // The close is left out by i + 1, so each line checked is a surplus read.
    for (std::size_t i = serial_down.size() - 1; i + 1 < down.size(); ++i)
      EXPECT_EQ(down[i].substr(0, 2), std::to_string(PQ_REQ_READ)) << i;
    // When the read at the end is answered, at most window - 1 later reads are already under way:
    // 3 for a window of 4.
    EXPECT_LE(down.size() - serial_down.size(), static_cast<std::size_t>(window - 1));
  }
}

// The local file is read, and a saved one written, 128 blocks at a time:
// sizes at and around those runs move the same bytes, serial and in one
// flight, and a file ending on a run's last byte still ends the upload.
TEST_F(Transfer, FilesEndingAtAndAroundAReadRunMoveWhole) {
  for (std::size_t size : {65535u, 65536u, 65537u, 131072u, 131073u}) {
    for (int window : {1, 64}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, window " + std::to_string(window));
      ScopedWindow w(window);
      const std::string data = plot_data(size);
      const std::string spec = local("run.plt", data);
      const std::string out = dir_.file("run_out.plt");
      std::remove(out.c_str());
      JobFileDaemon d;
      PqTransferFault fault = PQ_XFER_DONE, save_fault = PQ_XFER_DONE;
      int id = 0, saved = -1;
      {
        Session c(d.daemon);
        ASSERT_TRUE(c.ok());
        id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
        saved = xiPQI_download(out, "Q1", 42, &save_fault);
      }
      EXPECT_EQ(id, 42);
      EXPECT_EQ(saved, 0);
      std::string padded = data;
      padded.resize((size + 511) / 512 * 512, '\0');
      EXPECT_EQ(d.file, padded);
      EXPECT_EQ(vktest::read_file(out), padded);
      const std::vector<int> codes = d.codes();
      EXPECT_EQ(std::count(codes.begin(), codes.end(), PQ_REQ_WRITE), static_cast<long>((size + 511) / 512));
      EXPECT_EQ(open_channels(), 0);
    }
  }
}

TEST_F(Transfer, FailureInsideAWindowEndsTheTransferAsTheSerialOneDoes) {
  const std::string data = plot_data(512 * 20);
  const std::string spec = local("in.plt", data);
  for (int window : {1, 4, 64}) {
    SCOPED_TRACE(window);
    ScopedWindow w(window);
    {
      JobFileDaemon d;
      d.fail_block = 5;
      d.fail_status = -1;
      PqTransferFault fault = PQ_XFER_DONE;
      int id = 0;
      {
        Session c(d.daemon);
        id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
      }
      EXPECT_EQ(id, -1);
      EXPECT_EQ(fault, PQ_XFER_REMOTE_WRITE);
      std::vector<int> codes = d.codes();
      // Writes up to the failing one and at most those in flight, then the
      // discard and no submit.
      ASSERT_GE(codes.size(), 8u);
      EXPECT_EQ(codes.back(), PQ_REQ_CLOSE);
      EXPECT_EQ(d.transfer().back().text(), " 1 ");
      const std::size_t writes =
          static_cast<std::size_t>(std::count(codes.begin(), codes.end(), PQ_REQ_WRITE));
      EXPECT_GE(writes, 6u);
      EXPECT_LE(writes, std::min<std::size_t>(6 + static_cast<std::size_t>(window) - 1, 20));
      if (window == 1) {
        EXPECT_EQ(writes, 6u);
      }
      // Serial: no submit. In one flight the submit went out with the
      // keeping close before the failure's reply came (a daemon refuses
      // both after a refused block); the discard follows them.
      const auto submits = std::count(codes.begin(), codes.end(), PQ_REQ_SUBMIT);
      EXPECT_EQ(submits, window < 23 ? 0 : 1);
      if (submits == 1) {
        EXPECT_EQ(codes[codes.size() - 2], PQ_REQ_SUBMIT);
        EXPECT_EQ(codes[codes.size() - 3], PQ_REQ_CLOSE);
      }
      EXPECT_EQ(open_channels(), 0);
    }
    {
      JobFileDaemon d;
      d.file = data;
      d.fail_block = 3;
      d.fail_status = -7;
      PqTransferFault fault = PQ_XFER_DONE;
      const std::string out = dir_.file("save.plt");
      int st = 0;
      {
        Session c(d.daemon);
        st = xiPQI_download(out, "Q1", 42, &fault);
      }
      EXPECT_EQ(st, -7);
      EXPECT_EQ(fault, PQ_XFER_REMOTE_READ);
      EXPECT_FALSE(vktest::file_exists(out));
      EXPECT_EQ(d.codes().back(), PQ_REQ_CLOSE);
      EXPECT_EQ(d.transfer().back().text(), " 0 ");
      EXPECT_EQ(open_channels(), 0);
    }
  }
}

// A saved file is written 128 blocks at a time in a window: a local write
// that fails within the held blocks is still the download's first failure
// when the daemon refuses a later block before the held ones are written,
// so the command shows the write failure, as the serial download does.
TEST_F(Transfer, AWindowedSaveReportsTheLocalWriteFailureFirst) {
  for (int window : {1, 64}) {
    SCOPED_TRACE(window);
    const vktest::RunResult r = vktest::run_in_child_alone([&] {
      ScopedWindow w(window);
      JobFileDaemon d;
      d.file = plot_data(512 * 300);
      d.fail_block = 200;
      d.fail_status = -7;
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{512 * 130, 512 * 130};
      setrlimit(RLIMIT_FSIZE, &lim);
      const std::string out = dir_.file("limited.plt");
      PqTransferFault fault = PQ_XFER_DONE;
      int st = 0;
      {
        Session c(d.daemon);
        if (!c.ok()) _exit(3);
        st = xiPQI_download(out, "Q1", 42, &fault);
      }
      std::printf("%d %d %d\n", st < 0, static_cast<int>(fault), vktest::file_exists(out) ? 1 : 0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 " + std::to_string(PQ_XFER_LOCAL_WRITE) + " 0\n") << r.err;
  }
}

TEST_F(Transfer, OnlyAnAnnouncedWindowIsUsed) {
  // The login reply block, VKSY_PLOT_WINDOW (0 unset), the window.
  struct Case {
    const char* block;
    int setting;
    int window;
  };
  // The window is the smaller of announcement and setting, or the announcement when nothing is
  // set: 64 with 8 gives 8, 5 with 8 gives 5. The announcement must match as a whole, with a
  // number from 1 to 64. A leading zero, a sign, a trailing blank, other case or text in front
  // makes it count as none, which gives 1.
  for (const Case& c :
       {Case{"VIRADER WINDOW=64", 0, 64}, Case{"VIRADER WINDOW=64", 8, 8}, Case{"VIRADER WINDOW=64", 1, 1},
        Case{"VIRADER WINDOW=5", 8, 5}, Case{"VIRADER WINDOW=1", 0, 1}, Case{"", 0, 1}, Case{"", 64, 1},
        Case{"VIRADER WINDOW=0", 8, 1}, Case{"VIRADER WINDOW=65", 8, 1}, Case{"VIRADER WINDOW=064", 8, 1},
        Case{"VIRADER WINDOW=8 ", 8, 1}, Case{"VIRADER WINDOW=", 8, 1}, Case{"virader window=8", 8, 1},
        Case{"XVIRADER WINDOW=8", 8, 1}, Case{"VIRADER WINDOW=+8", 8, 1}}) {
    SCOPED_TRACE(std::string(c.block) + " / " + std::to_string(c.setting));
    ScopedWindow w(c.setting);
    JobFileDaemon d;
    d.announce = c.block;
    Session s(d.daemon);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(pq_transfer_window(), c.window);
  }
  // Settings that are not a number from 1 up give the serial exchange.
  JobFileDaemon d;
  // This peer announces 64, so the results below depend on the setting alone. The variable is read
  // at each call, without a new login.
  Session s(d.daemon);
  for (const char* v : {"0", "-3", "x", "4x", ""}) {
    ::setenv("VKSY_PLOT_WINDOW", v, 1);
    EXPECT_EQ(pq_transfer_window(), 1) << v;
  }
  ::setenv("VKSY_PLOT_WINDOW", "1000", 1);
  // A setting above the announced 64 is cut to it.
  EXPECT_EQ(pq_transfer_window(), 64);
  ::unsetenv("VKSY_PLOT_WINDOW");
}

TEST_F(Transfer, APeerThatDoesNotAnnounceGetsTheSerialExchange) {
  // Whatever VKSY_PLOT_WINDOW says, a peer that announces nothing (or a
  // window of 1) gets the serial requests.
  const std::string data = plot_data(512 * 12);
  const std::string spec = local("in.plt", data);
  ScopedWindow w(64);
  std::vector<std::string> serial;
  // The first pass stores its requests as the reference and the second has to repeat them, reads
  // and close included.
  for (const char* announce : {"VIRADER WINDOW=1", ""}) {
    SCOPED_TRACE(announce);
    JobFileDaemon d;
    d.announce = announce;
    PqTransferFault fault = PQ_XFER_DONE;
    {
      Session c(d.daemon);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(xiPQI_upload(spec, "Q1", "Q2", true, &fault), 42);
      // serial is still empty in the first pass, which gives each pass an output file of its own.
      EXPECT_EQ(xiPQI_download(dir_.file(serial.empty() ? "out1.plt" : "out2.plt"), "Q1", 42, &fault), 0);
    }
    if (serial.empty())
      serial = d.requests();
    else
      EXPECT_EQ(d.requests(), serial);
  }
  // No read past the end of the file: the download is request for request.
  EXPECT_EQ(
      std::count_if(serial.begin(), serial.end(), [](const std::string& r) { return r.rfind("17", 0) == 0; }),
      13);
}

// A peer that answers each block request twice is out of step with the
// requests: the transfer fails at the first doubled reply, the connection
// is closed (so no later reply, the close's or the submit's, is taken for
// another's), nothing is submitted and a partial saved file is deleted.
TEST_F(Transfer, ASecondReplyToOneBlockFailsTheTransfer) {
  const std::string data = plot_data(512 * 6);
  const std::string spec = local("in.plt", data);
  for (const char* announce : {"", "VIRADER WINDOW=64"}) {
    SCOPED_TRACE(announce);
    {
      JobFileDaemon d;
      d.announce = announce;
      d.doubled = PQ_REQ_WRITE;
      PqTransferFault fault = PQ_XFER_DONE;
      int id = 0;
      {
        Session c(d.daemon);
        ASSERT_TRUE(c.ok());
        id = xiPQI_upload(spec, "Q1", "Q2", true, &fault);
        // A request sent while the surplus waits sees it (in one flight the
        // surplus may still be on its way when the last reply is taken).
        for (int i = 0; i < 200 && !PQT_cpi_ended(sSrvr.handle) && announce[0] != '\0'; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          xiPQI__close(1);
        }
        EXPECT_TRUE(PQT_cpi_ended(sSrvr.handle));
        int cls = 0;
        const char* why = PQT_cpi_error(&cls);
        EXPECT_STREQ(why, "Message phase error");
        EXPECT_EQ(cls, 10);
      }
      PQI__disconnect(0);  // the logout failed on the ended connection
      const std::vector<int> codes = d.codes();
      if (announce[0] == '\0') {
        EXPECT_EQ(id, -1);
        EXPECT_EQ(fault, PQ_XFER_REMOTE_WRITE);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), PQ_REQ_SUBMIT), 0);
      } else if (fault == PQ_XFER_DONE) {
        // In one flight the doubled replies stand for the close's and the
        // submit's: the surplus shows once it has arrived (above), at the
        // next request at the latest, and ends the session.
        EXPECT_NE(std::find(codes.begin(), codes.end(), PQ_REQ_SUBMIT), codes.end());
      } else {
        EXPECT_EQ(id, -1);
      }
      EXPECT_EQ(open_channels(), 0);
    }
    {
      JobFileDaemon d;
      d.announce = announce;
      d.file = data;
      d.doubled = PQ_REQ_READ;
      PqTransferFault fault = PQ_XFER_DONE;
      const std::string out = dir_.file("doubled.plt");
      int st = 0;
      {
        Session c(d.daemon);
        ASSERT_TRUE(c.ok());
        st = xiPQI_download(out, "Q1", 42, &fault);
        EXPECT_TRUE(PQT_cpi_ended(sSrvr.handle));
      }
      PQI__disconnect(0);
      EXPECT_LT(st, 0);
      EXPECT_EQ(fault, PQ_XFER_REMOTE_READ);
      EXPECT_FALSE(vktest::file_exists(out)) << "the blocks of a peer out of step are not kept";
      EXPECT_EQ(open_channels(), 0);
    }
  }
}

// The block limit for the life of the object.
class ScopedBlockLimit {
 public:
  explicit ScopedBlockLimit(int n) : previous_(xvPQI_set_block_limit(n)) {}
  ~ScopedBlockLimit() { xvPQI_set_block_limit(previous_); }
  ScopedBlockLimit(const ScopedBlockLimit&) = delete;
  ScopedBlockLimit& operator=(const ScopedBlockLimit&) = delete;

 private:
  int previous_;
};

// No job file is longer than the largest a node holds: a daemon that never
// reports the end fails the download once it has sent that many blocks
// (no read goes further), and the partial file is deleted; a file of
// exactly that length is saved whole.
TEST_F(Transfer, DownloadStopsAtTheLargestJobFile) {
  EXPECT_EQ(xvPQI_set_block_limit(pqw::kMaxJobBlocks), pqw::kMaxJobBlocks) << "the default";
  ScopedBlockLimit limit(8);
  for (const char* announce : {"", "VIRADER WINDOW=64"}) {
    SCOPED_TRACE(announce);
    {
      JobFileDaemon d;
      d.announce = announce;
      d.endless = true;
      PqTransferFault fault = PQ_XFER_DONE;
      const std::string out = dir_.file("endless.plt");
      int st = 0;
      {
        Session c(d.daemon);
        ASSERT_TRUE(c.ok());
        st = xiPQI_download(out, "Q1", 42, &fault);
      }
      EXPECT_EQ(st, -1);
      EXPECT_EQ(fault, PQ_XFER_REMOTE_READ);
      EXPECT_FALSE(vktest::file_exists(out));
      EXPECT_EQ(open_channels(), 0);
      std::vector<int> reads;
      for (const auto& r : d.transfer())
        if (r.code == PQ_REQ_READ) reads.push_back(std::atoi(r.text().c_str()));
      EXPECT_EQ(reads.size(), 9u);  // blocks 0 to 8: the 9th block has no place in a job file
      EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), 8);
      EXPECT_EQ(d.codes().back(), PQ_REQ_CLOSE);
    }
    {
      JobFileDaemon d;
      d.announce = announce;
      d.file = plot_data(8 * 512);
      PqTransferFault fault = PQ_XFER_DONE;
      const std::string out = dir_.file(std::string("largest") + (announce[0] ? "w" : "s") + ".plt");
      {
        Session c(d.daemon);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(xiPQI_download(out, "Q1", 42, &fault), 0);
      }
      EXPECT_EQ(fault, PQ_XFER_DONE);
      EXPECT_EQ(vktest::read_file(out), d.file);
    }
  }
}

// A source of given blocks whose read n fails when n is fail_at; it notes
// how many requests the peer had seen when it was told the blocks are done.
class ListedBlocks final : public PqBlockSource {
 public:
  ListedBlocks(std::vector<std::string> blocks, int fail_at, FakePeer& peer)
      : blocks_(std::move(blocks)), fail_at_(fail_at), peer_(peer) {}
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
    EXPECT_EQ(source.seen_at_finish, 4u);
  }
}

}  // namespace
