// Job files: every file-system call on a plot job's file, from its upload
// to its removal, behind one seam (the spool folders, or memory in tests).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vd {

class JobFiles;

inline constexpr int kFileBlock = 512;                              // a job file's block
inline constexpr std::size_t kSpoolChunk = std::size_t{64} * 1024;  // block writes joined into one write
inline constexpr std::size_t kReadChunk = std::size_t{64} * 1024;   // bytes read ahead for block reads
inline constexpr std::size_t kMaxSpares = 1024;                     // emptied job files kept for new uploads
inline constexpr std::size_t kFilesAhead = 16;                      // unnamed upload files made ahead

// What became of a block write.
enum class BlockFault {
  kNone,         // taken
  kOutOfOrder,   // it would leave a hole, or follows a short block
  kQuota,        // the spool quota has no room for it
  kWriteFailed,  // the file system refused it, or an earlier write (logged)
};

// One job file being uploaded on a connection: written block by block,
// kept by the close request, then placed under its job's name and adopted
// by the job at submission. Destroyed before that, its file is removed and
// its bytes go back to the spool quota.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The upload's file as the create request answers it.
  const std::string& name() const { return path_; }
  // Takes block n (bytes: 1 to kFileBlock of them): the next block, or the
  // last one again (a rewrite); any other block would leave a hole, as
  // would one after a short block or after the keeping close. The bytes
  // are reserved in the spool quota as they arrive and held, written
  // kSpoolChunk at a time.
  BlockFault write(int block, std::string_view bytes);
  // The block a write takes next (for log lines).
  std::int64_t next_block() const { return blocks_; }
  // A block write the connection refused before it reached write (a
  // malformed request): like a write refused here, it refuses the keeping
  // close, since the file is not the one the client sent.
  void refuse() { refused_ = true; }
  // The keeping close: the held blocks are written (the data is flushed
  // once, at submission). false when a block write was refused, or a write
  // failed (logged).
  bool keep();
  bool kept() const { return kept_; }
  std::int64_t bytes() const { return bytes_; }
  // True when the file is kept and can be a job's: not empty, its first byte a plot
  // file's (0xF3, 0x01 or 0xE2, the client's rule); why says what is wrong.
  bool plot_file(std::string& why) const;
  // The whole upload when it holds at most kSmallJobBytes (its bytes as they
  // were received); null when larger.
  const std::string* small_data() const { return small_ok_ ? &small_ : nullptr; }

 private:
  friend class JobFiles;
  Upload(std::shared_ptr<JobFiles> files, int handle, std::string path, int conn);
  bool write_held();
  void note_write_failure() const;

  std::shared_ptr<JobFiles> files_;
  int handle_ = -1;
  std::string path_;  // where the file is: the upload's name, or its job's once placed
  std::string upload_path_;
  int conn_ = 0;
  // Blocks 0 to blocks_ - 1 are taken, the last with last_ bytes.
  std::int64_t blocks_ = 0;
  int last_ = 0;
  std::int64_t bytes_ = 0;
  // Taken blocks not yet written: the bytes from held_at_ to the end (the
  // file ends at held_at_ while any are held). A failed write refuses the
  // later writes and the keeping close.
  std::string held_;
  std::int64_t held_at_ = 0;
  bool failed_ = false;
  bool refused_ = false;  // a block write was refused
  bool kept_ = false;
  unsigned char first_ = 0;  // the file's first byte, as block 0 brought it
  std::string small_;        // bytes 0 to bytes_ while small_ok_
  bool small_ok_ = true;
  bool placed_ = false;   // under its job's name
  bool adopted_ = false;  // the job's file now
};

// A job file opened for reading: downloads and despoolers.
class JobReader {
 public:
  ~JobReader();
  JobReader(const JobReader&) = delete;
  JobReader& operator=(const JobReader&) = delete;

  // The file's size when it was opened.
  std::int64_t size() const { return size_; }
  // Up to n bytes at off: the count, 0 at the end, -1 with errno set.
  ssize_t read_at(char* p, std::size_t n, std::int64_t off);
  // The bytes of the count at off that the file holds, copied to out from
  // the bytes read ahead (kReadChunk at a time from the block on when they
  // do not hold them): the count copied, 0 at the end, -1 on a failure.
  std::int64_t read_block(std::int64_t off, int count, char* out);

 private:
  friend class JobFiles;
  JobReader(std::shared_ptr<JobFiles> files, int handle, std::int64_t size, std::string path);

  std::shared_ptr<JobFiles> files_;
  int handle_ = -1;
  std::string path_;
  std::int64_t size_ = 0;
  // The bytes from ahead_at_, read ahead; ahead_end_: the file ended within them.
  std::string ahead_;
  std::int64_t ahead_at_ = 0;
  bool ahead_end_ = false;
};

// The spool: the job files of one node and its uploads, and their quota.
// The rules (names, order of renames and flushes, the quota, the start-up
// clean-up) are here; the storage below is the subclass's: the spool
// folders (DiskJobFiles), or memory in the model's tests. Safe to use from
// any thread.
class JobFiles : public std::enable_shared_from_this<JobFiles> {
 public:
  // spool: the job files' folder; uploads: the uploads' folder.
  JobFiles(std::string spool, std::string uploads);
  virtual ~JobFiles() = default;
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  // The spool quota (job files and uploads together; 0 none).
  void set_quota(std::int64_t max) { quota_ = max; }
  std::int64_t quota() const { return quota_; }
  // Takes n more bytes, false (nothing taken) past the quota; release
  // gives bytes back; start_count, at start, counts n (the jobs found) and
  // nothing else.
  bool reserve(std::int64_t n);
  void release(std::int64_t n) { used_ -= n; }
  void start_count(std::int64_t n) { used_ = n; }
  std::int64_t used() const { return used_.load(); }

  // A new, empty upload for connection conn; null when it cannot be
  // created (logged).
  std::unique_ptr<Upload> create_upload(int conn);

  // Submission, in this order. place: the kept upload takes the name of job
  // id's file. flush: its data made durable (not for a small job, whose
  // bytes the store keeps). sync_names: the names placed so far made
  // durable, before the commit that names them. adopt: the job owns the
  // file and its bytes in the quota from then on. unplace: after a failed
  // step, the file is the upload's again. Each false with errno set.
  bool place(Upload& up, int id);
  bool flush(Upload& up);
  bool sync_names();
  void adopt(Upload& up);
  void unplace(Upload& up);

  // The file of job id.
  std::string job_path(int id) const;
  // A stored job's file: its file in this spool folder (which may be
  // reached by another path than when the job was stored), else file as
  // stored. true with file, bytes and mtime set; false when neither exists.
  bool find_job(int id, std::string& file, std::int64_t& bytes, std::time_t& mtime);
  // The job file at path for reading; null with errno set.
  std::unique_ptr<JobReader> open_job(const std::string& path);
  // Removes a job's file. The store is the authority: no folder sync (a
  // file a crash leaves behind goes at the next start). A file in the
  // spool folder that nobody reads is emptied and kept as a spare in the
  // uploads folder instead (at most kMaxSpares): a new upload takes it,
  // since a new file costs an inode allocation, the largest part of a
  // small job's cost. Spares are uploads to the start-up clean-up.
  void remove_job(const std::string& path);
  // The spares kept now.
  std::size_t spares();

  // Start-up after an interruption: job id's file holds data again (written
  // aside, flushed, renamed into place). kSame when it did already.
  enum class Restore { kSame, kRestored, kFailed };
  Restore restore_small(int id, std::string_view data);
  // Start-up: removes every upload (partial ones of an interruption) and
  // every job file owned(id, path) denies, logging each, and makes the
  // removals durable.
  void clean(const std::function<bool(int id, const std::string& path)>& owned);
  // Makes everything written to the spool durable (before a clean stop is
  // marked). false when it could not.
  bool flush_all();

  // The hand-over to the daemon's user, by root at start before the switch:
  // the spool and upload folders get owner uid, group gid and mode 02750
  // (the setgid bit: job files created later take the group), every regular
  // file in them 0640 (operators may read job files); links are not
  // followed. false with err set.
  bool hand_over(uid_t uid, gid_t gid, std::string& err);

 protected:
  // The storage below, on handles of open files. Each false or -1 with
  // errno set on failure.
  enum class Folder { kSpool, kUploads };
  // An empty file for writing at path: exclusive, or truncated when it exists.
  virtual int create_file(const std::string& path, bool exclusive) = 0;
  // A new upload's file at path (there was no spare): an exclusive create
  // unless the storage has a cheaper way to the same empty file.
  virtual int create_upload_file(const std::string& path) { return create_file(path, true); }
  // The file at path for reading, with its size.
  virtual int open_file(const std::string& path, std::int64_t& size) = 0;
  virtual bool write_at(int h, const char* p, std::size_t n, std::int64_t off) = 0;
  virtual bool truncate_file(int h, std::int64_t size) = 0;
  virtual ssize_t read_at(int h, char* p, std::size_t n, std::int64_t off) = 0;
  virtual bool flush_file(int h) = 0;
  virtual void close_file(int h) = 0;
  virtual bool rename_file(const std::string& from, const std::string& to) = 0;
  virtual bool remove_file(const std::string& path) = 0;
  virtual bool file_info(const std::string& path, std::int64_t& size, std::time_t& mtime) = 0;
  virtual bool sync_folder(Folder f) = 0;
  virtual void list_folder(Folder f, const std::function<void(const std::string& name)>& each) = 0;
  virtual bool sync_everything() = 0;
  // Owner, group and mode of folder f, and of every regular file in it.
  virtual bool hand_over_folder(Folder f, uid_t uid, gid_t gid, mode_t folder_mode, mode_t file_mode,
                                std::string& err) = 0;

  const std::string& folder(Folder f) const { return f == Folder::kSpool ? spool_ : uploads_; }

 private:
  friend class Upload;
  friend class JobReader;

  // A spare renamed to path and truncated, opened for writing; -1 when
  // there is none.
  int take_spare(const std::string& path);
  void done_reading(const std::string& path);

  std::string spool_, uploads_;
  // The spares' paths, and the job files open for reading (by path, how
  // many readers): a file being read is never reused, its readers keep
  // its bytes as after an unlink.
  std::mutex spare_mu_;
  std::vector<std::string> spares_;
  std::map<std::string, int> reading_;
  std::size_t spares_pending_ = 0;  // renamed, being emptied
  std::uint64_t spare_seq_ = 1;
  std::atomic<std::int64_t> quota_{0};
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::uint64_t> upload_seq_{1};
};

// How DiskJobFiles makes an unnamed file and names it (the tests replace them).
struct UnnamedFileCalls {
  // A new unnamed file for writing in folder, mode 0644 (under the umask);
  // -1 with errno set.
  std::function<int(const std::string& folder)> open;
  // Gives the unnamed file open as fd the name path; false with errno set.
  std::function<bool(int fd, const std::string& path)> link;
};

// The spool folders on the file system: uploads created 0644 (under the
// process's umask), names made durable by syncing their folders.
//
// A new upload with no spare to take gets one of up to `ahead` unnamed files
// (O_TMPFILE) that a thread of the spool makes in the uploads folder before
// they are needed, named by a link at create: an unnamed file does not hold
// the folder's lock while its inode is allocated, so the create request
// does not pay for it. Like a created file whose folder is not synced, a
// named one may be lost in a crash (uploads are removed at start); unnamed
// ones vanish with their descriptors (they count against RLIMIT_NOFILE).
// The thread starts at the first upload (after the start-up's switch of
// user, so the files are the serving user's). Where the file system or the
// kernel cannot make or link unnamed files, uploads are created, from then
// on.
class DiskJobFiles final : public JobFiles {
 public:
  DiskJobFiles(std::string spool, std::string uploads, std::size_t ahead = kFilesAhead,
               UnnamedFileCalls calls = {});
  // Stops and joins the thread; the unnamed files are closed.
  ~DiskJobFiles() override;

  // The unnamed files ready now.
  std::size_t files_ahead();
  // True once uploads are created, since unnamed files cannot be made or named.
  bool files_ahead_off() const { return ahead_off_.load(); }

 protected:
  int create_file(const std::string& path, bool exclusive) override;
  int create_upload_file(const std::string& path) override;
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
  bool hand_over_folder(Folder f, uid_t uid, gid_t gid, mode_t folder_mode, mode_t file_mode,
                        std::string& err) override;

 private:
  // The thread's loop: keeps ahead_max_ unnamed files ready until stopped.
  void make_ahead();
  // Uploads are created from now on (logged once); called with ahead_mu_ held.
  void turn_ahead_off(int err, const char* what);

  const std::size_t ahead_max_;
  UnnamedFileCalls calls_;
  std::mutex ahead_mu_;
  std::condition_variable ahead_cv_;
  std::vector<int> ahead_;  // the unnamed files' descriptors
  std::thread maker_;
  bool stop_ = false;
  std::atomic<bool> ahead_off_{false};
};

}  // namespace vd
