// Test support: temporary folders, child processes, a real daemon.
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts child processes for tests, captures what they print, and keeps a daemon running as long
// as its Daemon object needs it. The run_* functions end in spawn, which forks, wires three pipes,
// lets pump move the data and decodes the wait status. Daemon::start forks on its own because the
// daemon must outlive the call, and learns the port from a pipe on descriptor 3. Both share
// make_env and exec_with. The rest are helpers for files, loopback sockets, waiting and gtest
// death tests.
extern char** environ;

namespace vktest {
namespace {

// A signal gives 128 plus its number, so SIGKILL (9) reads as 137; a status that is neither exit
// nor signal gives -1.
int decode_status(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

// Pumps stdin_text into in_fd while draining out_fd and err_fd, until both
// outputs close or the deadline passes.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, RunResult& r, time_t deadline) {
  // All three descriptors belong to this function from here on; -1 marks one as closed, so that
  // none is closed twice.
  size_t sent = 0;
  if (input.empty() && in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // The set is rebuilt each round from the open descriptors, so positions vary: with out_fd
    // closed, err_fd sits at index 0.
    int iout = -1, ierr = -1, iin = -1;
    if (out_fd >= 0) {
      iout = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      ierr = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      iin = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) break;
    int rc = poll(fds, n, 200);
    if (rc < 0) continue;
    char buf[8192];
    auto drain = [&](int idx, int& fd, std::string& dst) {
      // A hang-up counts as readable: what is left in the pipe is read first, and the read of 0
      // bytes after it closes the descriptor, which ends the outer loop.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0)
        dst.append(buf, static_cast<size_t>(k));
      else {
        close(fd);
        fd = -1;
      }
    };
    drain(iout, out_fd, r.out);
    drain(ierr, err_fd, r.err);
    if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = (fds[iin].revents & POLLOUT) ? write(in_fd, input.data() + sent, input.size() - sent) : -1;
      if (k > 0) sent += static_cast<size_t>(k);
      if (k <= 0 || sent == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

RunResult spawn(const std::function<void()>& child, const std::string& input, int timeout_s) {
  RunResult r;
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return r;
  // Text still buffered in stdio would be copied by fork and come out again in the captured output
  // when the child flushes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // A forked child that does not exec keeps every descriptor: close the
    // parent's ends, or standard input would never reach its end.
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
    // An ignored signal stays ignored across fork and exec, and the parent ignores SIGPIPE from
    // its first spawn on.
    signal(SIGPIPE, SIG_DFL);
    child();
    // _exit skips the exit handlers and static destructors copied from the test process, but also
    // the stdio flush, hence this one.
    fflush(nullptr);
    _exit(0);
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  signal(SIGPIPE, SIG_IGN);
  time_t deadline = time(nullptr) + timeout_s;
  pump(pin[1], input, pout[0], perr[0], r, deadline);
  int ws = 0;
  // A child may close its outputs and run on, so the wait polls every 10 ms and kills at the same
  // deadline pump had.
  for (;;) {
    pid_t w = waitpid(pid, &ws, WNOHANG);
    if (w == pid) break;
    if (time(nullptr) >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(10000);
  }
  r.status = decode_status(ws);
  return r;
}

// Each entry first removes the variable of that name, so a later entry wins over an earlier one
// and over the inherited environment. The match includes the '=': "LINES" drops "LINES=24" but not
// "LINES_MAX=9".
std::vector<std::string> make_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) {
    auto eq = x.find('=');
    std::string name = x.substr(0, eq);
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(x);
  }
  return env;
}

[[noreturn]] void exec_with(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  execve(a[0], a.data(), e.data());
  fprintf(stderr, "exec %s: %s\n", a[0], strerror(errno));
  _exit(127);
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  char tmpl[] = "/tmp/vkXXXXXX";
  char* d = mkdtemp(tmpl);
  // Without a folder of its own the object uses /tmp itself, which the destructor recognises and
  // leaves alone.
  path_ = d ? d : "/tmp";
  for (auto& c : path_) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (d && path_ != d) {  // mkdtemp may pick upper-case letters
    std::filesystem::create_directory(path_);
    rmdir(d);
  }
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

RunResult run_in_child(const std::function<void()>& fn, const std::string& stdin_text) {
  return spawn(fn, stdin_text, 120);
}

RunResult run_in_child_alone(const std::function<void()>& fn, const std::string& stdin_text) {
  return spawn(
      [&] {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        fn();
      },
      stdin_text, 120);
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text, int timeout_s) {
  auto full = make_env(env);
  return spawn([&] { exec_with(argv, full); }, stdin_text, timeout_s);
}

std::string bin_path(const std::string& program) { return std::string(VK_BIN_DIR) + "/" + program; }

std::string program_copy(const std::string& program, const ScopedTempDir& dir) {
  const std::string to = dir.file(program);
  std::filesystem::copy_file(bin_path(program), to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  chmod(dir.path().c_str(), 0755);
  return to;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string port_string(int tcp_port) {
  // 2365 is 0x093D; its bytes swapped give 0x3D09, which is 15625.
  int swapped = ((tcp_port & 0xff) << 8) | ((tcp_port >> 8) & 0xff);
  return std::to_string(swapped);
}

Daemon::Daemon(std::vector<std::string> extra_args, std::vector<std::string> env)
    : args_(std::move(extra_args)), env_(std::move(env)) {
  start(0);
}

// This body runs before dir_ is destroyed, so the daemon is dead and reaped when its data
// directory is removed.
Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Port 0 leaves the choice to the daemon, and the readiness line tells which it took. pid_ is kept
// even when no port was reported, so the destructor still ends a daemon that hangs while starting.
bool Daemon::start(int port) {
  int ready[2];
  if (pipe(ready)) return false;
  std::vector<std::string> argv = {
      bin_path("virader"), "--foreground", "--port",    std::to_string(port), "--data-dir",
      dir_.path(),         "--listen",     "127.0.0.1", "--ready-fd",         "3"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // Run by root (as in CI), the daemon keeps root instead of switching to a
  // system user, and its outputs may be files below /tmp; env_ may undo both.
  std::vector<std::string> fixture_env = {"VIRADER_UNSAFE_KEEP_ROOT=1", "VKSY_PLOT_OUTPUT_ROOT=/tmp"};
  fixture_env.insert(fixture_env.end(), env_.begin(), env_.end());
  auto env = make_env(fixture_env);
  std::string logpath = dir_.path() + "/daemon.stderr";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon ends with the test process that started it, even one that
    // leaves by _exit (no destructor runs): no test leaves a daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; having process 1 as parent
    // shows that case.
    if (getppid() == 1) _exit(127);
    int log = open(logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    dup2(log, 1);
    dup2(log, 2);
    dup2(ready[1], 3);
    for (int fd = 4; fd < 256; ++fd) close(fd);
    exec_with(argv, env);
  }
  // With this copy closed, a daemon that dies before it is ready gives an end of file below, not a
  // 30 second wait.
  close(ready[1]);
  pid_ = pid;
  port_ = 0;
  http_port_ = 0;
  ready_text_.clear();
  // Lines up to "READY <port>"; an "HTTP <port>" line may come before it.
  std::string line;
  time_t deadline = time(nullptr) + 30;
  while (time(nullptr) < deadline) {
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t k = read(ready[0], &c, 1);
    if (k <= 0) break;
    ready_text_ += c;
    // For "HTTP 8080" then "READY 2365", the first line sets http_port_ and is cleared, the second
    // stops the loop and sets port_. Any other complete line also stops it and leaves port_ at 0.
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("HTTP ", 0) == 0) {
      http_port_ = atoi(line.c_str() + 5);
      line.clear();
      continue;
    }
    break;
  }
  close(ready[0]);
  if (line.rfind("READY ", 0) == 0) port_ = atoi(line.c_str() + 6);
  if (port_ <= 0) fprintf(stderr, "virader did not start:\n%s\n", log().c_str());
  return port_ > 0;
}

std::string Daemon::node() const { return port_string(port_) + "@127.0.0.1"; }

std::string Daemon::log() const { return read_file(dir_.path() + "/daemon.stderr"); }

void Daemon::kill_hard() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Passing the old port on keeps node() the same. This also works after stop(), which leaves port_
// set; kill_hard then does nothing.
bool Daemon::restart() {
  int port = port_;
  kill_hard();
  return start(port);
}

// Clearing pid_ keeps the destructor from signalling a process number that may have been reused.
int Daemon::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int ws = 0;
  waitpid(pid_, &ws, 0);
  pid_ = -1;
  return decode_status(ws);
}

RunResult run_qadmin(const std::string& node, const std::string& stdin_text,
                     const std::vector<std::string>& env, int timeout_s) {
  ScopedTempDir tmp;
  std::vector<std::string> full = {"VKSY_TMP_DIR=" + tmp.path(), "LINES"};
  full.insert(full.end(), env.begin(), env.end());
  return run_program({bin_path("qadmin"), node}, full, stdin_text, timeout_s);
}

std::set<std::string> list_dir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

int free_port() {
  ReservedPort held(0);
  return held.port();
}

int connect_loopback(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // The source port stays 0, so the system picks one. An invalid or unbindable from gives -1
  // without a connection attempt.
  bool bound = from == nullptr || (inet_pton(AF_INET, from, &src.sin_addr) == 1 &&
                                   bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, int timeout_ms) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A condition that came true during the last sleep still counts, and a timeout of 0 tests once.
  return cond();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int count_of(std::string_view text, std::string_view part) {
  // An empty part matches at each position and would advance the search by 0, so the loop would
  // not end. "aaaa" holds "aa" twice, as each search starts behind the last match.
  if (part.empty()) return 0;
  int n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void in_fresh_process(const std::function<void()>& body, int status, const char* stderr_pattern) {
  // The threadsafe style starts the test program anew instead of only forking. When body returns,
  // the process ends with 0 or 99, so for another status body must end it itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& r = results.GetTestPartResult(i);
          // The parent does not see failures intercepted in the child; printing them and exiting
          // with 99 makes the parent's status check fail and show them.
          if (!r.failed()) continue;
          ++failed;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                       r.message());
        }
        std::exit(failed == 0 ? 0 : 99);
      },
      ::testing::ExitedWithCode(status), stderr_pattern);
}

}  // namespace vktest
