// Command history: the bounded list of command lines and its file, read and
// written relative to an open folder so that no step follows a symbolic link.
#include "plot/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// A descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Owned by this user and writable by nobody else: a folder or file others
// could write to could have its contents swapped under us.
bool trusted(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0; }

// Opens folder dir without following a symbolic link in its last component;
// with create, the missing folders of the path are made first (mode 0700).
int open_dir(const std::string& dir, bool create) {
  if (dir.empty()) return -1;
  if (create) {
    // A folder made here gets exactly 0700: a strict umask would take the
    // owner's search bit and leave the folder unusable.
    auto make = [](const std::string& path) {
      if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), 0700) == 0;
      return errno == EEXIST;
    };
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
      if (!make(dir.substr(0, at))) return -1;
    }
    if (!make(dir)) return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !trusted(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool keepable(std::string_view line) {
  if (line.size() > QadHistory::kMaxLineLength) return false;
  if (line.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return false;
  return line.find_first_not_of(" \t\r") != std::string_view::npos;
}

}  // namespace

std::string QadHistory::default_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/qadmin";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/qadmin";
  return {};
}

bool QadHistory::load() {
  lines_.clear();
  Fd dir(open_dir(dir_, false));
  if (!dir.ok()) return false;
  // Non-blocking so that a FIFO put in the file's place cannot hold the open.
  Fd file(::openat(dir.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.ok()) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) return false;
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) return false;

  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxFileSize) return false;  // grew while being read
  }
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    add(std::string_view(data).substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool QadHistory::add(std::string_view line) {
  if (!keepable(line)) return false;
  if (!lines_.empty() && lines_.back() == line) return false;
  lines_.emplace_back(line);
  if (lines_.size() > kMaxLines) lines_.pop_front();
  return true;
}

bool QadHistory::save() const {
  Fd dir(open_dir(dir_, true));
  if (!dir.ok()) return false;
  struct stat st {};
  if (::fstatat(dir.get(), kFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  const std::string temp = std::string(kFileName) + "." + std::to_string(::getpid()) + ".tmp";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir.get(), temp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by an earlier run that had this process id.
    ::unlinkat(dir.get(), temp.c_str(), 0);
    fd = ::openat(dir.get(), temp.c_str(), kFlags, 0600);
  }
  Fd file(fd);
  if (!file.ok()) return false;

  std::string data;
  for (const std::string& line : lines_) {
    data += line;
    data += '\n';
  }
  // fchmod: the umask may have taken bits off; the mode is exactly 0600.
  const bool written = ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), data) &&
                       ::fsync(file.get()) == 0 &&
                       ::renameat(dir.get(), temp.c_str(), dir.get(), kFileName) == 0;
  if (!written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return false;
  }
  ::fsync(dir.get());
  return true;
}
