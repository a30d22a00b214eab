// The daemon as a system service: log time stamps and journal priorities,
// the log file (no symbolic links, reopened on SIGHUP, also when detached)
// and the service manager's readiness notice.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "notify.h"
#include "test_support.h"

namespace {

using vktest::read_file;
using vktest::ScopedTempDir;

// Puts the logger, the notice sender and the daemon program to work and judges them by the bytes
// they leave behind. Logger cases that replace descriptor 2, raise signals or change logger
// settings do so inside run_in_child, and the parent then checks the child's status and reads the
// files. The notice cases bind a NotifySocket before anything is sent, so that each expected
// datagram has a receiver. The last case forks and execs the daemon itself, learns its pid from
// the pid file and follows it with wait_until and process_gone.
TEST(DaemonLog, TimeStampIsIso8601WithOffset) {
  struct Case {
    long offset_s;
    long millis;
    const char* want;
  };
  // The clock time is the same in every row: the offset is printed, not applied. 19800 s is 5 h 30
  // min, hence +05:30; -12600 s must give -03:30, with the sign on the hours alone.
  const Case cases[] = {
      {0, 0, "2026-03-04T05:06:07.000+00:00"},         {19800, 7, "2026-03-04T05:06:07.007+05:30"},
      {-12600, 999, "2026-03-04T05:06:07.999-03:30"},  {-36000, 120, "2026-03-04T05:06:07.120-10:00"},
      {3600 * 14, 1, "2026-03-04T05:06:07.001+14:00"},
  };
  // tm counts years from 1900 and months from 0, so 126 and 2 stand for March 2026.
  tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  for (const auto& c : cases) EXPECT_EQ(vd::log_time_stamp(t, c.millis, c.offset_s), c.want) << c.offset_s;
}

// Every level on the journal's stream carries its syslog priority and no
// time; a stream the variable does not name gets time-stamped lines.
TEST(DaemonLog, JournalPrioritiesOnlyOnTheJournalStream) {
  ScopedTempDir dir;
  for (bool named : {true, false}) {
    const std::string out = dir.file(named ? "journal" : "other");
    auto r = vktest::run_in_child([&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      struct stat st {};
      fstat(fd, &st);
      // The variable holds device:inode of the stream. Adding 1 to the inode keeps the value well
      // formed but makes it name another file.
      const std::string js =
          std::to_string(st.st_dev) + ":" + std::to_string(named ? st.st_ino : st.st_ino + 1);
      setenv("JOURNAL_STREAM", js.c_str(), 1);
      // Descriptor 2 now refers to the file that fstat described, so its device and inode still
      // match after fd is closed. Variable and descriptor are both in place before log_open.
      dup2(fd, 2);
      close(fd);
      vd::log_open(2, vd::LogLevel::kDebug);
      VD_DEBUG("c", "d %d", 1);
      VD_INFO("c", "i");
      VD_WARN("c", "w");
      // The escape byte must come out as '?', so a logged text cannot send control sequences to a
      // terminal; the printable "[2J" stays.
      VD_ERROR("c", "e\x1b[2J");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(out);
    if (named) {
      EXPECT_EQ(text, "<7>[c] d 1\n<6>[c] i\n<4>[c] w\n<3>[c] e?[2J\n");
    } else {
      // The time differs on each run, so only its shape is matched, up to the end of the first
      // line.
      EXPECT_TRUE(std::regex_search(
          text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d DEBUG \[c\] d 1\n)")))
          << text;
      EXPECT_NE(text.find(" ERROR [c] e?[2J\n"), std::string::npos) << text;
    }
  }
}

TEST(DaemonLog, FileIsPrivateFollowsNoLinkAndReopensOnHangup) {
  ScopedTempDir dir;
  const std::string log = dir.file("d.log");
  const std::string decoy = dir.file("decoy");
  vktest::write_file(decoy, "keep\n");
  auto r = vktest::run_in_child([&] {
    std::string err;
    const std::string link = dir.file("link.log");
    // Opening through the link has to fail; success ends the child with 3. The different exit
    // codes tell which step went wrong.
    if (symlink(decoy.c_str(), link.c_str()) != 0 || vd::log_to_file(link, err)) _exit(3);
    if (!vd::log_to_file(log, err)) _exit(4);
    vd::log_reopen_on_sighup();
    VD_INFO("t", "before");
    // A rename leaves the open descriptor on the same file, so "before" is found under the new
    // name and later lines would follow it there without a reopen.
    if (rename(log.c_str(), (log + ".1").c_str()) != 0) _exit(5);
    raise(SIGHUP);
    VD_INFO("t", "after");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(decoy), "keep\n");
  const std::string old_text = read_file(log + ".1"), new_text = read_file(log);
  EXPECT_NE(old_text.find("[t] before"), std::string::npos) << old_text;
  EXPECT_EQ(old_text.find("after"), std::string::npos) << old_text;
  EXPECT_NE(new_text.find("[t] after"), std::string::npos) << new_text;
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // This is the file created by the reopen, so the private mode has to hold there too, not just at
  // the first open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines of one peer and kind are folded: five written, the rest told as a
// count once the window has passed; other peers and kinds are not held up.
// On the journal's stream the folded lines keep their priorities.
TEST(DaemonLog, RepeatedLinesOfOnePeerAndKindAreFolded) {
  ScopedTempDir dir;
  for (bool journal : {false, true}) {
    const std::string out = dir.file(journal ? "journal" : "file");
    auto r = vktest::run_in_child([&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      struct stat st {};
      fstat(fd, &st);
      const std::string js = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (journal) setenv("JOURNAL_STREAM", js.c_str(), 1);
      dup2(fd, 2);
      close(fd);
      vd::log_open(2, vd::LogLevel::kInfo);
      vd::log_set_fold_window_ms(1500);
      // Five of the 5,000 lines are written, which leaves the 4,995 of the summary.
      for (int i = 0; i < 5000; ++i)
        vd::log_folded(vd::LogLevel::kWarn, "uid 7", "refusals", "conn 1", "no %d", i);
      // Three lines stay under the limit of five, so this peer gets no summary.
      for (int i = 0; i < 3; ++i)
        vd::log_folded(vd::LogLevel::kInfo, "10.0.0.9", "refusals", "conn 2", "ten %d", i);
      vd::log_folded(vd::LogLevel::kInfo, "uid 7", "other kind", "conn 1", "other");
      // A line below the level must not be counted either, or the summary would say 4,996.
      vd::log_folded(vd::LogLevel::kDebug, "uid 7", "refusals", "conn 1", "below the level");
      vd::log_flush_folds();  // nothing has ended yet
      // 1,600 ms outlasts the 1,500 ms window.
      usleep(1600 * 1000);
      vd::log_flush_folds();
      vd::log_flush_folds();  // told once
      // A new window writes again.
      vd::log_folded(vd::LogLevel::kWarn, "uid 7", "refusals", "conn 3", "again");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(out);
    // Cuts the time stamp and the padding after the level from every line, so the rest can be
    // compared exactly.
    if (!journal)
      text = std::regex_replace(text, std::regex(R"(^\S+ (\w+) +)", std::regex::multiline), "$1 ");
    // The summary keeps the level and the "conn 1" tag of the folded lines. The tag is no part of
    // the folding key: "conn 3" shares peer and kind with them.
    const std::string want =
        journal ? "<4>[conn 1] no 0\n<4>[conn 1] no 1\n<4>[conn 1] no 2\n<4>[conn 1] no 3\n<4>[conn 1] no 4\n"
                  "<6>[conn 2] ten 0\n<6>[conn 2] ten 1\n<6>[conn 2] ten 2\n<6>[conn 1] other\n"
                  "<4>[conn 1] refusals from uid 7: 4,995 more in the last 1.5 s\n<4>[conn 3] again\n"
                : "WARN [conn 1] no 0\nWARN [conn 1] no 1\nWARN [conn 1] no 2\nWARN [conn 1] no 3\n"
                  "WARN [conn 1] no 4\nINFO [conn 2] ten 0\nINFO [conn 2] ten 1\nINFO [conn 2] ten 2\n"
                  "INFO [conn 1] other\nWARN [conn 1] refusals from uid 7: 4,995 more in the last 1.5 s\n"
                  "WARN [conn 3] again\n";
    EXPECT_EQ(text, want);
  }
}

// Past its cap the log file is rotated (PATH to PATH.1, the one before
// replaced): the two files stay bounded and the newest lines are kept.
TEST(DaemonLog, FileIsRotatedBySize) {
  ScopedTempDir dir;
  const std::string log = dir.file("d.log");
  auto r = vktest::run_in_child([&] {
    std::string err;
    vd::log_set_max_bytes(8192);
    if (!vd::log_to_file(log, err)) _exit(4);
    // Each line has more than 70 bytes, so 5,000 of them pass the 8,192-byte cap dozens of times
    // and PATH.1 is replaced again and again.
    for (int i = 0; i < 5000; ++i) VD_INFO("t", "line %05d %s", i, std::string(60, 'x').c_str());
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string now = read_file(log), before = read_file(log + ".1");
  // The 200 bytes leave room for the one line that crosses the cap.
  EXPECT_LE(now.size(), 8192u + 200);
  EXPECT_GT(before.size(), 8192u);
  EXPECT_LE(before.size(), 8192u + 200);
  EXPECT_NE(now.find("line 04999 "), std::string::npos);
  // The two files hold the newest lines without a gap between them.
  const auto first_now = now.find("line ");
  ASSERT_NE(first_now, std::string::npos);
  const int first = std::stoi(now.substr(first_now + 5, 5));
  char previous[32];
  snprintf(previous, sizeof previous, "line %05d ", first - 1);
  EXPECT_NE(before.find(previous), std::string::npos) << before.substr(before.size() - 200);
  EXPECT_EQ(vktest::list_dir(dir.path()), (std::set<std::string>{"d.log", "d.log.1"}));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A bound datagram socket standing in for the service manager.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, address.data(), address.size());
    // A leading '@' is the written form of Linux's abstract namespace, where the name starts with
    // a zero byte and no file is created.
    if (address[0] == '@') sa.sun_path[0] = '\0';
    // The length covers just the bytes of the address. In an abstract name every byte counts, so
    // passing the whole structure's size would bind a different name.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  ~NotifySocket() { close(fd_); }
  // A constructor cannot use ASSERT, so each test checks this before it relies on the socket.
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within timeout_ms.
  std::string next(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[512];
    // One recv takes one whole datagram, so two notices never run together in a result.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DaemonNotify, DatagramToPathAndAbstractAddresses) {
  ScopedTempDir dir;
  // Abstract names are not confined to the temporary folder; the pid keeps runs at the same time
  // apart.
  const std::string abstract = "@plotq-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {dir.file("notify"), abstract}) {
    NotifySocket s(address);
    ASSERT_TRUE(s.bound()) << address;
    std::string err;
    ASSERT_TRUE(vd::notify_send(address, "READY=1", err)) << address << ": " << err;
    EXPECT_EQ(s.next(), "READY=1") << address;
  }
  std::string err;
  // In turn: empty, neither a path nor '@', '@' without a name, 201 bytes where sun_path holds 108
  // on Linux, and a path no socket is bound to.
  for (const std::string& bad : {std::string(), std::string("relative"), std::string("@"),
                                 "/" + std::string(200, 'x'), dir.file("nobody-listens")}) {
    EXPECT_FALSE(vd::notify_send(bad, "READY=1", err)) << bad;
  }
}

TEST(DaemonNotify, DaemonReportsReadyAndStopping) {
  ScopedTempDir dir;
  const std::string address = dir.file("notify");
  NotifySocket s(address);
  ASSERT_TRUE(s.bound());
  vktest::Daemon d({}, {"NOTIFY_SOCKET=" + address});
  ASSERT_TRUE(d.ok()) << d.log();
  EXPECT_EQ(s.next(), "READY=1\nMAINPID=" + std::to_string(d.pid()) + "\nSTATUS=listening on port " +
                          std::to_string(d.port()));
  EXPECT_EQ(d.stop(), 0) << d.log();
  // The datagram waits in the socket's queue, so it can be read after the daemon has ended.
  EXPECT_EQ(s.next(), "STOPPING=1");
  EXPECT_TRUE(
      std::regex_search(d.log(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d INFO )")))
      << d.log();
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // A zombie whose new parent has not reaped it yet is gone as well.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the search starts
  // from the end. In "123 (virader) Z 1" the state is two characters past the last ')'.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Tests every 20 ms, by default up to 1,000 times, and once more after the last sleep. Only the
// sleeps count towards the limit, not the time spent in done().
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

// The detached daemon logs to its store folder's virader.log and lets a
// rotated log go on SIGHUP.
TEST(DaemonLog, DetachedDaemonReopensItsLogOnHangup) {
  ScopedTempDir dir, bin;
  // A plain pipe is not close-on-exec, so the write end survives execl and its number can be
  // passed as --ready-fd.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string daemon = vktest::program_copy("virader", bin);
  const std::string fd_text = std::to_string(ready[1]);
  // As root, the daemon runs under ids of no account (a daemon started by
  // root would take over its folders and switch users).
  const uid_t id = 61234;
  if (geteuid() == 0) {
    ASSERT_EQ(getpwuid(id), nullptr);
    ASSERT_EQ(chown(dir.path().c_str(), id, id), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Groups go first and the user id last: after setuid the process would no longer have the
    // right to change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)) _exit(126);
    execl(daemon.c_str(), daemon.c_str(), "--data-dir", dir.path().c_str(), "--port", "0", "--listen",
          "127.0.0.1", "--ready-fd", fd_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a daemon that dies early ends the pipe, and the read below
  // returns 0 instead of the poll waiting out its 20 s.
  close(ready[1]);
  int status = 0;
  // The forked child exits with 0 once the daemon has detached, so its pid is of no further use;
  // the pid file gives the running one.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pollfd p{ready[0], POLLIN, 0};
  char line[64] = {};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  ASSERT_GT(read(ready[0], line, sizeof line - 1), 0);
  close(ready[0]);
  EXPECT_EQ(std::string(line).rfind("READY ", 0), 0u) << line;

  const std::string log = dir.file("queues/virader.log");
  const pid_t pid = atoi(read_file(dir.file("queues/virader.pid")).c_str());
  // atoi gives 0 for text without a number, and kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(pid, 1);
  // A failed ASSERT returns early from the test; the destructor then still ends the detached
  // daemon, which no waitpid here could reach.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (!process_gone(pid)) kill(pid, SIGKILL);
    }
  } reaper{pid};

  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  // The new file shows that the reopen has happened. SIGTERM sent earlier could let the "stopped"
  // line land in the renamed log.
  ASSERT_TRUE(wait_until([&] { return vktest::file_exists(log); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
  const std::string old_text = read_file(log + ".1"), new_text = read_file(log);
  EXPECT_NE(old_text.find("listening on port"), std::string::npos) << old_text;
  EXPECT_EQ(old_text.find("stopped"), std::string::npos) << old_text;
  EXPECT_NE(new_text.find("virader " + std::to_string(pid) + " stopped"), std::string::npos) << new_text;
}

}  // namespace
