// Test support shared by every test executable: temporary folders, child
// processes with captured output, fresh copies of the test program, loopback
// ports, and a real plot daemon on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vktest {

// A fresh folder under /tmp with a short lower-case name (the file layer's
// name rules apply to every path); removed with its contents on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Holds a loopback TCP port bound but not listening, so that connections to
// it are refused and no daemon started meanwhile by another test takes it
// (port 0: a free one, then port() tells which).
class ReservedPort {
 public:
  explicit ReservedPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t length = sizeof a;
    if (ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The names in a directory, without "." and ".." (empty when it cannot be
// read).
std::set<std::string> list_dir(const std::string& dir);

// Socket addresses of a numeric IPv4 or IPv6 address (port 0).
inline sockaddr_storage ipv4_address(const char* text) {
  sockaddr_storage ss{};
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  inet_pton(AF_INET, text, &s->sin_addr);
  return ss;
}
inline sockaddr_storage ipv6_address(const char* text) {
  sockaddr_storage ss{};
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &s->sin6_addr);
  return ss;
}

// A loopback TCP port that was free a moment ago (bound, read, closed), for
// a peer the test starts on it later.
int free_port();

// A TCP connection to 127.0.0.1:port (close-on-exec) from the loopback
// address from when given, or -1 when refused.
int connect_loopback(int port, const char* from = nullptr);

// Everything the peer on fd sends until it closes, or until timeout_ms pass.
std::string read_until_closed(int fd, int timeout_ms);

// Calls cond until it is true (true) or timeout_ms pass (false).
bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000);

// Runs body in a newly started copy of this test program (a gtest death
// test), so that it sees the process-wide state of a new process; its failed
// expectations are shown here, and it must end with status and a standard
// error matching stderr_pattern.
void in_fresh_process(const std::function<void()>& body, int status = 0, const char* stderr_pattern = "");

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs fn in a forked child with stdout and stderr captured; the child exits
// with status 0 when fn returns. For code that ends the process, arms
// floating-point traps or installs signal handlers.
RunResult run_in_child(const std::function<void()>& fn, const std::string& stdin_text = "");

// run_in_child with the descriptors the child inherits beyond the standard
// three closed first, so that no socket or pipe of the test stays open in it.
RunResult run_in_child_alone(const std::function<void()>& fn, const std::string& stdin_text = "");

// Runs a program (argv[0] is a path) with extra environment settings
// ("NAME=value"; "NAME" alone removes it), feeding stdin_text and closing
// standard input after it. Killed after timeout_s seconds (status 128+9).
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& stdin_text = "", int timeout_s = 60);

std::string bin_path(const std::string& program);  // VK_BIN_DIR/program
// Copies the built program into dir and returns the copy's path; dir and the
// copy become mode 0755. A child that drops to an id of no account may be
// unable to reach the build folder (a checkout under /root), but reaches the
// copy.
std::string program_copy(const std::string& program, const ScopedTempDir& dir);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// Whether part occurs in text, and how often (occurrences that do not
// overlap; 0 for an empty part).
bool contains(std::string_view text, std::string_view part);
int count_of(std::string_view text, std::string_view part);

// The client's port string for a TCP port: its two bytes swapped, in decimal
// (TCP port 2365 is "15625").
std::string port_string(int tcp_port);

// A real virader in the foreground on a free loopback port with its own data
// directory. It reports readiness on an inherited pipe ("READY <port>\n").
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // The HTTP port reported before the readiness line (started with --http), else 0.
  int http_port() const { return http_port_; }
  // Everything read from the readiness descriptor.
  const std::string& ready_text() const { return ready_text_; }
  int pid() const { return pid_; }
  // The node name qadmin takes to reach this daemon: "<port string>@127.0.0.1".
  std::string node() const;
  const std::string& data_dir() const { return dir_.path(); }
  std::string log() const;  // what the daemon wrote to its standard error
  void kill_hard();         // SIGKILL, then reap
  bool restart();           // start again on the same data directory and port
  int stop();               // SIGTERM, wait; returns the exit status

 private:
  bool start(int port);
  ScopedTempDir dir_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  int pid_ = -1;
  int port_ = 0;
  int http_port_ = 0;
  std::string ready_text_;
};

// Runs qadmin against node with the given console input; environment extras
// as for run_program. A fresh VKSY_TMP_DIR is used unless env sets one.
RunResult run_qadmin(const std::string& node, const std::string& stdin_text,
                     const std::vector<std::string>& env = {}, int timeout_s = 60);

// A daemon that must have started.
#define VK_DAEMON(name, ...)        \
  vktest::Daemon name{__VA_ARGS__}; \
  ASSERT_TRUE(name.ok()) << "virader did not start: " << name.log()

// A normalised command line as the dispatcher hands it on: the text in the
// console's 132-character line field, blank-filled, n its length.
struct CmdLine {
  static constexpr std::size_t kWidth = 132;
  char text[kWidth];
  int n;
  explicit CmdLine(const std::string& s) : n(static_cast<int>(std::min(s.size(), kWidth))) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, s.data(), static_cast<std::size_t>(n));
  }
};

}  // namespace vktest
