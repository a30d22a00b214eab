// End-to-end tests of the request catalogue and the job file transfer
// against the real plot daemon on a loopback port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "record_builder.h"
#include "shar/pq_records.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"
#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "wire/field_text.h"

namespace {

using vktest::put;

// The field need not be terminated: the scan stops at the first zero byte or at N, then trailing
// blanks go. A blank-padded "7550" and a zero-padded one both give "7550".
template <std::size_t N>
std::string text_of(const std::array<char, N>& f) {
  std::size_t n = 0;
  while (n < N && f[n] != '\0') ++n;
  while (n > 0 && f[n - 1] == ' ') --n;
  return std::string(f.data(), n);
}

// A 132-character blank-padded queue name field.
struct Name {
  // There is no terminator, so the requests get a bare pointer to 132 characters. The copy is as
  // long as s, which must therefore fit the field. A temporary Name lives until the end of the
  // full expression, long enough for the call it is passed to.
  char f[132];
  explicit Name(const std::string& s) {
    std::memset(f, ' ', sizeof f);
    std::memcpy(f, s.data(), s.size());
  }
};

// The profile the entry command builds for a disk-file HP queue.
void new_profile(const std::string& name) {
  // The assignment replaces the whole global record, so the numeric fields have to be set after
  // it. The add request that follows takes its queue from qinfo.
  qinfo = vktest::profile_of({{"queue_name", name},
                              {"despooler_name", "HPGL"},
                              {"vendor", "HEWLETT-PACKARD"},
                              {"plotter_type", "P"},
                              {"plotter_model", "7475A"},
                              {"media_control", "C"},
                              {"output_mode", "3"},
                              {"directory", "/tmp"}},
                             ' ');
  qinfo.pens = 8;
  qinfo.density = 1600;
}

// Gives every test its own daemon and a logged-in connection, with the request state reset first.
// The request calls share the globals qinfo, qustat, jbinfo and cmdtem, so the order of calls
// within a test matters.
class DaemonRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vktest::file_exists(vktest::bin_path("virader"))) GTEST_SKIP() << "virader not built";
    // A static local runs the module start-up once per process, and its result is kept for the
    // later tests.
    static const bool up = [] {
      ERROR_init_module_no_log_file();
      SM_init_module();
      std::int32_t status = 0;
      fm1900_(status);
      return status == 0;
    }();
    ASSERT_TRUE(up);
    // Replaces the delay with one that returns at once, so that waits cost the tests no time.
    xvPQD_set_delay([](int) {});
    pq_reset_request_state();
    daemon_ = std::make_unique<vktest::Daemon>();
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    PQI_login login;
    ASSERT_EQ(PQI__Attach(daemon_->node().c_str(), "Testing Requests.", login, 2), 0) << daemon_->log();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no daemon was made, hence the null checks.
    if (daemon_ != nullptr) xiPQI__Logout(0);
    if (HasFailure() && daemon_ != nullptr) std::fprintf(stderr, "%s\n", daemon_->log().c_str());
  }
  // A job file of 1025 bytes, two whole blocks and one byte.
  static std::string job_data() {
    std::string data(1025, '\0');
    // The byte values wrap modulo 256, so zero and high bytes travel as well as printable ones.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    data[0] = static_cast<char>(0xF3);
    return data;
  }
  // Queues E2EJ and E2EK, and the held jobs PLOT0 and PLOT1 of job_data
  // uploaded to E2EJ; their ids in ids.
  void two_held_jobs(int (&ids)[2]) {
    // An ASSERT in this helper returns from the helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. Here and in the tests st starts at 1, so a request that never
    // writes its status cannot pass for a success.
    int st = 1;
    new_profile("E2EJ");
    pqd_ftn_add_queue_(st);
    ASSERT_EQ(st, 0);
    new_profile("E2EK");
    pqd_ftn_add_queue_(st);
    ASSERT_EQ(st, 0);
    const std::string in = dir_.file("in.plt");
    vktest::write_file(in, job_data());
    for (int k = 0; k < 2; ++k) {
      // Building E2EK's profile overwrote qinfo, so E2EJ is fetched again before the upload.
      pqd_ftn_get_queue_(Name("E2EJ").f, st);
      ASSERT_EQ(st, 0);
      pq_clear(jbinfo);
      put(jbinfo.job_name, "PLOT" + std::to_string(k), ' ');
      jbinfo.media = 1;
      jbinfo.priority = 50;
      jbinfo.copies = 1;
      jbinfo.released = 0;
      // Starts as a failure value, so the check for PQ_XFER_DONE proves that the upload set it.
      PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
      ids[k] = xiPQI_upload(in, Name("E2EJ").f, Name("E2EJ").f, true, &fault);
      ASSERT_GT(ids[k], 0) << fault;
      EXPECT_EQ(fault, PQ_XFER_DONE);
    }
  }
  std::unique_ptr<vktest::Daemon> daemon_;
  vktest::ScopedTempDir dir_;
};

TEST_F(DaemonRequests, QueueLifecycle) {
  int st = 1;
  new_profile("E2EQ");
  pqd_ftn_add_queue_(st);
  ASSERT_EQ(st, 0);
  new_profile("E2EA");
  pqd_ftn_add_queue_(st);
  ASSERT_EQ(st, 0);

  // qinfo still holds the profile built for E2EA, so the values checked below must come from the
  // daemon's reply.
  pqd_ftn_get_queue_(Name("E2EQ").f, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(text_of(qinfo.queue_name), "E2EQ");
  EXPECT_EQ(text_of(qinfo.vendor), "HEWLETT-PACKARD");
  EXPECT_EQ(text_of(qinfo.output_mode), "3");
  EXPECT_EQ(text_of(qinfo.directory), "/tmp");
  EXPECT_EQ(qinfo.pens, 8);
  EXPECT_EQ(qinfo.density, 1600);
  EXPECT_EQ(qustat.closed, 0);

  // A walk over all queues: two, then "no more".
  pqd_ftn_get_firstq_(st);
  ASSERT_EQ(st, 0);
  // The order of the queues is not assumed: the second one only has to differ from the first.
  std::string first = text_of(qinfo.queue_name);
  pqd_ftn_get_nextq_(st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(text_of(qinfo.queue_name), first);
  pqd_ftn_get_nextq_(st);
  EXPECT_EQ(st, -1);
  QueueProfile zero{};
  // A failed fetch must leave no stale profile behind, so the record is compared byte by byte with
  // a zeroed one.
  EXPECT_EQ(std::memcmp(&qinfo, &zero, sizeof zero), 0);

  // Closed flag and next job template.
  pqd_ftn_get_queue_(Name("E2EQ").f, st);
  ASSERT_EQ(st, 0);
  qustat.closed = 1;
  pqd_ftn_set_qustat_(Name("E2EQ").f, st);
  EXPECT_EQ(st, 0);
  put(qinfo.njt_name, "NEXT", ' ');
  put(qinfo.njt_id, "  12", ' ');
  qinfo.njt_media = 2;
  qinfo.njt_priority = 40;
  // This call returns no status, so fetching the queue again is what shows that the template was
  // stored.
  pqd_ftn_set_njt_(Name("E2EQ").f);
  pqd_ftn_get_queue_(Name("E2EQ").f, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(qustat.closed, 1);
  EXPECT_EQ(text_of(qinfo.njt_name), "NEXT");
  EXPECT_EQ(qinfo.njt_priority, 40);

  // Modify the fetched queue.
  put(qinfo.plotter_model, "7550", ' ');
  // The modify call takes no queue name: it sends the fetched record in qinfo with these edits.
  qinfo.pens = 6;
  pqd_ftn_mod_queue_(st);
  EXPECT_EQ(st, 0);
  pqd_ftn_get_queue_(Name("E2EQ").f, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(text_of(qinfo.plotter_model), "7550");
  EXPECT_EQ(qinfo.pens, 6);

  pqd_ftn_del_que_(Name("E2EQ").f, st);
  EXPECT_EQ(st, 0);
  pqd_ftn_get_queue_(Name("E2EQ").f, st);
  EXPECT_EQ(st, -1);
  EXPECT_EQ(std::memcmp(&qinfo, &zero, sizeof zero), 0);

  int version = 0, revision = -1;
  pqd_ftn_ask_version_(version, revision, st);
  EXPECT_EQ(st, 0);
  EXPECT_GT(version, 0);
}

TEST_F(DaemonRequests, JobsTravelBothWays) {
  int ids[2] = {0, 0};
  ASSERT_NO_FATAL_FAILURE(two_held_jobs(ids));

  // Walk the queue's jobs.
  int st = 1;
  pqd_ftn_get_queue_(Name("E2EJ").f, st);
  ASSERT_EQ(st, 0);
  // A cleared template filters nothing out, so the walk sees both jobs.
  pq_clear(cmdtem);
  int count = 0, match = -1;
  pqd_ftn_get_firstj_(count, match, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(jbinfo.job_id, ids[0]);
  EXPECT_EQ(text_of(jbinfo.job_name), "PLOT0");
  pqd_ftn_get_nextj_(match, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(jbinfo.job_id, ids[1]);
  pqd_ftn_get_nextj_(match, st);
  EXPECT_NE(st, 0);

  // Save the first job: whole blocks, the tail zero.
  std::string out = dir_.file("out.plt");
  PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
  ASSERT_EQ(xiPQI_download(out, Name("E2EJ").f, ids[0], &fault), 0) << fault;
  // 1025 bytes take three blocks of 512, or 1536 bytes, so 511 zeros follow the data.
  EXPECT_EQ(vktest::read_file(out), job_data() + std::string(1536 - 1025, '\0'));
}

TEST_F(DaemonRequests, JobsAreModifiedMovedDeletedAndPurged) {
  int ids[2] = {0, 0};
  ASSERT_NO_FATAL_FAILURE(two_held_jobs(ids));

  // A template selects by id; modify it, then move it.
  int st = 1, count = 0, match = -1;
  pqd_ftn_get_queue_(Name("E2EJ").f, st);
  ASSERT_EQ(st, 0);
  pq_clear(cmdtem);
  char id4[4];
  // The template holds the id as four characters without a terminator, hence the fixed-length
  // copy.
  pqw::job_id_text(ids[1], id4);
  std::memcpy(cmdtem.job_id.data(), id4, 4);
  pqd_ftn_get_firstj_(count, match, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(jbinfo.job_id, ids[1]);
  pqd_ftn_mod_job_(Name("E2EJ").f, ids[1], "RENAMED         ", 2, 3, 1, 60, st);
  EXPECT_EQ(st, 0);
  pqd_ftn_move_job_(Name("E2EJ").f, Name("E2EK").f, ids[1], st);
  EXPECT_EQ(st, 0);
  pqd_ftn_get_queue_(Name("E2EK").f, st);
  ASSERT_EQ(st, 0);
  // The template still selects by ids[1]. It is cleared so that count covers whatever E2EK holds.
  pq_clear(cmdtem);
  pqd_ftn_get_firstj_(count, match, st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(text_of(jbinfo.job_name), "RENAMED");
  EXPECT_EQ(jbinfo.copies, 3);
  EXPECT_EQ(jbinfo.priority, 60);

  // Delete during a walk: the cursor steps back, the walk ends cleanly.
  pqd_ftn_get_queue_(Name("E2EJ").f, st);
  ASSERT_EQ(st, 0);
  pq_clear(cmdtem);
  // With PLOT1 moved away, PLOT0 is the only job left in E2EJ. Once it is deleted the next-job
  // request has nothing to return, and a fresh walk ends with -1 at its first request.
  pqd_ftn_get_firstj_(count, match, st);
  ASSERT_EQ(st, 0);
  char del_id[4];
  pqw::job_id_text(jbinfo.job_id, del_id);
  pqd_ftn_del_job_(Name("E2EJ").f, del_id, st);
  EXPECT_EQ(st, 0);
  pqd_ftn_get_nextj_(match, st);
  EXPECT_NE(st, 0);
  pqd_ftn_get_queue_(Name("E2EJ").f, st);
  ASSERT_EQ(st, 0);
  pqd_ftn_get_firstj_(count, match, st);
  EXPECT_EQ(st, -1);

  // Purge the other queue.
  pqd_ftn_purgej_(Name("E2EK").f, st);
  EXPECT_EQ(st, 0);
  pqd_ftn_get_queue_(Name("E2EK").f, st);
  ASSERT_EQ(st, 0);
  pqd_ftn_get_firstj_(count, match, st);
  EXPECT_EQ(st, -1);
}

TEST_F(DaemonRequests, LargeJobsTravelTheSameUnderEveryWindow) {
  // The daemon announces its window; VKSY_PLOT_WINDOW can only lower it.
  EXPECT_EQ(pq_transfer_window(), PQ_MAX_WINDOW);
  int st = 1;
  new_profile("E2EW");
  pqd_ftn_add_queue_(st);
  ASSERT_EQ(st, 0);
  std::string data(200 * 1024 + 77, '\0');
  // 31 * 512 is a multiple of 256, so i * 31 alone would make all blocks alike. Adding i / 512
  // shifts block k by k, so a swap of neighbouring blocks shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 512);
  data[0] = static_cast<char>(0xF3);
  const std::string in = dir_.file("in.plt");
  vktest::write_file(in, data);
  // 200 * 1024 is exactly 400 blocks, which leaves 77 bytes for the last one and 435 zeros to fill
  // it.
  const std::string want = data + std::string(512 - data.size() % 512, '\0');
  // The empty string leaves the variable unset and so tests the announced window; 4 and 1 lower
  // it.
  for (const char* window : {"", "4", "1"}) {
    SCOPED_TRACE(window);
    if (*window != '\0') ::setenv("VKSY_PLOT_WINDOW", window, 1);
    pq_clear(jbinfo);
    put(jbinfo.job_name, "WIDE", ' ');
    jbinfo.media = 1;
    jbinfo.priority = 50;
    jbinfo.copies = 1;
    PqTransferFault fault = PQ_XFER_LOCAL_OPEN;
    const int id = xiPQI_upload(in, Name("E2EW").f, Name("E2EW").f, true, &fault);
    ASSERT_GT(id, 0) << fault;
    // A name per window (out.plt, out4.plt, out1.plt) keeps an earlier download from passing for
    // this one.
    const std::string out = dir_.file(std::string("out") + window + ".plt");
    ASSERT_EQ(xiPQI_download(out, Name("E2EW").f, id, &fault), 0) << fault;
    EXPECT_EQ(vktest::read_file(out), want);
    ::unsetenv("VKSY_PLOT_WINDOW");
  }
}

TEST_F(DaemonRequests, RefusedUploadLeavesNoJob) {
  int st = 1;
  new_profile("E2ER");
  pqd_ftn_add_queue_(st);
  ASSERT_EQ(st, 0);
  std::string in = dir_.file("in.plt");
  vktest::write_file(in, std::string(700, 'x'));
  // Starts as PQ_XFER_DONE, so the refusal code must have been written by the upload.
  PqTransferFault fault = PQ_XFER_DONE;
  EXPECT_LT(xiPQI_upload(in, Name("E2ER").f, Name("E2ER").f, true, &fault), 0);
  EXPECT_EQ(fault, PQ_XFER_NOT_PLOT);
  // Submitting to a queue that does not exist: the job file is kept by the
  // daemon only until the close; no job appears anywhere.
  vktest::write_file(in, std::string(1, '\x01') + std::string(700, 'y'));
  EXPECT_LT(xiPQI_upload(in, Name("NOSUCHQ").f, Name("NOSUCHQ").f, true, &fault), 0);
  pqd_ftn_get_queue_(Name("E2ER").f, st);
  ASSERT_EQ(st, 0);
  int count = -1, match = 0;
  pq_clear(cmdtem);
  pqd_ftn_get_firstj_(count, match, st);
  EXPECT_EQ(st, -1);
}

TEST_F(DaemonRequests, UsersListShowsThisClient) {
  // The text differs from the one given at attach, so finding it in the list shows that the new
  // action reached the daemon.
  ASSERT_EQ(xiPQI_set_action("Displaying USERS."), 0);
  const char* node = nullptr;
  const char* act = nullptr;
  int kind = 0;
  bool seen = false;
  // Each call yields one user and the number still to come. The entry is checked before the loop
  // ends on 0, so the last user counts too, and the guard bounds a list that never reaches 0.
  for (int guard = 0; guard < 50; ++guard) {
    int left = pqd_user(&node, &kind, &act);
    ASSERT_GE(left, 0);
    if (node != nullptr && kind == 2 && std::string(act) == "Displaying USERS.") seen = true;
    if (left == 0) break;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
