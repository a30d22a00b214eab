// The fake clock, outputs and job files of the in-process node tests.
#include "node_fakes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vdtest {

// The caller holds lk on entry and has it again on return; only cv.wait lets it go. Until
// run_free() is called fake time stands still, so a wait for a later due time ends only when
// done() turns true. Here the waiter's lock is taken first and m_ inside it, for short stretches
// only: now() in the loop condition locks m_ too, and m_ is not recursive.
void FakeClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint due,
                           const std::function<bool()>& done) {
  {
    std::lock_guard g(m_);
    if (free_) {
      // std::max keeps time from running backwards when the due time is already past.
      now_ = std::max(now_, due);
      return;
    }
    waiter_mu_ = lk.mutex();
    waiter_cv_ = &cv;
    ++sleepers_;
  }
  // Wakes await_sleeper(), which watches sleepers_.
  changed_.notify_all();
  // run_free() takes the waiter's lock before it wakes it, so a wake cannot
  // fall between the check and the wait.
  while (!done() && now() < due) {
    {
      std::lock_guard g(m_);
      if (free_) break;
    }
    cv.wait(lk);
  }
  std::lock_guard g(m_);
  // Time jumps to the due time only when running free; a wait ended by done() leaves the clock
  // where it was.
  if (free_) now_ = std::max(now_, due);
  --sleepers_;
}

void FakeClock::run_free() {
  std::mutex* mu;
  std::condition_variable* cv;
  {
    std::lock_guard g(m_);
    free_ = true;
    // With no sleeper the stored pointers may belong to a wait that has ended, so they are not
    // used. Later waits see free_ and return at once.
    mu = sleepers_ ? waiter_mu_ : nullptr;
    cv = waiter_cv_;
  }
  // m_ is released by now. Holding it while taking the waiter's lock would reverse the order used
  // in wait_until() and could deadlock.
  if (mu) {
    std::lock_guard g(*mu);
    cv->notify_all();
  }
}

bool FakeClock::await_sleeper() {
  std::unique_lock g(m_);
  return changed_.wait_for(g, std::chrono::seconds(10), [&] { return sleepers_ > 0; });
}

// Writes into its FakeCopy by index, not by pointer, because copies_ may reallocate when another
// copy is opened. The FakeOutputs must outlive its sinks.
class FakeSink final : public vd::CopySink {
 public:
  FakeSink(FakeOutputs& o, std::size_t index) : o_(o), index_(index) {}
  bool write(const char* p, std::size_t n, std::int64_t off, std::string& why) override {
    std::lock_guard g(o_.m_);
    FakeCopy& c = o_.copies_[index_];
    // The limit counts per copy and is checked before anything is stored. With a limit of 100 and
    // 64-byte writes, the first passes and the second (128 > 100) fails, leaving 64 bytes.
    // Reaching the limit exactly still passes.
    if (o_.fail_after_ >= 0 && static_cast<std::int64_t>(c.bytes.size() + n) > o_.fail_after_) {
      why = "No space left on device";
      return false;
    }
    // Only the first accepted offset is kept, showing where the copy began; later data is appended
    // in call order whatever its offset.
    if (c.first_offset < 0) c.first_offset = off;
    c.bytes.append(p, n);
    return true;
  }
  bool finish(bool complete, bool keep_partial, std::string&) override {
    std::lock_guard g(o_.m_);
    // complete wins over keep_partial, which matters only for an unfinished copy.
    o_.copies_[index_].end = complete       ? FakeCopy::End::kComplete
                             : keep_partial ? FakeCopy::End::kKept
                                            : FakeCopy::End::kDropped;
    return true;
  }

 private:
  FakeOutputs& o_;
  std::size_t index_;
};

bool FakeOutputs::hand_to_spooler(const std::string& queue, int copies, const std::string& file,
                                  std::string&) {
  std::lock_guard g(m_);
  spooled_.push_back(queue + " " + std::to_string(copies) + " " + file);
  return true;
}

std::unique_ptr<vd::CopySink> FakeOutputs::open_copy(const vd::OutputTarget&, int id, int copy, bool fresh,
                                                     std::string& why) {
  std::lock_guard g(m_);
  if (fail_open_) {
    why = "cannot open the line: Permission denied";
    return nullptr;
  }
  copies_.push_back({id, copy, fresh, -1, "", FakeCopy::End::kOpen});
  // m_ is still held, so the last index is surely the entry just added.
  return std::make_unique<FakeSink>(*this, copies_.size() - 1);
}

void FakeOutputs::discard_part(const vd::OutputTarget&, int, int copy) {
  std::lock_guard g(m_);
  discarded_.push_back(copy);
}

void FakeOutputs::message(const std::string&, const std::string& text) {
  std::lock_guard g(m_);
  messages_.push_back(text);
}

void FakeOutputs::fail_open(bool on) {
  std::lock_guard g(m_);
  fail_open_ = on;
}

void FakeOutputs::fail_after(std::int64_t bytes) {
  std::lock_guard g(m_);
  fail_after_ = bytes;
}

std::vector<FakeCopy> FakeOutputs::copies() {
  std::lock_guard g(m_);
  return copies_;
}

std::vector<std::string> FakeOutputs::messages() {
  std::lock_guard g(m_);
  return messages_;
}

std::vector<std::string> FakeOutputs::spooled() {
  std::lock_guard g(m_);
  return spooled_;
}

std::vector<int> FakeOutputs::discarded() {
  std::lock_guard g(m_);
  return discarded_;
}

void MemoryJobFiles::put(const std::string& path, std::string data) {
  std::lock_guard g(m_);
  // A new string replaces the old one, so handles already open on this path keep reading the
  // former data.
  files_[path] = std::make_shared<std::string>(std::move(data));
}

bool MemoryJobFiles::exists(const std::string& path) {
  std::lock_guard g(m_);
  return files_.count(path) != 0;
}

std::string MemoryJobFiles::contents(const std::string& path) {
  std::lock_guard g(m_);
  auto it = files_.find(path);
  // A missing file and an empty one both give an empty string; exists() tells them apart.
  return it == files_.end() ? std::string() : *it->second;
}

std::vector<std::string> MemoryJobFiles::paths() {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (const auto& [p, f] : files_) out.push_back(p);
  return out;
}

int MemoryJobFiles::open_handles() {
  std::lock_guard g(m_);
  return static_cast<int>(open_.size());
}

void MemoryJobFiles::fail_flush(bool on) {
  std::lock_guard g(m_);
  fail_flush_ = on;
}

void MemoryJobFiles::fail_rename(bool on) {
  std::lock_guard g(m_);
  fail_rename_ = on;
}

int MemoryJobFiles::create_file(const std::string& path, bool exclusive) {
  std::lock_guard g(m_);
  // operator[] adds a null entry for a new path, so f is non-null only if the file was there
  // before.
  auto& f = files_[path];
  if (f && exclusive) {
    errno = EEXIST;
    return -1;
  }
  f = std::make_shared<std::string>();
  open_[next_handle_] = f;
  // Handle numbers are never reused, so a closed handle cannot reach a later file; at() throws on
  // it in reads, writes and truncation.
  return next_handle_++;
}

int MemoryJobFiles::open_file(const std::string& path, std::int64_t& size) {
  std::lock_guard g(m_);
  auto it = files_.find(path);
  if (it == files_.end()) {
    errno = ENOENT;
    return -1;
  }
  size = static_cast<std::int64_t>(it->second->size());
  open_[next_handle_] = it->second;
  return next_handle_++;
}

bool MemoryJobFiles::write_at(int h, const char* p, std::size_t n, std::int64_t off) {
  std::lock_guard g(m_);
  std::string& f = *open_.at(h);
  const auto at = static_cast<std::size_t>(off);
  // A write past the end grows the file and fills the gap with zeros: 512 bytes at offset 1024 of
  // a 512-byte file make it 1536 long. A write inside it never shortens it.
  if (f.size() < at + n) f.resize(at + n);
  std::memcpy(f.data() + at, p, n);
  return true;
}

bool MemoryJobFiles::truncate_file(int h, std::int64_t size) {
  std::lock_guard g(m_);
  open_.at(h)->resize(static_cast<std::size_t>(size));
  return true;
}

ssize_t MemoryJobFiles::read_at(int h, char* p, std::size_t n, std::int64_t off) {
  std::lock_guard g(m_);
  const std::string& f = *open_.at(h);
  const auto at = static_cast<std::size_t>(off);
  // Also keeps the subtraction below from wrapping. Reading 512 bytes at offset 512 of a 1000-byte
  // file gives 488.
  if (at >= f.size()) return 0;
  const std::size_t k = std::min(n, f.size() - at);
  std::memcpy(p, f.data() + at, k);
  return static_cast<ssize_t>(k);
}

bool MemoryJobFiles::flush_file(int h) {
  std::lock_guard g(m_);
  if (!open_.count(h) || fail_flush_) {
    errno = EIO;
    return false;
  }
  return true;
}

void MemoryJobFiles::close_file(int h) {
  std::lock_guard g(m_);
  open_.erase(h);
}

bool MemoryJobFiles::rename_file(const std::string& from, const std::string& to) {
  std::lock_guard g(m_);
  auto it = files_.find(from);
  if (it == files_.end() || fail_rename_) {
    // A missing source is reported as ENOENT even while rename faults are switched on.
    errno = it == files_.end() ? ENOENT : EXDEV;
    return false;
  }
  // The pointer is copied before the erase invalidates it. An existing target is replaced, and
  // renaming a file to its own name keeps it.
  auto f = it->second;
  files_.erase(it);
  files_[to] = std::move(f);
  return true;
}

bool MemoryJobFiles::remove_file(const std::string& path) {
  std::lock_guard g(m_);
  // Only the name goes; open handles share ownership of the data.
  if (files_.erase(path) == 0) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool MemoryJobFiles::file_info(const std::string& path, std::int64_t& size, std::time_t& mtime) {
  std::lock_guard g(m_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  size = static_cast<std::int64_t>(it->second->size());
  mtime = 1;
  return true;
}

bool MemoryJobFiles::sync_folder(Folder) { return true; }

void MemoryJobFiles::list_folder(Folder f, const std::function<void(const std::string& name)>& each) {
  // Only direct children are listed: under "/spool", "/spool/a" gives "a", while "/spool/upload/b"
  // is skipped for its further slash.
  const std::string prefix = folder(f) + "/";
  std::vector<std::string> names;
  {
    std::lock_guard g(m_);
    for (const auto& [p, file] : files_)
      if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos)
        names.push_back(p.substr(prefix.size()));
  }
  // Called on copied names with m_ released, so the callback may open, rename or remove files
  // here.
  for (const auto& n : names) each(n);
}

bool MemoryJobFiles::sync_everything() { return true; }

std::unique_ptr<vd::Upload> kept_upload(vd::JobFiles& files, std::string_view data) {
  auto up = files.create_upload(0);
  if (!up) return nullptr;
  // The last block may be short: 1300 bytes go out as two blocks of 512 and one of 276. Empty data
  // writes no block and goes straight to keep().
  for (std::size_t at = 0; at < data.size(); at += vd::kFileBlock)
    if (up->write(static_cast<int>(at / vd::kFileBlock), data.substr(at, vd::kFileBlock)) !=
        vd::BlockFault::kNone)
      return nullptr;
  if (!up->keep()) return nullptr;
  return up;
}

}  // namespace vdtest
