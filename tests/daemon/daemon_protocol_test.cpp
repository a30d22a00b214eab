// Protocol-level tests of every request the client sends, against the real
// daemon through the stream codec.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon_client.h"
#include "fake_peer.h"
#include "test_support.h"

using namespace vdtest;

namespace {

// Runs a daemon as a process and talks to it over client connections, checking the status of
// replies and the fields decoded from them. The fixture owns one daemon per test, so job ids,
// queues and settings start fresh, and session() opens the logged-in connection that most tests
// work through. The daemon keeps state for a connection: the queue fetched last, the selection of
// the first-job request and the transfer in progress. That is why a get_queue comes before
// first_job or modify_queue. Negative statuses are refusals or the end of a walk; an upload
// answers the new job's id.
class DaemonProtocol : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a daemon that did
  // not start.
  void SetUp() override { ASSERT_TRUE(d.ok()) << d.log(); }
  void TearDown() override {
    // The daemon is a member of the fixture and is still there in TearDown, so its log can be read
    // before it is destroyed.
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  // A logged-in connection.
  std::unique_ptr<Client> session() {
    // Checked with EXPECT because ASSERT needs a function returning void. After a failed login the
    // caller still gets a client, and its own requests then fail.
    auto c = std::make_unique<Client>(d.port());
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->login(), 0);
    return c;
  }
  // --verbose: the log keeps the per-session login lines (debug level).
  vktest::Daemon d{{"--verbose"}};
};

// Takes the name up to its first zero byte, and reads no more than 132 characters when there is
// none.
std::string name_of(const QueueProfile& p) {
  return std::string(p.queue_name.data(), strnlen(p.queue_name.data(), 132));
}

}  // namespace

TEST_F(DaemonProtocol, LoginChecksTheClientVersion) {
  Client c(d.port());
  EXPECT_EQ(c.login("VKv9.0p1"), -4);
  // Not logged in: requests are refused.
  EXPECT_EQ(c.request(PQ_REQ_FIRST_QUEUE, ""), -1);
  // The same connection logs in after its refusal, so a wrong version does not end the connection.
  EXPECT_EQ(c.login(), 0);
  // The reply block announces how many block requests may be in flight.
  int n = -1;
  char block[32] = {};
  xiDeStream(c.text(), c.text_len(), psCmd[PQ_REQ_LOGIN].decode, &n, block, 32);
  // When decoding leaves n at -1 the length becomes 0, and the comparison fails cleanly instead of
  // building a string of a huge size.
  EXPECT_EQ(std::string(block, static_cast<std::size_t>(std::max(n, 0))), "VIRADER WINDOW=64");
  EXPECT_EQ(c.logout(), 0);
}

TEST_F(DaemonProtocol, AcceptedVersionsAreASetting) {
  // The option replaces the accepted versions and does not add to them: the version that login()
  // sends by default, good for the fixture's daemon, gets -4 here.
  vktest::Daemon other({"--accept-version", "VKv11.0"});
  ASSERT_TRUE(other.ok());
  Client c(other.port());
  EXPECT_EQ(c.login(), -4);
  EXPECT_EQ(c.login("VKv11.0"), 0);
}

TEST_F(DaemonProtocol, ProbeGetsNoReplyAndVersionAnswersNonNt) {
  auto c = session();
  ASSERT_TRUE(c->send_only(PQ_REQ_PROBE));
  // The next reply belongs to the version request, not to the probe.
  ASSERT_EQ(c->request(PQ_REQ_VERSION, ""), 0);
  int version = 0, revision = -1;
  xiDeStream(c->text(), c->text_len(), psCmd[PQ_REQ_VERSION].decode, &version, &revision);
  EXPECT_FALSE(pq_is_nt_server(version));

  // The same request to a daemon started with --nt-server must give exactly 14, while the default
  // daemon only has to answer a version that pq_is_nt_server rejects.
  vktest::Daemon nt({"--nt-server"});
  ASSERT_TRUE(nt.ok());
  Client n(nt.port());
  ASSERT_EQ(n.login(), 0);
  ASSERT_EQ(n.request(PQ_REQ_VERSION, ""), 0);
  xiDeStream(n.text(), n.text_len(), psCmd[PQ_REQ_VERSION].decode, &version, &revision);
  EXPECT_EQ(version, 14);
}

TEST_F(DaemonProtocol, QueueFetchStatusesOnAnEmptyNode) {
  auto c = session();
  EXPECT_EQ(first_queue(*c).status, -1);
  EXPECT_EQ(next_queue(*c, 0).status, -1);
  // Two kinds of not found: -2 while the node has no queue at all, and -1 once it has queues but
  // none of that name, as for Q2 below after Q1 was added.
  EXPECT_EQ(get_queue(*c, "Q1").status, -2);
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  EXPECT_EQ(get_queue(*c, "Q2").status, -1);
  EXPECT_EQ(get_queue(*c, "Q1").status, 0);
}

TEST_F(DaemonProtocol, QueuesAreWalkedInNameOrderWithOneBasedCursors) {
  auto c = session();
  // Added out of name order, so that a walk in order of creation would fail the check.
  for (const char* n : {"QB", "QA", "QC"}) ASSERT_EQ(add_queue(*c, make_profile(n, 3, "", "/tmp")), 0);
  std::vector<std::string> seen;
  QueueReply r = first_queue(*c);
  EXPECT_EQ(r.index, 1);
  while (r.status == 0) {
    seen.push_back(name_of(r.profile));
    // The index of one reply is the cursor of the next request: QA comes with 1, and next_queue
    // with 1 gives QB. Past QC the status is -1, which ends the loop.
    r = next_queue(*c, r.index);
  }
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"QA", "QB", "QC"}));
}

TEST_F(DaemonProtocol, QueueProfileRoundTripsFieldByField) {
  auto c = session();
  QueueProfile p = make_profile("PLOTQ", 5, "/DEV/TTYS0", "/TMP/OUT", "LASER1", "/DEV/CONSOLE");
  std::memcpy(p.plotter_switches.data(), "A B C", 5);
  std::memcpy(p.message_interval.data(), "15", 2);
  p.pens = 12;
  p.distance = 255;
  p.density = 6250;
  p.horizontal_max = 1000;
  p.vertical_max = 2000;
  p.steps_per_inch = 1016;
  p.optimization = 3;
  ASSERT_EQ(add_queue(*c, p), 0);
  QueueReply r = get_queue(*c, "PLOTQ");
  ASSERT_EQ(r.status, 0);
  // Compares raw bytes up to the spare field, so what follows the end of a text inside its field
  // must come back unchanged too. The spare part is left out.
  EXPECT_EQ(std::memcmp(&r.profile, &p, offsetof(QueueProfile, spare)), 0);
  EXPECT_EQ(r.qs.despooler_up, 0);
  EXPECT_EQ(r.qs.closed, 0);
  EXPECT_EQ(r.qs.autorun, 0);
}

TEST_F(DaemonProtocol, QueueAddValidatesWhatTheDaemonOwns) {
  vktest::Daemon small({"--max-queues", "2"});
  ASSERT_TRUE(small.ok());
  Client c(small.port());
  ASSERT_EQ(c.login(), 0);
  struct Case {
    const char* name;
    // The order matters. The three bad names come first and must not use up a place under the
    // limit of 2, the second Q1 is a duplicate, and Q3 is a good name refused only because Q1 and
    // Q2 fill the node.
    bool ok;
  } cases[] = {{"", false},  {"A,B", false}, {"TOOLONGQUEUENAME1", false}, {"Q1", true}, {"Q1", false},
               {"Q2", true}, {"Q3", false}};
  for (const auto& k : cases) {
    int st = add_queue(c, make_profile(k.name, 3, "", "/tmp"));
    EXPECT_EQ(st == 0, k.ok) << "queue name '" << k.name << "' status " << st;
  }
}

TEST_F(DaemonProtocol, ModifyAppliesToTheQueueFetchedLastAndRenames) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q2", 3, "", "/tmp")), 0);
  // No queue fetched yet on this connection.
  EXPECT_LT(modify_queue(*c, make_profile("Q1", 2, "", "", "LP")), 0);
  ASSERT_EQ(get_queue(*c, "Q1").status, 0);
  // The refused rename must also leave the connection's queue as it was: the next modify has no
  // new fetch before it and still acts on Q1.
  EXPECT_LT(modify_queue(*c, make_profile("Q2", 2, "", "", "LP")), 0) << "rename onto an existing queue";
  EXPECT_EQ(modify_queue(*c, make_profile("Q9", 2, "", "", "LP")), 0);
  // The old name must be gone, which shows a rename and not a copy under the name Q9.
  EXPECT_EQ(get_queue(*c, "Q1").status, -1);
  QueueReply r = get_queue(*c, "Q9");
  ASSERT_EQ(r.status, 0);
  EXPECT_STREQ(r.profile.output_mode.data(), "2");
  EXPECT_STREQ(r.profile.system_queue.data(), "LP");
}

TEST_F(DaemonProtocol, NextJobTemplateClosedFlagAndNodeWideFields) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q2", 3, "", "/tmp")), 0);
  // Job ids travel as four characters, right-aligned with spaces and without a terminator, so 12
  // is sent as "  12". The lengths 16 and 4 go with the fields in the request.
  char n[16] = {}, id[4] = {' ', ' ', '1', '2'};
  std::memcpy(n, "PLOT1", 5);
  EXPECT_EQ(c->request(PQ_REQ_SET_NJT, psCmd[PQ_REQ_SET_NJT].encode, "Q1", 16, n, 4, id, 3, 7), 0);
  EXPECT_EQ(c->request(PQ_REQ_SET_CLOSED, psCmd[PQ_REQ_SET_CLOSED].encode, "Q1", 1), 0);
  // This request and the next name no queue. The loop below checks that both Q1 and Q2 took the
  // values.
  EXPECT_EQ(c->request(PQ_REQ_SET_DIR, psCmd[PQ_REQ_SET_DIR].encode, "/PLOTS/OUT"), 0);
  EXPECT_EQ(c->request(PQ_REQ_SET_MCL, psCmd[PQ_REQ_SET_MCL].encode, "/DEV/TTY9"), 0);
  QueueReply r = get_queue(*c, "Q1");
  ASSERT_EQ(r.status, 0);
  EXPECT_STREQ(r.profile.njt_name.data(), "PLOT1");
  EXPECT_EQ(std::string(r.profile.njt_id.data(), 4), "  12");
  EXPECT_EQ(r.profile.njt_media, 3);
  EXPECT_EQ(r.profile.njt_priority, 7);
  EXPECT_EQ(r.qs.closed, 1);
  for (const char* q : {"Q1", "Q2"}) {
    QueueReply s = get_queue(*c, q);
    EXPECT_STREQ(s.profile.directory.data(), "/PLOTS/OUT") << q;
    EXPECT_STREQ(s.profile.message_line.data(), "/DEV/TTY9") << q;
  }
  // A closed queue takes no new job.
  EXPECT_LT(upload(*c, "Q1", plot_data(600)), 0);
  // Opening the queue again lets the same upload through, so the refusal before it came from the
  // closed flag alone.
  EXPECT_EQ(c->request(PQ_REQ_SET_CLOSED, psCmd[PQ_REQ_SET_CLOSED].encode, "Q1", 0), 0);
  EXPECT_GT(upload(*c, "Q1", plot_data(600)), 0);
}

TEST_F(DaemonProtocol, UploadSubmitListAndSaveAJob) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  // One byte more than two blocks of 512, so the upload needs a third block that is nearly empty.
  std::string data = plot_data(1025);
  int id = upload(*c, "Q1", data, {"PLOT1", 2, 60, 3, 1, "a comment"});
  EXPECT_EQ(id, 1);
  // first_job names no queue; it works on the one this fetch selected.
  ASSERT_EQ(get_queue(*c, "Q1").status, 0);
  JobReply j = first_job(*c);
  ASSERT_EQ(j.status, 0);
  EXPECT_EQ(j.count, 1);
  EXPECT_EQ(j.cursor, 1);
  EXPECT_EQ(j.job.job_id, 1);
  EXPECT_STREQ(j.job.job_name.data(), "PLOT1");
  EXPECT_STREQ(j.job.comment.data(), "a comment");
  EXPECT_EQ(j.job.media, 2);
  EXPECT_EQ(j.job.priority, 60);
  EXPECT_EQ(j.job.copies, 3);
  EXPECT_EQ(j.job.released, 1);
  EXPECT_EQ(j.job.active, 0);
  // The job file specification is usable by the client's file layer and
  // readable directly: it holds the uploaded blocks.
  std::string spec(j.job.job_file.data(), strnlen(j.job.job_file.data(), 132));
  // rfind with position 0 matches only at the start, so this checks that the path begins with the
  // data folder.
  EXPECT_EQ(spec.rfind(d.data_dir(), 0), 0u) << spec;
  // Shorter than the 132 characters read from the field, so there is room for the terminator.
  EXPECT_LT(spec.size(), 132u);
  // The daemon stores whole blocks: 1025 bytes take 3 blocks of 512, which is 1536, and the last
  // 511 bytes are zeros.
  std::string padded = data + std::string(1536 - data.size(), '\0');
  EXPECT_EQ(vktest::read_file(spec), padded);
  EXPECT_EQ(next_job(*c, j.cursor).status, -1);
  std::string saved;
  // -23 is the status of a read at the end of the file, so here it means that the whole file was
  // read.
  EXPECT_EQ(download(*c, "Q1", id, saved), -23);
  EXPECT_EQ(saved, padded);
  // Just past the largest job file the read answers the end, as a client
  // saving a file of that size asks; beyond it the request is refused.
  ASSERT_EQ(c->request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, "Q1", id, 1, 2034), 0);
  EXPECT_EQ(c->request(PQ_REQ_READ, psCmd[PQ_REQ_READ].encode, pqw::kMaxJobBlocks, 512), -23);
  EXPECT_EQ(c->request(PQ_REQ_READ, psCmd[PQ_REQ_READ].encode, pqw::kMaxJobBlocks + 1, 512), -1);
  ASSERT_EQ(c->request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 0), 0);
  // Opening a job of another queue, or one that does not exist, fails.
  EXPECT_LT(c->request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, "Q1", 77, 1, 2034), 0);
}

// A job sent without a name must be listed with an empty one, not with a name made up by the
// daemon.
TEST_F(DaemonProtocol, JobWithoutNameKeepsAnEmptyName) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_GT(upload(*c, "Q1", plot_data(512), {"", 1, 50, 1, 1, ""}), 0);
  auto jobs = list_jobs(*c, "Q1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "");
}

TEST_F(DaemonProtocol, DiscardedAndUnsubmittedUploadsLeaveNothing) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(c->request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034), 0);
  char remote[140] = {};
  xiDeStream(c->text(), c->text_len(), psCmd[PQ_REQ_CREATE].decode, remote, 140);
  // The create reply carries the full path of the upload file. The daemon runs on this machine, so
  // the test can look at the file itself.
  EXPECT_TRUE(vktest::file_exists(remote)) << remote;
  char block[512] = {};
  EXPECT_EQ(c->request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block), 0);
  // Closing with 1 discards the upload, and the file must be gone by the time the reply arrives,
  // so the check below does not wait.
  EXPECT_EQ(c->request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, 1), 0);
  EXPECT_FALSE(vktest::file_exists(remote));
  // Submit without a closed job file is refused.
  char name[16] = {}, comment[44] = {};
  EXPECT_LT(c->request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, "Q1", 16, name, 44, comment, 1, 50, 1, 1),
            0);
  // A connection that ends mid-upload leaves no file behind.
  {
    // The client lives in this block only; leaving it ends the connection with the file still open
    // for writing.
    Client t(d.port());
    ASSERT_EQ(t.login(), 0);
    ASSERT_EQ(t.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034), 0);
    xiDeStream(t.text(), t.text_len(), psCmd[PQ_REQ_CREATE].decode, remote, 140);
    EXPECT_EQ(t.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, 0, 512, 512, block), 0);
  }
  // Polled, since no reply tells when the daemon has noticed the closed connection and removed the
  // file.
  EXPECT_TRUE(wait_for([&] { return !vktest::file_exists(remote); }));
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  // Create for a queue that does not exist.
  EXPECT_LT(c->request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "NOPE", 3, 2034), 0);
}

TEST_F(DaemonProtocol, JobIdsFollowTheLastOneGivenNotTheFreedOnes) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(upload(*c, "Q1", plot_data(512)), i);
  char id2[4] = {' ', ' ', ' ', '2'}, id4[4] = {' ', ' ', ' ', '4'};
  // Deleting 4 and then 2 leaves jobs 1 and 3. Taking the highest id in use plus one would give 4
  // and filling the first gap would give 2; the next upload must get 5 instead.
  EXPECT_EQ(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, id4), 0);
  EXPECT_EQ(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, id2), 0);
  EXPECT_EQ(upload(*c, "Q1", plot_data(512)), 5) << "the deleted last id is not given again";
  EXPECT_EQ(upload(*c, "Q1", plot_data(512)), 6);
  // Deleting a job that is not there.
  EXPECT_LT(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, "  99"), 0);
}

TEST_F(DaemonProtocol, JobOrderTemplateMatchAndSelection) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  // The values are name, media, priority, copies, released and comment. B leads with priority 70,
  // A and D tie at 50 and keep their order of submission, and C is held, which gives 2, 1, 4, 3.
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"B", 2, 70, 1, 1, ""}), 2);
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"C", 1, 50, 1, 0, ""}), 3);
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"D", 2, 50, 1, 1, ""}), 4);
  auto ids = [](const std::vector<Listed>& v) {
    std::vector<int> out;
    for (auto& l : v) out.push_back(l.id);
    return out;
  };
  // Released jobs by priority, then submission order; held jobs last.
  EXPECT_EQ(ids(list_jobs(*c, "Q1")), (std::vector<int>{2, 1, 4, 3}));
  // A next job template (media 2) brings its released matches to the front.
  char none16[16] = {}, none4[4] = {};
  // Empty name and id and priority 0 put no condition on a job, so media 2 alone decides: B and D
  // match and move ahead of A, while C stays last.
  ASSERT_EQ(c->request(PQ_REQ_SET_NJT, psCmd[PQ_REQ_SET_NJT].encode, "Q1", 16, none16, 4, none4, 2, 0), 0);
  auto l = list_jobs(*c, "Q1");
  EXPECT_EQ(ids(l), (std::vector<int>{2, 4, 1, 3}));
  std::vector<int> match;
  for (auto& j : l) match.push_back(j.match);
  EXPECT_EQ(match, (std::vector<int>{1, 1, 0, 0}));
  // The selection of the first-job request stays for the next-job requests.
  ASSERT_EQ(get_queue(*c, "Q1").status, 0);
  // Selects media 1, which only jobs 1 and 3 have. The count in the reply is still 4, since it
  // counts the jobs of the queue and not the selected ones.
  JobReply r = first_job(*c, "", "", 1);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.job.job_id, 1);
  EXPECT_EQ(r.count, 4);
  r = next_job(*c, r.cursor);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.job.job_id, 3);
  EXPECT_EQ(next_job(*c, r.cursor).status, -1);
  r = first_job(*c, "D");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.job.job_id, 4);
  // The id is selected in its four-character form, here with three spaces before the digit.
  r = first_job(*c, "", "   2");
  EXPECT_EQ(r.job.job_id, 2);
  r = first_job(*c, "NOSUCH");
  EXPECT_EQ(r.status, -1);
  // The count is filled in even when no job fits the selection.
  EXPECT_EQ(r.count, 4);
}

// Next-job requests sent together, before any reply is read, are answered
// in order, each as it is when sent alone, and every reply arrives (the
// daemon writes the replies it holds back once no request is waiting).
TEST_F(DaemonProtocol, NextJobRequestsSentAheadAreAnsweredInOrder) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"J", 1 + i % 2, 50, 1, 1, ""}), i + 1);
  // Media 0 selects all six jobs; media 2 selects only 2, 4 and 6, as the uploads alternate
  // between media 1 and 2.
  for (int media : {0, 2}) {
    SCOPED_TRACE(media);
    ASSERT_EQ(get_queue(*c, "Q1").status, 0);
    // Sets the selection that the next-job requests below work under. They carry only a cursor, so
    // both rounds, alone and sent ahead, depend on it.
    ASSERT_EQ(first_job(*c, "", "", media).status, 0);
    // Cursors 1 to 8: past the job count the answer is -1.
    std::vector<JobReply> alone;
    // The replies to single requests are the expected values for the batch, and cursors 7 and 8
    // reach past the six jobs.
    for (int cursor = 1; cursor <= 8; ++cursor) alone.push_back(next_job(*c, cursor));
    std::string frames;
    for (int cursor = 1; cursor <= 8; ++cursor) {
      // The request is built by hand because the client's request() waits for each reply. The code
      // goes into byte 0, the encoded text starts at byte 20, and the body is then cut to the text
      // plus four zero bytes; 64 bytes leave ample room for one number.
      std::string body(64, '\0');
      body[0] = static_cast<char>(PQ_REQ_NEXT_JOB);
      const int t = xiEnStream(body.data() + 20, psCmd[PQ_REQ_NEXT_JOB].encode, cursor);
      body.resize(20 + static_cast<std::size_t>(t) + 4);
      frames += vkpeer::frame(body);
    }
    // All eight frames go out in one call, before the first read_reply.
    ASSERT_TRUE(c->send_raw(frames));
    for (const JobReply& want : alone) {
      ASSERT_TRUE(c->read_reply());
      const JobReply got = decode_job(*c, c->status());
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.job.job_id, want.job.job_id);
      EXPECT_EQ(got.cursor, want.cursor);
      EXPECT_EQ(got.match, want.match);
    }
    // The connection goes on with the next request.
    EXPECT_EQ(next_job(*c, 1).job.job_id, alone[0].job.job_id);
  }
}

TEST_F(DaemonProtocol, DeletingDuringAWalkWithTheClientsCursorRule) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  for (int i = 0; i < 5; ++i) ASSERT_GT(upload(*c, "Q1", plot_data(512)), 0);
  ASSERT_EQ(get_queue(*c, "Q1").status, 0);
  // Delete every job as the client does: after each delete the cursor is
  // lowered by one while above 0.
  int deleted = 0;
  JobReply r = first_job(*c);
  int cursor = 0;
  while (r.status == 0) {
    // Four characters and the terminator that snprintf writes; only the four are sent.
    char id[5];
    snprintf(id, sizeof id, "%4d", r.job.job_id);
    cursor = r.cursor;
    if (c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, id) == 0) {
      ++deleted;
      // A cursor is a position, and a delete moves the later jobs up by one. After deleting at
      // cursor 1 the old second job is first, and next_job with 0 finds it. Left at 1, the walk
      // would skip every other job and delete only 1, 3 and 5.
      if (cursor > 0) --cursor;
    }
    r = next_job(*c, cursor);
  }
  EXPECT_EQ(deleted, 5);
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
}

TEST_F(DaemonProtocol, MoveModifyAndPurge) {
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q2", 3, "", "/tmp")), 0);
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"A", 1, 50, 1, 1, ""}), 1);
  ASSERT_EQ(upload(*c, "Q1", plot_data(512), {"B", 1, 50, 1, 1, ""}), 2);
  // The job is named by its id and keeps it in the new queue, as the later requests for job 1 in
  // Q2 show.
  EXPECT_EQ(c->request(PQ_REQ_MOVE_JOB, psCmd[PQ_REQ_MOVE_JOB].encode, "Q1", "Q2", 1), 0);
  EXPECT_LT(c->request(PQ_REQ_MOVE_JOB, psCmd[PQ_REQ_MOVE_JOB].encode, "Q1", "Q2", 1), 0)
      << "no longer in Q1";
  EXPECT_LT(c->request(PQ_REQ_MOVE_JOB, psCmd[PQ_REQ_MOVE_JOB].encode, "Q2", "Q2", 1), 0) << "same queue";
  ASSERT_EQ(list_jobs(*c, "Q2").size(), 1u);
  // Modify: new name, media, copies, held, priority; zeros keep values.
  EXPECT_EQ(c->request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q2", "NEWNAME", 1, 4, 2, 0, 0), 0);
  ASSERT_EQ(get_queue(*c, "Q2").status, 0);
  JobReply r = first_job(*c);
  EXPECT_STREQ(r.job.job_name.data(), "NEWNAME");
  EXPECT_EQ(r.job.media, 4);
  EXPECT_EQ(r.job.copies, 2);
  EXPECT_EQ(r.job.released, 0);
  EXPECT_EQ(r.job.priority, 50);
  // Job 1 exists, but in Q2. The queue in the request must be the job's own.
  EXPECT_LT(c->request(PQ_REQ_MOD_JOB, psCmd[PQ_REQ_MOD_JOB].encode, "Q1", "X", 1, 0, 0, 1, 0), 0)
      << "wrong queue";
  EXPECT_EQ(c->request(PQ_REQ_PURGE, psCmd[PQ_REQ_PURGE].encode, "Q1"), 0);
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  // Deleting a queue takes its jobs with it.
  EXPECT_EQ(c->request(PQ_REQ_DEL_QUEUE, psCmd[PQ_REQ_DEL_QUEUE].encode, "Q2"), 0);
  EXPECT_EQ(get_queue(*c, "Q2").status, -1);
  // Both jobs are gone by now, one by the purge and one with its queue, yet the numbering goes on
  // from 2 and does not start again at 1.
  EXPECT_EQ(upload(*c, "Q1", plot_data(512)), 3);
}

TEST_F(DaemonProtocol, UsersListShowsClientsAndDespoolers) {
  auto c = session();
  Client other(d.port());
  ASSERT_EQ(other.login("VKv10.0p11a", "Interpreting Command.", 1), 0);
  // Replaces the activity text given at login; the list below must show the new one.
  EXPECT_EQ(other.request(PQ_REQ_ACTION, psCmd[PQ_REQ_ACTION].encode, "Displaying BRIEF Listing."), 0);
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  ASSERT_EQ(start(*c, "Q1"), 0);
  // The status is the length of the whole list in bytes, and the reply text carries the list as a
  // counted block.
  int total = c->request(PQ_REQ_USERS_FIRST, "");
  ASSERT_GT(total, 0);
  std::vector<char> list(static_cast<std::size_t>(total) + 1);
  int n = 0;
  xiDeStream(c->text(), c->text_len(), psCmd[PQ_REQ_USERS_FIRST].decode, &n, list.data(), total);
  ASSERT_EQ(n, total);
  int entries = 0, off = 0;
  // The list begins with the number of entries and the offset of the first one.
  xiDeStream(list.data(), total, " %2d ", &entries, &off);
  // Two clients and the despooler that was started for Q1.
  EXPECT_EQ(entries, 3);
  std::vector<std::pair<int, std::string>> seen;
  std::vector<std::string> nodes;
  for (int i = 0; i < entries; ++i) {
    int unused = 0, kind = 0, next = 0;
    char *node = nullptr, *act = nullptr;
    xiDeStream(list.data() + off, total - off, " %2d %2S %d ", &unused, &kind, &node, &act, &next);
    seen.push_back({kind, act ? act : ""});
    nodes.emplace_back(node ? node : "");
    // Each entry carries the offset of the next, counted from the start of the list, so the loop
    // jumps there without working out entry lengths.
    off = next;
  }
  // Clients are expected in the order they logged in, with the despooler after them.
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{2, "Testing."}));
  EXPECT_EQ(seen[1], (std::pair<int, std::string>{1, "Displaying BRIEF Listing."}));
  EXPECT_EQ(seen[2].first, 3);
  // The list shows the host name each client claims; the log keeps the
  // peer's real address beside the claim.
  EXPECT_EQ(nodes[0], "testhost");
  EXPECT_EQ(nodes[1], "testhost");
  EXPECT_NE(d.log().find("testhost (kind 1) from 127.0.0.1"), std::string::npos) << d.log();
}

TEST_F(DaemonProtocol, UsersListComesInPacketsWhenLong) {
  std::vector<std::unique_ptr<Client>> many;
  // The activity texts alone make 40 times 120, or 4800 bytes, which is more than the 4096 that
  // one packet is read into.
  std::string act(120, 'x');
  for (int i = 0; i < 40; ++i) {
    many.push_back(std::make_unique<Client>(d.port()));
    ASSERT_EQ(many.back()->login("VKv10.0p11a", act.c_str()), 0);
  }
  auto c = session();
  int total = c->request(PQ_REQ_USERS_FIRST, "");
  ASSERT_GT(total, 4096);
  std::string got;
  char buf[4096];
  int n = 0;
  xiDeStream(c->text(), c->text_len(), " %B ", &n, buf, 4096);
  got.append(buf, static_cast<std::size_t>(n));
  // The first status is the total length; the status of each later packet is the number of bytes
  // still to come after it, and 0 ends the loop.
  int remaining = total - n;
  while (remaining > 0) {
    int st = c->request(PQ_REQ_USERS_NEXT, "");
    ASSERT_GE(st, 0);
    xiDeStream(c->text(), c->text_len(), " %B ", &n, buf, 4096);
    got.append(buf, static_cast<std::size_t>(n));
    remaining = st;
  }
  EXPECT_EQ(static_cast<int>(got.size()), total);
  int entries = 0, off = 0;
  xiDeStream(got.data(), total, " %2d ", &entries, &off);
  // The 40 clients and the session that asks for the list.
  EXPECT_EQ(entries, 41);
}

TEST_F(DaemonProtocol, TerminateRefusesWhileOthersAreConnected) {
  auto c = session();
  {
    // Connected only inside this block, so that the same request is first refused and later
    // accepted.
    Client other(d.port());
    ASSERT_EQ(other.login(), 0);
    EXPECT_EQ(c->request(PQ_REQ_TERMINATE, ""), 2);
  }
  // Repeated until accepted, as the daemon may notice the other client's end a little later. A
  // refusal leaves the asking connection usable.
  ASSERT_TRUE(wait_for([&] { return c->request(PQ_REQ_TERMINATE, "") == 0; }));
  EXPECT_EQ(d.stop(), 0);
  // The exit status alone would not show why the daemon ended; the log line ties it to the
  // request.
  EXPECT_NE(d.log().find("terminate accepted"), std::string::npos);
}

TEST_F(DaemonProtocol, SigtermShutsDownCleanly) {
  // This client stays connected during the stop. Unlike a terminate request, the shutdown must not
  // be held up by it, and the exit status must still be 0.
  auto c = session();
  ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", "/tmp")), 0);
  EXPECT_EQ(d.stop(), 0);
}
