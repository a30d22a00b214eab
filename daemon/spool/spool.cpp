// Spool names, durable directory operations and upper-case path resolution.
#include "spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io.h"

namespace vd {

// Checks and builds the paths the spool works with, and touches the disk only through direct
// system calls. No state is kept between calls, so each answer reflects the file system at that
// moment. make_dirs leans on sync_dir after every folder it creates, and plot_file_ok is
// read_plot_file asked for no contents. The checks report failure as false with a sentence in why;
// resolve_profile_path reports it as an empty string.
bool spool_path_ok(std::string_view path, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "the spool folder must be an absolute path";
    return false;
  }
  if (path.size() > kMaxSpecLength) {
    why = "the spool folder path is longer than 131 characters";
    return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(start, end - start);
    // An empty component is tolerated only at the very end, so "/" and "/a/" pass while "/a//b" is
    // refused.
    if (comp.empty() && end != path.size()) {
      why = "the spool folder path holds an empty component";
      return false;
    }
    if (comp.size() > 30) {
      why = "the spool folder component \"" + std::string(comp) + "\" is longer than 30 characters";
      return false;
    }
    // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
    for (char c : comp) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
        why = "the spool folder component \"" + std::string(comp) +
              "\" holds a character other than letters, digits and \"-._\"";
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// Creates each prefix in turn: "/var/spool/vd" gives "" (skipped), "/var", "/var/spool",
// "/var/spool/vd". Folders already there are accepted, so it can be repeated.
bool make_dirs(const std::string& dir) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), 0755) == 0) {
        // The new folder's name is durable only once its parent is synced:
        // without it a power cut can lose the folder and all synced below it.
        const std::size_t slash = cur.rfind('/');
        if (!sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : cur.substr(0, slash)))
          return false;
      } else if (errno != EEXIST) {
        return false;
      }
    }
    pos = next + 1;
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so only this check proves that
  // dir is a folder.
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushes the folder's entries, so names created, renamed or removed in it survive a crash; file
// contents need their own fsync.
bool sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

std::string job_file_path(const std::string& spool, int id) {
  char name[32];
  // Four digits are a minimum, not a limit: 7 gives "/j0007.plt", 12345 gives "/j12345.plt".
  snprintf(name, sizeof name, "/j%04d.plt", id);
  return spool + name;
}

bool plot_file_ok(const std::string& path, std::int64_t& bytes, std::string& why) {
  std::string none;
  return read_plot_file(path, 0, bytes, none, why);
}

// A file of 1 to small bytes is read whole into data; for a larger one only the first byte is
// fetched and data stays empty. bytes is set once fstat succeeds, even if the file is then
// refused.
bool read_plot_file(const std::string& path, std::int64_t small, std::int64_t& bytes, std::string& data,
                    std::string& why) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = std::string("cannot read the job file: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  bytes = st.st_size;
  unsigned char first = 0;
  ssize_t got = 0;
  if (st.st_size > 0 && st.st_size <= small) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until the size from fstat is
    // reached; a file that shrank meanwhile ends the loop early and counts as a failure.
    while (done < data.size()) {
      const ssize_t k =
          io::pread_some(fd, data.data() + done, data.size() - done, static_cast<std::int64_t>(done));
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
    got = done == data.size() ? 1 : -1;
    if (got == 1) first = static_cast<unsigned char>(data[0]);
  } else {
    got = pread(fd, &first, 1, 0);
  }
  close(fd);
  // A partial read is never handed out. A refusal for the first byte, further down, does leave the
  // contents in data.
  if (got != 1) data.clear();
  if (st.st_size == 0 || got != 1) {
    why = st.st_size == 0 ? "the job file is empty"
                          : std::string("cannot read the job file: ") + strerror(errno);
    return false;
  }
  if (first != 0xF3 && first != 0x01 && first != 0xE2) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", first);
    why = std::string("the job file is not a plot file (first byte ") + hex + ")";
    return false;
  }
  return true;
}

std::string resolve_profile_path(std::string_view stored) {
  std::string path(stored.substr(0, strnlen(stored.data(), stored.size())));
  while (!path.empty() && path.back() == ' ') path.pop_back();
  while (!path.empty() && path.front() == ' ') path.erase(path.begin());
  if (path.empty()) return "";
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return path;
  if (stat(lower.c_str(), &st) == 0) return lower;
  auto parent_exists = [](const std::string& p) {
    std::size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    struct stat ps {};
    return stat(parent.c_str(), &ps) == 0 && S_ISDIR(ps.st_mode);
  };
  if (parent_exists(path)) return path;
  if (parent_exists(lower)) return lower;
  return "";
}

}  // namespace vd
