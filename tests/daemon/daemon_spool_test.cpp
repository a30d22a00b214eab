// The daemon's job files: blocks in order only, submit refusing files that
// are no plot files, and the spool quota.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon_client.h"
#include "test_support.h"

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
  EXPECT_EQ(upload(*c, "Q1", plot_data(1024)), 1);
  // A dropped connection gives back what its upload held.
  {
    Client other(d.port());
    ASSERT_EQ(other.login(), 0);
    ASSERT_EQ(c->request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, "   1"), 0);
    ASSERT_EQ(create(other), 0);
    ASSERT_EQ(write_block(other, 0, plot_data(512)), 0);
    ASSERT_EQ(write_block(other, 1, plot_data(512)), 0);
  }
  EXPECT_TRUE(wait_for([&] { return upload(*c, "Q1", plot_data(1024)) == 1; })) << "the bytes came back";
}
