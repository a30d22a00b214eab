// Tests of the job file transfer with blocks in flight: the same bytes in the
// same order as the serial exchange, failures inside a window, the announce.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

// ---- Blocks in flight ----

TEST_F(Transfer, WindowsMoveTheSameBytesInTheSameOrder) {
  const std::string data = plot_data(512 * 150 + 100);
  const std::string spec = local("in.plt", data);
  std::vector<std::string> serial_up, serial_down;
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
    std::vector<std::string> head(down.begin(), down.begin() + static_cast<long>(serial_down.size()) - 1);
    EXPECT_EQ(head, std::vector<std::string>(serial_down.begin(), serial_down.end() - 1));
    EXPECT_EQ(down.back(), serial_down.back());
    for (std::size_t i = serial_down.size() - 1; i + 1 < down.size(); ++i)
      EXPECT_EQ(down[i].substr(0, 2), std::to_string(PQ_REQ_READ)) << i;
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
  Session s(d.daemon);
  for (const char* v : {"0", "-3", "x", "4x", ""}) {
    ::setenv("VKSY_PLOT_WINDOW", v, 1);
    EXPECT_EQ(pq_transfer_window(), 1) << v;
  }
  ::setenv("VKSY_PLOT_WINDOW", "1000", 1);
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
  for (const char* announce : {"VIRADER WINDOW=1", ""}) {
    SCOPED_TRACE(announce);
    JobFileDaemon d;
    d.announce = announce;
    PqTransferFault fault = PQ_XFER_DONE;
    {
      Session c(d.daemon);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(xiPQI_upload(spec, "Q1", "Q2", true, &fault), 42);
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

}  // namespace
