// Upload files made ahead on disk: unnamed files a thread of the spool keeps
// ready, named at create; created files where they cannot be made or named.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "job_files.h"
#include "node_fakes.h"
#include "test_support.h"

namespace {

// Entries in a folder (without . and ..).
int entries(const std::string& folder) {
  // A folder that cannot be opened counts as -1, so it is never taken for an empty one. For
  // /proc/self/fd the count includes the descriptor opendir itself holds; both sides of a
  // before-and-after comparison include it, so it cancels out.
  DIR* d = opendir(folder.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

// Waits (at most 10 s) until done holds.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The deadline is looked at only after done has failed, so done runs at least once and a
    // condition that already holds never waits.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first byte is overwritten after the fill, so n must be at least 1: plot('p', 3000) is 0xF3
// followed by 2999 times 'p'.
std::string plot(char fill, std::size_t n) {
  std::string s(n, fill);
  s[0] = static_cast<char>(0xF3);
  return s;
}

// The real calls, counted, each failing with its errno when one is set.
struct Calls {
  // Atomic because the spool's own thread and the uploading threads run the calls while the test
  // reads the counts and changes the errnos. Only successes are counted.
  std::atomic<int> made{0}, linked{0}, open_errno{0}, link_errno{0};
  // Both functions keep a pointer to this object, so a Calls has to outlive the spool that got
  // them; the tests declare it before their Spool.
  vd::UnnamedFileCalls calls() {
    return {[this](const std::string& folder) {
              if (const int e = open_errno.load()) {
                errno = e;
                return -1;
              }
              // O_TMPFILE gives an open file without a folder entry, which vanishes with its last
              // descriptor unless it is linked first. The umask still cuts the 0644.
              const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
              if (fd >= 0) ++made;
              return fd;
            },
            [this](int fd, const std::string& path) {
              if (const int e = link_errno.load()) {
                errno = e;
                return false;
              }
              const std::string self = "/proc/self/fd/" + std::to_string(fd);
              // The /proc entry is a symbolic link to the open file, so AT_SYMLINK_FOLLOW is
              // needed to link the file and not the entry. linkat never replaces an existing path;
              // it fails instead.
              const bool ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
              if (ok) ++linked;
              return ok;
            }};
  }
};

// Member order matters: dir comes first because the paths are made from it, and files comes last
// so that it is released before the folder is. The constructor makes both folders before the job
// files are opened on them.
struct Spool {
  explicit Spool(Calls& c, std::size_t ahead = 4) {
    mkdir(spool.c_str(), 0700);
    mkdir(uploads.c_str(), 0700);
    files = std::make_shared<vd::DiskJobFiles>(spool, uploads, ahead, c.calls());
  }
  vktest::ScopedTempDir dir;
  std::string spool = dir.file("spool"), uploads = dir.file("upload");
  std::shared_ptr<vd::DiskJobFiles> files;
};

mode_t current_umask() {
  // The umask can only be read by setting another, so it is set to 0 and put back.
  const mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace

TEST(JobFilePool, AnUploadFromThePoolGetsItsNameBytesAndModeAndIsRemovedAsBefore) {
  Calls c;
  Spool s(c);
  // The first upload starts the thread; with nothing ready yet it is created.
  auto first = s.files->create_upload(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(c.linked, 0);
  ASSERT_TRUE(eventually([&] { return s.files->files_ahead() == 4; }));
  EXPECT_EQ(entries(s.uploads), 1) << "files made ahead have no name";

  auto up = vdtest::kept_upload(*s.files, plot('p', 3000));
  ASSERT_TRUE(up);
  EXPECT_EQ(c.linked, 1);
  EXPECT_EQ(up->name().rfind(s.uploads + "/u0-", 0), 0u) << up->name();
  struct stat st {};
  ASSERT_EQ(stat(up->name().c_str(), &st), 0);
  // The mask 07777 drops the file type bits. With a umask of 077, for example, the expected mode
  // is 0644 & ~077 = 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~current_umask());
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_TRUE(eventually([&] { return s.files->files_ahead() == 4; })) << "the thread makes another";
  // Four files from the first filling and one in place of the file just named. The count is steady
  // here because the pool is full again.
  EXPECT_EQ(c.made, 5);

  // Submission as before: placed, flushed, named durably, adopted.
  ASSERT_TRUE(s.files->place(*up, 9));
  ASSERT_TRUE(s.files->flush(*up));
  ASSERT_TRUE(s.files->sync_names());
  s.files->adopt(*up);
  EXPECT_EQ(vktest::read_file(s.files->job_path(9)), plot('p', 3000));

  // An upload never kept is removed with its bytes.
  const std::int64_t used = s.files->used();
  auto dropped = s.files->create_upload(2);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->write(0, plot('d', 512)), vd::BlockFault::kNone);
  const std::string name = dropped->name();
  EXPECT_TRUE(vktest::file_exists(name));
  dropped.reset();
  EXPECT_FALSE(vktest::file_exists(name));
  EXPECT_EQ(s.files->used(), used);
  first.reset();
  up.reset();
  // The kept upload was adopted as job 9 and left this folder; the four files ready in the pool
  // have no entry to count.
  EXPECT_EQ(entries(s.uploads), 0);
  EXPECT_FALSE(s.files->files_ahead_off());
}

TEST(JobFilePool, UploadsAreCreatedWhereUnnamedFilesCannotBeMadeOrNamed) {
  struct Case {
    int open_errno, link_errno;
    bool off;  // created from then on
  };
  const Case cases[] = {
      {EOPNOTSUPP, 0, true}, {EISDIR, 0, true},     {EINVAL, 0, true},  // no O_TMPFILE here
      {0, ENOENT, true},     {0, EOPNOTSUPP, true},                     // no /proc, no links
      {EMFILE, 0, false},    {0, EMLINK, false},                        // passing: tried again
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("open errno " + std::to_string(k.open_errno) + ", link errno " +
                 std::to_string(k.link_errno));
    Calls c;
    c.open_errno = k.open_errno;
    c.link_errno = k.link_errno;
    Spool s(c, 2);
    for (int i = 0; i < 3; ++i) {
      // With a link errno files can still be made, so the second upload waits for a ready one and
      // really tries to name it. With an open errno none ever gets ready, so the thread is only
      // given time to fail.
      if (i == 1 && k.link_errno)
        ASSERT_TRUE(eventually([&] { return s.files->files_ahead() > 0; }));
      else if (i == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread has tried
      auto up = vdtest::kept_upload(*s.files, plot('f', 700));
      ASSERT_TRUE(up) << "upload " << i;
      ASSERT_TRUE(s.files->place(*up, 10 + i));
      s.files->adopt(*up);
      EXPECT_EQ(vktest::read_file(s.files->job_path(10 + i)), plot('f', 700));
    }
    EXPECT_EQ(c.linked, 0);
    if (k.off) {
      // Giving up also drops the files already made: after a link errno up to two were ready, and
      // the count must come down to 0.
      ASSERT_TRUE(eventually([&] { return s.files->files_ahead_off() && s.files->files_ahead() == 0; }));
    } else {
      EXPECT_FALSE(s.files->files_ahead_off());
      // Once the failure passes, uploads are named from the pool again.
      c.open_errno = 0;
      c.link_errno = 0;
      ASSERT_TRUE(eventually([&] { return s.files->files_ahead() > 0; }));
      auto up = s.files->create_upload(3);
      ASSERT_TRUE(up);
      EXPECT_EQ(c.linked, 1);
    }
    EXPECT_EQ(entries(s.uploads), 0);
  }
}

TEST(JobFilePool, TheDestructorJoinsWithFilesReadyAndLeaksNoDescriptor) {
  const int before = entries("/proc/self/fd");
  std::string uploads;
  for (const std::size_t ahead : {std::size_t{1}, std::size_t{16}}) {
    Calls c;
    Spool s(c, ahead);
    uploads = s.uploads;
    for (int i = 0; i < 40; ++i) {
      auto up = vdtest::kept_upload(*s.files, plot('x', 100));
      ASSERT_TRUE(up);
      // Odd rounds go through place, adopt and remove_job, which may leave a spare in the upload
      // folder; even rounds drop the upload at the end of the round. Both ways must give their
      // descriptors back.
      if (i % 2) {
        ASSERT_TRUE(s.files->place(*up, i));
        s.files->adopt(*up);
        s.files->remove_job(s.files->job_path(i));  // a spare for a later upload
      }
    }
    ASSERT_TRUE(eventually([&] { return s.files->files_ahead() == ahead; }));
    // No exact count is expected, since an upload may also take a spare or be created when the
    // pool is empty.
    EXPECT_GT(c.linked, 0);
    EXPECT_EQ(entries(s.uploads), static_cast<int>(s.files->spares())) << "only the spares have names";
    s.files.reset();  // stops and joins the thread with the pool full
  }
  EXPECT_EQ(entries("/proc/self/fd"), before);
  // A spool never asked for an upload starts no thread and makes nothing.
  Calls c;
  {
    Spool s(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(c.made, 0);
  EXPECT_EQ(entries("/proc/self/fd"), before);
}

TEST(JobFilePool, UploadsOnManyThreadsEachGetAFileOfTheirOwn) {
  const int before = entries("/proc/self/fd");
  {
    Calls c;
    Spool s(c, 4);
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Ids never overlap between threads: they run from 1 (t = 0, i = 0) to 1 + 7 * 40 + 39 =
          // 320.
          const int id = 1 + t * kEach + i;
          // The letter tells the threads apart and the length, 100 to 139, the rounds, so a file
          // given to two uploads would show as wrong bytes.
          const std::string data = plot(static_cast<char>('a' + t), 100 + static_cast<std::size_t>(i));
          auto up = vdtest::kept_upload(*s.files, data);
          if (!up || !s.files->place(*up, id)) {
            ++bad;
            continue;
          }
          s.files->adopt(*up);
          if (vktest::read_file(s.files->job_path(id)) != data) ++bad;
          if (i % 3 == 0) s.files->remove_job(s.files->job_path(id));
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(c.linked, 0);
    EXPECT_EQ(entries(s.uploads), static_cast<int>(s.files->spares()));
  }
  EXPECT_EQ(entries("/proc/self/fd"), before);
}
