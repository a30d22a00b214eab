// Job file transfer: the create/write/open/read/close/submit requests of the
// daemon's job files, the plot file first-byte test, and the upload and
// download orders that combine them with the local file channels.
//
// Blocks are 512 bytes, numbered from 0. The requests after create or open
// act on the job file last created or opened on the same connection, which
// must stay open until the close. Statuses as in pqi_p.h: the daemon's
// status, or -1 when no reply came or the reply was malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shar/pq_records.h"
#include "shar/pqi_p.h"

inline constexpr int PQ_BLOCK_SIZE = 512;

// Transfer codes of create and of open.
inline constexpr int PQ_CREATE_CODE1 = 3;
inline constexpr int PQ_OPEN_CODE1 = 1;
inline constexpr int PQ_XFER_CODE2 = 2034;

// Width of the remote name text returned by create.
inline constexpr int PQ_REMOTE_NAME_WIDTH = 132;

// Code 15: creates a job file in the queue. When the status is 0 or above
// the remote name (at most capacity - 1 characters, NUL-terminated) goes
// into name and its length into *length; otherwise *length is 0 (also for
// a reply without text). Returns the status, -1 when the exchange failed or
// the name was malformed or longer than capacity - 1.
int xiPQI__create(const char* queue_name, char* name, std::size_t capacity, std::int32_t* length, int code1,
                  int code2);

// Code 15 with a counted string for the remote name (anything with a 32-bit
// `length` or `len` member and a character array `text`, such as the
// 136-byte buffers of the job commands).
template <class Counted>
requires requires(Counted& c) { c.text; }
void pqd_ftn_create_(const char* queue_name, Counted& remote, const int& code1, const int& code2,
                     int& status) {
  std::int32_t n = 0;
  status = xiPQI__create(queue_name, remote.text, sizeof remote.text, &n, code1, code2);
  if constexpr (requires { remote.length; })
    remote.length = n;
  else
    remote.len = n;
}

// Code 15 with a raw 136-byte buffer laid out as a counted string: a 32-bit
// length, then 132 characters.
void pqd_ftn_create_(const char* queue_name, char* remote136, const int& code1, const int& code2,
                     int& status);

// Code 18: writes count bytes of data (count 0..512) as block `block` of the
// job file. Returns the status; -1 without sending for a count outside
// 0..512 or a negative block number.
int xiPQI__write(int block, int count, const void* data);
void pqd_ftn_write_(const void* unused, const int& block, const int& count, const void* data, int& status);

// Code 16: opens the file of job job_id in the queue for reading. unused is
// left untouched. status as received, -1.
void pqd_ftn_open_(const char* queue_name, const int& job_id, const void* unused, const int& code1,
                   const int& code2, int& status);

// Code 17: reads block `block` (count 0..512 bytes asked). On a status of 0
// or above the block goes into buffer, completed with zeros up to count
// bytes; on a negative status buffer is left as it was. Returns the status
// (-23 at the end of the file); -1 when a block longer than count arrived
// (nothing kept) or count is out of range.
int xiPQI__read(int block, int count, void* buffer);
void pqd_ftn_read_(const void* unused, const int& block, const int& count, void* buffer, int& status);

// Code 19: closes the job file, keeping it (discard 0) or discarding it (1).
int xiPQI__close(int discard);
void pqd_ftn_close_(const void* unused, const int& discard, int& status);

// Code 24: submits the job file last written to the queue with the job's
// name, comment (both cleaned as text fields in place) and fields 4-7 of
// job. Returns the new job's unique id (0 or above), or a negative status.
int xiPQI__submit(const char* queue_name, JobRecord* job);
// xiPQI__submit with jbinfo.
void pqd_ftn_submit_(const char* queue_name, int& status);

// result 0 when the block's first byte is 0xF3, 0x01 or 0xE2 (a plot file),
// otherwise -1.
void pqd_ftn_check_rev_(const void* block, int& result);

// ---- Pointer forms ----
// The same entry points with every integer passed by pointer (see pqi_p.h:
// a null input reads as 0, a null output is discarded).

template <class Counted>
requires requires(Counted* c) { c->text; }
void pqd_ftn_create_(const char* queue_name, Counted* remote, const int* code1, const int* code2,
                     int* status) {
  int s = 0;
  if (remote == nullptr) {
    pq_out(status, s) = xiPQI__create(queue_name, nullptr, 0, nullptr, pq_in(code1), pq_in(code2));
    return;
  }
  pqd_ftn_create_(queue_name, *remote, pq_in(code1), pq_in(code2), pq_out(status, s));
}
inline void pqd_ftn_create_(const char* queue_name, char* remote136, const int* code1, const int* code2,
                            int* status) {
  int s = 0;
  pqd_ftn_create_(queue_name, remote136, pq_in(code1), pq_in(code2), pq_out(status, s));
}
inline void pqd_ftn_write_(const void* unused, const int* block, const int* count, const void* data,
                           int* status) {
  int s = 0;
  pqd_ftn_write_(unused, pq_in(block), pq_in(count), data, pq_out(status, s));
}
inline void pqd_ftn_open_(const char* queue_name, const int* job_id, const void* unused, const int* code1,
                          const int* code2, int* status) {
  int s = 0;
  pqd_ftn_open_(queue_name, pq_in(job_id), unused, pq_in(code1), pq_in(code2), pq_out(status, s));
}
inline void pqd_ftn_read_(const void* unused, const int* block, const int* count, void* buffer, int* status) {
  int s = 0;
  pqd_ftn_read_(unused, pq_in(block), pq_in(count), buffer, pq_out(status, s));
}
inline void pqd_ftn_close_(const void* unused, const int* discard, int* status) {
  int s = 0;
  pqd_ftn_close_(unused, pq_in(discard), pq_out(status, s));
}
inline void pqd_ftn_submit_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_submit_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_check_rev_(const void* block, int* result) {
  int r = 0;
  pqd_ftn_check_rev_(block, pq_out(result, r));
}

// Where a transfer stopped; the caller chooses its message from it.
enum PqTransferFault : int {
  PQ_XFER_DONE = 0,
  PQ_XFER_LOCAL_OPEN,    // the local file could not be opened or created
  PQ_XFER_LOCAL_READ,    // a local read failed (block 0: also an empty file)
  PQ_XFER_NOT_PLOT,      // block 0 is not the start of a plot file
  PQ_XFER_CREATE,        // the daemon refused to create the job file
  PQ_XFER_REMOTE_WRITE,  // a block write to the daemon failed
  PQ_XFER_REMOTE_CLOSE,  // closing the daemon's job file failed
  PQ_XFER_SUBMIT,        // the submit was refused
  PQ_XFER_REMOTE_OPEN,   // the daemon could not open the job's file
  PQ_XFER_REMOTE_READ,   // a block read from the daemon failed
  PQ_XFER_LOCAL_WRITE,   // a local write (or the final local close) failed
};

// Observer of the upload and download loops (a progress display): told
// when a transfer's blocks start to move (upload true for ADD and COPY,
// false for SAVE; spec the local file), the bytes moved after each block,
// and once when the transfer ends, whether it succeeded or failed.
class PqTransferObserver {
 public:
  virtual ~PqTransferObserver() = default;
  virtual void started(std::string_view spec, bool upload) = 0;
  virtual void moved(std::uint64_t bytes) = 0;
  virtual void ended() = 0;
};

// Installs the observer of the transfers (nullptr: none, the default).
// Returns the previous one.
PqTransferObserver* xvPQI_set_transfer_observer(PqTransferObserver* observer);

// Block requests a transfer may keep in flight on the current connection:
// the window its daemon announced at login (1, serial, without an
// announcement), lowered by VKSY_PLOT_WINDOW when that is set (through the
// runtime's lookup; a value that is not a number from 1 up gives 1). With 1
// the transfer is the serial protocol, request for request. With a window
// above 1 the blocks still travel in order, several requests to a write,
// and the replies are read in order; the first failing reply ends the
// transfer as the serial one would (after the replies in flight are read
// and ignored), so the files and outputs are the same; only requests past
// the failure or past the end of the job file are added.
inline constexpr int PQ_MAX_WINDOW = pqw::kMaxWindow;
int pq_transfer_window();

// The window a login reply block announces: exactly pqw::kWindowPrefix and
// a decimal number 1 to PQ_MAX_WINDOW without a leading zero; any other
// block gives 1.
int pq_window_announced(const char* block, int length);

// Upload (ADD, local COPY): copies the local plot file `spec` block by block
// into a job file created in create_queue, then submits it with jbinfo to
// submit_queue. check_plot tests block 0's first byte before anything is
// sent. Every block goes out as 512 bytes, the part the file does not fill
// as zero bytes. On a failure every file opened is closed: the job file (once
// created) with discard, so no partial job stays in the daemon. Returns the
// new job's id (0 or above) with *fault PQ_XFER_DONE, or the failing status
// with *fault saying where.
int xiPQI_upload(std::string_view spec, const char* create_queue, const char* submit_queue, bool check_plot,
                 PqTransferFault* fault);

// Told by an upload above window 1 once its submit is sent and every reply
// before the submit's has come back a success: only the submit's reply is
// still to come, and the upload sends nothing after it. (ADD lets its
// command's logout travel then.) Installed for the uploads of one scope.
class PqSubmitAlone {
 public:
  explicit PqSubmitAlone(void (*told)());
  ~PqSubmitAlone();
  PqSubmitAlone(const PqSubmitAlone&) = delete;
  PqSubmitAlone& operator=(const PqSubmitAlone&) = delete;

 private:
  void (*previous_)();
};

// The blocks an upload sends, read in order (0, 1, 2, ...): read(n, buf)
// fills the 512-byte buffer with block n, the part the data does not cover
// as zero bytes, and returns the bytes read (1 to 512), 0 or -23 (CFI_EOF)
// at the end of the data, or another negative status on a read error.
class PqBlockSource {
 public:
  virtual ~PqBlockSource() = default;
  virtual int read(int block, unsigned char* buf) = 0;
  // Told once the blocks are sent (before the job file's keeping close) or
  // the transfer failed after the create (after the discarding close).
  virtual void finished() {}
};

// xiPQI_upload from source (a file the file layer does not open, standard
// input) instead of a local file; name is what the observer is told. The
// order, the requests and the clean-up on failure are xiPQI_upload's; the
// faults PQ_XFER_LOCAL_READ and PQ_XFER_NOT_PLOT come from the source's
// blocks. The caller owns the source.
int xiPQI_upload_from(PqBlockSource& source, std::string_view name, const char* create_queue,
                      const char* submit_queue, bool check_plot, PqTransferFault* fault);

// Download (SAVE): creates the local file `spec` and copies the job's file
// (job_id in queue_name) into it, 512 bytes per block, until the daemon
// reports -23. No job file is longer than the block limit (below): a daemon
// that sends more blocks fails the download (PQ_XFER_REMOTE_READ, -1), so
// one that never reports the end cannot fill the disk. On a failure the job
// file is closed (keep) and the partial local file is deleted. Returns 0
// with *fault PQ_XFER_DONE, or the failing status with *fault saying where.
int xiPQI_download(std::string_view spec, const char* queue_name, int job_id, PqTransferFault* fault);

// Sets the most blocks a download takes (pqw::kMaxJobBlocks, the largest
// job file a node holds, unless set; at least 1) and returns the previous
// limit. For tests, which lower it to meet the limit quickly.
int xvPQI_set_block_limit(int blocks);
