// ADD, SAVE, DELETE, MODIFY, MOVE and COPY against a real daemon: job files
// moved both ways byte for byte, the operand and file errors, the deletion
// dialogue, the all-queue search, active jobs and the local-node copy.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console_text.h"
#include "fake_peer.h"
#include "plot/commands.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "shar/pq_records.h"

namespace {

using vktest::brief_until;

using namespace vktest::text;

using vktest::plot_bytes;
using vktest::qadd_hp;
using vktest::run;

// The message shows the id right-justified in four characters, so callers pass padded text such as
// "   1" for job 1.
std::string added(const std::string& id4) { return check("JOB HAS BEEN ADDED - UNIQUE ID = " + id4); }

// One daemon and one scratch directory per test, torn down together at the end of the scope. The
// constructor cannot use ASSERT_TRUE, so each user has to look at d.ok() before sending commands.
struct Node {
  vktest::Daemon d;
  vktest::ScopedTempDir t;
  explicit Node(std::vector<std::string> args = {}) : d(std::move(args)) {}
  std::string file(const std::string& name) const { return t.file(name); }
};

// Eleven commands go through one qadmin run, so the ids depend on their order: the three accepted
// files get 1, 2 and 3, and the refusals between them and the final listing use up none.
TEST(CmdJobAdd, DefaultsHoldAndRefusedFiles) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  // 1025 bytes is one more than two blocks of 512. The first byte decides whether a file passes as
  // a plot file: the default 0xF3 of plot_bytes is accepted, the 0x02 of b.plt is refused, and the
  // empty e.plt fails at the read.
  vktest::write_file(n.file("a.plt"), plot_bytes(1025));
  vktest::write_file(n.file("b.plt"), plot_bytes(600, 0x02));
  vktest::write_file(n.file("e.plt"), "");
  run(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()));
  const std::string a = n.file("a.plt");
  // An answer to a dialogue question is an input line but not a command, so it does not advance
  // the index into r. The line holding only the path after "add q1,nam=y" belongs to r[3], and the
  // empty line after "add q1" belongs to r[8].
  const auto r =
      run(n.d.node(), "add q1," + a + "\nadd q1," + a + ",ho,nam=x,pr=7,me=2,co=3\nadd q1,nam=y\n" + a +
                          "\nadd q1 " + n.file("b.plt") + "\nadd q1,a.plt\nadd q1," + n.file("none.plt") +
                          "\nadd q1," + n.file("e.plt") + "\nadd q1\n\nadd\nadd zz," + a + "\nfull q1\n");
  EXPECT_EQ(r[1], added("   1"));
  EXPECT_EQ(r[2], added("   2"));
  // NAM=Y holds "=": the file specification is asked for.
  EXPECT_EQ(r[3], E + line("ENTER THE FILE SPECIFICATION") + added("   3"));
  // This command separates the queue from the file with a space instead of a comma and still gets
  // as far as checking the file's content.
  EXPECT_EQ(r[4], check("User file is not a V10 generic plot file!"));
  EXPECT_EQ(r[5], check("Full pathname is required!"));
  EXPECT_EQ(r[6], check("File does not exist!"));
  EXPECT_EQ(r[7], check("Error while reading user file!"));
  // An empty answer ends the command with -4: the dispatcher's report.
  EXPECT_EQ(r[8], E + line("ENTER THE FILE SPECIFICATION") + "\n Command Not Recognized: ADD     \n\n\n");
  EXPECT_EQ(r[9], "\n Command Not Recognized: ADD     \n\n\n");
  EXPECT_EQ(r[10], check("ZZ is not defined as a queue on the plot node!"));
  const std::string& full = r[11];
  // The columns after the name are id, media, priority, copies and the place in the queue. Job 1
  // was added without attributes and shows the defaults: no name, media 1, priority 50, one copy.
  EXPECT_NE(full.find("\n"
                      "                      1      1    50    1     1"),
            std::string::npos)
      << full;
  // Job 3 is second in line although its id is 3, because the held job 2 takes no place in the
  // count.
  EXPECT_NE(full.find("\n"
                      "  Y                   3      1    50    1     2"),
            std::string::npos)
      << full;
  // ME=2, PR=7 and CO=3 land in their own columns whatever their order in the command, and HO puts
  // the word Held where the place would be.
  EXPECT_NE(full.find("\n"
                      "  X                   2      2     7    3  Held"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("3 job(s) entered in this queue."), std::string::npos) << full;

  // A closed queue takes no job.
  const auto c = run(n.d.node(), "qmod q2,close\nadd q2," + a + "\n");
  EXPECT_EQ(c[2], check("Queue is closed, job cannot be added to the queue!"));
}

// ADD in one flight (the window virader announces) and serially
// (VKSY_PLOT_WINDOW=1) against a spool quota that refuses a block half-way:
// the same console text, no job, and the refused upload's bytes back in the
// quota; a job that fits is added the same way by both.
TEST(CmdJobAdd, ABlockRefusedInOneFlightEndsAsSerially) {
  // The quota separates the two files: big.plt has 12 blocks, 6144 bytes, and can never fit in
  // 4096, while fits.plt needs at most three blocks, 1536 bytes. Even two jobs made from it, 3072
  // bytes, stay below the limit.
  Node n({"--max-spool-bytes", "4096"});
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("big.plt"), plot_bytes(512 * 12));
  vktest::write_file(n.file("fits.plt"), plot_bytes(1025));
  run(n.d.node(), qadd_hp("Q1", n.d.data_dir()));
  const std::string input = "add q1," + n.file("big.plt") + "\nadd q1," + n.file("fits.plt") + "\n";
  // Both runs use the same daemon, so the serial run starts with the first run's job already in
  // the spool. Its own small file is accepted only if the bytes of the refused uploads were given
  // back.
  const auto flight = run(n.d.node(), input);
  const auto serial = run(n.d.node(), input, {"VKSY_PLOT_WINDOW=1"});
  EXPECT_EQ(flight[1], check("Error - Job cannot be added to the queue."));
  EXPECT_EQ(flight[2], added("   1"));
  EXPECT_EQ(serial[1], flight[1]);
  // Id 2 directly after id 1 shows that the refused uploads consumed no job id.
  EXPECT_EQ(serial[2], added("   2"));
  const auto brief = run(n.d.node(), "full q1\n");
  EXPECT_NE(brief[1].find("2 job(s) entered in this queue."), std::string::npos) << brief[1];
  // A refused upload must also leave no file behind in the daemon's upload directory, besides
  // returning its quota.
  EXPECT_TRUE(vktest::list_dir(n.d.data_dir() + "/spool/upload").empty());
}

// Covers what SAVE writes for a good request and that a refused one neither overwrites an existing
// file nor leaves a new one.
TEST(CmdJobSave, ByteForByteAndRefusals) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  const std::string data = plot_bytes(1025);
  vktest::write_file(n.file("a.plt"), data);
  // Exactly two blocks, the counterpart to the 1025 bytes of a.plt: it must come back at the same
  // length, with no extra block of zeros. Its first byte, 0x01, is another value ADD accepts.
  vktest::write_file(n.file("k.plt"), plot_bytes(1024, 0x01));
  vktest::write_file(n.file("old.plt"), "keep");
  run(n.d.node(),
      qadd_hp("Q1", n.d.data_dir()) + "add q1," + n.file("a.plt") + "\nadd q1," + n.file("k.plt") + "\n");
  // The fourth and seventh commands each take one more input line as the answer to the file
  // question: x.plt for the fourth, an empty line for the seventh.
  const auto r = run(n.d.node(), "save id=1," + n.file("new.plt") + "\nsave id=2," + n.file("k2.plt") +
                                     "\nsave id=1," + n.file("old.plt") + "\nsave q1\n" + n.file("x.plt") +
                                     "\nsave id=9," + n.file("y.plt") + "\nsave id=1,rel.plt\nsave id=1\n\n");
  EXPECT_EQ(r[1], "");
  std::string padded = data;
  // Jobs travel in whole blocks of 512, so the saved copy of 1025 bytes is 3 * 512 = 1536 bytes
  // long, the last 511 of them zero.
  padded.resize(1536, '\0');
  EXPECT_EQ(vktest::read_file(n.file("new.plt")), padded);
  EXPECT_EQ(vktest::read_file(n.file("k2.plt")), plot_bytes(1024, 0x01));
  EXPECT_EQ(r[3], check("Output File already exists!"));
  EXPECT_EQ(vktest::read_file(n.file("old.plt")), "keep");
  // The file question is answered here, but the command named only a queue and no job id, so it
  // still ends with the missing parameter message.
  EXPECT_EQ(r[4], E + line("Enter The File Specification") + check("Command requires parameter(s)!"));
  EXPECT_EQ(r[5], check("Job was not found!"));
  EXPECT_EQ(r[6], check("Full pathname is required!"));
  // The reverse case: the id is given and the file answer is empty, which leads to the same
  // message.
  EXPECT_EQ(r[7], E + line("Enter The File Specification") + check("Command requires parameter(s)!"));
  EXPECT_FALSE(vktest::file_exists(n.file("x.plt")));
  EXPECT_FALSE(vktest::file_exists(n.file("y.plt")));
}

// The throttle slows plotting so that the job is still active when SAVE arrives. Waiting for
// "Active" first matters, since a job that is not yet active could be saved.
TEST(CmdJobSave, ActiveJobIsNotSaved) {
  Node n({"--throttle", "20"});
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(2048));
  run(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + "add q1," + n.file("a.plt") + "\nstart q1\n");
  brief_until(n.d.node(), "Active");
  const auto r = run(n.d.node(), "save id=1," + n.file("s.plt") + "\n");
  EXPECT_EQ(r[1], check("Cannot save active job!"));
  EXPECT_FALSE(vktest::file_exists(n.file("s.plt")));
}

// DELETE's question for one job: the QUEUE line and the question, with no
// empty line before them.
std::string queue_line(const std::string& q, const std::string& name, const std::string& id) {
  // Each resize pads with blanks up to the next fixed column: NAME starts at offset 26 and ID at
  // offset 51. The name itself has 19 columns, from 32 to 50, enough for the 16 characters a job
  // name may have.
  std::string s = "QUEUE: " + q;
  s.resize(26, ' ');
  s += "NAME: " + name;
  s.resize(51, ' ');
  s += "ID: " + id;
  return line(s) + line("DELETE?   (Y/N/S/G)");
}

TEST(CmdJobDelete, AnswersYNSG) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(700));
  const std::string a = n.file("a.plt");
  run(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + a +
                      ",nam=j1\nadd q1," + a + ",nam=j2\nadd q2," + a + ",nam=j3\nadd q2," + a + ",nam=j4\n");
  // The first DELETE keeps J1, removes J2 and stops at J3, so J1, J3 and J4 remain. The second
  // removes J3 and J4 from Q2. The third therefore meets only J1, and the fourth finds nothing.
  // Changing one answer shifts what all later commands see.
  const auto r = run(n.d.node(), "delete\nn\nx\ny\ng\nn\ns\ndelete q2\ng\ny\ndelete\ny\ndelete nam=zz\n");
  const std::string q1j1 = queue_line("Q1", "J1", "   1");
  const std::string q1j2 = queue_line("Q1", "J2", "   2");
  const std::string q2j3 = queue_line("Q2", "J3", "   3");
  // N, an unknown answer (asked again), Y, then G and N (asked again), S.
  EXPECT_EQ(r[1], q1j1 + q1j2 + q1j2 + q2j3 + line("DELETE ALL ?  (Y/N)") + q2j3 +
                      check("    1 JOBS WERE DELETED"));
  // G and Y delete this job and all the following ones without asking.
  EXPECT_EQ(r[2], q2j3 + line("DELETE ALL ?  (Y/N)") + check("DELETE NAME=J4                 ID=   4") +
                      check("    2 JOBS WERE DELETED"));
  EXPECT_EQ(r[3], q1j1 + check("    1 JOBS WERE DELETED"));
  EXPECT_EQ(r[4], check("NO JOBS WERE FOUND THAT MATCH THE COMMAND TEMPLATE"));
  // S at the first question prints neither a count nor the no-match line.
  run(n.d.node(), "add q1," + a + ",nam=j5\n");
  // All four earlier jobs are gone by now, yet the new job gets id 5: ids are not reused when the
  // queues become empty.
  const auto s = run(n.d.node(), "delete\ns\n");
  EXPECT_EQ(s[1], queue_line("Q1", "J5", "   5")) << "ids follow the last one given";
}

TEST(CmdJobModify, FoundThroughTheAllQueueSearch) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(700));
  const std::string a = n.file("a.plt");
  run(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + a +
                      ",nam=j1\nadd q2," + a + ",nam=j2,ho\n");
  // Job 2 sits in Q2 while the command names Q1, so the change succeeds only because the search
  // goes on through the other queues. The second command has a name but no id, and the id is what
  // MODIFY requires.
  const auto r =
      run(n.d.node(), "modify q1,id=2,nam=new,re,pr=9,me=4,co=2\nmodify q1,nam=x\nmodify id=77\nfull q2\n");
  EXPECT_EQ(r[1], "");
  EXPECT_EQ(r[2], check("Command requires parameter(s)!"));
  EXPECT_EQ(r[3], check("Job was not found!"));
  // RE released the held job, so the last column shows place 1 instead of Held; the others read
  // media 4, priority 9 and copies 2.
  EXPECT_NE(r[4].find("\n"
                      "  NEW                 2      4     9    2     1"),
            std::string::npos)
      << r[4];
}

// The throttle keeps J1 active through both MOVE runs. The first run has nothing else to move; the
// second has two waiting jobs beside the active one.
TEST(CmdJobMove, SameQueueActiveJobAndCounts) {
  Node n({"--throttle", "20"});
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(2048));
  const std::string a = n.file("a.plt");
  run(n.d.node(),
      qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + a + ",nam=j1\nstart q1\n");
  brief_until(n.d.node(), "Active");
  const auto r = run(n.d.node(), "move q1,q1\nmove q1,q2\nmove q1\nmove\nplot move\nmove q1,q2,nam=zz\n");
  EXPECT_EQ(r[1], check("Error - The from and to plot queues must be different."));
  // With J1 as the only job, skipping it leaves no candidate, so the no-match line and a count of
  // zero follow the refusal.
  EXPECT_EQ(r[2], check("An active job cannot be moved!") +
                      check("No jobs were found that match the next job template!") +
                      check("0 JOB(S) WERE MOVED"));
  EXPECT_EQ(r[3], check("Second queue name required!"));
  EXPECT_EQ(r[4], "\n Command Not Recognized: MOVE    \n\n\n");
  EXPECT_EQ(r[5], "");
  EXPECT_EQ(r[6], check("Job was not found!"));
  run(n.d.node(), "add q1," + a + ",nam=j2\nadd q1," + a + ",nam=j3\n");
  const auto m = run(n.d.node(), "move q1,q2\nbrief q2\n");
  // The active job is reported and passed over without ending the walk: J2 and J3 behind it still
  // move, and the no-match line does not appear.
  EXPECT_EQ(m[1], check("An active job cannot be moved!") + check("2 JOB(S) WERE MOVED"));
  EXPECT_NE(m[2].find("2 job(s) entered in this queue."), std::string::npos) << m[2];
}

// An operand the template parser refuses sets no job id (SAVE) and no target
// queue (MOVE, COPY): the parser's own message, then the missing operand's.
TEST(CmdJobOperands, RefusedOperandThenTheMissingOne) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(700));
  run(n.d.node(),
      qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + n.file("a.plt") + "\n");
  const std::string direct_too_long = "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR ID  IS  4\n\n\n";
  const std::string direct_name_long = "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR NAM IS 16\n\n\n";
  const std::string direct_unknown = "\n PARAMETER NOT RECOGNIZED: NUMBER\n\n\n";
  const std::string no_id = check("Command requires parameter(s)!");
  const std::string no_target = check("Second queue name required!");
  struct Case {
    std::string command;
    std::string expected;
  };
  // An id may have 4 characters and a name 16; "abcdefghijklmnopq" has 17. Written as NAM= it
  // draws the parser's message, but as a bare operand it is dropped silently and only the missing
  // operand is reported. In the last case both queues are known, so the parser's message stands
  // alone.
  const std::vector<Case> cases = {
      {"save id=12345," + n.file("s1.plt"), direct_too_long + no_id},
      {"save number=3," + n.file("s2.plt"), direct_unknown + no_id},
      {"save abcdefghijklmnopq," + n.file("s3.plt"), no_id},
      {"move q1,abcdefghijklmnopq", no_target},
      {"move q1,nam=abcdefghijklmnopq", direct_name_long + no_target},
      {"copy q1,number=3", direct_unknown + no_target},
      {"move q1,q2,number=3", direct_unknown},
  };
  std::string input;
  for (const Case& c : cases) input += c.command + "\n";
  const auto r = run(n.d.node(), input + "brief q1\n");
  // Index 0 of r is the start-up banner, so case k is answered in r[k + 1] and the closing BRIEF
  // in r[cases.size() + 1].
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(r[k + 1], cases[k].expected) << cases[k].command;
  // The job must still be in Q1: the last MOVE names two valid queues, and its bad operand has to
  // stop the move altogether.
  EXPECT_NE(r[cases.size() + 1].find("1 job(s) entered in this queue."), std::string::npos);
  EXPECT_FALSE(vktest::file_exists(n.file("s1.plt")));
}

// A leading HOLD is a release word only for ADD; elsewhere it names a queue.
TEST(CmdJobOperands, LeadingReleaseWordIsAQueueNameOutsideAdd) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(700));
  // Here the queue dialogue runs in the same session and counts as command 1, which is why the ADD
  // is answered in r[2].
  const auto r = run(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + "add q1," + n.file("a.plt") +
                                     ",hold,nam=x\ndelete hold,nam=x\nmodify hold,id=1\nbrief q1\n");
  EXPECT_EQ(r[2], added("   1"));
  EXPECT_EQ(r[3], check("HOLD is not defined as a queue on the plot node!"));
  EXPECT_EQ(r[4], check("HOLD is not defined as a queue on the plot node!"));
  // The job is unchanged by the two refused commands. BRIEF prints only name, id, priority and
  // state, without the media and copies columns of FULL.
  EXPECT_NE(r[5].find("\n  X                   1    50  Held"), std::string::npos) << r[5];
}

TEST(CmdJobCopy, RemoteNodeIsRefused) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  vktest::write_file(n.file("a.plt"), plot_bytes(700));
  run(n.d.node(),
      qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + n.file("a.plt") + "\n");
  // The daemon's node name is not this machine's host name, so qadmin takes the plot node for a
  // remote one although both run here.
  const auto r = run(n.d.node(), "copy q1,q2\n");
  EXPECT_EQ(r[1], check("Remote copy has not been implemented, use SAVE and ADD!"));
}

using vkpeer::loopback_up;

// COPY works only when the plot node is this workstation: in a network and
// UTS namespace of its own the host name is set to the daemon's node name.
TEST(CmdJobCopy, LocalNodeInItsOwnNamespace) {
  // The namespaces and the host name are changed in a child, which leaves the test process and the
  // real host name alone. The child only prints its results; the parent does the checking, because
  // expectations that fail in a child process would not count there.
  auto r = vktest::run_in_child_alone([] {
    // A new network namespace starts with its loopback interface down, so it has to be raised
    // before the daemon and qadmin can talk over it.
    if (::unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || !loopback_up()) {
      std::printf("SKIP");
      return;
    }
    // Created after unshare, so that the daemon runs inside the new network namespace together
    // with the qadmin runs below.
    Node n;
    if (!n.d.ok()) {
      std::printf("NODAEMON %s", n.d.log().c_str());
      return;
    }
    const std::string node = n.d.node();
    // The name is known only once the daemon is up, so the host is renamed to match it afterwards,
    // and before the first qadmin run.
    if (::sethostname(node.data(), node.size()) != 0) {
      std::printf("SKIP");
      return;
    }
    const std::string data = plot_bytes(1100);
    vktest::write_file(n.file("a.plt"), data);
    run(node, qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()) + "add q1," + n.file("a.plt") +
                  ",nam=c1\nadd q1," + n.file("a.plt") + ",nam=c2\n");
    // The originals have ids 1 and 2, so the copies get 3 and 4. Saving id 3 proves that the copy
    // has its own readable data, again filled up to whole blocks: 1100 bytes become 1536.
    const auto c = run(node, "copy q1,q2\nsave id=3," + n.file("s.plt") + "\nbrief q2\n");
    std::string padded = data;
    padded.resize(1536, '\0');
    // Four parts in distinct brackets: the COPY output, the listing of Q2, 1 if the saved file
    // matches, and whatever SAVE printed.
    std::printf("[%s]{%s}(%d)<%s>", c[1].c_str(), c[3].c_str(),
                vktest::read_file(n.file("s.plt")) == padded ? 1 : 0, c[2].c_str());
  });
  if (r.out == "SKIP") GTEST_SKIP() << "needs root for a network and UTS namespace of its own";
  // If the child printed no brace, as after NODAEMON, find returns npos and substr yields the
  // whole text, so the failure message shows the daemon's log.
  EXPECT_EQ(r.out.substr(0, r.out.find('{')),
            "[" + added("   3") + added("   4") + check("2 JOB(S) WERE COPIED") + "]");
  EXPECT_NE(r.out.find("2 job(s) entered in this queue."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1)"), std::string::npos) << r.out;
}

}  // namespace

// Scripted peers: replies a real daemon cannot give (a job id above 9999,
// a connection lost in the middle of a job walk).
namespace {

using vktest::CmdLine;
using vktest::run_in_child_alone;

// Builds the text a daemon would send for a queue with the given name, using the program's own
// encoder. The name is copied without a length check and must fit the record's name field; the
// buffer is then cut to the encoded length.
std::string queue_reply(const std::string& name) {
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), name.data(), name.size());
  QueueStatus s{};
  std::string out(4096, '\0');
  out.resize(static_cast<std::size_t>(pq_encode_queue_reply(out.data(), 4096, q, 1, s)));
  return out;
}

// The counterpart for one job record, marked as released. The id may exceed 9999, which is what
// the tests of the four-character display rely on; the name must fit its field here too.
std::string job_reply(const std::string& name, int id) {
  JobRecord j{};
  std::memcpy(j.job_name.data(), name.data(), name.size());
  j.job_id = id;
  j.released = 1;
  std::string out(4096, '\0');
  out.resize(static_cast<std::size_t>(pq_encode_job_reply(out.data(), 4096, j, 1, 1, 1)));
  return out;
}

// Runs one command routine against the peer; prints "<status>" after it.
std::string run_routine(vkpeer::FakePeer& peer, const std::function<void(int&)>& routine) {
  auto r = run_in_child_alone([&] {
    vkpeer::Connection c(peer);
    int st = 0;
    routine(st);
    std::printf("<%d>", st);
  });
  // The peer has to be joined before a caller reads codes() or texts(), so that the recording is
  // complete.
  peer.join();
  return r.out;
}

TEST(CmdJobPeer, JobWalkLostConnectionIsReported) {
  using vkpeer::hang_up;
  using vkpeer::ok;
  struct Case {
    const char* line;
    int routine;  // 611 delete, 613 modify, 614 move, 621 save
    std::vector<vkpeer::Reply> script;
    std::string out;
  };
  const std::string m3 = check("Error occurred while accessing the plot.queues file!");
  // Each script ends where the routine asks for its first job. A command that names its queue
  // fetches it once to check it and again for the walk, so DELETE,Q1 needs two queue replies and
  // DELETE alone one; MOVE also checks its target. The SAVE path lies in a missing directory, yet
  // the lost connection is what gets reported, so the job is looked up before the output file
  // matters.
  const Case cases[] = {
      {"DELETE,Q1,", 611, {ok(queue_reply("Q1")), ok(queue_reply("Q1")), hang_up()}, m3},
      {"DELETE,", 611, {ok(queue_reply("Q1")), hang_up()}, m3},
      {"MODIFY,ID=1,", 613, {ok(queue_reply("Q1")), hang_up()}, m3},
      {"MOVE,Q1,Q2,",
       614,
       {ok(queue_reply("Q1")), ok(queue_reply("Q2")), ok(queue_reply("Q1")), hang_up()},
       m3},
      {"SAVE,ID=1,/nonexistent/s.plt,", 621, {ok(queue_reply("Q1")), hang_up()}, m3},
  };
  for (const Case& c : cases) {
    vkpeer::FakePeer peer(c.script);
    const std::string out = run_routine(peer, [&](int& st) {
      const CmdLine l(c.line);
      // The routines take the offset of the first comma, just behind the command word: 6 for
      // DELETE and MODIFY, 4 for MOVE and SAVE.
      const int pos = static_cast<int>(std::string(c.line).find(','));
      switch (c.routine) {
        case 611:
          pq611_(l.text, l.n, pos, st);
          break;
        case 613:
          pq613_(l.text, l.n, pos, st);
          break;
        case 614: {
          const int move = 1;
          pq614_(l.text, l.n, pos, move, st);
          break;
        }
        default:
          pq621_(l.text, l.n, pos, st);
          break;
      }
    });
    // Only the console text is compared; the status that run_routine appends after the last "<" is
    // cut off.
    EXPECT_EQ(out.substr(0, out.rfind('<')), c.out) << c.line;
  }
}

// A new job id of 12345 prints as its last four characters, and the blocks
// go out as 512 bytes with the part past the end of the file zero; a job
// added without attributes has media 1, priority 50, copies 1, released 1.
TEST(CmdJobPeer, AddShowsTheLastFourDigitsOfTheId) {
  vktest::ScopedTempDir t;
  const std::string data = vktest::plot_bytes(700);
  vktest::write_file(t.file("a.plt"), data);
  // One reply for each expected request, in order. The last one answers the request that adds the
  // job, and its status 12345 is the new id, which the routine also hands back as its own status.
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(" 5 R0001 "), vkpeer::ok(), vkpeer::ok(),
                         vkpeer::ok(), vkpeer::st(12345)});
  const std::string out = run_routine(peer, [&](int& st) {
    const CmdLine l("ADD,Q1," + t.file("a.plt") + ",");
    pq620_(l.text, l.n, 3, st);
  });
  EXPECT_EQ(out, added("2345") + "<12345>");
  // 700 bytes need two blocks, hence 18 twice; a file of up to 512 bytes would send it once.
  EXPECT_EQ(peer.codes(), (std::vector<int>{35, 15, 18, 18, 19, 24}));
  const auto texts = peer.texts();
  // Fatal on purpose: the lines below index texts[3] and texts[5], which must exist.
  ASSERT_EQ(texts.size(), 6u);
  // The second block holds the remaining 700 - 512 = 188 bytes and 324 zeros, 512 in all.
  EXPECT_NE(texts[3].find(data.substr(512) + std::string(324, '\0')), std::string::npos);
  EXPECT_NE(texts[5].find(" 1 50 1 1 "), std::string::npos) << texts[5];
}

// The same id in DELETE's question and in the deletion request.
TEST(CmdJobPeer, DeleteShowsAndSendsFourCharacters) {
  // The final reply, status -1 to the request for the next job, ends the walk, and the count is
  // printed after it.
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(queue_reply("Q1")),
                         vkpeer::ok(job_reply("BIG", 12345)), vkpeer::ok(), vkpeer::st(-1, " 0 ")});
  auto r = run_in_child_alone(
      [&] {
        vkpeer::Connection c(peer);
        const CmdLine l("DELETE,Q1,");
        int st = 0;
        pq611_(l.text, l.n, 6, st);
      },
      "y\n");
  peer.join();
  EXPECT_EQ(r.out, queue_line("Q1", "BIG", "2345") + check("    1 JOBS WERE DELETED"));
  EXPECT_EQ(peer.codes(), (std::vector<int>{35, 35, 25, 29, 26}));
  ASSERT_EQ(peer.texts().size(), 5u);
  // The fourth request is the deletion, and it carries the shortened id that the question showed.
  EXPECT_NE(peer.texts()[3].find("2345"), std::string::npos);
}

// A local write refused half-way (a file size limit of one block): the
// line, the file specification in 132 columns after a line end, message 27; the
// job file is closed (kept) and the partial output file deleted.
TEST(CmdJobPeer, SaveWriteFailureShowsTheSpecification) {
  vktest::ScopedTempDir t;
  // A block reply gives its byte count ahead of the bytes. The same block is sent twice: the first
  // fills the output file up to the limit and the second can no longer be written.
  const std::string block = " 512 " + vktest::plot_bytes(512) + " ";
  vkpeer::FakePeer peer({vkpeer::ok(queue_reply("Q1")), vkpeer::ok(job_reply("J1", 1)), vkpeer::ok(),
                         vkpeer::ok(block), vkpeer::ok(block), vkpeer::ok()});
  const std::string spec = t.file("s.plt");
  const std::string out = run_routine(peer, [&](int& st) {
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with an error instead, and the routine gets to report it.
    // Both settings apply only to the child that run_routine starts.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{512, 512};
    setrlimit(RLIMIT_FSIZE, &lim);
    const CmdLine l("SAVE,ID=1," + spec + ",");
    pq621_(l.text, l.n, 4, st);
  });
  std::string shown = spec;
  shown.resize(132, ' ');
  EXPECT_EQ(out.substr(0, out.rfind('<')),
            line("ERROR WRITING TO FILE") + E + line(shown) + check("Could not write to output file!"));
  // Two reads, then 19: after the failed write no third block is requested, but the job file on
  // the daemon is still closed.
  EXPECT_EQ(peer.codes(), (std::vector<int>{36, 25, 16, 17, 17, 19}));
  EXPECT_FALSE(vktest::file_exists(spec));
}

}  // namespace
