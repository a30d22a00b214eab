// The job files' rules (uploads, submission's renames and flushes, reads,
// the quota, start-up) and their storage in the spool folders.
#include "job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "io.h"
#include "log.h"
#include "spool.h"

namespace vd {

// path_ follows the file through place and unplace, while upload_path_ keeps the first name so
// that unplace can go back to it.
Upload::Upload(std::shared_ptr<JobFiles> files, int handle, std::string path, int conn)
    : files_(std::move(files)), handle_(handle), path_(path), upload_path_(std::move(path)), conn_(conn) {}

// An upload that no job adopted takes its file and its share of the quota with it. After adopt
// both belong to the job, so nothing is undone here.
Upload::~Upload() {
  if (adopted_) return;
  if (handle_ >= 0) files_->close_file(handle_);
  files_->remove_file(path_);
  files_->release(bytes_);
}

// Reads errno, so it has to be called straight after the failed write, before anything else can
// change it.
void Upload::note_write_failure() const {
  const int e = errno;
  VD_ERROR("upload", "conn %d: write failed: %s%s", conn_, strerror(e),
           e == ENOSPC || e == EDQUOT ? " (the spool file system is full)" : "");
}

// Accepts the block after the last one, or the last one again. refused_ is never reset, so after a
// refusal that sets it keep() fails and the upload cannot become a job.
BlockFault Upload::write(int block, std::string_view data) {
  if (failed_) {
    refused_ = true;
    return BlockFault::kWriteFailed;
  }
  if (kept_) return BlockFault::kOutOfOrder;
  // Only the last block may be short. After one shorter than kFileBlock nothing can follow, since
  // the next offset would leave a gap; the short block can still be rewritten.
  const bool next = block == blocks_ && (blocks_ == 0 || last_ == kFileBlock);
  const bool rewrite = blocks_ > 0 && block == blocks_ - 1;
  if (!next && !rewrite) {
    refused_ = true;
    return BlockFault::kOutOfOrder;
  }
  const std::int64_t off = static_cast<std::int64_t>(block) * kFileBlock;
  const std::int64_t size = off + static_cast<std::int64_t>(data.size());
  // Negative when the last block is rewritten shorter: 300 bytes replaced by 100 gives -200.
  // Growth is reserved before any byte is written, while a shrink is given back only after the
  // write has succeeded.
  const std::int64_t growth = size - bytes_;
  if (growth > 0 && !files_->reserve(growth)) {
    refused_ = true;
    return BlockFault::kQuota;
  }
  bool ok = true;
  if (!held_.empty() && off >= held_at_) {
    // The block is held (a rewrite) or follows the held ones.
    if (next && held_.size() + data.size() > kSpoolChunk) {
      ok = write_held();
      held_at_ = off;
    }
    if (ok) {
      // For a rewrite this cuts off the old version of the block before the new one is appended.
      // For a following block the length already matches and nothing changes.
      held_.resize(static_cast<std::size_t>(off - held_at_));
      held_.append(data);
    }
  } else if (next) {
    held_at_ = off;
    held_.assign(data);
  } else {
    // A rewrite of a block already written (nothing is held).
    ok = files_->write_at(handle_, data.data(), data.size(), off) &&
         (growth >= 0 || files_->truncate_file(handle_, size));
    if (!ok) note_write_failure();
  }
  if (!ok) {
    // The reservation was made for bytes that did not get in; bytes_ is unchanged, so the
    // destructor will not return them.
    if (growth > 0) files_->release(growth);
    refused_ = true;
    return BlockFault::kWriteFailed;
  }
  if (growth < 0) files_->release(-growth);
  bytes_ = size;
  blocks_ = block + 1;
  last_ = static_cast<int>(data.size());
  if (block == 0) first_ = static_cast<unsigned char>(data[0]);
  // A small upload's bytes stay in memory too: the store keeps them, and
  // submission checks them without reading the file again.
  if (small_ok_ && size <= kSmallJobBytes) {
    // Cutting back to off drops the old bytes of a rewritten block, as is done for the held data.
    small_.resize(static_cast<std::size_t>(off));
    small_.append(data);
  } else {
    // Final for this upload: the earlier bytes are gone from memory, so a later shorter rewrite
    // could not bring the copy back.
    small_ok_ = false;
    std::string().swap(small_);
  }
  return BlockFault::kNone;
}

// The held bytes are dropped even when the write fails, and failed_ stays set, so each later write
// or keep reports the failure instead of leaving a hole in the file.
bool Upload::write_held() {
  if (held_.empty()) return !failed_;
  if (!files_->write_at(handle_, held_.data(), held_.size(), held_at_)) {
    note_write_failure();
    failed_ = true;
  }
  held_at_ += static_cast<std::int64_t>(held_.size());
  held_.clear();
  return !failed_;
}

// Moves the last held bytes to the file and closes the upload to further blocks. It must come
// before JobFiles::flush, which syncs the file only and knows nothing of held bytes. A second call
// is harmless.
bool Upload::keep() {
  if (kept_) return true;
  if (refused_ || !write_held()) return false;
  std::string().swap(held_);
  kept_ = true;
  return true;
}

bool Upload::plot_file(std::string& why) const {
  if (!kept_) {
    why = "the job file is not kept";
    return false;
  }
  if (bytes_ == 0) {
    why = "the job file is empty";
    return false;
  }
  if (first_ != 0xF3 && first_ != 0x01 && first_ != 0xE2) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", first_);
    why = std::string("the job file is not a plot file (first byte ") + hex + ")";
    return false;
  }
  return true;
}

JobReader::JobReader(std::shared_ptr<JobFiles> files, int handle, std::int64_t size, std::string path)
    : files_(std::move(files)), handle_(handle), path_(std::move(path)), size_(size) {}

// Once the last reader of the path is done, remove_job may turn the file into a spare again.
JobReader::~JobReader() {
  files_->close_file(handle_);
  files_->done_reading(path_);
}

ssize_t JobReader::read_at(char* p, std::size_t n, std::int64_t off) {
  return files_->read_at(handle_, p, n, off);
}

// Serves small sequential reads from one buffer of kReadChunk bytes. Returns the bytes copied, 0
// past the end and -1 on a read error, and a result below count means the end of the file was
// reached if count is no larger than the buffer.
std::int64_t JobReader::read_block(std::int64_t off, int count, char* out) {
  const auto held_end = [&] { return ahead_at_ + static_cast<std::int64_t>(ahead_.size()); };
  // Refills when off lies before the buffer or the request runs past it, unless the buffer already
  // reaches the end of the file. The emptied buffer after an error also leads here, so the next
  // call tries again.
  if (off < ahead_at_ || (off + count > held_end() && !ahead_end_) || ahead_.empty()) {
    ahead_.resize(kReadChunk);
    const ssize_t k = files_->read_at(handle_, ahead_.data(), kReadChunk, off);
    if (k < 0) {
      ahead_.clear();
      return -1;
    }
    ahead_.resize(static_cast<std::size_t>(k));
    ahead_at_ = off;
    ahead_end_ = static_cast<std::size_t>(k) < kReadChunk;
  }
  // With 100 bytes held from offset 0 up to the end of the file, a request for 50 at 80 gets 20,
  // and one at 120 gives -20, clamped to 0.
  const std::int64_t got = std::clamp<std::int64_t>(held_end() - off, 0, count);
  if (got > 0) std::memcpy(out, ahead_.data() + (off - ahead_at_), static_cast<std::size_t>(got));
  return got;
}

JobFiles::JobFiles(std::string spool, std::string uploads)
    : spool_(std::move(spool)), uploads_(std::move(uploads)) {}

// Several uploads may reserve at once, so the sum is checked and stored in one compare-and-swap;
// on a lost race used is reloaded and the limit checked again. With a quota of 1000 and 900 used,
// 100 fits and 101 does not. A quota of 0 means no limit.
bool JobFiles::reserve(std::int64_t n) {
  const std::int64_t max = quota_.load();
  std::int64_t used = used_.load();
  do {
    if (max > 0 && used + n > max) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

std::unique_ptr<Upload> JobFiles::create_upload(int conn) {
  char file[64];
  // The sequence number keeps names apart when one connection uploads several files: connection 3
  // gets "/u3-0.tmp", then perhaps "/u3-1.tmp".
  snprintf(file, sizeof file, "/u%d-%llu.tmp", conn, static_cast<unsigned long long>(upload_seq_++));
  std::string path = uploads_ + file;
  int h = take_spare(path);
  if (h < 0) h = create_upload_file(path);
  if (h < 0) {
    VD_ERROR("upload", "cannot create %s: %s", path.c_str(), strerror(errno));
    return nullptr;
  }
  // shared_from_this needs the JobFiles to be owned by a shared_ptr. The upload's share keeps it
  // alive until the destructor has closed and removed the file.
  return std::unique_ptr<Upload>(new Upload(shared_from_this(), h, std::move(path), conn));
}

// From here the destructor removes the file under the job's name unless adopt or unplace follows.
// The new name is sure to survive a crash only after sync_names.
bool JobFiles::place(Upload& up, int id) {
  const std::string to = job_path(id);
  if (!rename_file(up.path_, to)) return false;
  up.path_ = to;
  up.placed_ = true;
  return true;
}

bool JobFiles::flush(Upload& up) { return flush_file(up.handle_); }

bool JobFiles::sync_names() { return sync_folder(Folder::kSpool); }

// The last step of a submission: it closes the handle, so flush has to come earlier.
void JobFiles::adopt(Upload& up) {
  close_file(up.handle_);
  up.handle_ = -1;
  up.adopted_ = true;
}

void JobFiles::unplace(Upload& up) {
  if (!up.placed_) return;
  if (rename_file(up.path_, up.upload_path_)) {
    up.path_ = up.upload_path_;
  } else {
    // The upload cannot take its name back: it is not kept either, and
    // its job's name (its id given back) is never removed again.
    remove_file(up.path_);
    up.path_ = up.upload_path_;
    up.kept_ = false;
  }
  up.placed_ = false;
}

std::string JobFiles::job_path(int id) const { return job_file_path(spool_, id); }

// file is both input and output: the path recorded by the caller is tried only when the current
// spool folder has no such job, and it is replaced when the job is found there.
bool JobFiles::find_job(int id, std::string& file, std::int64_t& bytes, std::time_t& mtime) {
  const std::string here = job_path(id);
  if (file_info(here, bytes, mtime)) {
    file = here;
    return true;
  }
  return file_info(file, bytes, mtime);
}

std::unique_ptr<JobReader> JobFiles::open_job(const std::string& path) {
  std::int64_t size = 0;
  // Opened and counted under the spares' lock, so that a removal either
  // sees the reader or comes first (and the open fails, as after an unlink).
  std::lock_guard lk(spare_mu_);
  const int h = open_file(path, size);
  if (h < 0) return nullptr;
  // Counted per path because several readers may have the same job open.
  ++reading_[path];
  return std::unique_ptr<JobReader>(new JobReader(shared_from_this(), h, size, path));
}

void JobFiles::done_reading(const std::string& path) {
  std::lock_guard lk(spare_mu_);
  // Entries are erased at zero, so remove_job can test for readers with contains() alone.
  if (auto it = reading_.find(path); it != reading_.end() && --it->second == 0) reading_.erase(it);
}

// Keeps the file of a removed job as an empty spare for a later upload, which saves a create. A
// file with readers is unlinked instead: emptying it would cut the data off under them, while an
// unlinked file stays readable until closed.
void JobFiles::remove_job(const std::string& path) {
  std::string spare;
  {
    std::lock_guard lk(spare_mu_);
    // Renamed under the lock: an open either came first (and is counted)
    // or finds no file, as after an unlink.
    if (spares_.size() + spares_pending_ < kMaxSpares && !reading_.contains(path) &&
        path.rfind(spool_ + "/", 0) == 0) {
      spare = uploads_ + "/s" + std::to_string(spare_seq_++) + ".spare";
      if (rename_file(path, spare))
        ++spares_pending_;
      else
        spare.clear();
    }
  }
  if (spare.empty()) {
    remove_file(path);
    return;
  }
  // Emptied at once: the job's bytes go with it, as they would with an unlink.
  const int h = create_file(spare, false);
  if (h >= 0) close_file(h);
  std::lock_guard lk(spare_mu_);
  --spares_pending_;
  if (h >= 0)
    spares_.push_back(std::move(spare));
  else
    remove_file(spare);
}

std::size_t JobFiles::spares() {
  std::lock_guard lk(spare_mu_);
  return spares_.size();
}

int JobFiles::take_spare(const std::string& path) {
  std::string spare;
  {
    std::lock_guard lk(spare_mu_);
    if (spares_.empty()) return -1;
    // Taken off the list under the lock, so no two uploads get the same file; the renaming and
    // opening can then run outside it.
    spare = std::move(spares_.back());
    spares_.pop_back();
  }
  if (!rename_file(spare, path)) {
    remove_file(spare);
    return -1;
  }
  const int h = create_file(path, false);
  // The name must be free again: create_upload goes on to create the file exclusively, and that
  // would fail if this one were left behind.
  if (h < 0) remove_file(path);
  return h;
}

JobFiles::Restore JobFiles::restore_small(int id, std::string_view data) {
  const std::string path = job_path(id);
  std::int64_t size = 0;
  if (const int h = open_file(path, size); h >= 0) {
    // Sized 0 when the lengths differ, which skips the reading below and leads straight to the
    // rewrite. An empty file is likewise never reported as kSame.
    std::string have(static_cast<std::size_t>(size == static_cast<std::int64_t>(data.size()) ? size : 0),
                     '\0');
    std::size_t done = 0;
    while (done < have.size()) {
      const ssize_t k = read_at(h, have.data() + done, have.size() - done, static_cast<std::int64_t>(done));
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
    close_file(h);
    if (!have.empty() && done == have.size() && have == data) return Restore::kSame;
  }
  const std::string tmp = uploads_ + "/restore-" + std::to_string(id) + ".tmp";
  const int h = create_file(tmp, false);
  // Flushed before the rename, so that the job's name never points to a file whose bytes might be
  // lost in a crash. The old file stays in place until then.
  bool ok = h >= 0 && write_at(h, data.data(), data.size(), 0) && flush_file(h);
  if (h >= 0) close_file(h);
  ok = ok && rename_file(tmp, path);
  if (ok) return Restore::kRestored;
  remove_file(tmp);
  return Restore::kFailed;
}

// For start-up, before any upload exists: it removes whatever is in the uploads folder, including
// files that would be in use later on. owned decides about each job file in the spool.
void JobFiles::clean(const std::function<bool(int id, const std::string& path)>& owned) {
  {
    std::lock_guard lk(spare_mu_);
    spares_.clear();  // removed with the uploads
  }
  list_folder(Folder::kUploads, [&](const std::string& n) {
    if (remove_file(uploads_ + "/" + n)) VD_INFO("spool", "removed partial upload %s", log_safe(n).c_str());
  });
  list_folder(Folder::kSpool, [&](const std::string& n) {
    int id = 0;
    char tail[8] = {};
    // Names that do not look like a job's, such as "notes.txt", are left alone; "j0012.plt" gives
    // id 12.
    if (sscanf(n.c_str(), "j%4d.%3s", &id, tail) != 2 || std::string(tail) != "plt") return;
    const std::string p = spool_ + "/" + n;
    if (!owned(id, p) && remove_file(p)) VD_INFO("spool", "removed unowned job file %s", log_safe(n).c_str());
  });
  sync_folder(Folder::kUploads);
  sync_folder(Folder::kSpool);
}

bool JobFiles::flush_all() { return sync_everything(); }

bool JobFiles::hand_over(uid_t uid, gid_t gid, std::string& err) {
  // The leading 2 is the set-group-id bit: files created later in these folders take the folder's
  // group rather than the process's.
  return hand_over_folder(Folder::kSpool, uid, gid, 02750, 0640, err) &&
         hand_over_folder(Folder::kUploads, uid, gid, 02750, 0640, err);
}

namespace {

int open_unnamed(const std::string& folder) {
  // O_TMPFILE makes a file without a name that disappears on close unless it is linked first.
  // O_EXCL must not be added, as it would forbid that link.
  return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// Through the descriptor's link in /proc, which needs no capability (a
// link by the descriptor itself, AT_EMPTY_PATH, does).
bool link_unnamed(int fd, const std::string& path) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // AT_SYMLINK_FOLLOW makes the link go to the open file; without it the entry in /proc itself
  // would be the source.
  return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The errors of a file system or kernel that cannot make unnamed files
// (EISDIR: a kernel that does not know O_TMPFILE takes it for O_DIRECTORY).
bool cannot_make(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }
// ... or cannot name them (ENOENT: no /proc; EPERM: no links; EACCES: a
// security module's refusal).
bool cannot_link(int e) { return cannot_make(e) || e == ENOENT || e == EPERM || e == EACCES || e == EXDEV; }

// How long the thread waits before it tries again after a failure (no
// descriptor or no room), and at most between two looks at its pool.
constexpr auto kAheadRetry = std::chrono::milliseconds(200);
constexpr auto kAheadIdle = std::chrono::seconds(1);

}  // namespace

// No thread is started here; the first call of create_upload_file does that. An ahead of 0 turns
// the pool off for good, and empty calls are replaced by the real system ones.
DiskJobFiles::DiskJobFiles(std::string spool, std::string uploads, std::size_t ahead, UnnamedFileCalls calls)
    : JobFiles(std::move(spool), std::move(uploads)), ahead_max_(ahead), calls_(std::move(calls)) {
  if (!calls_.open) calls_.open = open_unnamed;
  if (!calls_.link) calls_.link = link_unnamed;
  if (ahead_max_ == 0) ahead_off_ = true;
}

DiskJobFiles::~DiskJobFiles() {
  {
    std::lock_guard lk(ahead_mu_);
    // Set under the lock so that the maker cannot check it, miss the change and then sleep through
    // the notice.
    stop_ = true;
  }
  ahead_cv_.notify_all();
  // Joined before the pool is closed, because until it ends the maker may still add a descriptor.
  if (maker_.joinable()) maker_.join();
  for (const int fd : ahead_) close(fd);
}

std::size_t DiskJobFiles::files_ahead() {
  std::lock_guard lk(ahead_mu_);
  return ahead_.size();
}

void DiskJobFiles::turn_ahead_off(int err, const char* what) {
  // The exchange lets the first caller alone write the log line. Nothing sets the flag back, so
  // the maker ends and later uploads use create_file.
  if (!ahead_off_.exchange(true))
    VD_DEBUG("spool", "uploads are created from now on: cannot %s unnamed files in %s: %s", what,
             folder(Folder::kUploads).c_str(), strerror(err));
  ahead_cv_.notify_all();
}

int DiskJobFiles::create_upload_file(const std::string& path) {
  if (ahead_off_) return create_file(path, true);
  int fd = -1;
  {
    std::lock_guard lk(ahead_mu_);
    if (!maker_.joinable() && !stop_) {
      try {
        maker_ = std::thread([this] { make_ahead(); });
      } catch (const std::system_error& e) {
        turn_ahead_off(e.code().value(), "start a thread for");
      }
    }
    if (!ahead_.empty()) {
      // From here the descriptor belongs to this call, which either returns it or closes it.
      fd = ahead_.back();
      ahead_.pop_back();
    }
  }
  if (fd < 0) return create_file(path, true);  // none ready: not worth a wait
  // Wakes the maker to replace the file just taken.
  ahead_cv_.notify_all();
  if (calls_.link(fd, path)) return fd;
  // Saved because close may change errno before it is judged.
  const int e = errno;
  close(fd);
  if (cannot_link(e)) {
    std::lock_guard lk(ahead_mu_);
    turn_ahead_off(e, "link");
  }
  // Any other failure is the create's to report (EEXIST, ENOSPC, ...).
  return create_file(path, true);
}

// Body of the maker thread. The lock is held except while a file is being opened, so uploads can
// take ready files during a slow open.
void DiskJobFiles::make_ahead() {
  const std::string uploads = folder(Folder::kUploads);
  std::unique_lock lk(ahead_mu_);
  while (!stop_ && !ahead_off_) {
    if (ahead_.size() >= ahead_max_) {
      ahead_cv_.wait_for(lk, kAheadIdle, [&] { return stop_ || ahead_off_ || ahead_.size() < ahead_max_; });
      continue;
    }
    lk.unlock();
    const int fd = calls_.open(uploads);
    const int e = errno;
    lk.lock();
    if (fd >= 0) {
      ahead_.push_back(fd);
    } else if (cannot_make(e)) {
      turn_ahead_off(e, "make");
    } else {
      // Other failures, such as having no free descriptor, may pass, so the pool stays on and the
      // open is tried again after a pause.
      ahead_cv_.wait_for(lk, kAheadRetry, [&] { return stop_; });
    }
  }
  // Off for good: the ready files are of no more use.
  if (ahead_off_) {
    // Closing is enough to free them, since they never had a name. When the thread ends through
    // stop_ instead, the destructor closes what is left.
    for (const int fd : ahead_) close(fd);
    ahead_.clear();
  }
}

int DiskJobFiles::create_file(const std::string& path, bool exclusive) {
  // Exclusive creation fails on an existing name, as new uploads need. The other mode empties an
  // existing file, which is how spares are cleared and restore files restarted.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
}

int DiskJobFiles::open_file(const std::string& path, std::int64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) {
    // The caller should see why fstat failed, not what close left in errno.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  size = st.st_size;
  return fd;
}

bool DiskJobFiles::write_at(int h, const char* p, std::size_t n, std::int64_t off) {
  return io::pwrite_all(h, p, n, off);
}

bool DiskJobFiles::truncate_file(int h, std::int64_t size) {
  return ftruncate(h, static_cast<off_t>(size)) == 0;
}

ssize_t DiskJobFiles::read_at(int h, char* p, std::size_t n, std::int64_t off) {
  return io::pread_some(h, p, n, off);
}

bool DiskJobFiles::flush_file(int h) {
  int rc;
  // Syncs the bytes of the file, not its name; a rename needs sync_folder as well.
  while ((rc = fdatasync(h)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void DiskJobFiles::close_file(int h) {
  if (h >= 0) close(h);
}

bool DiskJobFiles::rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool DiskJobFiles::remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

bool DiskJobFiles::file_info(const std::string& path, std::int64_t& size, std::time_t& mtime) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  mtime = st.st_mtime;
  return true;
}

bool DiskJobFiles::sync_folder(Folder f) { return sync_dir(folder(f)); }

void DiskJobFiles::list_folder(Folder f, const std::function<void(const std::string& name)>& each) {
  io::for_each_entry(folder(f), [&](const char* n) { each(n); });
}

bool DiskJobFiles::sync_everything() {
  const int dfd = ::open(folder(Folder::kSpool).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  // Covers the whole file system that holds the spool folder. The uploads folder is included only
  // if it lies on the same one.
  const bool synced = syncfs(dfd) == 0;
  close(dfd);
  return synced;
}

bool DiskJobFiles::hand_over_folder(Folder f, uid_t uid, gid_t gid, mode_t folder_mode, mode_t file_mode,
                                    std::string& err) {
  return io::hand_over_folder(folder(f), uid, gid, folder_mode, err) &&
         io::hand_over_files(folder(f), uid, gid, file_mode, err);
}

}  // namespace vd
