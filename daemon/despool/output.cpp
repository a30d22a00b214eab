// Outputs of the running system: device and file lines, part files renamed
// into place in an output folder, the print spooler command lp.
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "io.h"
#include "log.h"
#include "wire/records.h"

namespace vd {
namespace {

class SystemSink final : public CopySink {
 public:
  SystemSink(OwnedFd line, OwnedFd disk, std::unique_ptr<OutputFolder> folder, int id, int copy)
      : line_(std::move(line)), disk_(std::move(disk)), folder_(std::move(folder)), id_(id), copy_(copy) {}

  bool write(const char* p, std::size_t n, std::int64_t off, std::string& why) override {
    bool ok = !line_.ok() || io::write_all_fd(line_.get(), p, n);
    if (ok && disk_.ok()) ok = io::pwrite_all(disk_.get(), p, n, off);
    if (!ok) why = strerror(errno);
    return ok;
  }

  bool finish(bool complete, bool keep_partial, std::string& why) override {
    line_.reset();
    if (!disk_.ok()) return true;
    if (complete) fsync(disk_.get());
    disk_.reset();
    if (!complete) {
      if (!keep_partial) folder_->remove_part(id_, copy_);
      return true;
    }
    std::string final_name;
    if (!folder_->publish(id_, copy_, final_name, why)) {
      folder_->remove_part(id_, copy_);
      return false;
    }
    return true;
  }

 private:
  OwnedFd line_, disk_;
  std::unique_ptr<OutputFolder> folder_;
  int id_, copy_;
};

class SystemOutputs final : public Outputs {
 public:
  explicit SystemOutputs(OutputPolicy policy) : policy_(std::move(policy)) {}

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
    OwnedFd line, disk;
    std::unique_ptr<OutputFolder> folder;
    if (pq_mode_needs_line(t.mode)) {
      line = open_output_line(policy_, t.line, why);
      if (!line.ok()) return nullptr;
    }
    if (pq_mode_needs_directory(t.mode)) {
      folder = std::make_unique<OutputFolder>();
      if (!folder->open(policy_, t.dir, why)) return nullptr;
      warn_once(folder->warning());
      bool resumed = false;
      disk = folder->create_part(id, copy, !fresh, resumed, why);
      if (!disk.ok()) return nullptr;
    }
    return std::make_unique<SystemSink>(std::move(line), std::move(disk), std::move(folder), id, copy);
  }

  void discard_part(const OutputTarget& t, int id, int copy) override {
    if (!pq_mode_needs_directory(t.mode)) return;
    OutputFolder folder;
    std::string why;
    if (folder.open(policy_, t.dir, why)) folder.remove_part(id, copy);
  }

  bool message_line_usable(const std::string& path, std::string& why) override {
    OwnedFd fd = open_output_line(policy_, path, why);
    if (fd.ok() || why.rfind("refused ", 0) != 0) return true;
    why = "message line " + why;
    return false;
  }

  void message(const std::string& path, const std::string& text) override {
    std::string why;
    OwnedFd fd = open_output_line(policy_, path, why);
    if (!fd.ok()) return;
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
    // Job names come from clients: no control characters reach the line.
    std::string line = stamp + log_safe(text, 512) + "\n";
    io::write_all_fd(fd.get(), line.data(), line.size());
  }

 private:
  // A folder others may write is worth one warning, not one per copy.
  void warn_once(const std::string& warning) {
    if (warning.empty()) return;
    std::lock_guard lk(mu_);
    if (warned_.insert(warning).second) VD_WARN("output", "%s", warning.c_str());
  }

  const OutputPolicy policy_;
  std::mutex mu_;
  std::set<std::string> warned_;
};

}  // namespace

std::shared_ptr<Outputs> system_outputs(const OutputPolicy& policy) {
  return std::make_shared<SystemOutputs>(policy);
}

}  // namespace vd
