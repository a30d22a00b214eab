// Local plot daemon service: finds the daemon program, starts it detached
// and follows its readiness report; StartPqdService drives the steps.
#include "shar/pqi_svc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shar/pqi.h"
#include "syss/shar/env.h"

namespace {

bool copy_path(char* dst, size_t capacity, const char* a, const char* b = "") {
  int n = std::snprintf(dst, capacity, "%s%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < capacity;
}

// An executable regular file.
bool is_program(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Records the daemon's end when it has ended.
void reap(SVC_service& s, bool block) {
  if (s.exited || s.pid <= 0) return;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &ws, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == s.pid) {
    s.exited = true;
    s.exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 0;
  } else if (r < 0) {
    // Not our child any more (reaped elsewhere): it has ended.
    s.exited = true;
  }
}

// Reads what the daemon wrote on the readiness pipe so far.
void read_ready(SVC_service& s) {
  while (s.ready_fd >= 0 && !s.ready) {
    char buf[64];
    ssize_t k = ::read(s.ready_fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return;  // nothing more for now
    if (k == 0) {
      close_quietly(s.ready_fd);
      return;
    }
    for (ssize_t i = 0; i < k && !s.ready; ++i) {
      if (buf[i] == '\n') {
        s.line[s.line_length] = '\0';
        int port = 0;
        char rest = 0;
        if (std::sscanf(s.line, "READY %d%c", &port, &rest) == 1 && port > 0 && port < 65536) {
          s.ready = true;
          s.port = port;
        }
        s.line_length = 0;
      } else if (s.line_length < static_cast<int>(sizeof s.line) - 1) {
        s.line[s.line_length++] = buf[i];
      }
    }
  }
}

// In the child: moves fd to target without disturbing the others (every
// source has first been duplicated above the targets).
void place(int fd, int target) {
  ::dup2(fd, target);
  int flags = ::fcntl(target, F_GETFD);
  if (flags >= 0) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
}

}  // namespace

bool SVC_open_manager(SVC_manager& manager) {
  manager = SVC_manager{};
  const char* setting = ENV_translate_variable(kSvcDaemonSetting);
  if (setting != nullptr && *setting != '\0') {
    if (!copy_path(manager.program, sizeof manager.program, setting)) return false;
    manager.open = true;
    return true;
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  if (!SVC_default_program(exe, manager.program, sizeof manager.program)) return false;
  manager.open = true;
  return true;
}

bool SVC_default_program(const char* exe_path, char* program, size_t capacity) {
  if (exe_path == nullptr || program == nullptr || capacity == 0) return false;
  const char* slash = std::strrchr(exe_path, '/');
  if (slash == nullptr) return false;
  char folder[4096];
  size_t length = static_cast<size_t>(slash - exe_path) + 1;
  if (length >= sizeof folder) return false;
  std::memcpy(folder, exe_path, length);
  folder[length] = '\0';
  if (!copy_path(program, capacity, folder, kSvcServiceName)) return false;
  if (is_program(program)) return true;
  // An installed qadmin: the daemon in the sbin folder of the prefix it
  // was installed into, then in the one fixed at configure time.
  char candidate[4096];
  if (copy_path(candidate, sizeof candidate, folder, "../sbin/virader") && is_program(candidate)) {
    return copy_path(program, capacity, candidate);
  }
#ifdef VK_INSTALL_SBIN_DAEMON
  if (is_program(VK_INSTALL_SBIN_DAEMON)) return copy_path(program, capacity, VK_INSTALL_SBIN_DAEMON);
#endif
  return true;
}

bool SVC_open_service(const SVC_manager& manager, const char* name, SVC_service& service) {
  service = SVC_service{};
  if (!manager.open || name == nullptr || std::strcmp(name, kSvcServiceName) != 0) return false;
  if (!is_program(manager.program)) return false;
  copy_path(service.program, sizeof service.program, manager.program);
  service.open = true;
  return true;
}

namespace {

// In the child after the fork: the daemon in a session of its own, standard
// input from null_fd, output and error to out_fd, the readiness pipe as
// descriptor 3 and the exec report as 4 (closed by a successful exec, else
// given the exec's errno); no other descriptor, no blocked or ignored signal.
[[noreturn]] void exec_daemon(char* program, int null_fd, int out_fd, int ready_fd, int report_fd) {
  ::setsid();
  int in = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 10);
  int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
  int ready = ::fcntl(ready_fd, F_DUPFD_CLOEXEC, 10);
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
  if (in < 0 || out < 0 || ready < 0 || report < 0) ::_exit(127);
  place(in, 0);
  place(out, 1);
  place(out, 2);
  place(ready, 3);
  // Descriptor 4 is the exec report, closed by a successful exec.
  ::dup3(report, 4, O_CLOEXEC);
  ::close_range(5, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  char* argv[] = {program, const_cast<char*>("--foreground"), const_cast<char*>("--ready-fd"),
                  const_cast<char*>("3"), nullptr};
  ::execv(program, argv);
  int err = errno;
  (void)!::write(4, &err, sizeof err);
  ::_exit(127);
}

// Reads the child's exec report until the exec closes it, then closes
// report_fd; true, with the exec's errno in error, when the exec failed.
bool exec_failed(int report_fd, int& error) {
  ssize_t k;
  do {
    k = ::read(report_fd, &error, sizeof error);
  } while (k < 0 && errno == EINTR);
  ::close(report_fd);
  return k > 0;
}

}  // namespace

bool SVC_start_service(SVC_service& service) {
  if (!service.open || service.pid > 0) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // A program that cannot be run fails the start itself: the child reports
  // the exec failure on a pipe that a successful exec closes.
  int exec_fds[2];
  if (::pipe2(exec_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  // Standard output and error go nowhere: the daemon keeps its own log in its
  // store folder, and a file in a shared temporary folder could be a link
  // planted by another user.
  int out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(exec_fds[0]);
    ::close(exec_fds[1]);
    if (out_fd >= 0) ::close(out_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) exec_daemon(service.program, null_fd, out_fd, pipe_fds[1], exec_fds[1]);
  ::close(pipe_fds[1]);
  ::close(exec_fds[1]);
  ::close(out_fd);
  ::close(null_fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(exec_fds[0]);
    return false;
  }
  int exec_error = 0;
  if (exec_failed(exec_fds[0], exec_error)) {
    // The program could not be run: nothing was started.
    ::close(pipe_fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = exec_error;
    return false;
  }
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  service.pid = pid;
  service.ready_fd = pipe_fds[0];
  service.check_point = 0;
  return true;
}

bool SVC_query_status(SVC_service& service, SVC_status& status) {
  if (service.pid <= 0) return false;
  read_ready(service);
  if (!service.ready) reap(service, false);
  status = SVC_status{};
  if (service.ready) {
    status.current_state = SVC_RUNNING;
  } else if (service.exited) {
    status.current_state = SVC_STOPPED;
    status.exit_code = static_cast<uint32_t>(service.exit_status);
  } else {
    status.current_state = SVC_START_PENDING;
    if (service.check_point < kSvcMaxCheckPoints) ++service.check_point;
    status.check_point = service.check_point;
    status.wait_hint = kSvcWaitHintMs;
  }
  return true;
}

void SVC_close_service(SVC_service& service) {
  close_quietly(service.ready_fd);
  service.open = false;
}

int StartPqdService() {
  SVC_manager manager;
  if (!SVC_open_manager(manager)) {
    std::printf("\nError: %s", "OpenSCManager");
    return -1;
  }
  SVC_service service;
  if (!SVC_open_service(manager, kSvcServiceName, service)) {
    std::printf("\nError: %s", "OpenService");
    return -1;
  }
  int result = 0;
  SVC_status status{};
  if (!SVC_start_service(service)) {
    std::printf("\nError: %s", "StartService");
    result = -1;
  } else if (!SVC_query_status(service, status)) {
    std::printf("\nError: %s", "QueryServiceStatus");
    result = -1;
  }
  if (result == 0) {
    while (status.current_state != SVC_RUNNING) {
      uint32_t check_point = status.check_point;
      xvPQD_delay(static_cast<int>(status.wait_hint));
      if (!SVC_query_status(service, status)) break;
      if (status.current_state != SVC_RUNNING && status.check_point <= check_point) break;
    }
  }
  if (status.current_state != SVC_RUNNING) {
    std::printf("\nService not started: \n");
    std::printf("  Current State:  %d\n", static_cast<int>(status.current_state));
    std::printf("  Exit Code: %d\n", static_cast<int>(status.exit_code));
    std::printf("  Service Specific Exit Code: %d\n", static_cast<int>(status.service_exit_code));
    std::printf("  Check Point: %d\n", static_cast<int>(status.check_point));
    std::printf("  Wait Hint: %d\n", static_cast<int>(status.wait_hint));
    std::printf("\nError: %s", "Service not started");
    result = -1;
  }
  std::fflush(stdout);
  SVC_close_service(service);
  return result;
}
