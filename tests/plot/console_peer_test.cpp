// The console commands against a scripted peer, for answers a real daemon
// cannot be brought to give: a refused stop, every despooler-all variant,
// scripted users lists, the activity each command word reports, texts with
// control bytes and cursors that lie. In process with an in-memory console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console_text.h"
#include "fake_peer.h"
#include "plot/commands.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "shar/pq_records.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "test_support.h"
#include "wire/stream.h"

namespace {

using namespace vktest::text;
using vktest::put;
using vktest::run_in_child;

// Runs fn connected to the scripted peer, in process with an in-memory
// console and fresh request state; returns what it wrote, then "<status>".
std::string against(vkpeer::FakePeer& peer, const std::function<int()>& fn) {
  qad_paging_reset_for_test();
  pq_reset_request_state();
  std::string out;
  {
    qad_console::Buffer console;
    vkpeer::Connection connection(peer);
    EXPECT_TRUE(connection.ok());
    if (connection.ok()) console.out += "<" + std::to_string(fn()) + ">";
    out = std::move(console.out);
  }
  peer.join();
  qad_paging_reset_for_test();
  return out;
}

// The reply text of a queue fetch: fields 1-15, 17, 16, the ten integers,
// the queue index and the seven status words.
std::string queue_reply(const std::string& name, int index, int up) {
  QueueProfile q{};
  put(q.queue_name, name);
  int words[7] = {up, up, 0, 0, 0, 0, 0};
  std::string out(4096, '\0');
  const int n = xiEnStream(out.data(), " %17b %18d ", 132, q.queue_name.data(), 132, q.reserved.data(), 132,
                           q.despooler_name.data(), 132, q.vendor.data(), 132, q.plotter_type.data(), 132,
                           q.controller_id.data(), 132, q.plotter_model.data(), 132,
                           q.plotter_switches.data(), 132, q.media_control.data(), 4, q.output_mode.data(),
                           132, q.plotter_line.data(), 132, q.system_queue.data(), 132, q.directory.data(), 4,
                           q.message_interval.data(), 132, q.message_line.data(), 4, q.njt_id.data(), 16,
                           q.njt_name.data(), q.pens, q.distance, q.density, q.horizontal_max, q.vertical_max,
                           q.steps_per_inch, q.optimization, q.njt_media, q.njt_priority, q.spare, index,
                           words[0], words[1], words[2], words[3], words[4], words[5], words[6]);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A daemon that refuses one stop: a real one cannot be brought to that, so
// a scripted peer answers the walk of ALL STOP.
TEST(ConsoleAllFakePeer, RefusedStopIsMarkedFailed) {
  vkpeer::FakePeer peer({
      vkpeer::ok(),                         // activity
      vkpeer::ok(queue_reply("Q1", 1, 1)),  // first queue, running
      vkpeer::st(-1),                       // its stop is refused
      vkpeer::ok(queue_reply("Q2", 2, 1)),  // next queue, running
      vkpeer::ok(),                         // stopped
      vkpeer::ok(queue_reply("Q3", 3, 0)),  // not running: not selected
      vkpeer::st(-1),                       // no more queues
  });
  const std::string out = against(peer, [&] {
    char line[kQadLineWidth + 1] = "ALL,STOP,";
    int status = 1;
    pqd_ftn_all_cmds_(line, 9, 0, status);
    return status;
  });
  auto row = [](const std::string& q, const std::string& result) {
    std::string head = "     " + q + "... ";
    head.resize(34, ' ');
    return head + result + " \n";
  };
  EXPECT_EQ(out, " \nStopping All Despoolers Now...  \n \n" + row("Q1", "** FAILED **") +
                     row("Q2", "Stopped Now.") + " \n<0>");
  const std::vector<int> expected_codes = {46, 36, 10, 37, 10, 37, 37};
  std::vector<int> codes = peer.codes();
  codes.resize(std::min(codes.size(), expected_codes.size()));
  EXPECT_EQ(codes, expected_codes);
  // The stop word of STOP NOW: stop (0x10) at once (0x01).
  const std::vector<std::string> texts = peer.texts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[2], " 2 Q1  17 ");
}

// One client of a scripted users list.
struct ListedUser {
  std::string node;
  int kind;
  std::string activity;
};

// The users list as the daemon sends it: " %2d " (entry count, offset of
// the first entry), then per entry " %2d %2S %d " (unused, kind, node,
// activity, offset of the next entry). Offsets are settled by re-encoding
// until they no longer change.
std::string users_list(const std::vector<ListedUser>& users) {
  std::vector<int> offsets(users.size() + 1, 0);
  std::string list;
  for (int round = 0; round < 8; ++round) {
    char buf[4096];
    list.assign(
        buf, static_cast<std::size_t>(xiEnStream(buf, " %2d ", static_cast<int>(users.size()), offsets[0])));
    std::vector<int> found{static_cast<int>(list.size())};
    for (std::size_t i = 0; i < users.size(); ++i) {
      const int n = xiEnStream(buf, " %2d %2S %d ", 0, users[i].kind, users[i].node.c_str(),
                               users[i].activity.c_str(), offsets[i + 1]);
      list.append(buf, static_cast<std::size_t>(n));
      found.push_back(static_cast<int>(list.size()));
    }
    if (found == offsets) break;
    offsets = found;
  }
  return list;
}

// Kind texts, the node cut to 16 and the split of long activities, from a
// scripted list (a real daemon lists only its own kinds of client).
TEST(ConsoleUsersFakePeer, KindsNodesAndSplits) {
  const std::string at20 = std::string(20, 'A') + " " + std::string(19, 'B');  // 40, blank at index 20
  const std::string long_one = std::string(10, 'W') + " " + std::string(89, 'X');
  const std::vector<ListedUser> users = {
      {"ABCDEFGHIJKLMNOPQRS", 1, at20},
      {"DSPNODE", 3, long_one},
      {"OTHER", 7, ""},
      {"LAST", 2, "Displaying USERS."},
  };
  const std::string list = users_list(users);
  char text[4096];
  const int n = xiEnStream(text, " %B ", static_cast<int>(list.size()), list.data());
  vkpeer::FakePeer peer(
      {vkpeer::st(static_cast<int>(list.size()), std::string(text, static_cast<std::size_t>(n)))});
  const std::string out = against(peer, [&] {
    int status = 1;
    pq660_(status);
    return status;
  });
  EXPECT_EQ(out, " \n" + user_row("Node", "Client", "Activity") + user_row("====", "======", "========") +
                     user_row("ABCDEFGHIJKLMNOP", "VK", std::string(20, 'A')) +
                     user_row("", "", " " + std::string(19, 'B')) +
                     user_row("DSPNODE", "Despooler", "WWWWWWWWWW") +
                     user_row("", "", " " + std::string(39, 'X')) + user_row("OTHER", "Unknown", "") +
                     user_row("LAST", "QADMIN", "Displaying USERS.") + " \n<0>");
}

// The list request fails: the three-line message, status -1.
TEST(ConsoleUsersFakePeer, RefusedListIsReported) {
  vkpeer::FakePeer peer({vkpeer::st(-1)});
  const std::string out = against(peer, [&] {
    int status = 0;
    pq660_(status);
    return status;
  });
  EXPECT_EQ(out, "\n*** ERROR, PLOT DAEMON NOT RESPONDING\n\n<-1>");
}

// The activity the dispatcher reports (request 46) before it runs the
// routine of a command word, or none; the routine then finds the peer gone.
// In a child: some routines end the process at the end of their input.
std::vector<std::string> dispatched_requests(const std::string& typed, std::vector<int>* codes) {
  vkpeer::FakePeer peer({vkpeer::ok(), vkpeer::hang_up()});
  run_in_child([&] {
    vkpeer::Connection connection(peer);
    if (!connection.ok()) std::_Exit(2);
    char raw[kQadLineWidth];
    std::memset(raw, ' ', sizeof raw);
    std::memcpy(raw, typed.data(), typed.size());
    raw[typed.size()] = ',';
    char line[kQadLineWidth + 1] = {};
    const int n = qad_normalise(raw, static_cast<int>(typed.size()) + 1, line);
    int status = 0;
    pq601_(line, n, status);
  });
  peer.join();
  *codes = peer.codes();
  return peer.texts();
}

TEST(ConsoleDispatchFakePeer, ActivityOfEveryCommandWord) {
  struct Case {
    const char* typed;
    const char* activity;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {"plot brief", "Displaying BRIEF Listing."},
      {"plo copy", "Copying Job(s)."},
      {"plot cp", "Copying Job(s)."},
      {"plot delete", "Deleting Job."},
      {"plot full", "Displaying FULL Listing."},
      {"plot modify", "Modifying Job."},
      {"plot move", "Moving Job(s)."},
      {"plot profile", "Displaying PROFILE Information."},
      {"plot start", "Starting Despooler."},
      {"plot stop", "Setting Job Stop."},
      {"plot help", "Displaying HELP Information."},
      {"plot add", "Adding Job."},
      {"plot save", "Saving Job."},
      {"qmg add", "Adding Queue."},
      {"qmg delete", "Deleting Queue."},
      {"qmg modify", "Modifying Queue."},
      {"qmg reset", nullptr},
      {"qmg help", "Displaying HELP Information."},
      {"add", "Adding Job."},
      {"brief", "Displaying BRIEF Listing."},
      {"copy", "Copying Job(s)."},
      {"cp", "Copying Job(s)."},
      {"delete", "Deleting Job."},
      {"full", "Displaying FULL Listing."},
      {"help", "Displaying HELP Information."},
      {"modify", "Modifying Job."},
      {"move", "Moving Job(s)."},
      {"profile", "Displaying PROFILE Information."},
      {"sta", "Starting Despooler."},
      {"status", "Starting Despooler."},
      {"stop", "Setting Job Stop."},
      {"store", "Setting Job Stop."},
      {"stx", nullptr},
      {"down", "Downing Despooler."},
      {"eop", "Setting STOP/DOWN At End_Of_Plot."},
      {"eoj", "Setting STOP/DOWN At End_Of_Job."},
      {"reset", "Killing Despooler."},
      {"qadd", "Adding Queue."},
      {"qdel", "Deleting Queue."},
      {"qhelp", "Displaying HELP Information."},
      {"qmod", "Modifying Queue."},
      {"qres", nullptr},
      {"save", "Saving Job."},
      {"mset", "Setting All Message Lines."},
      {"user", "Displaying USERS."},
  };
  for (const Case& c : cases) {
    std::vector<int> codes;
    const std::vector<std::string> texts = dispatched_requests(c.typed, &codes);
    if (c.activity == nullptr) {
      EXPECT_TRUE(codes.empty() || codes[0] != 46) << c.typed;
      continue;
    }
    ASSERT_FALSE(codes.empty()) << c.typed;
    EXPECT_EQ(codes[0], 46) << c.typed;
    ASSERT_FALSE(texts.empty()) << c.typed;
    const std::string activity = c.activity;
    EXPECT_EQ(texts[0], " " + std::to_string(activity.size()) + " " + activity + " ") << c.typed;
  }
}

// Every despooler-all variant over one running queue: the activity line,
// the result line and the stop word sent (scripted peer).
TEST(ConsoleAllFakePeer, ActivityResultAndStopWordOfEachVariant) {
  struct Case {
    const char* line;  // as the dispatcher hands it on
    const char* activity;
    const char* result;
    int flags;
  };
  const Case cases[] = {
      {"ALL,STOP,", "Stopping All Despoolers Now.", "Stopped Now.", 0x11},
      {"ALL,STOP,EOJ,", "Stopping All Despoolers At EOJ.", "Stopped At EOJ.", 0x14},
      {"ALL,STOP=EOP,", "Stopping All Despoolers At EOP.", "Stopped At EOP.", 0x12},
      {"ALL,DOWN,", "Shutting Down All Despoolers At EOJ.", "Shutting Down At EOJ.", 0x24},
      {"ALL,DOWN,NOW,", "Shutting Down All Despoolers Now.", "Shutting Down Now.", 0x21},
      {"ALL,DOWN,EOP,", "Shutting Down All Despoolers At EOP.", "Shutting Down At EOP.", 0x22},
      {"ALL,KILL,", "Killing All Despoolers.", "Killed.", 0x40},
  };
  for (const Case& c : cases) {
    vkpeer::FakePeer peer({
        vkpeer::ok(),                         // activity
        vkpeer::ok(queue_reply("Q1", 1, 1)),  // a running queue
        vkpeer::ok(),                         // stopped
        vkpeer::st(-1),                       // no more queues
    });
    const std::string out = against(peer, [&] {
      char line[kQadLineWidth + 1] = {};
      std::strncpy(line, c.line, kQadLineWidth);
      int status = 1;
      pqd_ftn_all_cmds_(line, static_cast<int>(std::strlen(c.line)), 0, status);
      return status;
    });
    std::string head = "     Q1... ";
    head.resize(34, ' ');
    EXPECT_EQ(out, std::string(" \n") + c.activity + "..  \n \n" + head + c.result + " \n \n<0>") << c.line;
    const std::vector<std::string> texts = peer.texts();
    ASSERT_GE(texts.size(), 3U) << c.line;
    const std::string activity = c.activity;
    EXPECT_EQ(texts[0], " " + std::to_string(activity.size()) + " " + activity + " ") << c.line;
    EXPECT_EQ(texts[2], " 2 Q1  " + std::to_string(c.flags) + " ") << c.line;
  }
}

}  // namespace

namespace {

// Texts that would retitle the window (OSC ... BEL) and clear the screen
// (CSI 2J), and a C1 CSI byte: what another client may have chosen.
const std::string kTitle = "\x1b]0;OWNED\x07";
const std::string kClear = "\x1b[2J";

std::string job_reply(const std::string& name, const std::string& comment, int count, int cursor = 1) {
  JobRecord j{};
  put(j.job_name, name);
  put(j.comment, comment);
  j.job_id = 7;
  j.media = 1;
  j.priority = 50;
  j.copies = 1;
  j.released = 1;
  std::string out(4096, '\0');
  const int n = pq_encode_job_reply(out.data(), static_cast<int>(out.size()), j, count, 1, cursor);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// No byte a terminal takes as control, other than the line ends.
bool terminal_safe(const std::string& out) {
  for (const char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\n' && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))) return false;
  }
  return true;
}

TEST(ConsoleSafeTextFakePeer, UsersListShowsControlBytesAsQuestionMarks) {
  const std::vector<ListedUser> users = {{kTitle + "H", 1, kClear + "Working\x9b" + "1m."}};
  const std::string list = users_list(users);
  char text[4096];
  const int n = xiEnStream(text, " %B ", static_cast<int>(list.size()), list.data());
  vkpeer::FakePeer peer(
      {vkpeer::st(static_cast<int>(list.size()), std::string(text, static_cast<std::size_t>(n)))});
  const std::string out = against(peer, [] {
    int status = 1;
    pq660_(status);
    return status;
  });
  EXPECT_EQ(out, " \n" + user_row("Node", "Client", "Activity") + user_row("====", "======", "========") +
                     user_row("?]0;OWNED?H", "VK", "?[2JWorking?1m.") + " \n<0>");
}

TEST(ConsoleSafeTextFakePeer, BriefShowsControlBytesAsQuestionMarks) {
  vkpeer::FakePeer peer({
      vkpeer::ok(queue_reply(kClear + "Q", 1, 0)),                       // first queue
      vkpeer::ok(job_reply(kTitle + "J", "NOTE" + kClear + "\x7f", 1)),  // its one job
      vkpeer::st(-1),                                                    // no next job
      vkpeer::st(-1),                                                    // no next queue
  });
  const std::string out = against(peer, [] {
    char line[kQadLineWidth + 1] = "BRIEF,";
    int status = 0;
    pq612_(line, 6, 5, 1, status);
    return status;
  });
  EXPECT_TRUE(terminal_safe(out)) << out;
  EXPECT_NE(out.find("?[2JQ (Stopped) (Down) "), std::string::npos) << out;
  EXPECT_NE(out.find("  ?]0;OWNED?J"), std::string::npos) << out;
}

TEST(ConsoleSafeTextFakePeer, FullShowsCommentsSafely) {
  vkpeer::FakePeer peer({
      vkpeer::ok(queue_reply("Q", 1, 0)),
      vkpeer::ok(job_reply("J", "NOTE" + kClear + "\x7f", 1)),
      vkpeer::st(-1),
      vkpeer::st(-1),
  });
  const std::string out = against(peer, [] {
    char line[kQadLineWidth + 1] = "FULL,";
    int status = 0;
    pq612_(line, 5, 4, 2, status);
    return status;
  });
  EXPECT_TRUE(terminal_safe(out)) << out;
  EXPECT_NE(out.find("NOTE?[2J?"), std::string::npos) << out;
}

TEST(ConsoleSafeTextFakePeer, AllRowsShowQueueNamesSafely) {
  vkpeer::FakePeer peer({
      vkpeer::ok(),                                  // activity
      vkpeer::ok(queue_reply("Q1" + kTitle, 1, 1)),  // running
      vkpeer::ok(),                                  // stopped
      vkpeer::st(-1),                                // no more queues
  });
  const std::string out = against(peer, [] {
    char line[kQadLineWidth + 1] = "ALL,STOP,";
    int status = 1;
    pqd_ftn_all_cmds_(line, 9, 0, status);
    return status;
  });
  // The walk takes a name up to its first character that is not printable.
  std::string head = "     Q1... ";
  head.resize(34, ' ');
  EXPECT_EQ(out, " \nStopping All Despoolers Now...  \n \n" + head + "Stopped Now. \n \n<0>");
}

}  // namespace

namespace {

const std::string kAccessError = check("Error occurred while accessing the plot.queues file!");

std::string brief_all(vkpeer::FakePeer& peer) {
  return against(peer, [] {
    char line[kQadLineWidth + 1] = "BRIEF,";
    int status = 0;
    pq612_(line, 6, 5, 1, status);
    return status;
  });
}

// A daemon whose next-queue reply names the queue the cursor already
// passed: the walk ends at that reply as a failed exchange.
TEST(ConsoleWalkGuardFakePeer, QueueCursorThatDoesNotAdvance) {
  vkpeer::FakePeer peer({
      vkpeer::ok(queue_reply("Q1", 1, 0)),  // first queue
      vkpeer::st(-1),                       // no jobs
      vkpeer::ok(queue_reply("Q1", 1, 0)),  // the same queue again
      vkpeer::ok(queue_reply("Q1", 1, 0)),  // (never asked for)
  });
  const std::string out = brief_all(peer);
  EXPECT_EQ(out, E + E + "Q1 (Stopped) (Down) " + E + E + "0 job(s) entered in this queue." + E + E +
                     kAccessError + E + "<-2>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{36, 25, 37}));
}

TEST(ConsoleWalkGuardFakePeer, JobCursorThatDoesNotAdvance) {
  vkpeer::FakePeer peer({
      vkpeer::ok(queue_reply("Q1", 1, 0)), vkpeer::ok(job_reply("ZZ", "", 2, 1)),  // cursor 1
      vkpeer::ok(job_reply("ZZ", "", 2, 1)),                                       // cursor 1 again
      vkpeer::ok(job_reply("ZZ", "", 2, 1)),                                       // (never asked for)
  });
  const std::string out = brief_all(peer);
  EXPECT_TRUE(out.ends_with(kAccessError + E + "<-120>")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), 'Z'), 2) << "one job line, then the failure" << out;
  EXPECT_EQ(peer.codes(), (std::vector<int>{36, 25, 26}));
}

// A daemon whose cursor advances for ever: 9,999 replies are a walk's most
// (no node holds more jobs); the next one ends it as a failed exchange.
TEST(ConsoleWalkGuardFakePeer, EndlessJobWalkEndsAfter9999Replies) {
  std::vector<vkpeer::Reply> script = {vkpeer::ok(queue_reply("Q1", 1, 0))};
  for (int k = 1; k <= 10000; ++k) script.push_back(vkpeer::ok(job_reply("Z", "", 10000, k)));
  script.push_back(vkpeer::st(-1));
  vkpeer::FakePeer peer(std::move(script));
  const std::string out = brief_all(peer);
  EXPECT_TRUE(out.ends_with(kAccessError + E + "<-120>"));
  const std::vector<int> codes = peer.codes();
  ASSERT_EQ(codes.size(), 2U + 9999U);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 26), 9999);
  // Every job line before the end was written: 9,999 of them.
  EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), 'Z')), 9999);
}

// ALL's walk over the queues stops at a reply that does not advance.
TEST(ConsoleWalkGuardFakePeer, AllStopsAtAQueueCursorThatDoesNotAdvance) {
  vkpeer::FakePeer peer({
      vkpeer::ok(),                         // activity
      vkpeer::ok(queue_reply("Q1", 1, 1)),  // running
      vkpeer::ok(),                         // stopped
      vkpeer::ok(queue_reply("Q1", 1, 1)),  // the same queue again
      vkpeer::ok(),                         // (never asked for)
  });
  const std::string out = against(peer, [] {
    char line[kQadLineWidth + 1] = "ALL,STOP,";
    int status = 1;
    pqd_ftn_all_cmds_(line, 9, 0, status);
    return status;
  });
  std::string head = "     Q1... ";
  head.resize(34, ' ');
  EXPECT_EQ(out, " \nStopping All Despoolers Now...  \n \n" + head + "Stopped Now. \n \n<0>");
  EXPECT_EQ(peer.codes(), (std::vector<int>{46, 36, 10, 37}));
}

}  // namespace
