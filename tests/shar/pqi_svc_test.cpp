// Tests of the local daemon service: finding the program, the detached start
// with its readiness pipe and its output to /dev/null, the failure reports of StartPqdService,
// and the whole local start-up path in a private network namespace.
#include "shar/pqi_svc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "fake_peer.h"
#include "shar/pqi.h"
#include "shar/pqi_upd.h"
#include "test_support.h"

namespace {

// ---- the test program as a stand-in daemon ----
//
// Started with VKTEST_FAKE_VIRADER set, this executable is a minimal daemon
// instead of a test run: "serve" listens on port 2365 and answers every
// request with status 0 (none for the probe) until a logout; "refuse" listens
// likewise and refuses every login with -4; "noport" reports readiness
// without listening. Both write their pid to
// VKTEST_FAKE_PIDFILE and give up after 20 s.
void fake_daemon_main(const char* mode) {
  alarm(20);
  if (const char* pidfile = std::getenv("VKTEST_FAKE_PIDFILE")) {
    vktest::write_file(pidfile, std::to_string(getpid()));
  }
  int listener = -1;
  bool refuse = std::strcmp(mode, "refuse") == 0;
  if (std::strcmp(mode, "serve") == 0 || refuse) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2365);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) {
      std::_Exit(2);
    }
  }
  std::printf("fake daemon %s: %s\n", mode, "started");
  std::fflush(stdout);
  (void)!::write(3, "READY 2365\n", 11);
  ::close(3);
  if (listener < 0) {
    pause();
    std::_Exit(0);
  }
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string body;
    bool logout = false;
    while (vkpeer::read_frame(fd, body)) {
      int code = body.empty() ? -1 : static_cast<unsigned char>(body[0]);
      if (code == 250) continue;
      if (refuse && code == 3) {
        vkpeer::write_frame(fd, vkpeer::reply(-4));
        continue;
      }
      vkpeer::write_frame(fd, vkpeer::reply(0, code == 3 ? " 0  " : ""));
      if (code == 4) logout = true;
    }
    ::close(fd);
    if (logout) std::_Exit(0);
  }
}

[[maybe_unused]] const bool kFakeDaemon = [] {
  if (const char* mode = std::getenv("VKTEST_FAKE_VIRADER")) fake_daemon_main(mode);
  return false;
}();

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void kill_from_pidfile(const std::string& pidfile) {
  if (!vktest::file_exists(pidfile)) return;
  int pid = std::atoi(vktest::read_file(pidfile).c_str());
  if (pid > 1) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// Ends every process whose parent is this one (a started daemon that does
// not write a pid file).
void kill_children() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = vktest::read_file(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      ::kill(std::atoi(name.c_str()), SIGKILL);
    }
  }
}

// Writes an executable shell script.
std::string script(const vktest::ScopedTempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  vktest::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs StartPqdService in a child with the daemon program and a temporary
// folder; prints its result after what it wrote.
vktest::RunResult start_service(const std::string& program, const std::string& tmp, bool no_pauses = false) {
  return vktest::run_in_child([&] {
    setenv("VKSY_PLOT_DAEMON", program.c_str(), 1);
    setenv("VKSY_TMP_DIR", tmp.c_str(), 1);
    xvPQD_set_delay(nullptr);  // the wait hints really wait
    std::unique_ptr<vkpeer::NoPauses> pauses;
    if (no_pauses) pauses = std::make_unique<vkpeer::NoPauses>();
    int r = StartPqdService();
    std::printf("|result=%d\n", r);
    std::fflush(stdout);
  });
}

TEST(Service, FindsTheProgram) {
  vktest::ScopedTempDir dir;
  std::string good = script(dir, "virader", "exit 0\n");
  std::string plain = dir.file("plain");
  vktest::write_file(plain, "not a program");
  struct Case {
    std::string program;
    const char* name;
    bool opens;
  };
  const Case cases[] = {
      {good, "virader", true},   {good, "other", false},         {dir.file("missing"), "virader", false},
      {plain, "virader", false}, {dir.path(), "virader", false},
  };
  for (const Case& c : cases) {
    setenv("VKSY_PLOT_DAEMON", c.program.c_str(), 1);
    SVC_manager m;
    ASSERT_TRUE(SVC_open_manager(m));
    EXPECT_EQ(std::string(m.program), c.program);
    SVC_service s;
    EXPECT_EQ(SVC_open_service(m, c.name, s), c.opens) << c.program << " " << c.name;
  }
  // Without the setting: beside the running program.
  unsetenv("VKSY_PLOT_DAEMON");
  SVC_manager m;
  ASSERT_TRUE(SVC_open_manager(m));
  std::string self = self_path();
  EXPECT_EQ(std::string(m.program), self.substr(0, self.rfind('/') + 1) + "virader");
}

// An installed layout: <prefix>/bin/qadmin and, as the case puts them there,
// bin/virader and sbin/virader (executable, plain file or folder).
TEST(Service, DefaultProgramFallsBackToTheSbinFolder) {
  enum class Kind { none, program, plain, folder };
  struct Case {
    Kind beside;
    Kind sbin;
    const char* found;  // relative to the prefix; nullptr: not the sbin one
  };
  const Case cases[] = {
      {Kind::program, Kind::program, "bin/virader"},
      {Kind::none, Kind::program, "bin/../sbin/virader"},
      {Kind::plain, Kind::program, "bin/../sbin/virader"},
      {Kind::none, Kind::plain, nullptr},
      {Kind::none, Kind::folder, nullptr},
      {Kind::none, Kind::none, nullptr},
  };
  for (const Case& c : cases) {
    vktest::ScopedTempDir dir;
    const std::string prefix = dir.path() + "/";
    std::filesystem::create_directories(prefix + "bin");
    std::filesystem::create_directories(prefix + "sbin");
    for (auto [kind, path] :
         {std::pair{c.beside, prefix + "bin/virader"}, std::pair{c.sbin, prefix + "sbin/virader"}}) {
      if (kind == Kind::folder) std::filesystem::create_directory(path);
      if (kind == Kind::plain || kind == Kind::program) vktest::write_file(path, "#!/bin/sh\nexit 0\n");
      if (kind == Kind::program) ::chmod(path.c_str(), 0755);
    }
    char program[4096];
    ASSERT_TRUE(SVC_default_program((prefix + "bin/qadmin").c_str(), program, sizeof program));
    if (c.found != nullptr) {
      EXPECT_EQ(std::string(program), prefix + c.found);
    } else {
      // Nothing usable in this prefix's sbin folder: the configured one when
      // installed there, else the one beside.
      EXPECT_NE(std::string(program), prefix + "bin/../sbin/virader");
    }
  }
  char small[8];
  EXPECT_FALSE(SVC_default_program("/opt/plotq/bin/qadmin", small, sizeof small));
  EXPECT_FALSE(SVC_default_program("qadmin", small, sizeof small));
}

TEST(Service, StartsDetachedAndRunsWhenReady) {
  vktest::ScopedTempDir dir;
  std::string pidfile = dir.file("pid");
  std::string seen = dir.file("seen");
  // A link planted where the daemon's output used to be appended.
  vktest::write_file(dir.file("decoy"), "decoy\n");
  ASSERT_EQ(::symlink(dir.file("decoy").c_str(), dir.file("virader.log").c_str()), 0);
  std::string program = script(dir, "virader",
                               "echo $$ > " + pidfile +
                                   "\n"
                                   "fds=$(for n in 0 1 2; do echo \"$n: $(readlink /proc/$$/fd/$n)\"; done)\n"
                                   "{ echo \"args: $*\"\n"
                                   "  echo \"$fds\"\n"
                                   "  [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo 'own session'\n"
                                   "} > " +
                                   seen +
                                   "\n"
                                   "echo 'to nowhere'; echo 'to nowhere' >&2\n"
                                   "echo 'READY 2365' >&3\n"
                                   "exec 3>&-\n"
                                   "exec sleep 30\n");
  vktest::RunResult r = start_service(program, dir.path());
  kill_from_pidfile(pidfile);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "|result=0\n");
  EXPECT_EQ(vktest::read_file(seen),
            "args: --foreground --ready-fd 3\n0: /dev/null\n1: /dev/null\n2: /dev/null\nown session\n");
  EXPECT_EQ(vktest::read_file(dir.file("decoy")), "decoy\n");
}

TEST(Service, DaemonDyingDuringStartGivesItsExitCode) {
  vktest::ScopedTempDir dir;
  std::string program = script(dir, "virader", "echo 'no database' >&2\nexit 3\n");
  vktest::RunResult r = start_service(program, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nService not started: \n"
            "  Current State:  1\n"
            "  Exit Code: 3\n"
            "  Service Specific Exit Code: 0\n"
            "  Check Point: 0\n"
            "  Wait Hint: 0\n"
            "\nError: Service not started|result=-1\n");
  EXPECT_FALSE(vktest::file_exists(dir.file("virader.log")));
}

TEST(Service, SilentDaemonStopsMakingProgress) {
  vktest::ScopedTempDir dir;
  std::string pidfile = dir.file("pid");
  std::string program = script(dir, "virader", "echo $$ > " + pidfile + "\nexec sleep 30\n");
  vktest::RunResult r = start_service(program, dir.path(), true);
  kill_from_pidfile(pidfile);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nService not started: \n"
            "  Current State:  2\n"
            "  Exit Code: 0\n"
            "  Service Specific Exit Code: 0\n"
            "  Check Point: 300\n"
            "  Wait Hint: 100\n"
            "\nError: Service not started|result=-1\n");
}

TEST(Service, MissingProgramCannotBeOpened) {
  vktest::ScopedTempDir dir;
  vktest::RunResult r = start_service(dir.file("virader"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nError: OpenService|result=-1\n");
}

TEST(Service, ProgramThatCannotBeExecutedFailsTheStart) {
  // Executable by its mode, but neither a binary nor a script: the start
  // itself fails and no status was obtained.
  vktest::ScopedTempDir dir;
  std::string program = dir.file("virader");
  vktest::write_file(program, "not a program\n");
  ::chmod(program.c_str(), 0755);
  vktest::RunResult r = start_service(program, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nError: StartService"
            "\nService not started: \n"
            "  Current State:  0\n"
            "  Exit Code: 0\n"
            "  Service Specific Exit Code: 0\n"
            "  Check Point: 0\n"
            "  Wait Hint: 0\n"
            "\nError: Service not started|result=-1\n");
}

// ---- the local start-up path, each run in its own network namespace ----

int g_long_pauses = 0;
// Short pauses (the service's wait hints) really sleep; the retry pauses
// and the pause after the start are only counted.
void short_pauses_only(int ms) {
  if (ms <= 100) {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
  } else {
    ++g_long_pauses;
  }
}

vktest::RunResult local_start_up(const std::string& program, const std::string& mode,
                                 const vktest::ScopedTempDir& dir) {
  return vktest::run_in_child([&] {
    if (!vkpeer::enter_private_network("localhost")) std::_Exit(vkpeer::kNoNamespace);
    unsetenv("VKSY_PLOT_NODE");
    setenv("VKSY_PLOT_DAEMON", program.c_str(), 1);
    setenv("VKSY_TMP_DIR", dir.path().c_str(), 1);
    setenv("VKTEST_FAKE_VIRADER", mode.c_str(), 1);
    setenv("VKTEST_FAKE_PIDFILE", dir.file("pid").c_str(), 1);
    setenv("VKSY_PLOTQ_DIR", dir.file("queues").c_str(), 1);
    setenv("VKSY_PLOT_DIR", dir.file("spool").c_str(), 1);
    setenv("VIRADER_UNSAFE_KEEP_ROOT", "1", 1);  // run by root: no switch to a system user
    xvPQD_set_delay(&short_pauses_only);
    char prompt[kPqiPromptSize];
    int status = 99;
    pqi_ftn_init_dmn_(prompt, status);
    int local = 9;
    pqd_ftn_chk_node_(local);
    int logout = 9;
    if (status == 0) pqd_ftn_qad_logout_(logout);
    std::printf("|status=%d prompt=%s local=%d pauses=%d logout=%d\n", status, prompt, local, g_long_pauses,
                logout);
    std::fflush(stdout);
    kill_from_pidfile(dir.file("pid"));
    kill_children();
  });
}

const char kAnnounce[] =
    "\nConnecting to Plot Queuing System at Node: localhost ..."
    "\n\n  - Attempting Startup of Local Plot Service...";
const char kRefusedBlock[] =
    "\n\n*** ERROR WHILE ACCESSING NODE: localhost . ***\n\n"
    "CLASS: 7   DESCRIPTION: Cannot connect to host\n"
    "CLASS: 7   DESCRIPTION: Connection refused\n\n";

TEST(LocalStartUp, StartsTheServiceAndConnects) {
  vktest::ScopedTempDir dir;
  vktest::RunResult r = local_start_up(self_path(), "serve", dir);
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  // The pause after the start, no retries.
  EXPECT_EQ(r.out, std::string(kAnnounce) +
                       "  Connected.\n\n|status=0 prompt=QAD_localhost-*> local=0 pauses=1 logout=0\n");
  EXPECT_FALSE(vktest::file_exists(dir.file("virader.log")));
}

TEST(LocalStartUp, StartsTheRealDaemon) {
  std::string program = vktest::bin_path("virader");
  if (!vktest::file_exists(program)) GTEST_SKIP() << "bin/virader not built";
  vktest::ScopedTempDir dir;
  vktest::RunResult r = local_start_up(program, "", dir);
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kAnnounce) +
                       "  Connected.\n\n|status=0 prompt=QAD_localhost-*> local=0 pauses=1 logout=0\n")
      << vktest::read_file(dir.file("queues/virader.log"));
}

TEST(LocalStartUp, ProgramMissingIsUnableToStart) {
  vktest::ScopedTempDir dir;
  vktest::RunResult r = local_start_up(dir.file("virader"), "serve", dir);
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kAnnounce) + "\nError: OpenService\n\n* UNABLE TO START VIRADER.EXE *" +
                       kRefusedBlock + "|status=-1 prompt=QAD_localhost-*> local=0 pauses=0 logout=9\n");
}

TEST(LocalStartUp, DaemonThatNeverBindsIsAwaitedThirtyOneTimes) {
  vktest::ScopedTempDir dir;
  vktest::RunResult r = local_start_up(self_path(), "noport", dir);
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  // 1 pause after the start, then 31 attaches of 10 retries each.
  EXPECT_EQ(r.out, std::string(kAnnounce) + "\n\n  - System Started - Awaiting Socket Bind..." +
                       kRefusedBlock + "|status=-1 prompt=QAD_localhost-*> local=0 pauses=311 logout=9\n");
}

TEST(LocalStartUp, RevisionRefusedAfterTheStartIsRetriedLikeAnyFailure) {
  vktest::ScopedTempDir dir;
  vktest::RunResult r = local_start_up(self_path(), "refuse", dir);
  if (r.status == vkpeer::kNoNamespace) GTEST_SKIP() << "no private network namespace (needs root)";
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the first attach returns -4 at once; after a start every attach
  // that fails is followed by the next, and the block keeps the first cause.
  EXPECT_EQ(r.out, std::string(kAnnounce) + "\n\n  - System Started - Awaiting Socket Bind..." +
                       kRefusedBlock + "|status=-4 prompt=QAD_localhost-*> local=0 pauses=1 logout=9\n");
}

}  // namespace
