// Several uploads in flight on one connection: the flights of consecutive
// jobs (create, blocks, close, submit) sent back to back within the
// transfer window, their replies read in order and each job's outcome told
// in order, as one upload after the other would tell them.
#pragma once

#include <string>

#include "shar/pq_records.h"
#include "shar/pqi_up.h"

// One job of a pipelined upload.
struct PqUploadJob {
  // The blocks to send; null when the caller already knows that nothing
  // can be sent (the job is told PQ_XFER_LOCAL_OPEN in its turn). The
  // caller owns it until the job's outcome is told.
  PqBlockSource* source = nullptr;
  std::string name;        // what the transfer observer is told
  std::string queue;       // created in and submitted to
  JobRecord job{};         // the submit's attributes (name and comment cleaned as text fields)
  bool check_plot = true;  // block 0's first byte is tested before anything is sent
  // Its source's reads may wait (standard input, a pipe): it is begun
  // (block 0 read) only once every earlier job has been told, so that
  // their outcomes do not wait for it.
  bool alone = false;
};

// Hands out the jobs of a pipelined upload in order and is told each
// one's outcome in the same order.
class PqUploadFeed {
 public:
  virtual ~PqUploadFeed() = default;
  // Fills job with the next job; false when none remains.
  virtual bool next(PqUploadJob& job) = 0;
  // Told before the first reply to job n (0-based, in next()'s order) is
  // read, so before the transfer observer hears of it.
  virtual void answering(int /*n*/) {}
  // The outcome of job n as xiPQI_upload_from returns it: the new job's
  // id (0 or above) with fault PQ_XFER_DONE, or the failing status with
  // fault saying where. Returns false to stop: nothing more is sent and no
  // later job is told.
  virtual bool done(int n, int status, PqTransferFault fault) = 0;
};

// Uploads the feed's jobs on the current connection. With a transfer window
// of 1 (pq_transfer_window) each job is xiPQI_upload_from with its record
// in jbinfo, the serial protocol request for request. Above 1 the flights
// of consecutive jobs share the window: the next job's create follows the
// previous job's submit without waiting for its replies. A job's first
// failing reply is its failure, as in its own flight; its requests still in
// flight are answered (the daemon refuses the keeping close after a refused
// block and a submit without a kept file) and ignored; a failure seen while
// it is still being sent, or a local read error, ends its flight with the
// discarding close (its reply ignored), and the next job's create drops a
// job file that a failed flight left. When the connection fails, the job
// at which it failed is told -1 with the fault of its request there, and
// no later job is told. Returns the number of jobs told.
int xiPQI_upload_jobs(PqUploadFeed& feed);
