// Spare job files on disk: a removed job's file is emptied and reused by the
// next upload (no new inode), never while it is being read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "job_files.h"
#include "node_fakes.h"
#include "test_support.h"

namespace {

struct Spool {
  Spool() {
    mkdir(spool.c_str(), 0700);
    mkdir(uploads.c_str(), 0700);
  }
  // A job file of id holding data, made as submission makes it.
  std::string job(int id, const std::string& data) {
    auto up = vdtest::kept_upload(*files, data);
    EXPECT_TRUE(up && files->place(*up, id));
    if (up) files->adopt(*up);
    return files->job_path(id);
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  vktest::ScopedTempDir dir;
  std::string spool = dir.file("spool"), uploads = dir.file("upload");
  std::shared_ptr<vd::JobFiles> files = std::make_shared<vd::DiskJobFiles>(spool, uploads);
};

std::string plot(char fill, std::size_t n) {
  std::string s(n, fill);
  s[0] = static_cast<char>(0xF3);
  return s;
}

}  // namespace

TEST(JobFileSpares, ARemovedJobFileIsEmptiedAndTheNextUploadTakesIt) {
  Spool s;
  const std::string old = s.job(1, plot('o', 70000));
  const ino_t ino = Spool::inode(old);
  s.files->remove_job(old);
  EXPECT_FALSE(vktest::file_exists(old));
  EXPECT_EQ(s.files->spares(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(s.dir.file("upload/s1.spare").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_size, 0) << "the removed job's bytes are gone at once";
  const std::string again = s.job(2, plot('n', 700));
  EXPECT_EQ(s.files->spares(), 0u);
  EXPECT_EQ(Spool::inode(again), ino) << "the spare's inode is reused";
  EXPECT_EQ(vktest::read_file(again), plot('n', 700)) << "nothing of the old job is left in it";
  // A spare is an upload to the start-up clean-up.
  s.files->remove_job(again);
  s.files->clean([](int, const std::string&) { return true; });
  EXPECT_EQ(s.files->spares(), 0u);
  const std::string fresh = s.job(3, plot('f', 10));
  EXPECT_NE(Spool::inode(fresh), 0u);
  EXPECT_EQ(vktest::read_file(fresh), plot('f', 10));
}

TEST(JobFileSpares, AFileBeingReadIsRemovedNotReused) {
  Spool s;
  const std::string read = s.job(1, plot('r', 2048));
  auto reader = s.files->open_job(read);
  ASSERT_TRUE(reader);
  s.files->remove_job(read);
  EXPECT_EQ(s.files->spares(), 0u);
  EXPECT_FALSE(vktest::file_exists(read));
  // The reader keeps the removed job's bytes while new jobs come and go.
  const std::string next = s.job(3, plot('x', 2048));
  std::string got(2048, '\0');
  ASSERT_EQ(reader->read_at(got.data(), got.size(), 0), 2048);
  EXPECT_EQ(got, plot('r', 2048));
  reader.reset();
  // Once nobody reads a file, its removal keeps it; never more than the bound.
  constexpr int kMore = static_cast<int>(vd::kMaxSpares) + 5;
  for (int id = 10; id < 10 + kMore; ++id) s.job(id, plot('s', 512));
  for (int id = 10; id < 10 + kMore; ++id) s.files->remove_job(s.files->job_path(id));
  EXPECT_EQ(s.files->spares(), vd::kMaxSpares);
}
