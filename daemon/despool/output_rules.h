// Where the daemon may write: plotter, tape and message lines and disk output
// folders. Every rule is checked on what was opened (fstat and the kernel's
// name of the descriptor), and no output is reached through a link that
// another user planted.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd {

// A file descriptor closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// The places an output may and may not reach.
struct OutputPolicy {
  std::vector<std::string> roots;  // --output-root folders, real paths; empty: none given
  std::vector<std::string> own;    // the daemon's own folders (data, store, spool), real paths
  bool as_root = false;            // the daemon runs as root
};

// A policy with roots and own folders turned into real paths (lexically
// cleaned when they do not exist yet).
OutputPolicy make_output_policy(const std::vector<std::string>& roots, const std::vector<std::string>& own,
                                bool as_root);

// True when path has a ".." component.
bool has_dotdot_component(std::string_view path);

// True when path is folder or lies below it (both absolute and clean).
bool path_within(std::string_view path, std::string_view folder);

// "/a//b/./c/" as "/a/b/c"; ".." components are kept as they are.
std::string clean_path(std::string_view path);

// The reason a queue profile or node-wide setting may not hold path (an
// output line or folder as the console sent it, possibly upper-cased): a ".."
// component, or a place inside the daemon's own folders, in the form sent or
// folded to lower case. Empty when it may be stored.
std::string refusal_to_store(const OutputPolicy& policy, std::string_view path);

// Opens a plotter, tape or message line for appending, without waiting for
// a device or pipe (writes block as usual afterwards). Accepted: a character
// device or FIFO (also through a symbolic link); a regular file with no
// other names only when the daemon does not run as root or the file lies
// under an output root; nothing inside the daemon's own folders. A missing
// file is created (0644) only where a regular file is accepted, with
// O_EXCL|O_NOFOLLOW below a handle of its folder. Invalid fd with why set
// on refusal or failure.
OwnedFd open_output_line(const OutputPolicy& policy, const std::string& path, std::string& why);

// A disk output folder, held open; its files are created and renamed
// relative to that handle only.
class OutputFolder {
 public:
  // Opens path: absolute, no "..", every component walked with O_NOFOLLOW
  // (a symbolic link is followed only when it belongs to root or to the
  // daemon's user), not inside the daemon's own folders, under an output
  // root when any is given. false with why set.
  bool open(const OutputPolicy& policy, const std::string& path, std::string& why);
  const std::string& path() const { return path_; }
  // Not empty when others may write the folder and it has no sticky bit.
  const std::string& warning() const { return warning_; }

  // The part file of copy `copy` of job id (".jNNNN-C.part"). With resume,
  // an existing part file of the daemon's is opened as it is (resumed set);
  // otherwise a stale one of the daemon's is removed and a fresh one created
  // with O_CREAT|O_EXCL|O_NOFOLLOW. Anything else under that name (a link,
  // another user's file) is left alone and refuses. Invalid fd with why set.
  OwnedFd create_part(int id, int copy, bool resume, bool& resumed, std::string& why);
  // Removes the part file when it is the daemon's own regular file.
  void remove_part(int id, int copy);
  // Renames the part file to "jNNNN-C.plt", or "jNNNN-C_K.plt" with the
  // first free K, never replacing a file, then syncs the folder. The name
  // taken goes to final_name. false with why set.
  bool publish(int id, int copy, std::string& final_name, std::string& why);

  static std::string part_name(int id, int copy);
  static std::string final_name(int id, int copy, int k);

 private:
  OwnedFd dir_;
  std::string path_;
  std::string warning_;
};

// The path the kernel gives for an open descriptor; empty when unknown.
std::string fd_path(int fd);

}  // namespace vd
