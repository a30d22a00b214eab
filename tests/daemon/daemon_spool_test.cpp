// The daemon's job files: blocks in order only, submit refusing files that
// are no plot files, the spool quota, and block requests sent ahead of
// their replies.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon_client.h"
#include "fake_peer.h"
#include "test_support.h"
#include "wire/stream.h"

using namespace vdtest;

namespace {

int create(Client& c) { return c.request(PQ_REQ_CREATE, psCmd[PQ_REQ_CREATE].encode, "Q1", 3, 2034); }

int write_block(Client& c, int block, const std::string& bytes) {
  char buf[512] = {};
  std::memcpy(buf, bytes.data(), std::min<std::size_t>(512, bytes.size()));
  const int n = static_cast<int>(bytes.size());
  return c.request(PQ_REQ_WRITE, psCmd[PQ_REQ_WRITE].encode, block, n, n, buf);
}

int close_file(Client& c, int discard = 0) {
  return c.request(PQ_REQ_CLOSE, psCmd[PQ_REQ_CLOSE].encode, discard);
}

int submit(Client& c) {
  char name[16] = {'J'}, comment[44] = {};
  return c.request(PQ_REQ_SUBMIT, psCmd[PQ_REQ_SUBMIT].encode, "Q1", 16, name, 44, comment, 1, 50, 1, 1);
}

class JobFiles : public ::testing::Test {
 protected:
  explicit JobFiles(std::vector<std::string> args = {}) : d(std::move(args)) {}
  void SetUp() override {
    ASSERT_TRUE(d.ok()) << d.log();
    c = std::make_unique<Client>(d.port());
    ASSERT_EQ(c->login(), 0);
    ASSERT_EQ(add_queue(*c, make_profile("Q1", 3, "", out.path())), 0);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  vktest::Daemon d;
  vktest::ScopedTempDir out;
  std::unique_ptr<Client> c;
};

class SpoolQuota : public JobFiles {
 protected:
  SpoolQuota() : JobFiles({"--max-spool-bytes", "2048"}) {}
};

// A quota of 100 KiB: room for more blocks than the daemon writes at once.
class LargeSpoolQuota : public JobFiles {
 protected:
  LargeSpoolQuota() : JobFiles({"--max-spool-bytes", "102400"}) {}
};

// A block write: its block number and bytes.
struct Block {
  int block;
  std::string bytes;
};

// The frame of a block write request.
std::string write_frame(const Block& b) {
  char buf[512] = {};
  std::memcpy(buf, b.bytes.data(), std::min<std::size_t>(512, b.bytes.size()));
  const int n = static_cast<int>(b.bytes.size());
  std::string body(4096, '\0');
  body[0] = static_cast<char>(PQ_REQ_WRITE);
  const int t = xiEnStream(body.data() + 20, psCmd[PQ_REQ_WRITE].encode, b.block, n, n, buf);
  body.resize(20 + static_cast<std::size_t>(t) + 4);
  return vkpeer::frame(body);
}

// Creates a job file and writes the blocks, each after the reply to the one
// before (serial) or all in one send before any reply is read; the statuses.
std::vector<int> write_blocks(Client& c, const std::vector<Block>& blocks, bool ahead) {
  std::vector<int> out;
  if (create(c) != 0) return out;
  if (!ahead) {
    for (const auto& b : blocks) out.push_back(write_block(c, b.block, b.bytes));
    return out;
  }
  std::string all;
  for (const auto& b : blocks) all += write_frame(b);
  if (!c.send_raw(all)) return out;
  for (std::size_t i = 0; i < blocks.size() && c.read_reply(); ++i) out.push_back(c.status());
  return out;
}

// Block n of a test upload: its own bytes, so a block out of place shows.
std::string block_bytes(int n) {
  std::string b(512, static_cast<char>('a' + n % 26));
  std::memcpy(b.data(), &n, sizeof n);
  b[0] = static_cast<char>(0xF3);
  return b;
}

}  // namespace

TEST_F(JobFiles, BlocksAreTakenInOrderOnlyWithARewriteOfTheLast) {
  const std::string a = plot_data(512, 'a'), b(512, 'b'), c2(512, 'c');
  ASSERT_EQ(create(*c), 0);
  struct Step {
    int block;
    std::string bytes;
    int want;
  } steps[] = {
      {1, b, -1},        // a hole before it
      {0, a, 0},         //
      {2, c2, -1},       // a hole
      {2097151, b, -1},  // far past the end
      {1, "short", 0},   //
      {2, c2, -1},       // after a short block
      {0, a, -1},        // not the last block
      {1, b, 0},         // the last again, whole now
      {2, "tail", 0},    //
      {2, "t", 0},       // a shorter rewrite cuts the file
  };
  for (const auto& s : steps) EXPECT_EQ(write_block(*c, s.block, s.bytes), s.want) << "block " << s.block;
  // A refused block refuses the keeping close, and so the submit (a client
  // that sent them ahead gets no partial job).
  EXPECT_EQ(close_file(*c), -1);
  EXPECT_EQ(submit(*c), -1);
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  // The accepted blocks alone: rewrites of the last block are taken.
  ASSERT_EQ(create(*c), 0);
  for (const auto& s : steps) {
    if (s.want == 0) {
      EXPECT_EQ(write_block(*c, s.block, s.bytes), 0) << "block " << s.block;
    }
  }
  ASSERT_EQ(close_file(*c), 0);
  const int id = submit(*c);
  ASSERT_EQ(id, 1);
  std::string got;
  ASSERT_EQ(download(*c, "Q1", id, got), -23);
  std::string padded = "t";
  padded.resize(512, '\0');
  EXPECT_EQ(got, a + b + padded);
  EXPECT_NE(d.log().find("blocks are written in order"), std::string::npos);
}

TEST_F(JobFiles, SubmitRefusesAnEmptyFileAndOneThatIsNoPlotFile) {
  struct Case {
    std::string first_block;  // "" none written
    const char* logged;
  } cases[] = {
      {"", "the job file is empty"},
      {"hello", "not a plot file (first byte 0x68)"},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(create(*c), 0);
    if (!k.first_block.empty()) {
      ASSERT_EQ(write_block(*c, 0, k.first_block), 0);
    }
    ASSERT_EQ(close_file(*c), 0);
    EXPECT_EQ(submit(*c), -1) << k.logged;
    EXPECT_NE(d.log().find(k.logged), std::string::npos) << d.log();
  }
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  for (std::string first : {std::string("\x01"), std::string("\xE2"), std::string("\xF3")})
    EXPECT_GT(upload(*c, "Q1", first + "rest of the plot"), 0) << static_cast<int>(first[0]);
}

TEST_F(SpoolQuota, ABlockPastTheQuotaIsRefusedUntilJobsGo) {
  EXPECT_NE(d.log().find("spool quota 2048 bytes (--max-spool-bytes"), std::string::npos) << d.log();
  ASSERT_EQ(upload(*c, "Q1", plot_data(1024)), 1);
  // 1,024 bytes are left: the third block of the next upload passes them.
  ASSERT_EQ(create(*c), 0);
  EXPECT_EQ(write_block(*c, 0, plot_data(512)), 0);
  EXPECT_EQ(write_block(*c, 1, std::string(512, 'x')), 0);
  EXPECT_EQ(write_block(*c, 2, std::string(1, 'x')), -1);
  EXPECT_NE(d.log().find("the spool quota of 2048 bytes is reached"), std::string::npos);
  // A discarded upload gives its bytes back, as does a deleted job.
  ASSERT_EQ(close_file(*c, 1), 0);
  EXPECT_EQ(upload(*c, "Q1", plot_data(1024)), 2);
  EXPECT_EQ(upload(*c, "Q1", plot_data(512)), -1);
  EXPECT_EQ(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, "   1"), 0);
  EXPECT_EQ(upload(*c, "Q1", plot_data(1024)), 3);
  // A dropped connection gives back what its upload held.
  {
    Client other(d.port());
    ASSERT_EQ(other.login(), 0);
    ASSERT_EQ(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, "   3"), 0);
    ASSERT_EQ(create(other), 0);
    ASSERT_EQ(write_block(other, 0, plot_data(512)), 0);
    ASSERT_EQ(write_block(other, 1, plot_data(512)), 0);
  }
  EXPECT_TRUE(wait_for([&] { return upload(*c, "Q1", plot_data(1024)) == 4; })) << "the bytes came back";
}

TEST_F(JobFiles, BlocksSentAheadGiveTheSerialStatusesAndFile) {
  // Over 64 KiB, with refusals and rewrites among the blocks.
  std::vector<Block> blocks;
  for (int n = 0; n < 200; ++n) blocks.push_back({n, block_bytes(n)});
  blocks.push_back({201, block_bytes(201)});  // a hole: refused
  blocks.push_back({0, block_bytes(0)});      // not the last block: refused
  blocks.push_back({199, block_bytes(7)});    // the last again
  for (int n = 200; n < 300; ++n) blocks.push_back({n, block_bytes(n)});
  blocks.push_back({299, "end"});             // a shorter rewrite cuts the file
  blocks.push_back({300, block_bytes(300)});  // after a short block: refused
  std::string want;
  for (int n = 0; n < 299; ++n) want += block_bytes(n == 199 ? 7 : n);
  want += "end";

  const std::vector<int> serial = write_blocks(*c, blocks, false);
  EXPECT_EQ(close_file(*c), -1);  // after a refused block
  const std::vector<int> ahead = write_blocks(*c, blocks, true);
  EXPECT_EQ(close_file(*c), -1);
  EXPECT_EQ(ahead, serial);
  ASSERT_EQ(serial.size(), blocks.size());
  EXPECT_EQ(std::count(serial.begin(), serial.end(), -1), 3);
  // The accepted blocks alone, serial and ahead, keep the same file.
  std::vector<Block> accepted;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (serial[i] == 0) accepted.push_back(blocks[i]);
  EXPECT_EQ(write_blocks(*c, accepted, false), std::vector<int>(accepted.size(), 0));
  ASSERT_EQ(close_file(*c), 0);
  ASSERT_EQ(submit(*c), 1);
  EXPECT_EQ(write_blocks(*c, accepted, true), std::vector<int>(accepted.size(), 0));
  ASSERT_EQ(close_file(*c), 0);
  ASSERT_EQ(submit(*c), 2);
  const std::string spool = d.data_dir() + "/spool/";
  EXPECT_EQ(vktest::read_file(spool + "j0001.plt"), want);
  EXPECT_EQ(vktest::read_file(spool + "j0002.plt"), want);
  // Reads sent ahead hand the file back block by block, -23 past its end.
  std::string reads;
  for (int n = 0; n < 302; ++n) {
    std::string body(64, '\0');
    body[0] = static_cast<char>(PQ_REQ_READ);
    const int t = xiEnStream(body.data() + 20, psCmd[PQ_REQ_READ].encode, n, 512);
    body.resize(20 + static_cast<std::size_t>(t) + 4);
    reads += vkpeer::frame(body);
  }
  ASSERT_EQ(c->request(PQ_REQ_OPEN, psCmd[PQ_REQ_OPEN].encode, "Q1", 2, 1, 2034), 0);
  ASSERT_TRUE(c->send_raw(reads));
  std::string got;
  std::vector<int> statuses;
  for (int n = 0; n < 302 && c->read_reply(); ++n) {
    statuses.push_back(c->status());
    char block[512] = {};
    if (c->status() == 0) {
      xiDeStream(c->text(), c->text_len(), psCmd[PQ_REQ_READ].decode, block, 512);
      got.append(block, 512);
    }
  }
  ASSERT_EQ(statuses.size(), 302u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), -23), 2);
  std::string padded = want;
  padded.resize(300 * 512, '\0');
  EXPECT_EQ(got, padded);
}

TEST_F(LargeSpoolQuota, BlocksSentAheadMeetTheQuotaAtTheSameBlock) {
  std::vector<Block> blocks;
  for (int n = 0; n < 210; ++n) blocks.push_back({n, block_bytes(n)});
  // The keeping close and the submit sent ahead with the blocks, as one
  // flight: the refused blocks refuse both, so no partial job appears.
  std::string tail;
  for (int code : {PQ_REQ_CLOSE, PQ_REQ_SUBMIT}) {
    std::string body(256, '\0');
    body[0] = static_cast<char>(code);
    char name[16] = {'J'}, comment[44] = {};
    const int t = code == PQ_REQ_CLOSE ? xiEnStream(body.data() + 20, psCmd[code].encode, 0)
                                       : xiEnStream(body.data() + 20, psCmd[code].encode, "Q1", 16, name, 44,
                                                    comment, 1, 50, 1, 1);
    body.resize(20 + static_cast<std::size_t>(t) + 4);
    tail += vkpeer::frame(body);
  }
  const std::vector<int> serial = write_blocks(*c, blocks, false);
  EXPECT_EQ(close_file(*c), -1);
  EXPECT_EQ(submit(*c), -1);
  const std::vector<int> ahead = write_blocks(*c, blocks, true);
  EXPECT_EQ(close_file(*c), -1);
  EXPECT_EQ(ahead, serial);
  // 200 blocks fill the quota; the rest are refused (few: refusals are
  // budgeted per connection).
  std::vector<int> want(210, -1);
  std::fill(want.begin(), want.begin() + 200, 0);
  EXPECT_EQ(serial, want);
  ASSERT_EQ(create(*c), 0);
  std::string flight;
  for (const auto& b : blocks) flight += write_frame(b);
  ASSERT_TRUE(c->send_raw(flight + tail));
  std::vector<int> statuses;
  for (std::size_t i = 0; i < blocks.size() + 2 && c->read_reply(); ++i) statuses.push_back(c->status());
  want.push_back(-1);  // the close
  want.push_back(-1);  // the submit
  EXPECT_EQ(statuses, want);
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  EXPECT_TRUE(vktest::list_dir(d.data_dir() + "/spool/upload").empty());
  // The refused uploads gave their bytes back: the 200 blocks fit.
  EXPECT_EQ(write_blocks(*c, std::vector<Block>(blocks.begin(), blocks.begin() + 200), true),
            std::vector<int>(200, 0));
  ASSERT_EQ(close_file(*c), 0);
  EXPECT_EQ(submit(*c), 1);
}

TEST_F(LargeSpoolQuota, AClientLeavingDuringBlocksSentAheadLeavesNoJob) {
  {
    Client other(d.port());
    ASSERT_EQ(other.login(), 0);
    ASSERT_EQ(create(other), 0);
    std::string all;
    for (int n = 0; n < 150; ++n) all += write_frame({n, block_bytes(n)});
    ASSERT_TRUE(other.send_raw(all));
    ASSERT_TRUE(other.read_reply());  // the upload has begun
  }
  EXPECT_TRUE(wait_for([&] { return vktest::list_dir(d.data_dir() + "/spool/upload").empty(); }));
  EXPECT_TRUE(list_jobs(*c, "Q1").empty());
  // Its bytes are back in the quota: a full-size upload fits.
  std::vector<Block> blocks;
  for (int n = 0; n < 200; ++n) blocks.push_back({n, block_bytes(n)});
  EXPECT_TRUE(wait_for([&] {
    const std::vector<int> st = write_blocks(*c, blocks, true);
    const bool fits = st == std::vector<int>(200, 0);
    close_file(*c, 1);
    return fits;
  }));
}
