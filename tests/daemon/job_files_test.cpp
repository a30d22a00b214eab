// The job files seam: an upload's block rules, write-behind and quota; and
// the node over job files in memory: the small-job rule at submission,
// failed renames and flushes, the start-up clean-up and restore, removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon_client.h"
#include "node.h"
#include "node_fakes.h"
#include "spool.h"
#include "test_support.h"

using vd::BlockFault;
using vd::Status;
using vdtest::kept_upload;
using vdtest::MemoryJobFiles;

namespace {

std::string block(char fill, std::size_t n = 512) {
  std::string b(n, fill);
  b[0] = static_cast<char>(0xF3);
  return b;
}

}  // namespace

// A refused block (out of order, past the quota) leaves the upload open but
// refuses its keeping close.
TEST(JobFilesUpload, BlocksInOrderWithinTheQuotaAndAllGivenBackWhenDropped) {
  auto files = std::make_shared<MemoryJobFiles>();
  files->set_quota(2048);
  auto up = files->create_upload(7);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name(), "/spool/upload/u7-1.tmp");
  struct Step {
    int block;
    std::string bytes;
    BlockFault want;
    std::int64_t used;  // quota used afterwards
  } steps[] = {
      {1, block('b'), BlockFault::kOutOfOrder, 0},  // a hole
      {0, block('a'), BlockFault::kNone, 512},
      {0, block('A', 100), BlockFault::kNone, 100},   // the last again, shorter: the quota shrinks
      {1, block('b'), BlockFault::kOutOfOrder, 100},  // after a short block
      {0, block('a'), BlockFault::kNone, 512},
      {1, block('b'), BlockFault::kNone, 1024},
      {2, block('c'), BlockFault::kNone, 1536},
      {3, block('d'), BlockFault::kNone, 2048},
      {4, block('e'), BlockFault::kQuota, 2048},  // past the quota: nothing taken
      {3, block('D', 10), BlockFault::kNone, 1546},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(up->write(s.block, s.bytes), s.want) << "block " << s.block;
    EXPECT_EQ(files->used(), s.used) << "block " << s.block;
  }
  EXPECT_FALSE(up->keep()) << "the file is not the one the client sent: a block was refused";
  const std::string name = up->name();
  up.reset();
  EXPECT_FALSE(files->exists(name)) << "an upload never submitted is removed";
  EXPECT_EQ(files->used(), 0);
  EXPECT_EQ(files->open_handles(), 0);
}

// Blocks reach the file kSpoolChunk bytes at a time, and the rest at the
// keeping close, after which no block is taken; the first byte and a small upload's bytes come from what
// was received.
TEST(JobFilesUpload, HeldBlocksAreWrittenByTheChunkAndAtTheKeepingClose) {
  auto files = std::make_shared<MemoryJobFiles>();
  auto up = files->create_upload(1);
  const int per_chunk = static_cast<int>(vd::kSpoolChunk / vd::kFileBlock);
  std::string all;
  for (int n = 0; n <= per_chunk; ++n) {
    ASSERT_EQ(up->write(n, block(static_cast<char>('a' + n % 26))), BlockFault::kNone);
    all += block(static_cast<char>('a' + n % 26));
    if (n == 2) {
      EXPECT_EQ(files->contents(up->name()), "") << "blocks are held";
    }
  }
  EXPECT_EQ(files->contents(up->name()), all.substr(0, vd::kSpoolChunk)) << "one chunk written";
  EXPECT_EQ(up->small_data(), nullptr) << "past kSmallJobBytes";
  ASSERT_TRUE(up->keep());
  EXPECT_EQ(files->contents(up->name()), all);
  EXPECT_EQ(up->write(per_chunk, block('z')), BlockFault::kOutOfOrder)
      << "a kept upload takes no more blocks";
  EXPECT_EQ(files->contents(up->name()), all);
  std::string why;
  EXPECT_TRUE(up->plot_file(why)) << why;

  struct Case {
    std::string data;
    bool plot;
    const char* why;
  } cases[] = {
      {"", false, "the job file is empty"},
      {"hello", false, "the job file is not a plot file (first byte 0x68)"},
      {std::string(vd::kSmallJobBytes, '\x01'), true, ""},
  };
  for (const auto& k : cases) {
    auto small = kept_upload(*files, k.data);
    ASSERT_TRUE(small);
    why.clear();
    EXPECT_EQ(small->plot_file(why), k.plot) << why;
    EXPECT_EQ(why, k.why);
    ASSERT_NE(small->small_data(), nullptr);
    EXPECT_EQ(*small->small_data(), k.data);
  }
}

namespace {

// A node whose job files are in memory (the store in a folder of its own).
class NodeJobFiles : public ::testing::Test {
 protected:
  void open() {
    vd::NodeConfig cfg;
    cfg.store_path = tmp.file("queues.db");
    cfg.files = files;
    cfg.outputs = std::make_shared<vdtest::FakeOutputs>();
    node = std::make_unique<vd::Node>();
    std::string err;
    ASSERT_TRUE(node->open(cfg, {}, {}, err)) << err;
  }
  void SetUp() override {
    open();
    ASSERT_EQ(node->add_queue(vdtest::make_profile("Q1", 3, "", tmp.path())), Status::kOk);
  }
  // Submits an upload of data: the job id, or the negative status.
  int submit(vd::Upload& up) {
    int id = 0;
    const Status st = node->submit("Q1", up, vd::JobAttrs{}, id);
    return st == Status::kOk ? id : vd::code(st);
  }

  vktest::ScopedTempDir tmp;
  std::shared_ptr<MemoryJobFiles> files = std::make_shared<MemoryJobFiles>();
  std::unique_ptr<vd::Node> node;
  const std::string small = vdtest::plot_data(1000);
  const std::string large = vdtest::plot_data(vd::kSmallJobBytes + 1);
};

}  // namespace

// A small job's bytes go into the store with its row, so its file needs no
// flush; a larger job's file is flushed before its commit. A step that
// fails leaves the upload as it was, to be submitted again.
TEST_F(NodeJobFiles, OnlyJobsTheStoreDoesNotKeepAreFlushedAndAFailedStepLeavesTheUpload) {
  files->fail_flush(true);
  auto s = kept_upload(*files, small);
  EXPECT_EQ(submit(*s), 1) << "no flush for a small job";
  EXPECT_EQ(files->contents(files->job_path(1)), small);
  auto l = kept_upload(*files, large);
  EXPECT_EQ(submit(*l), -4);
  EXPECT_EQ(files->contents(l->name()), large) << "the upload is in place again";
  EXPECT_FALSE(files->exists(files->job_path(2)));
  files->fail_flush(false);
  files->fail_rename(true);
  EXPECT_EQ(submit(*l), -4);
  EXPECT_EQ(files->contents(l->name()), large);
  files->fail_rename(false);
  EXPECT_EQ(submit(*l), 4) << "ids are not given again";
  EXPECT_EQ(files->contents(files->job_path(4)), large);
  EXPECT_EQ(node->job_count(), 2);
  const std::int64_t both = static_cast<std::int64_t>(small.size() + large.size());
  EXPECT_EQ(files->used(), both) << "the jobs' bytes count in the quota";
  s.reset();
  l.reset();
  EXPECT_EQ(files->used(), both) << "the jobs own their bytes once submitted";
  EXPECT_TRUE(files->exists(files->job_path(4)));

  ASSERT_EQ(node->delete_job("Q1", 1), Status::kOk);
  EXPECT_FALSE(files->exists(files->job_path(1)));
  ASSERT_EQ(node->delete_queue("Q1"), Status::kOk);
  EXPECT_FALSE(files->exists(files->job_path(4)));
  EXPECT_EQ(files->used(), 0);
  EXPECT_EQ(files->open_handles(), 0);
}

// At start the uploads and the job files no job owns go; a small job's file
// is written again from the store where it differs, unless the node
// stopped cleanly (its files flushed).
TEST_F(NodeJobFiles, StartRemovesLeftOversAndRestoresSmallJobsAfterAnInterruption) {
  auto s = kept_upload(*files, small);
  auto l = kept_upload(*files, large);
  ASSERT_EQ(submit(*s), 1);
  ASSERT_EQ(submit(*l), 2);
  files->put(files->job_path(1), "lost");
  files->put(files->job_path(2), "not the store's");
  files->put("/spool/upload/u3-9.tmp", "partial");
  files->put(files->job_path(42), vdtest::plot_data(10));
  files->put("/spool/notes.txt", "kept");
  s.reset();
  l.reset();
  open();
  EXPECT_EQ(files->paths(),
            (std::vector<std::string>{"/spool/j0001.plt", "/spool/j0002.plt", "/spool/notes.txt"}));
  EXPECT_EQ(files->contents(files->job_path(1)), small) << "restored from the store";
  EXPECT_EQ(files->contents(files->job_path(2)), "not the store's") << "the store keeps no large job";
  EXPECT_EQ(node->job_count(), 2);
  EXPECT_EQ(node->spool_used(), static_cast<std::int64_t>(small.size() + 15));

  node->shutdown();
  node->mark_clean_stop();
  files->put(files->job_path(1), "changed after a clean stop");
  open();
  EXPECT_EQ(files->contents(files->job_path(1)), "changed after a clean stop")
      << "after a clean stop the files are trusted unread";
}

// A despooler reads the job through the seam and closes it when done.
TEST_F(NodeJobFiles, TheDespoolerReadsTheJobFileThroughTheSeam) {
  auto s = kept_upload(*files, small);
  ASSERT_EQ(submit(*s), 1);
  std::string msg;
  QueueStatus qs{};
  ASSERT_EQ(node->raise("Q1", msg, qs), Status::kOk) << msg;
  ASSERT_TRUE(vdtest::wait_for([&] { return node->job_count() == 0; }));
  EXPECT_EQ(files->open_handles(), 0);
  EXPECT_FALSE(files->exists(files->job_path(1))) << "a plotted job's file goes with it";
}
