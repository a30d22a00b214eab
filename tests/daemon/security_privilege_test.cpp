// The daemon's user: --user values, finding and creating the account (with
// stand-in account tools), handing over the folders and the switch itself,
// done in a child with numeric ids nobody on the machine has.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "privilege.h"
#include "test_support.h"

namespace {

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

TEST(UserSpec, NamesAndNumericIds) {
  struct Case {
    const char* user_option;
    bool ok;
    bool numeric;
    const char* name;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"virader", true, false, "virader", 0, 0},
      {"plot-d_1.x", true, false, "plot-d_1.x", 0, 0},
      {"54321:54322", true, true, "", 54321, 54322},
      {"0:0", true, true, "", 0, 0},
      {"", false, false, "", 0, 0},
      {"-rf", false, false, "", 0, 0},
      {"a b", false, false, "", 0, 0},
      {"12:", false, false, "", 0, 0},
      {":12", false, false, "", 0, 0},
      {"1x:2", false, false, "", 0, 0},
      {"4294967295:1", false, false, "", 0, 0},
  };
  for (const auto& k : cases) {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool numeric = false;
    EXPECT_EQ(vd::parse_user_option(k.user_option, name, uid, gid, numeric), k.ok) << k.user_option;
    if (!k.ok) continue;
    EXPECT_EQ(numeric, k.numeric) << k.user_option;
    EXPECT_EQ(name, k.name) << k.user_option;
    EXPECT_EQ(uid, k.uid) << k.user_option;
    EXPECT_EQ(gid, k.gid) << k.user_option;
  }
}

TEST(FindUser, NumericIdsNeedNoAccount) {
  vd::TargetUser u;
  bool created = true;
  std::string err;
  ASSERT_TRUE(vd::find_user("54321:54322", "plotadm", false, {}, u, created, err)) << err;
  EXPECT_EQ(u.uid, kUid);
  EXPECT_EQ(u.gid, kGid);
  EXPECT_FALSE(created);
  EXPECT_FALSE(vd::find_user("no such user!", "plotadm", false, {}, u, created, err));
  EXPECT_NE(err.find("neither a user name nor UID:GID"), std::string::npos) << err;
}

// A missing account is created with the tools, never found by PATH; here the
// tools are stand-ins that record their arguments, so no account is made.
TEST(FindUser, CreatesAMissingAccountWithTheTools) {
  vktest::ScopedTempDir tmp;
  auto tool = [&](const std::string& name, int status) {
    std::string path = tmp.file(name);
    vktest::write_file(
        path, "#!/bin/sh\necho \"$@\" >> " + tmp.file("calls") + "\nexit " + std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
    return path;
  };
  vd::AccountTools tools{tool("groupadd", 0), tool("useradd", 9)};
  vd::TargetUser u;
  bool created = true;
  std::string err;
  const char* missing = "vktest-no-such-user";
  EXPECT_FALSE(vd::find_user(missing, "vktest-no-such-group", false, tools, u, created, err));
  EXPECT_EQ(err, "user vktest-no-such-user does not exist");
  EXPECT_FALSE(vktest::file_exists(tmp.file("calls"))) << "nothing created without leave";
  EXPECT_FALSE(vd::find_user(missing, "vktest-no-such-group", true, tools, u, created, err));
  EXPECT_FALSE(created);
  EXPECT_EQ(err,
            "cannot create the system user vktest-no-such-user: " + tools.useradd + " exited with status 9");
  EXPECT_EQ(vktest::read_file(tmp.file("calls")),
            "--system vktest-no-such-group\n"
            "--system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "vktest-no-such-user\n");
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Privileges, FoldersHandedOverAndRootGivenUpForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vktest::ScopedTempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  vd::DaemonFolders f{tmp.file("data"), tmp.file("data/queues"), tmp.file("data/spool"),
                      tmp.file("data/spool/upload")};
  for (const auto& d : f.all()) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  vktest::write_file(f.store + "/plotq.db", "db");
  vktest::write_file(f.spool + "/j0001.plt", "job");
  vktest::write_file(tmp.file("decoy"), "root's");
  ASSERT_EQ(symlink(tmp.file("decoy").c_str(), (f.spool + "/j0002.plt").c_str()), 0);
  std::string err;
  ASSERT_TRUE(vd::take_over_folders(f, kUid, kGid, err)) << err;
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {f.data_dir, 0750},
      {f.store, 0750},
      {f.spool, 02750},
      {f.upload, 02750},
      {f.store + "/plotq.db", 0600},
      {f.spool + "/j0001.plt", 0640},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(mode_of(k.path), k.mode) << k.path;
    EXPECT_EQ(owner_of(k.path), kUid) << k.path;
  }
  EXPECT_EQ(owner_of(tmp.file("decoy")), 0u) << "a link in the spool is not followed";
  // A shared folder named as the data folder is left as it is.
  vd::DaemonFolders shared{tmp.path(), f.store, f.spool, f.upload};
  ASSERT_TRUE(vd::take_over_folders(shared, kUid, kGid, err)) << err;
  EXPECT_EQ(owner_of(tmp.path()), 0u) << "it holds a decoy and a folder of another use";
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_EQ(owner_of(f.spool + "/j0002.plt"), 0u);

  vktest::RunResult r = vktest::run_in_child([&] {
    std::string why;
    if (!vd::drop_privileges({kUid, kGid, ""}, why)) {
      std::printf("drop failed: %s\n", why.c_str());
      return;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::printf("uid %u %u %u gid %u %u %u groups %d\n", ru, eu, su, rg, eg, sg, getgroups(0, nullptr));
    std::printf("regain %d %d\n", setuid(0), setgid(0));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("CapBnd:", 0) == 0 ||
          line.rfind("CapInh:", 0) == 0 || line.rfind("CapEff:", 0) == 0)
        std::printf("%s\n", line.c_str());
    // The daemon's work after the switch: a job file in the spool takes the
    // folder's group; root's files are out of reach.
    int fd = open((f.spool + "/j0003.plt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    struct stat st {};
    std::printf("spool %d group %u\n", fd >= 0, fd >= 0 && fstat(fd, &st) == 0 ? st.st_gid : 0);
    std::printf("decoy %d\n", open(tmp.file("decoy").c_str(), O_WRONLY | O_APPEND) >= 0);
    std::fflush(stdout);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "uid 54321 54321 54321 gid 54322 54322 54322 groups 0\n"
            "regain -1 -1\n"
            "CapInh:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n"
            "NoNewPrivs:\t1\n"
            "spool 1 group 54322\n"
            "decoy 0\n");
  EXPECT_EQ(vktest::read_file(tmp.file("decoy")), "root's");
}

}  // namespace
