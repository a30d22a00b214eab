// Outputs of the running system: device and file lines, part files renamed
// into place in an output folder, the print spooler command lp.
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "io.h"
#include "log.h"
#include "shar/pq_records.h"

namespace vd {
namespace {

std::string disk_name(const std::string& dir, int id, int copy, bool part) {
  char name[48];
  snprintf(name, sizeof name, part ? "/.j%04d-%d.part" : "/j%04d-%d.plt", id, copy);
  return dir + name;
}

// Owns both descriptors from construction on. A descriptor of -1 means the mode does not use that
// output.
class SystemSink final : public CopySink {
 public:
  SystemSink(int line_fd, int disk_fd, std::string part, std::string final_name)
      : line_fd_(line_fd), disk_fd_(disk_fd), part_(std::move(part)), final_(std::move(final_name)) {}
  ~SystemSink() override {
    io::close_fd(line_fd_);
    io::close_fd(disk_fd_);
  }

  bool write(const char* p, std::size_t n, std::int64_t off, std::string& why) override {
    bool ok = line_fd_ < 0 || io::write_all_fd(line_fd_, p, n);
    // Only the disk write uses off. The line receives the bytes in the order of the calls, and a
    // line failure skips the disk write.
    if (ok && disk_fd_ >= 0) ok = io::pwrite_all(disk_fd_, p, n, off);
    if (!ok) why = strerror(errno);
    return ok;
  }

  bool finish(bool complete, bool keep_partial, std::string& why) override {
    // Noted before the descriptor is closed, because the steps after the close still depend on it.
    const bool disk = disk_fd_ >= 0;
    io::close_fd(line_fd_);
    if (disk) {
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (complete) fsync(disk_fd_);
      io::close_fd(disk_fd_);
    }
    if (!disk) return true;
    if (!complete) {
      // A kept part file can be continued later by open_copy() with fresh false, which does not
      // truncate it.
      if (!keep_partial) unlink(part_.c_str());
      return true;
    }
    if (rename(part_.c_str(), final_.c_str()) != 0) {
      // The message is built first because unlink may change errno.
      why = "cannot write " + final_ + ": " + strerror(errno);
      unlink(part_.c_str());
      return false;
    }
    return true;
  }

 private:
  int line_fd_, disk_fd_;
  std::string part_, final_;
};

class SystemOutputs final : public Outputs {
 public:
  bool spooler_available() override { return io::on_path("lp"); }

  // lp -d QUEUE -n COPIES FILE, run without a shell.
  bool hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                       std::string& why) override {
    return io::run_program({"lp", "-d", queue, "-n", std::to_string(copies), file}, "lp", why) == 0;
  }

  std::unique_ptr<CopySink> open_copy(const OutputTarget& t, int id, int copy, bool fresh,
                                      std::string& why) override {
    // Without waiting: a pipe nobody reads, or a line without carrier, fails
    // the job instead of holding the despooler.
    int line_fd = -1, disk_fd = -1;
    std::string part, final_name;
    if (pq_mode_needs_line(t.mode)) {
      line_fd = io::open_output(t.line, O_APPEND);
      if (line_fd < 0) {
        why = "cannot open " + t.line + ": " + strerror(errno);
        return nullptr;
      }
    }
    if (pq_mode_needs_directory(t.mode)) {
      part = disk_name(t.dir, id, copy, true);
      final_name = disk_name(t.dir, id, copy, false);
      disk_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
      if (disk_fd < 0) {
        why = "cannot create " + part + ": " + strerror(errno);
        io::close_fd(line_fd);
        return nullptr;
      }
    }
    return std::make_unique<SystemSink>(line_fd, disk_fd, std::move(part), std::move(final_name));
  }

  void discard_part(const OutputTarget& t, int id, int copy) override {
    if (pq_mode_needs_directory(t.mode)) unlink(disk_name(t.dir, id, copy, true).c_str());
  }

  // Best effort: a path that cannot be opened is skipped silently, and O_NONBLOCK keeps a pipe
  // without a reader from blocking the caller.
  void message(const std::string& path, const std::string& text) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
    // Job names come from clients: no control characters reach the line.
    std::string line = stamp + log_safe(text, 512) + "\n";
    io::write_all_fd(fd, line.data(), line.size());
    close(fd);
  }
};

}  // namespace

std::shared_ptr<Outputs> system_outputs() { return std::make_shared<SystemOutputs>(); }

}  // namespace vd
