// Tests of the job file download against a scripted peer: whole blocks to the
// end of file, the partial file deleted on failure, the largest job file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// ---- Download ----

TEST_F(Transfer, DownloadWritesWholeBlocksUntilEndOfFile) {
  std::string b0 = plot_data(512);
  std::string b1 = plot_data(100);  // a short block is completed with zeros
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
  EXPECT_EQ(vktest::read_file(spec), b0 + b1 + std::string(412, '\0'));
  peer.join();
  EXPECT_EQ(peer.codes(), (std::vector<int>{16, 17, 17, 17, 19}));
  auto t = peer.texts();
  EXPECT_EQ(t[0], " 2 Q1  42 1 2034 ");
  EXPECT_EQ(t[1], " 0 512 ");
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
    EXPECT_LT(xiPQI_download(dir_.file("nodir/out.plt"), "Q1", 3, &fault), 0);
  }
  EXPECT_EQ(fault, PQ_XFER_LOCAL_OPEN);
  peer.join();
  EXPECT_TRUE(peer.frames().empty());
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

}  // namespace
