// System-call wrappers of the daemon: see io.h.
#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

// Wraps system calls so that interrupted ones are repeated and failures reach the caller as errno
// or a message. The write loops advance by what the kernel accepted, so a partial write resumes
// where it stopped. A program is spawned with its output on a pipe, which is drained to its end
// before the child is reaped. Both hand-over functions go through own_entry, which opens an entry
// relative to its folder and changes it through the descriptor.
extern char** environ;

namespace vd::io {
namespace {

// Sets owner and mode of the entry name in dir, which must be what
// expect_dir says (a folder or a regular file); links are left alone.
bool own_entry(int dir, const char* name, bool expect_dir, uid_t uid, gid_t gid, mode_t mode,
               std::string& err, const std::string& where) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. Type check and changes
  // then use this descriptor, so a rename in between cannot redirect them.
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (expect_dir ? O_DIRECTORY : 0));
  if (fd < 0) {
    err = "cannot open " + where + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  // The owner is changed before the mode because a change of owner can clear the set-ID bits.
  bool ok = fstat(fd, &st) == 0 && (expect_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  if (!ok)
    err = where + " is not a " + (expect_dir ? "folder" : "regular file");
  else if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0) {
    err = "cannot hand over " + where + ": " + strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace

bool write_all_fd(int fd, const char* p, std::size_t n, bool socket) {
  while (n > 0) {
    ssize_t k = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool pwrite_all(int fd, const char* p, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t k = pwrite(fd, p, n, static_cast<off_t>(off));
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno and makes no progress; without this the loop would spin.
    if (k == 0) {
      errno = EIO;
      return false;
    }
    p += k;
    off += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

ssize_t pread_some(int fd, char* p, std::size_t n, std::int64_t off) {
  ssize_t k;
  while ((k = pread(fd, p, n, static_cast<off_t>(off))) < 0 && errno == EINTR) {
  }
  return k;
}

int open_output(const std::string& path, int extra_flags) {
  // With O_NONBLOCK a pipe without a reader fails at once instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | extra_flags, 0644);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    // close may overwrite errno, and the caller needs the fcntl failure.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool on_path(const char* prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that a trailing colon still yields its empty entry, which means the
  // current folder: "/bin:" tries "/bin", then ".", and ends with start at 6.
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + prog;
    if (access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int run_program(const std::vector<std::string>& args, const std::string& label, std::string& why) {
  // The pointers borrow the strings of args, which must hold at least the program name.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string not_found = "the system print spooler command " + label + " was not found";
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    why = "cannot run " + label + ": " + strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Copies made by dup2 lose close-on-exec, so the child keeps only its standard streams, not the
  // pipe's original ends.
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go, or the read loop below would never see the end of the output.
  close(errpipe[1]);
  if (rc != 0) {
    close(errpipe[0]);
    // posix_spawnp returns the error number instead of setting errno.
    why = rc == ENOENT ? not_found : "cannot run " + label + ": " + strerror(rc);
    return -1;
  }
  std::string out;
  char buf[512];
  ssize_t k;
  // Reading goes on after the text kept is full, since a child blocked on a full pipe would never
  // exit.
  while ((k = read(errpipe[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR))
    if (k > 0 && out.size() < 2048) out.append(buf, static_cast<std::size_t>(k));
  close(errpipe[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return 0;
  std::size_t nl = out.find('\n');
  std::string first = log_safe(out.substr(0, nl), 160);
  // Status 127 is how a spawned child reports a failed exec, and how shells report a missing
  // command.
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127)
    why = not_found;
  else if (WIFEXITED(ws))
    why = label + " exited with status " + std::to_string(WEXITSTATUS(ws)) +
          (first.empty() ? "" : ": " + first);
  else
    why = label + " ended by a signal";
  return -1;
}

bool for_each_entry(const std::string& dir, const std::function<void(const char*)>& f) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    f(n);
  }
  closedir(d);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool hand_over_files(const std::string& path, uid_t uid, gid_t gid, mode_t mode, std::string& err) {
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // From here the stream owns dfd and closedir closes it; only when fdopendir fails is it closed
  // by hand.
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    err = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file already handed over needs nothing more: a restart of a node of
    // many jobs pays one stat per file, not an open and two changes.
    if (st.st_uid == uid && st.st_gid == gid && (st.st_mode & 07777) == mode) continue;
    if (!own_entry(dfd, e->d_name, false, uid, gid, mode, err, path + "/" + e->d_name)) {
      ok = false;
      break;
    }
  }
  closedir(d);
  return ok;
}

bool hand_over_folder(const std::string& path, uid_t uid, gid_t gid, mode_t mode, std::string& err) {
  std::size_t slash = path.rfind('/');
  // "/var/spool" splits into "/var" and "spool", "/spool" into "/" and "spool", and "spool" is
  // looked up in ".".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_PATH is enough for a starting point of openat and needs no read permission on the parent.
  int pfd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    err = "cannot open " + parent + ": " + strerror(errno);
    return false;
  }
  bool ok = own_entry(pfd, name.c_str(), true, uid, gid, mode, err, path);
  close(pfd);
  return ok;
}

}  // namespace vd::io
