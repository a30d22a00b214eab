// The daemon's user: --user values, finding and creating the account (with
// stand-in account tools, and for real in a mount namespace with a copy of
// /etc), handing over the folders and the switch itself, done in a child
// with numeric ids nobody on the machine has.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "job_files.h"
#include "privilege.h"
#include "test_support.h"

namespace {

// Follows a --user value until the daemon no longer runs as root: parse_user_option splits it,
// find_user turns it into ids or has the account created, take_over_folders sets owners and modes,
// and drop_privileges switches the process. The last test runs the final two in that order,
// because giving files to another user needs root and the switch cannot be undone.
constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

TEST(UserSpec, NamesAndNumericIds) {
  // 4294967295 is refused because it equals (uid_t)-1, which chown and setresuid take as "leave
  // unchanged". A name with a leading dash would reach useradd as its last argument and be read
  // there as an option.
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
  // Starts as true so that find_user has to clear it; with numeric ids it succeeds without
  // permission to create and with no tools given.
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
  vd::AccountTools tools{tool("groupadd", 0), tool("useradd", 9), {}};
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

// The created account joins the device groups that exist on the machine,
// as the package's install script adds them; the build names lp and dialout.
TEST(FindUser, ACreatedAccountJoinsTheDeviceGroupsThatExist) {
  EXPECT_EQ(vd::device_groups(), (std::vector<std::string>{"lp", "dialout"}));
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  const std::string present = own->gr_name;
  vktest::ScopedTempDir tmp;
  const std::string useradd = tmp.file("useradd");
  vktest::write_file(useradd, "#!/bin/sh\necho \"$@\" >> " + tmp.file("calls") + "\nexit 9\n");
  chmod(useradd.c_str(), 0755);
  struct Case {
    std::vector<std::string> groups;
    std::string added;  // the --groups value; "" none
  } cases[] = {
      {{"vktest-no-such-group", present}, present},
      {{"vktest-no-such-group"}, ""},
      {{}, ""},
  };
  for (const auto& k : cases) {
    unlink(tmp.file("calls").c_str());
    vd::AccountTools tools{tmp.file("no-groupadd"), useradd, k.groups};
    vd::TargetUser u;
    bool created = false;
    std::string err;
    EXPECT_FALSE(vd::find_user("vktest-no-such-user", "", true, tools, u, created, err));
    EXPECT_EQ(vktest::read_file(tmp.file("calls")),
              "--system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                  (k.added.empty() ? "" : "--groups " + k.added + " ") + "vktest-no-such-user\n")
        << k.added;
  }
}

// The "Groups:" line of a process's status.
std::string groups_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Groups:", 0) == 0) return line;
  return "";
}

// In a mount namespace of the calling process: /etc a copy of the machine's
// at etc, /var/lib the new empty folder lib. "" when laid out, else the
// reason to skip, "SKIP ...".
std::string lay_out_namespace(const std::string& etc, const std::string& lib) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "SKIP no mount namespace";
  auto cp = vktest::run_program({"/bin/cp", "-a", "/etc", etc});
  if (cp.status != 0 || mkdir(lib.c_str(), 0755) != 0 ||
      mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
      mount(lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0)
    return "SKIP cannot lay out the namespace: " + cp.err;
  return "";
}

// Starts virader in the foreground on a free loopback port with --user
// account, its output appended to log, its readiness line written to
// ready_fd; the daemon's pid.
pid_t start_daemon_as(const char* account, const std::string& log, int ready_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    dup2(ready_fd, 3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    std::vector<std::string> args = {vktest::bin_path("virader"),
                                     "--foreground",
                                     "--port",
                                     "0",
                                     "--listen",
                                     "127.0.0.1",
                                     "--ready-fd",
                                     "3",
                                     "--user",
                                     account};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  return pid;
}

// What fd gives up to its first newline within seconds.
std::string read_line(int fd, int seconds) {
  std::string line;
  const time_t deadline = time(nullptr) + seconds;
  while (time(nullptr) < deadline && line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Prints "lp 1\ndialout 1\n", 0 for a device group account is not a member of.
void print_device_membership(const char* account) {
  for (const char* name : {"lp", "dialout"}) {
    const group* g = getgrnam(name);
    bool member = false;
    for (char** m = g ? g->gr_mem : nullptr; m && *m; ++m) member = member || std::string(*m) == account;
    std::printf("%s %d\n", name, member);
  }
}

// A root-started daemon on the system's folders creates its account for
// real: in a mount namespace of the test's own, /etc is a copy and
// /var/lib a temporary folder, so the machine's accounts stay as they were.
// The account is named with --user (the same creation as for virader, which
// the machine may have already). It is in lp and dialout, and so is the
// daemon once it serves.
TEST(FindUser, ARootStartedDaemonCreatesItsAccountInTheDeviceGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr const char* kAccount = "vktest-plotd";
  if (getpwnam(kAccount)) GTEST_SKIP() << "the machine has an account " << kAccount;
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/bin/cp"})
    if (!vktest::file_exists(tool)) GTEST_SKIP() << "needs " << tool;
  std::vector<std::pair<std::string, gid_t>> device;
  for (const char* name : {"lp", "dialout"}) {
    const group* g = getgrnam(name);
    if (!g) GTEST_SKIP() << "needs the group " << name;
    device.emplace_back(name, g->gr_gid);
  }
  vktest::ScopedTempDir tmp;
  auto r = vktest::run_in_child_alone([&] {
    const std::string skip = lay_out_namespace(tmp.file("etc"), tmp.file("varlib"));
    if (!skip.empty()) {
      std::printf("%s", skip.c_str());
      return;
    }
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string log = tmp.file("daemon.log");
    const pid_t pid = start_daemon_as(kAccount, log, ready[1]);
    close(ready[1]);
    const std::string line = read_line(ready[0], 30);
    close(ready[0]);
    const passwd* pw = getpwnam(kAccount);
    std::printf("ready %d\n%s\naccount %d\n", line.rfind("READY ", 0) == 0, groups_of(pid).c_str(),
                pw != nullptr);
    print_device_membership(kAccount);
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    std::printf("exit %d\n%s", WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws),
                vktest::read_file(log).c_str());
  });
  if (r.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << r.out;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ready 1\nGroups:\t", 0), 0u) << r.out;
  std::string serving = r.out.substr(0, r.out.find("\naccount")) + " ";
  std::replace(serving.begin(), serving.end(), '\t', ' ');
  for (const auto& [name, gid] : device)
    EXPECT_NE(serving.find(" " + std::to_string(gid) + " "), std::string::npos) << name << ": " << r.out;
  EXPECT_NE(r.out.find("\naccount 1\nlp 1\ndialout 1\nexit 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("created the system user " + std::string(kAccount) + " and the group plotadm"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(getpwnam(kAccount), nullptr) << "the machine's own accounts are untouched";
}

// Uses lstat, so a link is judged itself and not its target. A missing path gives 0, which matches
// no mode expected here.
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
  vktest::write_file(f.upload + "/u1-1.tmp", "part");
  vktest::write_file(tmp.file("decoy"), "root's");
  ASSERT_EQ(symlink(tmp.file("decoy").c_str(), (f.spool + "/j0002.plt").c_str()), 0);
  vd::DiskJobFiles files(f.spool, f.upload);
  std::string err;
  ASSERT_TRUE(vd::take_over_folders(f, files, kUid, kGid, err)) << err;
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
      {f.upload + "/u1-1.tmp", 0640},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(mode_of(k.path), k.mode) << k.path;
    EXPECT_EQ(owner_of(k.path), kUid) << k.path;
  }
  EXPECT_EQ(owner_of(tmp.file("decoy")), 0u) << "a link in the spool is not followed";
  // A shared folder named as the data folder is left as it is.
  vd::DaemonFolders shared{tmp.path(), f.store, f.spool, f.upload};
  ASSERT_TRUE(vd::take_over_folders(shared, files, kUid, kGid, err)) << err;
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
