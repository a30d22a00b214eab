// The Windows NT variant of the commands, run in-process through the machine
// description's platform hook, and the job file transfers' failure paths
// against a scripted peer (no partial job, no partial local file).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_text.h"
#include "fake_peer.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "syss/mach/mach.h"

namespace {

using namespace vktest::text;

using vktest::CmdLine;
using vktest::connect_to;
using vktest::run;
using vktest::run_in_child_alone;

// What a routine wrote after the connection banner ("<<" marks the start).
std::string after_mark(const std::string& out) {
  const auto at = out.find("<<");
  return at == std::string::npos ? "<no mark>" + out : out.substr(at + 2);
}

TEST(CmdNtVariant, QueueEntryAsksTheIntervalAndKeepsShortLines) {
  VK_DAEMON(d);
  auto r = run_in_child_alone(
      [&] {
        if (!connect_to(d.node())) return;
        MACH_set_platform_for_test(false);
        std::printf("<<");
        int st = 0;
        pq650_(st);
      },
      "n1\nd1\nhp\np\n\n\n\nn\n1\ncom1\n12x\n12\nmes1\n\n\n");
  const std::string out = after_mark(r.out);
  EXPECT_NE(out.find(prompt("Plotter Com Line (16 Char. Max.)")), std::string::npos) << out;
  EXPECT_NE(out.find(prompt("Message Interval") + check(">>> INVALID MESSAGE INTERVAL <<<") +
                     prompt("Message Interval") + prompt("Message Com Line (16 Char. Max.)")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   Message Interval        = 12 " + E), std::string::npos) << out;
  // One line end before the name in this variant.
  EXPECT_NE(out.find(prompt("Optimization Level (Default = 0)") + E + "N1" + std::string(14, ' ') + E +
                     "   Despooler Name"),
            std::string::npos)
      << out;
}

TEST(CmdNtVariant, NtServerRefusesDirectModes) {
  VK_DAEMON(d, std::vector<std::string>{"--nt-server"});
  const std::string dir = d.data_dir();
  auto r = run_in_child_alone(
      [&] {
        if (!connect_to(d.node())) return;
        std::printf("<<");
        int st = 0;
        pq650_(st);
      },
      "n1\nd1\nhp\np\n\n\n\nn\n1\n4\n3\n" + dir + "\n\n\n\n");
  const std::string out = after_mark(r.out);
  const std::string refused = check(">>> Direct Mode Not Supported By Windows NT Plot Servers <<<") +
                              prompt("Output Mode (Default = 2)");
  EXPECT_NE(out.find(refused + refused + prompt("Directory Pathname (132 Char. Max.)")), std::string::npos)
      << out;
  // Setting the com line by keyword is refused too; the line keeps its value.
  const auto m = run(d.node(), "qmod n1,lin=com2,lev=1\n");
  EXPECT_EQ(m[1].substr(0, check(">>> Unable to Set Com LINe on Windows NT Plot Servers <<<").size()),
            check(">>> Unable to Set Com LINe on Windows NT Plot Servers <<<"));
  EXPECT_NE(m[1].find("   Plotter Com Line        =  " + E), std::string::npos) << m[1];
  EXPECT_NE(m[1].find("   Optimization Level      = Vector Position" + E), std::string::npos) << m[1];
}

// The file specification is folded to lower case only in the UNIX variant.
TEST(CmdNtVariant, AddAndSaveKeepTheUpperCasedSpecification) {
  VK_DAEMON(d);
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), vktest::plot_bytes(600));
  run(d.node(), vktest::qadd_hp("Q1", d.data_dir()) + "add q1," + t.file("a.plt") + "\n");
  std::string upper = t.file("a.plt");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string save_upper = t.file("s.plt");
  for (char& c : save_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = run_in_child_alone([&] {
    if (!connect_to(d.node())) return;
    MACH_set_platform_for_test(false);
    std::printf("<<");
    const CmdLine add("ADD,Q1," + upper + ",");
    int st = 0;
    pq620_(add.text, add.n, 3, st);
    const CmdLine save("SAVE,ID=1," + save_upper + ",");
    pq621_(save.text, save.n, 4, st);
  });
  // The upper-cased directory does not exist: the check fails (-42).
  EXPECT_EQ(after_mark(r.out),
            check("Error while reading user file!") + check("Could not create output file!"));
  EXPECT_FALSE(vktest::file_exists(t.file("s.plt")));
}

std::string queue_reply(const char* name, int active_job = 0) {
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), name, std::strlen(name));
  QueueStatus s{};
  s.despooler_up = active_job;
  std::string out(4096, '\0');
  out.resize(static_cast<std::size_t>(pq_encode_queue_reply(out.data(), 4096, q, 1, s)));
  return out;
}

// A write refused half-way: the job file is closed with discard and nothing
// is submitted.
TEST(CmdTransfer, FailedUploadLeavesNoJob) {
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), vktest::plot_bytes(1500));
  vkpeer::FakePeer peer(
      {vkpeer::ok(queue_reply("Q1")), vkpeer::ok(" 5 R0001 "), vkpeer::ok(), vkpeer::st(-1), vkpeer::ok()});
  auto r = run_in_child_alone([&] {
    vkpeer::Connection c(peer);
    const CmdLine add("ADD,Q1," + t.file("a.plt") + ",");
    int st = 0;
    pq620_(add.text, add.n, 3, st);
    std::printf("<%d>", st);
  });
  peer.join();
  EXPECT_EQ(r.out, check("Error - Job cannot be added to the queue.") + "<-1>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{35, 15, 18, 18, 19}));
  ASSERT_EQ(peer.texts().size(), 5u);
  EXPECT_EQ(peer.texts()[4], " 1 ");
}

// A read refused half-way: the job file is closed (kept) and the partial
// local file is deleted.
TEST(CmdTransfer, FailedDownloadLeavesNoLocalFile) {
  vktest::ScopedTempDir t;
  JobRecord j{};
  std::memcpy(j.job_name.data(), "J1", 2);
  j.job_id = 1;
  std::string jr(4096, '\0');
  jr.resize(static_cast<std::size_t>(pq_encode_job_reply(jr.data(), 4096, j, 1, 1, 1)));
  const std::string block = " 512 " + vktest::plot_bytes(512) + " ";
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(jr), vkpeer::ok(), vkpeer::ok(block),
                         vkpeer::st(-5), vkpeer::ok()});
  auto r = run_in_child_alone([&] {
    vkpeer::Connection c(peer);
    const CmdLine save("SAVE,ID=1," + t.file("s.plt") + ",");
    int st = 0;
    pq621_(save.text, save.n, 4, st);
    std::printf("<%d>", st);
  });
  peer.join();
  EXPECT_EQ(r.out, E + "ERROR READING INPUT FILE" + E + "<-5>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{36, 25, 16, 17, 17, 19}));
  ASSERT_EQ(peer.texts().size(), 6u);
  EXPECT_EQ(peer.texts()[5], " 0 ");
  EXPECT_FALSE(vktest::file_exists(t.file("s.plt")));
}

// A daemon answering every block twice: ADD reports the failure instead of
// taking a stale block reply for the submit's and printing "UNIQUE ID = 0".
// The first doubled reply ends the connection, so nothing more is sent.
TEST(CmdTransfer, DoubledBlockRepliesAddNoJob) {
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), vktest::plot_bytes(1500));
  const vkpeer::Reply doubled = vkpeer::raw(vkpeer::FakeDaemon::twice(vkpeer::reply(0)));
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(" 5 R0001 "), doubled, doubled, doubled,
                         vkpeer::ok(), vkpeer::ok()});
  auto r = run_in_child_alone([&] {
    vkpeer::Connection c(peer);
    const CmdLine add("ADD,Q1," + t.file("a.plt") + ",");
    int st = 0;
    pq620_(add.text, add.n, 3, st);
    std::printf("<%d>", st);
  });
  peer.join();
  EXPECT_EQ(r.out, check("Error - Job cannot be added to the queue.") + "<-1>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{35, 15, 18}));
}

// A daemon that never reports the end of a job file: SAVE stops at the
// largest job file a node holds (lowered here to 3 blocks) and keeps no
// local file.
TEST(CmdTransfer, EndlessDownloadStopsAtTheLargestJobFile) {
  vktest::ScopedTempDir t;
  JobRecord j{};
  std::memcpy(j.job_name.data(), "J1", 2);
  j.job_id = 1;
  std::string jr(4096, '\0');
  jr.resize(static_cast<std::size_t>(pq_encode_job_reply(jr.data(), 4096, j, 1, 1, 1)));
  const vkpeer::Reply block = vkpeer::ok(" 512 " + vktest::plot_bytes(512) + " ");
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(jr), vkpeer::ok(), block, block, block,
                         block, block, vkpeer::ok()});
  auto r = run_in_child_alone([&] {
    xvPQI_set_block_limit(3);
    vkpeer::Connection c(peer);
    const CmdLine save("SAVE,ID=1," + t.file("s.plt") + ",");
    int st = 0;
    pq621_(save.text, save.n, 4, st);
    std::printf("<%d>", st);
  });
  peer.join();
  EXPECT_EQ(r.out, E + "ERROR READING INPUT FILE" + E + "<-1>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{36, 25, 16, 17, 17, 17, 17, 19}));
  EXPECT_FALSE(vktest::file_exists(t.file("s.plt")));
}

}  // namespace

namespace {

// QMOD in the Windows NT variant: 16-character com lines, the message
// interval asked for a direct mode with the stored one as default, an
// invalid answer restoring it and asking again.
TEST(CmdNtVariant, InteractiveModifyAsksTheInterval) {
  VK_DAEMON(d);
  auto r = run_in_child_alone(
      [&] {
        if (!connect_to(d.node())) return;
        MACH_set_platform_for_test(false);
        int st = 0;
        pq650_(st);
        std::printf("<<");
        const CmdLine mod("QMOD,N1,");
        pq652_(mod.text, mod.n, 4, st);
      },
      "n1\nd1\nhp\ne\n\n\nn\n1\ncom1\n12\n\n\n"
      "\n\n\n\n\n\n\n\n\n9x\n34\n\n\n");
  const std::string out = after_mark(r.out);
  const std::string interval = prompt("Message Interval") + "Default = 12 " + E;
  EXPECT_NE(out.find(prompt("Plotter Com Line (16 Char. Max.)") + "Default = COM1" + std::string(12, ' ') +
                     E + interval + check(">>> INVALID MESSAGE INTERVAL <<<") + interval +
                     prompt("Message Com Line (16 Char. Max.)") + "Default = " + std::string(16, ' ') + E),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   Message Interval        = 34 " + E), std::string::npos) << out;
  EXPECT_NE(out.find("   Plotter Com Line        = COM1 " + E), std::string::npos) << out;
}

}  // namespace

namespace {

// The com line keywords of QMOD take 16 characters in the Windows NT
// variant and 64 in the UNIX one.
TEST(CmdNtVariant, ModifyKeywordLineLengths) {
  VK_DAEMON(d);
  struct Case {
    bool unix_variant;
    std::string operands;
    std::string refused;  // the maximum message, empty when accepted
  };
  const std::string l17(17, 'L');
  const std::string l65(65, 'L');
  const Case cases[] = {
      {false, "MES=" + l17, "MES IS 16"},
      {false, "LIN=" + l17, "LIN IS 16"},
      {true, "MES=" + l17, ""},
      {true, "LIN=" + l65, "LIN IS 64"},
  };
  for (const Case& c : cases) {
    auto r = run_in_child_alone(
        [&] {
          if (!connect_to(d.node())) return;
          MACH_set_platform_for_test(c.unix_variant);
          int st = 0;
          pq650_(st);
          std::printf("<<");
          const CmdLine mod("QMOD,N1," + c.operands + ",");
          pq652_(mod.text, mod.n, 4, st);
          std::printf("<%d>", st);
          const CmdLine del("QDEL,N1,");
          pq651_(del.text, del.n, 4, st);
        },
        "n1\nd1\nhp\ne\n\n\nn\n2\nsq\n\n\n");
    const std::string out = after_mark(r.out);
    if (c.refused.empty()) {
      EXPECT_NE(out.find("   Message Com Line        = " + l17 + " " + E), std::string::npos) << out;
      EXPECT_NE(out.find("<0>"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR " + c.refused + "\n\n\n<-1>") << c.operands;
    }
  }
}

}  // namespace
