// A clock the test advances, outputs that record what a despooler writes
// and job files in memory, so the node and its despoolers run in process
// without real time, devices, programs or spool folders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "job_files.h"
#include "output.h"

namespace vdtest {

class FakeClock final : public vd::Clock {
 public:
  TimePoint now() override {
    std::lock_guard g(m_);
    return now_;
  }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                  const std::function<bool()>& done) override;
  // Lets time run: every wait ends at once, its due time taken as now.
  void run_free();
  // Waits (at most 10 s) until a despooler waits on this clock.
  bool await_sleeper();

 private:
  std::mutex m_;
  std::condition_variable changed_;
  TimePoint now_{};
  bool free_ = false;
  int sleepers_ = 0;
  std::mutex* waiter_mu_ = nullptr;  // the lock and condition of the waiting despooler
  std::condition_variable* waiter_cv_ = nullptr;
};

// One copy as it reached the fake output.
struct FakeCopy {
  enum class End { kOpen, kComplete, kKept, kDropped };
  int id = 0, copy = 0;
  bool fresh = false;
  std::int64_t first_offset = -1;
  std::string bytes;
  End end = End::kOpen;
};

class FakeOutputs final : public vd::Outputs {
 public:
  bool spooler_available() override { return true; }
  bool hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                       std::string& why) override;
  std::unique_ptr<vd::CopySink> open_copy(const vd::OutputTarget& t, int id, int copy, bool fresh,
                                          std::string& why) override;
  void discard_part(const vd::OutputTarget& t, int id, int copy) override;
  void message(const std::string& path, const std::string& text) override;

  // Faults to inject: opening a copy fails; writes fail once this many
  // bytes of a copy are written (-1: never).
  void fail_open(bool on);
  void fail_after(std::int64_t bytes);

  std::vector<FakeCopy> copies();
  std::vector<std::string> messages();
  std::vector<std::string> spooled();  // "queue copies file" of each hand-over
  std::vector<int> discarded();        // copy numbers whose part was removed

 private:
  friend class FakeSink;
  std::mutex m_;
  std::vector<FakeCopy> copies_;
  std::vector<std::string> messages_, spooled_;
  std::vector<int> discarded_;
  bool fail_open_ = false;
  std::int64_t fail_after_ = -1;
};

// Job files in memory: the spool folder "/spool" and its uploads
// "/spool/upload". A file stays readable through a handle opened on it
// after a rename or removal, as on disk; names and data are durable at
// once. Outlives the nodes opened on it, like a disk.
class MemoryJobFiles final : public vd::JobFiles {
 public:
  MemoryJobFiles() : JobFiles("/spool", "/spool/upload") {}

  // A file put in place (a job file a store names, a left-over).
  void put(const std::string& path, std::string data);
  bool exists(const std::string& path);
  std::string contents(const std::string& path);
  // Every path, in order.
  std::vector<std::string> paths();
  // Handles open now.
  int open_handles();
  // Faults to inject: flushes fail (EIO), renames fail (EXDEV).
  void fail_flush(bool on);
  void fail_rename(bool on);

 protected:
  int create_file(const std::string& path, bool exclusive) override;
  int open_file(const std::string& path, std::int64_t& size) override;
  bool write_at(int h, const char* p, std::size_t n, std::int64_t off) override;
  bool truncate_file(int h, std::int64_t size) override;
  ssize_t read_at(int h, char* p, std::size_t n, std::int64_t off) override;
  bool flush_file(int h) override;
  void close_file(int h) override;
  bool rename_file(const std::string& from, const std::string& to) override;
  bool remove_file(const std::string& path) override;
  bool file_info(const std::string& path, std::int64_t& size, std::time_t& mtime) override;
  bool sync_folder(Folder f) override;
  void list_folder(Folder f, const std::function<void(const std::string& name)>& each) override;
  bool sync_everything() override;
  // Files in memory have no owner or mode: nothing to hand over.
  bool hand_over_folder(Folder, uid_t, gid_t, mode_t, mode_t, std::string&) override { return true; }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<std::string>> files_;
  std::map<int, std::shared_ptr<std::string>> open_;
  int next_handle_ = 3;
  bool fail_flush_ = false, fail_rename_ = false;
};

// An upload of data in 512-byte blocks, kept (the close request), as a
// connection leaves it for its submit.
std::unique_ptr<vd::Upload> kept_upload(vd::JobFiles& files, std::string_view data);

}  // namespace vdtest
