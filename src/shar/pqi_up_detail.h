// Inside the job file transfer: what its source files share (the queue name
// field of the requests, the local file channel of upload and download).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shar/pqi_p.h"
#include "shar/pqi_p_detail.h"
#include "shar/pqi_up.h"
#include "syss/cfix/fm.h"

namespace pqi_up_detail {

using pqi_detail::QueueName;

// What request r of one job's upload flight is (the create, blocks block
// writes, the keeping close, the submit), for a failure at it.
inline PqTransferFault flight_request_kind(int r, int blocks) {
  if (r == 0) return PQ_XFER_CREATE;
  if (r <= blocks) return PQ_XFER_REMOTE_WRITE;
  return r == blocks + 1 ? PQ_XFER_REMOTE_CLOSE : PQ_XFER_SUBMIT;
}

// Sends the submit of job to the queue field queue_text without awaiting
// its reply, the job's name and comment cleaned first. The send's result.
int send_submit(const char* queue_text, JobRecord& job);

// A local block channel that is closed (abandoned) unless closed on purpose.
class LocalFile final : public PqBlockSource {
 public:
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  // A file being read is left as it is; a file being written is deleted.
  ~LocalFile() override { close(mode_ == FM_READ ? FM_KEEP : FM_ABANDON); }

  // Opens the file specification for mode (FM_READ, FM_NEW) as a plot file.
  // Returns 0, or the file layer's negative status.
  int open(std::string_view spec, int mode);
  // Reads block n into the 512-byte buffer, zero-filling what the file does
  // not cover. Returns the bytes read, -23 at end of file, or an error.
  // Blocks read in order come from one read of kChunk bytes ahead; only
  // the file layer's own -23 is the end of the file.
  int read(int block, unsigned char* buf) override;
  // Writes block n, at once unless holding is on: then blocks written in
  // order are held and go to the file kChunk bytes at a time (and before
  // the keeping close). Returns the bytes written (512), or the error of
  // the write that failed (the held blocks are then dropped).
  int write(int block, const unsigned char* buf);
  // Holds the blocks written from now on (a windowed download, whose
  // failures are taken in block order: see write_held).
  void hold_writes() { hold_ = true; }
  // Writes the held blocks now. Returns 0, or the failed write's error
  // with *first the first block held.
  int write_held(int* first) {
    *first = held_first_;
    return flush();
  }
  void finished() override { close(FM_KEEP); }
  // Closes the channel (once), writing the held blocks first when it keeps
  // the file; returns the close status (or the failed write's).
  int close(int disposition);

 private:
  static constexpr int kChunk = 128 * PQ_BLOCK_SIZE;
  int ahead_blocks() const { return static_cast<int>((ahead_.size() + PQ_BLOCK_SIZE - 1) / PQ_BLOCK_SIZE); }
  int flush();

  std::int32_t channel_ = -1;
  int mode_ = FM_READ;
  bool hold_ = false;
  std::vector<unsigned char> ahead_;  // blocks from ahead_first_ on, as read
  int ahead_first_ = 0;
  std::vector<unsigned char> held_;  // blocks from held_first_ on, not yet written
  int held_first_ = 0;
};

}  // namespace pqi_up_detail
