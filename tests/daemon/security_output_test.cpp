// Output path rules: lines, disk folders, part and final names, each against
// decoys and planted links inside a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "output_rules.h"
#include "test_support.h"

namespace {

using vd::OutputFolder;
using vd::OutputPolicy;

// Checks the output rules on a real file system. The tests that touch the disk build a Machine,
// turn its folders into an OutputPolicy with policy(), and hand that to open_output_line or to
// OutputFolder::open. A refusal is recognised by a fragment of the message left in why, and the
// decoy or the store is read back where a refused path could have reached it. An OutputFolder is
// opened first; create_part, publish and remove_part then work inside that folder. Tests that
// plant files of another user skip unless they run as root.
constexpr uid_t kOtherUser = 54321;  // a user id nobody on the machine has

// A temporary folder laid out as a shared machine: the daemon's own folder,
// an output root, an outside folder with a decoy the daemon must not touch.
struct Machine {
  // Must stay the first member: the paths below are initialised in declaration order and call
  // tmp.file(). It is also destroyed last.
  vktest::ScopedTempDir tmp;
  std::string own = tmp.file("data");
  std::string root = tmp.file("out");
  std::string outside = tmp.file("elsewhere");
  std::string decoy = outside + "/decoy";

  // The folders are made before the files, since the decoy and the store file are written inside
  // them.
  Machine() {
    for (const auto& d : {own, root, outside}) mkdir(d.c_str(), 0755);
    vktest::write_file(decoy, "precious\n");
    vktest::write_file(own + "/plotq.db", "store\n");
  }
  // as_root is passed in rather than taken from the process, so the rules for a root daemon can be
  // tested by an ordinary user. Without with_root the policy has an empty list of output roots;
  // the daemon's own folder is listed either way.
  OutputPolicy policy(bool as_root, bool with_root = true) const {
    return vd::make_output_policy(with_root ? std::vector<std::string>{root} : std::vector<std::string>{},
                                  {own}, as_root);
  }
};

// True needs both an open descriptor and one byte written, so a path that opens but takes no data
// counts as not written. Tests later look for this "X" in the file or at the FIFO's reader.
bool writes(const OutputPolicy& p, const std::string& path, std::string& why) {
  vd::OwnedFd fd = vd::open_output_line(p, path, why);
  return fd.ok() && write(fd.get(), "X", 1) == 1;
}

TEST(OutputPaths, CleanAndWithin) {
  EXPECT_EQ(vd::clean_path("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(vd::clean_path("/"), "/");
  EXPECT_EQ(vd::clean_path("a/./b"), "a/b");
  EXPECT_TRUE(vd::path_within("/a/b", "/a"));
  EXPECT_TRUE(vd::path_within("/a", "/a"));
  // "/ab" begins with the text "/a" but is a sibling, so a match has to end at a component
  // boundary.
  EXPECT_FALSE(vd::path_within("/ab", "/a"));
  // The root needs care in a boundary check: in "/x" no further slash follows the "/" prefix, yet
  // the path lies within.
  EXPECT_TRUE(vd::path_within("/x", "/"));
  // Only a whole component of two dots counts, so "..x" and "a..b" are ordinary names.
  struct Case {
    const char* path;
    bool dotdot;
  } cases[] = {{"/out/../etc", true}, {"..", true},      {"/out/..", true},
               {"/out/..x", false},   {"/out/.", false}, {"/a..b/c", false}};
  for (const auto& k : cases) EXPECT_EQ(vd::has_dotdot_component(k.path), k.dotdot) << k.path;
}

TEST(OutputPaths, WhatAProfileMayHold) {
  // The policy has no output roots although as_root is true, and "/tmp/out" may still be stored:
  // the root list is enforced when a line is opened, not when a profile is saved. The upper-case
  // entries show that the own folders are matched without regard to case.
  OutputPolicy p = vd::make_output_policy({}, {"/srv/plot/queues", "/srv/plot/spool"}, true);
  struct Case {
    const char* path;
    const char* refusal;  // "" when it may be stored
  } cases[] = {
      {"", ""},
      {"/DEV/TTYS0", ""},
      {"/tmp/out", ""},
      {"/TMP/OUT/../../ETC", "the path has a \"..\" component"},
      {"/SRV/PLOT/QUEUES/PLOTQ.DB", "the path lies inside the daemon's own folders"},
      {"/srv/plot/spool", "the path lies inside the daemon's own folders"},
      {"/srv//plot/./spool/x", "the path lies inside the daemon's own folders"},
      {"/srv/plot/spoolish", ""},
      {"LINE\0/srv/plot/spool", ""},
  };
  for (const auto& k : cases) {
    // strlen would stop at the embedded NUL, so the entry starting with L gets its length by hand:
    // 4 for LINE, 1 for the NUL, 15 for the path and 1 for the literal's terminator make 21. A new
    // entry starting with L would be read at that length too.
    std::string path(k.path, k.path[0] == 'L' ? 21 : strlen(k.path));
    EXPECT_EQ(vd::refusal_to_store(p, path), k.refusal) << k.path;
  }
}

TEST(OutputLine, RegularFilesOnlyWhereTheyMay) {
  Machine m;
  std::string in_root = m.root + "/plot.out", new_outside = m.outside + "/new.out";
  // The second case really writes to the decoy, which is why this test does not compare its
  // content afterwards. The pairs with as_root on and off show that the output roots bind only a
  // root daemon, while the own folders are closed to both.
  struct Case {
    const char* what;
    std::string path;
    bool as_root;
    bool written;
    const char* says;
  } cases[] = {
      {"root-owned decoy, daemon as root", m.decoy, true, false, "outside the output roots"},
      {"same decoy, daemon not root", m.decoy, false, true, ""},
      {"file under the output root", in_root, true, true, ""},
      {"the daemon's own store", m.own + "/plotq.db", true, false, "own folders"},
      {"own store, daemon not root", m.own + "/plotq.db", false, false, "own folders"},
      {"dot-dot out of the root", m.root + "/../elsewhere/decoy", true, false, "\"..\" component"},
      {"a folder", m.root, false, false, "Is a directory"},
      {"new file outside, as root", new_outside, true, false, "outside the output roots"},
  };
  for (const auto& k : cases) {
    std::string why;
    EXPECT_EQ(writes(m.policy(k.as_root), k.path, why), k.written) << k.what << ": " << why;
    // An accepted case has an empty fragment, which find() locates at position 0, so this check
    // passes for it whatever why holds.
    EXPECT_NE(why.find(k.says), std::string::npos) << k.what << ": " << why;
  }
  EXPECT_EQ(vktest::read_file(m.own + "/plotq.db"), "store\n");
  EXPECT_FALSE(vktest::file_exists(new_outside)) << "a refused line is not created";
  EXPECT_EQ(vktest::read_file(in_root), "X");
  struct stat st {};
  ASSERT_EQ(stat(in_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutputLine, PlantedLinksReachNothing) {
  Machine m;
  // All three names lie inside the output root, so a check of the path text alone would let them
  // through.
  std::string to_decoy = m.root + "/line", to_store = m.root + "/store", hard = m.root + "/hard";
  ASSERT_EQ(symlink(m.decoy.c_str(), to_decoy.c_str()), 0);
  ASSERT_EQ(symlink((m.own + "/plotq.db").c_str(), to_store.c_str()), 0);
  // A hard link has no target to resolve and its path truly is in the root; what gives it away is
  // the link count, now 2 for the decoy.
  ASSERT_EQ(link(m.decoy.c_str(), hard.c_str()), 0);
  struct Case {
    std::string path;
    bool as_root;
    const char* says;
  } cases[] = {
      {to_decoy, true, "outside the output roots"},
      {to_store, false, "own folders"},
      {hard, true, "other names"},
  };
  for (const auto& k : cases) {
    std::string why;
    EXPECT_FALSE(writes(m.policy(k.as_root), k.path, why)) << k.path;
    EXPECT_NE(why.find(k.says), std::string::npos) << why;
  }
  EXPECT_EQ(vktest::read_file(m.decoy), "precious\n");
  EXPECT_EQ(vktest::read_file(m.own + "/plotq.db"), "store\n");
}

TEST(OutputLine, DevicesAndFifosAlsoThroughALink) {
  Machine m;
  std::string fifo = m.outside + "/fifo", by_id = m.outside + "/by-id";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", by_id.c_str()), 0);
  // The reader has to exist before the daemon's side opens the FIFO for writing. O_NONBLOCK lets
  // this open return without waiting for a writer.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string why;
  // Both paths lie outside the output root and the policy is for root, yet they open: the root
  // list limits regular files, not FIFOs and devices.
  EXPECT_TRUE(writes(m.policy(true), fifo, why)) << why;
  EXPECT_TRUE(writes(m.policy(true), by_id, why)) << why;
  char c = 0;
  EXPECT_EQ(read(reader, &c, 1), 1);
  close(reader);
  // A FIFO nobody reads fails at once instead of holding the despooler.
  EXPECT_FALSE(writes(m.policy(true), fifo, why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
}

TEST(OutputFolderOpen, RefusesWhatItMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  Machine m;
  std::string other_link = m.root + "/theirs", root_link = m.root + "/ours", open_dir = m.root + "/open";
  ASSERT_EQ(symlink(m.outside.c_str(), other_link.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and give away the outside
  // folder instead.
  ASSERT_EQ(lchown(other_link.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(symlink((m.root + "/sub").c_str(), root_link.c_str()), 0);
  ASSERT_EQ(mkdir((m.root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // The umask can clear bits from the mode given to mkdir, so the world-writable mode is set again
  // explicitly.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  // with_root is off where another rule must be the one that refuses. With no roots named, the
  // outside folder opens even for root, so the planted link to it can only fail because of its
  // owner.
  struct Case {
    std::string path;
    bool with_root;
    bool opens;
    const char* says;
  } cases[] = {
      {m.root, true, true, ""},
      {m.outside, false, true, ""},
      {m.outside, true, false, "outside the output roots"},
      {m.root + "/../elsewhere", false, false, "\"..\" component"},
      {"relative/dir", false, false, "not absolute"},
      {m.own, false, false, "own folders"},
      {other_link, false, false, "symbolic link of user 54321"},
      {root_link, true, true, ""},
      {m.root + "/missing", true, false, "cannot open directory"},
  };
  for (const auto& k : cases) {
    OutputFolder f;
    std::string why;
    EXPECT_EQ(f.open(m.policy(true, k.with_root), k.path, why), k.opens) << k.path << ": " << why;
    EXPECT_NE(why.find(k.says), std::string::npos) << k.path << ": " << why;
    EXPECT_EQ(f.warning(), "") << k.path;
  }
  OutputFolder f;
  std::string why;
  ASSERT_TRUE(f.open(m.policy(true), open_dir, why)) << why;
  EXPECT_NE(f.warning().find("no sticky bit"), std::string::npos) << f.warning();
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  // The same object is opened again, so the warning of the first open must be cleared and not
  // carried over.
  ASSERT_TRUE(f.open(m.policy(true), open_dir, why)) << why;
  EXPECT_EQ(f.warning(), "");
}

TEST(OutputFolderFiles, PartFilesAreExclusiveAndFinalNamesNeverReplaced) {
  Machine m;
  OutputFolder f;
  std::string why;
  ASSERT_TRUE(f.open(m.policy(true), m.root, why)) << why;
  // Takes one job from part file to final name. resumed starts as true so that create_part has to
  // clear it, and the descriptor is released before publish gives the file its final name.
  auto plot = [&](int id, int copy, const std::string& data, std::string& final) {
    bool resumed = true;
    vd::OwnedFd fd = f.create_part(id, copy, false, resumed, why);
    if (!fd.ok() || resumed) return false;
    if (write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
    fd.reset();
    return f.publish(id, copy, final, why);
  };
  std::string first, second, third;
  ASSERT_TRUE(plot(1, 1, "earlier job 1", first)) << why;
  ASSERT_TRUE(plot(1, 1, "later job 1", second)) << why;
  ASSERT_TRUE(plot(1, 1, "third job 1", third)) << why;
  // The same id and copy published three times: the plain name is free at first, then taken, so
  // the suffix goes to _1 and then _2.
  EXPECT_EQ(first, m.root + "/j0001-1.plt");
  EXPECT_EQ(second, m.root + "/j0001-1_1.plt");
  EXPECT_EQ(third, m.root + "/j0001-1_2.plt");
  EXPECT_EQ(vktest::read_file(first), "earlier job 1");
  EXPECT_EQ(vktest::read_file(second), "later job 1");
  EXPECT_FALSE(vktest::file_exists(m.root + "/.j0001-1.part"));

  // A planted final name (a link to the decoy) is passed over, not followed.
  ASSERT_EQ(symlink(m.decoy.c_str(), (m.root + "/j0002-1.plt").c_str()), 0);
  std::string final;
  ASSERT_TRUE(plot(2, 1, "job 2", final)) << why;
  EXPECT_EQ(final, m.root + "/j0002-1_1.plt");
  EXPECT_EQ(vktest::read_file(m.decoy), "precious\n");
}

TEST(OutputFolderFiles, PlantedPartNamesAreLeftAloneAndRefuse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  Machine m;
  OutputFolder f;
  std::string why;
  ASSERT_TRUE(f.open(m.policy(true), m.root, why)) << why;
  std::string link_part = m.root + "/" + OutputFolder::part_name(3, 1);
  std::string theirs = m.root + "/" + OutputFolder::part_name(4, 1);
  ASSERT_EQ(symlink(m.decoy.c_str(), link_part.c_str()), 0);
  vktest::write_file(theirs, "another user's\n");
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  // Both modes must refuse: resuming could write into a foreign file or through the link, and
  // starting over could delete it. remove_part is held to the same rule by the checks after the
  // loop.
  for (int id : {3, 4}) {
    for (bool resume : {false, true}) {
      bool resumed = false;
      EXPECT_FALSE(f.create_part(id, 1, resume, resumed, why).ok()) << id;
      EXPECT_NE(why.find("is not a part file of the daemon's"), std::string::npos) << why;
    }
    f.remove_part(id, 1);
  }
  struct stat st {};
  // lstat looks at the link itself; stat would follow it to the decoy and could not show that the
  // link is still there.
  EXPECT_EQ(lstat(link_part.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(vktest::read_file(theirs), "another user's\n");
  EXPECT_EQ(vktest::read_file(m.decoy), "precious\n");
}

TEST(OutputFolderFiles, ResumeKeepsTheDaemonsOwnPart) {
  Machine m;
  OutputFolder f;
  std::string why;
  ASSERT_TRUE(f.open(m.policy(true), m.root, why)) << why;
  bool resumed = true;
  {
    vd::OwnedFd fd = f.create_part(5, 2, true, resumed, why);
    ASSERT_TRUE(fd.ok()) << why;
    EXPECT_FALSE(resumed) << "nothing to resume: a fresh part";
    ASSERT_EQ(write(fd.get(), "half", 4), 4);
  }
  {
    vd::OwnedFd fd = f.create_part(5, 2, true, resumed, why);
    ASSERT_TRUE(fd.ok()) << why;
    EXPECT_TRUE(resumed);
    // Written at offset 4, right after "half", so the result is "half-done" only if the reopened
    // part kept its first four bytes.
    ASSERT_EQ(pwrite(fd.get(), "-done", 5, 4), 5);
  }
  EXPECT_EQ(vktest::read_file(m.root + "/.j0005-2.part"), "half-done");
  {
    // Started over: the stale part of the daemon's own is replaced.
    vd::OwnedFd fd = f.create_part(5, 2, false, resumed, why);
    ASSERT_TRUE(fd.ok()) << why;
    EXPECT_FALSE(resumed);
  }
  EXPECT_EQ(vktest::read_file(m.root + "/.j0005-2.part"), "");
  f.remove_part(5, 2);
  EXPECT_FALSE(vktest::file_exists(m.root + "/.j0005-2.part"));
}

}  // namespace
