// Output path rules: lines and disk folders opened so that the checks hold
// for what was opened, part files exclusive, final names never replaced.
#include "output_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vd {
namespace {

// Counts as the last value tried, so with the unsuffixed name `publish` tries 10000 names in all.
constexpr int kMaxFinalSuffix = 9999;  // jNNNN-C_9999.plt is the last name tried

std::string errtext(int e) { return strerror(e); }

// An empty list gives false. A daemon running as root with no output roots is therefore refused
// every regular file by `file_refusal`.
bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (path_within(path, f)) return true;
  return false;
}

// realpath needs a path that exists; for one that does not, the cleaned text stands in, with links
// and ".." left as written.
std::string real_or_clean(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf)) return buf;
  return clean_path(p);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Why the regular file or new file at real path rp may not take output.
std::string file_refusal(const OutputPolicy& p, const std::string& rp) {
  if (rp.empty()) return "where it lies cannot be told";
  // Tested before the roots, so a folder of the daemon's that lies inside an output root is still
  // refused.
  if (within_any(rp, p.own)) return rp + " is inside the daemon's own folders";
  if (p.as_root && !within_any(rp, p.roots))
    return rp + " is a regular file outside the output roots and the daemon runs as root";
  return "";
}

// Lines are opened non-blocking so that the open returns at once; later writes should wait for a
// slow device instead of failing with EAGAIN. The other status flags, such as O_APPEND, are kept.
bool clear_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

}  // namespace

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Asks the kernel where the open descriptor lies, so links in the name used to open it no longer
// matter. An unnamed pipe reads as "pipe:[...]", not an absolute path, and gives "". readlink
// writes no terminator, hence the length n.
std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Works on the text alone: "/a//./b/" becomes "/a/b" and "a/./b" becomes "a/b". A ".." component
// is kept, so callers test for it separately.
std::string clean_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") {
      out += '/';
      out += comp;
    }
    i = j + 1;
  }
  if (out.empty()) return path.empty() || path[0] != '/' ? std::string(".") : std::string("/");
  // The loop puts a slash before each component; a relative path gives back the first one.
  if (path[0] != '/') out.erase(0, 1);
  return out;
}

bool has_dotdot_component(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Compares whole components: "/out" holds "/out" and "/out/a" but not "/output". The folder must
// come without a trailing slash, which is why the policy's folders are cleaned first; "/" is the
// one exception, handled apart.
bool path_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

OutputPolicy make_output_policy(const std::vector<std::string>& roots, const std::vector<std::string>& own,
                                bool as_root) {
  OutputPolicy p;
  // Roots are kept in resolved form because they are compared with paths from `fd_path`, which the
  // kernel has already resolved.
  for (const auto& r : roots) p.roots.push_back(real_or_clean(r));
  for (const auto& o : own) {
    p.own.push_back(real_or_clean(o));
    // The form the folder was named by too, in case a link leads to it.
    std::string c = clean_path(o);
    if (c != p.own.back()) p.own.push_back(c);
  }
  p.as_root = as_root;
  return p;
}

// Judges a path by its text before it is stored, opening nothing. Only the part before the first
// NUL counts, without its outer spaces. An empty result means no objection, which is also the
// answer for a blank path or a relative one without "..".
std::string refusal_to_store(const OutputPolicy& policy, std::string_view path) {
  std::size_t end = path.find('\0');
  std::string_view t = path.substr(0, end);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (t.empty()) return "";
  if (has_dotdot_component(t)) return "the path has a \"..\" component";
  if (t.front() != '/') return "";
  // The lower-case form is tried too: with "/srv/q" among the daemon's folders, "/SRV/Q/x" is
  // refused as well.
  for (const std::string& form : {clean_path(t), clean_path(lower(t))})
    if (within_any(form, policy.own)) return "the path lies inside the daemon's own folders";
  return "";
}

OwnedFd open_output_line(const OutputPolicy& policy, const std::string& path, std::string& why) {
  // With O_NONBLOCK a FIFO without a reader fails with ENXIO instead of waiting. O_NOCTTY keeps a
  // terminal from becoming the daemon's controlling one.
  const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  why.clear();
  if (path.empty()) {
    why = "no path";
    return {};
  }
  if (has_dotdot_component(path)) {
    why = path + " has a \"..\" component";
    return {};
  }
  OwnedFd fd(::open(path.c_str(), flags));
  // The second round covers a file that vanishes between the failed create and the reopen. A
  // dangling link gives ENOENT, then EEXIST, then ENOENT in both rounds, and ends as "cannot
  // open".
  for (int attempt = 0; !fd.ok() && errno == ENOENT && attempt < 2; ++attempt) {
    // A new file: only below a folder where a regular file may take output,
    // created there and nowhere else.
    std::size_t slash = path.rfind('/');
    // "/out/a.txt" splits into "/out" and "a.txt", "/a.txt" into "/" and "a.txt", and a bare
    // "a.txt" gets "." as its parent.
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".") {
      why = "cannot open " + path + ": " + errtext(ENOENT);
      return {};
    }
    OwnedFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) {
      why = "cannot open " + path + ": " + errtext(errno);
      return {};
    }
    std::string dp = fd_path(dir.get());
    // The parent is judged through the descriptor that `openat` then creates in, so renaming the
    // folder meanwhile cannot move the new file elsewhere. An unknown parent passes on as "",
    // which `file_refusal` refuses.
    std::string r = file_refusal(policy, dp.empty() ? dp : (dp == "/" ? "/" : dp + "/") + name);
    if (!r.empty()) {
      why = "refused " + path + ": " + r;
      return {};
    }
    fd = OwnedFd(::openat(dir.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!fd.ok() && errno == EEXIST) fd = OwnedFd(::open(path.c_str(), flags));
  }
  if (!fd.ok()) {
    why = "cannot open " + path + ": " + errtext(errno);
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why = "cannot open " + path + ": " + errtext(errno);
    return {};
  }
  std::string rp = fd_path(fd.get());
  std::string r;
  // Devices and FIFOs need not lie in the output roots; only the daemon's own folders are closed
  // to them.
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    if (!rp.empty() && within_any(rp, policy.own)) r = rp + " is inside the daemon's own folders";
  } else if (S_ISREG(st.st_mode)) {
    r = file_refusal(policy, rp);
    // `fd_path` tells one name only; another hard link could lie in a folder the checks would
    // refuse.
    if (r.empty() && st.st_nlink > 1) r = rp + " has other names (hard links)";
  } else {
    r = "not a character device, FIFO or regular file";
  }
  if (!r.empty()) {
    // `message_line_usable` looks for the leading "refused " to tell a refusal from a line that
    // merely failed to open, so the wording must stay.
    why = "refused " + path + ": " + r;
    return {};
  }
  if (!clear_nonblock(fd.get())) {
    why = "cannot open " + path + ": " + errtext(errno);
    return {};
  }
  return fd;
}

// The name depends on id and copy alone, so a later continue or discard finds the same file: job
// 12, copy 1 is ".j0012-1.part".
std::string OutputFolder::part_name(int id, int copy) {
  char b[48];
  snprintf(b, sizeof b, ".j%04d-%d.part", id, copy);
  return b;
}

std::string OutputFolder::final_name(int id, int copy, int k) {
  char b[48];
  if (k == 0)
    snprintf(b, sizeof b, "j%04d-%d.plt", id, copy);
  else
    snprintf(b, sizeof b, "j%04d-%d_%d.plt", id, copy, k);
  return b;
}

// Walks down from "/" one component at a time, each opened relative to the one before, so that
// every link named in the path is seen. A failure leaves `dir_` closed, and `create_part` and
// `remove_part` then do nothing on disk.
bool OutputFolder::open(const OutputPolicy& policy, const std::string& path, std::string& why) {
  dir_.reset();
  path_ = path;
  warning_.clear();
  if (path.empty() || path[0] != '/') {
    why = "directory " + path + " is not absolute";
    return false;
  }
  if (has_dotdot_component(path)) {
    why = "directory " + path + " has a \"..\" component";
    return false;
  }
  OwnedFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t i = 1;
  while (cur.ok() && i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, which lets fstat show its
    // owner.
    OwnedFd next(::openat(cur.get(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.ok() || fstat(next.get(), &st) != 0) {
      why = "cannot open directory " + path + ": " + errtext(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      // Only links made by root or by the daemon's own user are followed.
      if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = "refused directory " + path + ": " + comp + " is a symbolic link of user " +
              std::to_string(st.st_uid);
        return false;
      }
      next = OwnedFd(::openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.ok()) {
        why = "cannot open directory " + path + ": " + errtext(errno);
        return false;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      why = "cannot open directory " + path + ": " + errtext(ENOTDIR);
      return false;
    }
    cur = std::move(next);
  }
  // An O_PATH descriptor cannot be synced, and `publish` syncs the folder, so the same directory
  // is reopened for reading through ".".
  if (cur.ok()) dir_ = OwnedFd(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.ok()) {
    why = "cannot open directory " + path + ": " + errtext(errno);
    return false;
  }
  std::string rp = fd_path(dir_.get());
  std::string r;
  if (rp.empty())
    r = "where it lies cannot be told";
  else if (within_any(rp, policy.own))
    r = rp + " is inside the daemon's own folders";
  else if (!policy.roots.empty() && !within_any(rp, policy.roots))
    r = rp + " is outside the output roots";
  if (!r.empty()) {
    dir_.reset();
    why = "refused directory " + path + ": " + r;
    return false;
  }
  // Only a warning: mode 0777 sets it, 1777 does not, and the folder is used either way.
  struct stat st {};
  if (fstat(dir_.get(), &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    warning_ = "directory " + rp + " may be written by every user and has no sticky bit";
  return true;
}

OwnedFd OutputFolder::create_part(int id, int copy, bool resume, bool& resumed, std::string& why) {
  resumed = false;
  const std::string name = part_name(id, copy);
  // O_APPEND must stay out: on Linux it makes pwrite ignore its offset, and a copy's blocks are
  // written at their offsets.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (!dir_.ok()) {
    why = "no output directory";
    return {};
  }
  struct stat st {};
  if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const bool ours = S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
    if (!ours) {
      why = "refused " + path_ + "/" + name + ": it exists and is not a part file of the daemon's";
      return {};
    }
    if (resume) {
      OwnedFd fd(::openat(dir_.get(), name.c_str(), flags | O_NONBLOCK));
      struct stat now {};
      // The name may have changed hands since fstatat; matching inode and device prove this is the
      // file that was checked.
      if (fd.ok() && fstat(fd.get(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
          clear_nonblock(fd.get())) {
        resumed = true;
        return fd;
      }
      why = "cannot open " + path_ + "/" + name + ": " + errtext(errno);
      return {};
    }
    if (unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      why = "cannot remove " + path_ + "/" + name + ": " + errtext(errno);
      return {};
    }
  }
  // Reached for a fresh copy, and also for a resume whose part file is gone; `resumed` then stays
  // false.
  OwnedFd fd(::openat(dir_.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0644));
  if (!fd.ok()) why = "cannot create " + path_ + "/" + name + ": " + errtext(errno);
  return fd;
}

void OutputFolder::remove_part(int id, int copy) {
  if (!dir_.ok()) return;
  const std::string name = part_name(id, copy);
  struct stat st {};
  if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == geteuid())
    unlinkat(dir_.get(), name.c_str(), 0);
}

bool OutputFolder::publish(int id, int copy, std::string& final, std::string& why) {
  const std::string part = part_name(id, copy);
  for (int k = 0; k <= kMaxFinalSuffix; ++k) {
    const std::string name = final_name(id, copy, k);
    // Moves on to the next suffix only when the name exists: with "j0012-1.plt" and
    // "j0012-1_1.plt" taken, the copy becomes "j0012-1_2.plt".
    int rc = renameat2(dir_.get(), part.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: a new link fails the same
      // way on an existing name.
      rc = linkat(dir_.get(), part.c_str(), dir_.get(), name.c_str(), 0);
      if (rc == 0) unlinkat(dir_.get(), part.c_str(), 0);
    }
    if (rc == 0) {
      final = path_ + "/" + name;
      // The new name survives a crash only once the directory itself is synced;
      // `SystemSink::finish` has synced the file's data before.
      if (fsync(dir_.get()) != 0) {
        why = "cannot sync directory " + path_ + ": " + errtext(errno);
        return false;
      }
      return true;
    }
    if (errno != EEXIST) {
      why = "cannot write " + path_ + "/" + name + ": " + errtext(errno);
      return false;
    }
  }
  why = "cannot write " + path_ + "/" + final_name(id, copy, 0) + ": every name is taken";
  return false;
}

}  // namespace vd
