// Job file transfer: the upload and download orders, their block loops over
// the local file channels, and their clean-up.
#include "shar/pqi_up.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up_detail.h"
#include "shar/pqi_window.h"
#include "shar/pqt_cpi_c.h"
#include "syss/cfix/fm.h"
#include "syss/cfix/fmerr.h"
#include "syss/shar/env.h"

namespace {

using pq_window::Failure;
using pq_window::run_window;
using pqi_up_detail::flight_request_kind;
using pqi_up_detail::LocalFile;
using pqi_up_detail::QueueName;
using pqi_up_detail::send_submit;

PqTransferObserver* g_observer = nullptr;
void (*g_submit_alone)() = nullptr;
int g_block_limit = pqw::kMaxJobBlocks;

// One transfer as the observer sees it: started on construction, ended on
// every way out of the loop.
class Reported {
 public:
  Reported(std::string_view spec, bool upload) : observer_(g_observer) {
    if (observer_ != nullptr) observer_->started(spec, upload);
  }
  ~Reported() {
    if (observer_ != nullptr) observer_->ended();
  }
  Reported(const Reported&) = delete;
  Reported& operator=(const Reported&) = delete;
  void blocks(int count) {
    if (observer_ != nullptr) observer_->moved(static_cast<std::uint64_t>(count) * PQ_BLOCK_SIZE);
  }

 private:
  PqTransferObserver* observer_;
};

int fail(PqTransferFault* fault, PqTransferFault where, int status) {
  if (fault != nullptr) *fault = where;
  return status < 0 ? status : -1;
}

// The block writes of a serial upload: the blocks of the local file (block 0
// already read into first) until its end. Once something fails nothing more
// is sent.
class BlockWrites {
 public:
  BlockWrites(PqBlockSource& local, const unsigned char* first, Reported& report)
      : local_(local), first_(first), report_(report) {}
  bool open() const { return more_ && !failed; }
  bool send(int n) {
    if (!open()) return false;
    const unsigned char* data = first_;
    if (n > 0) {
      const int st = local_.read(n, block_.data());
      if (st == CFI_EOF || st == 0) {
        more_ = false;
        return false;
      }
      if (st < 0) {
        failed.note(n, PQ_XFER_LOCAL_READ, st);
        return false;
      }
      data = block_.data();
    }
    if (pq_send<PQ_REQ_WRITE>(n, PQ_BLOCK_SIZE, PQ_BLOCK_SIZE, data) < 0) {
      failed.note(n, PQ_XFER_REMOTE_WRITE, -1);
      return false;
    }
    return true;
  }
  void take(int n, int status) {
    if (status < 0) failed.note(n, PQ_XFER_REMOTE_WRITE, status);
    if (!failed) report_.blocks(n + 1);
  }
  static PqTransferFault kind(int /*n*/) { return PQ_XFER_REMOTE_WRITE; }

  Failure failed;

 private:
  PqBlockSource& local_;
  const unsigned char* first_;
  Reported& report_;
  std::array<unsigned char, PQ_BLOCK_SIZE> block_{};
  bool more_ = true;
};

// The block reads of a download: blocks 0, 1, ... of the job file, each
// answered block written to the local file in order. Requests past the end
// are answered -23 and dropped; after the end or a failure the replies in
// flight are read and ignored. No request goes past block g_block_limit,
// whose answer must be the end.
class BlockReads {
 public:
  BlockReads(LocalFile& local, Reported& report) : local_(local), report_(report) {}
  bool open() const { return !end_ && !failed; }
  bool send(int n) {
    if (!open() || n > g_block_limit) return false;
    if (pq_send<PQ_REQ_READ>(n, PQ_BLOCK_SIZE) < 0) {
      failed.note(n, PQ_XFER_REMOTE_READ, -1);
      return false;
    }
    return true;
  }
  void take(int n, int status) {
    if (end_ || failed) return;
    block_.fill('\0');  // a short block is written with zero bytes after it
    if (status == CFI_EOF) {
      end_ = true;
    } else if (status < 0) {
      failed.note(n, PQ_XFER_REMOTE_READ, status);
    } else if (n >= g_block_limit || !pq_reply<PQ_REQ_READ>(block_.data(), PQ_BLOCK_SIZE)) {
      // A block past the longest job file, or one that does not decode.
      failed.note(n, PQ_XFER_REMOTE_READ, -1);
    } else if (const int st = local_.write(n, reinterpret_cast<const unsigned char*>(block_.data()));
               st < 0) {
      failed.note(n, PQ_XFER_LOCAL_WRITE, st);
    } else {
      report_.blocks(n + 1);
    }
  }
  static PqTransferFault kind(int /*n*/) { return PQ_XFER_REMOTE_READ; }

  Failure failed;

 private:
  LocalFile& local_;
  Reported& report_;
  std::array<char, PQ_BLOCK_SIZE> block_{};
  bool end_ = false;
};

// Reads the job file's blocks with read requests, up to window in flight,
// writing each answered block to the local file in order (see BlockReads).
// Returns the first failure, if any.
Failure read_blocks(LocalFile& local, int window, Reported& report) {
  BlockReads reads(local, report);
  run_window(reads, window);
  Failure failed = reads.failed;
  // The held blocks all come before a failure: a failed write of them is
  // the first failure, as in the serial download, which writes each block
  // when it arrives.
  if (failed && failed.where != PQ_XFER_LOCAL_WRITE) {
    int first = 0;
    if (const int st = local.write_held(&first); st < 0) failed.note(first, PQ_XFER_LOCAL_WRITE, st);
  }
  return failed;
}

// The requests of one upload in flight, in the order they are sent: the
// create (request 0), block b (request 1 + b), then the keeping close and
// the submit once the local file has ended. Driven by run_window.
class UploadFlight {
 public:
  UploadFlight(PqBlockSource& source, const unsigned char* first, const char* create_queue,
               const char* submit_queue, std::string_view spec)
      : source_(source),
        first_(first),
        create_queue_(create_queue),
        submit_queue_(submit_queue),
        spec_(spec) {}
  // Runs the flight; returns the first failure in request order (none:
  // the submit's reply, the new job's id, is in id()). The progress report
  // ends with it.
  Failure run(int window) {
    run_window(*this, window);
    report_.reset();
    return failed;
  }
  // The new job's id once the submit's reply is taken, else -1.
  int id() const { return id_; }
  // Whether the daemon took the create: the job file exists until a close.
  bool created() const { return created_; }

  bool open() const { return !finished_ && !failed; }
  // Sends request n of the flight; false when there is none now (the local
  // file failed, or everything is sent) or the send failed.
  bool send(int n);
  void take(int n, int status);
  // What request n of the flight is, for a failure at it.
  PqTransferFault kind(int n) const { return flight_request_kind(n, blocks_); }

  Failure failed;

 private:
  PqBlockSource& source_;
  const unsigned char* first_;
  const QueueName create_queue_;
  const QueueName submit_queue_;
  std::string_view spec_;
  std::optional<Reported> report_;
  std::array<unsigned char, PQ_BLOCK_SIZE> block_{};
  // Tells g_submit_alone once the submit is sent and the close's reply,
  // and so every one before it, was a success.
  void submit_alone() {
    if (closed_ && finished_ && !failed && !told_ && g_submit_alone != nullptr) {
      told_ = true;
      g_submit_alone();
    }
  }

  int blocks_ = 0;         // block writes sent
  bool ended_ = false;     // the local file has ended: the close and submit follow
  bool finished_ = false;  // the submit is sent
  bool created_ = false;
  bool closed_ = false;  // the keeping close's reply was a success
  bool told_ = false;
  int id_ = -1;
};

bool UploadFlight::send(int n) {
  if (!open()) return false;
  int rc = 0;
  if (n == 0) {
    rc = pq_send<PQ_REQ_CREATE>(create_queue_.text, PQ_CREATE_CODE1, PQ_XFER_CODE2);
  } else if (!ended_) {
    const unsigned char* data = first_;
    if (blocks_ > 0) {
      const int st = source_.read(blocks_, block_.data());
      if (st < 0 && st != CFI_EOF) {
        failed.note(n, PQ_XFER_LOCAL_READ, st);
        return false;
      }
      ended_ = st == CFI_EOF || st == 0;
      data = block_.data();
    }
    if (ended_) {
      source_.finished();
      rc = pq_send<PQ_REQ_CLOSE>(0);
    } else {
      rc = pq_send<PQ_REQ_WRITE>(blocks_, PQ_BLOCK_SIZE, PQ_BLOCK_SIZE, data);
      ++blocks_;
    }
  } else {
    rc = send_submit(submit_queue_.text, jbinfo);
    finished_ = true;
  }
  if (rc < 0) {
    failed.note(n, kind(n), -1);
    return false;
  }
  submit_alone();
  return true;
}

void UploadFlight::take(int n, int status) {
  if (failed && failed.block < n) return;  // past the first failure: read and ignored
  if (status < 0) {
    failed.note(n, kind(n), status);
  } else if (n == 0) {
    // The remote name is not used, but a reply that does not decode is
    // the create's failure, as in the serial exchange.
    char name[PQ_REMOTE_NAME_WIDTH];
    if (xiPQD__reply_length() > 0 && !pq_reply<PQ_REQ_CREATE>(name, static_cast<int>(sizeof name))) {
      failed.note(n, PQ_XFER_CREATE, -1);
    } else {
      created_ = true;
      report_.emplace(spec_, true);
    }
  } else if (n <= blocks_) {
    if (report_) report_->blocks(n);
  } else if (n == blocks_ + 1) {
    closed_ = true;
    submit_alone();
  } else if (n == blocks_ + 2) {
    id_ = status;
  }
}

}  // namespace

PqSubmitAlone::PqSubmitAlone(void (*told)()) : previous_(g_submit_alone) { g_submit_alone = told; }
PqSubmitAlone::~PqSubmitAlone() { g_submit_alone = previous_; }

int pq_window_announced(const char* block, int length) {
  constexpr int prefix = static_cast<int>(sizeof pqw::kWindowPrefix) - 1;
  if (block == nullptr || length <= prefix || length > prefix + 2) return 1;
  if (std::memcmp(block, pqw::kWindowPrefix, static_cast<std::size_t>(prefix)) != 0) return 1;
  int n = 0;
  for (int i = prefix; i < length; ++i) {
    if (block[i] < '0' || block[i] > '9' || (i == prefix && block[i] == '0')) return 1;
    n = n * 10 + (block[i] - '0');
  }
  return n <= PQ_MAX_WINDOW ? n : 1;
}

int pq_transfer_window() {
  const int announced = PQT_cpi_window(sSrvr.handle);
  const char* v = ENV_translate_variable("VKSY_PLOT_WINDOW");
  if (v == nullptr) return announced;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 1) return 1;
  return static_cast<int>(std::min<long>(n, announced));
}

int xiPQI_upload(std::string_view spec, const char* create_queue, const char* submit_queue, bool check_plot,
                 PqTransferFault* fault) {
  if (fault != nullptr) *fault = PQ_XFER_DONE;
  LocalFile local;
  int st = local.open(spec, FM_READ);
  if (st < 0) return fail(fault, PQ_XFER_LOCAL_OPEN, st);
  return xiPQI_upload_from(local, spec, create_queue, submit_queue, check_plot, fault);
}

int xiPQI_upload_from(PqBlockSource& source, std::string_view name, const char* create_queue,
                      const char* submit_queue, bool check_plot, PqTransferFault* fault) {
  if (fault != nullptr) *fault = PQ_XFER_DONE;
  std::array<unsigned char, PQ_BLOCK_SIZE> block{};
  int st = source.read(0, block.data());
  if (st <= 0) return fail(fault, PQ_XFER_LOCAL_READ, st == 0 ? CFI_EOF : st);
  if (check_plot) {
    int rev = 0;
    pqd_ftn_check_rev_(block.data(), rev);
    if (rev < 0) return fail(fault, PQ_XFER_NOT_PLOT, rev);
  }

  if (const int window = pq_transfer_window(); window > 1) {
    // Create, blocks, close and submit in one flight. After a failure the
    // requests in flight have been answered (the daemon refuses a keeping
    // close after a refused block, and a submit without a kept file); the
    // job file is discarded as in the serial upload.
    UploadFlight flight(source, block.data(), create_queue, submit_queue, name);
    const Failure f = flight.run(window);
    if (!f) return flight.id();
    if (flight.created() && f.where != PQ_XFER_SUBMIT) xiPQI__close(1);
    source.finished();
    return fail(fault, f.where, f.status);
  }

  struct {
    std::int32_t length;
    char text[PQ_REMOTE_NAME_WIDTH];
  } remote{};
  int code1 = PQ_CREATE_CODE1;
  int code2 = PQ_XFER_CODE2;
  pqd_ftn_create_(create_queue, remote, code1, code2, st);
  if (st < 0) return fail(fault, PQ_XFER_CREATE, st);

  // From here on a failure discards the half-written job file.
  auto abandon = [&](PqTransferFault where, int status) {
    xiPQI__close(1);
    source.finished();
    return fail(fault, where, status);
  };

  Reported report(name, true);
  BlockWrites writes(source, block.data(), report);
  run_window(writes, pq_transfer_window());
  if (const Failure& f = writes.failed) return abandon(f.where, f.status);

  source.finished();
  st = xiPQI__close(0);
  if (st < 0) {
    xiPQI__close(1);
    return fail(fault, PQ_XFER_REMOTE_CLOSE, st);
  }
  st = xiPQI__submit(submit_queue, &jbinfo);
  if (st < 0) return fail(fault, PQ_XFER_SUBMIT, st);
  return st;
}

int xiPQI_download(std::string_view spec, const char* queue_name, int job_id, PqTransferFault* fault) {
  if (fault != nullptr) *fault = PQ_XFER_DONE;
  LocalFile local;
  int st = local.open(spec, FM_NEW);
  if (st < 0) return fail(fault, PQ_XFER_LOCAL_OPEN, st);

  int code1 = PQ_OPEN_CODE1;
  int code2 = PQ_XFER_CODE2;
  pqd_ftn_open_(queue_name, job_id, nullptr, code1, code2, st);
  if (st < 0) {
    local.close(FM_ABANDON);
    return fail(fault, PQ_XFER_REMOTE_OPEN, st);
  }

  Reported report(spec, false);
  const int window = pq_transfer_window();
  if (window > 1) local.hold_writes();
  if (Failure f = read_blocks(local, window, report)) {
    xiPQI__close(0);
    local.close(FM_ABANDON);
    return fail(fault, f.where, f.status);
  }
  // The remote close goes first: its reply is the last chance to see a peer
  // that answered more than it was asked, whose blocks cannot be trusted.
  // Any other failure of the close loses nothing: the job file was read whole.
  st = xiPQI__close(0);
  if (st < 0 && PQT_cpi_ended(sSrvr.handle) && !PQT_cpi_expired(sSrvr.handle)) {
    local.close(FM_ABANDON);
    return fail(fault, PQ_XFER_REMOTE_READ, st);
  }
  st = local.close(FM_KEEP);
  if (st < 0) return fail(fault, PQ_XFER_LOCAL_WRITE, st);
  return 0;
}

int xvPQI_set_block_limit(int blocks) {
  const int previous = g_block_limit;
  g_block_limit = std::clamp(blocks, 1, pqw::kMaxJobBlocks);
  return previous;
}

PqTransferObserver* xvPQI_set_transfer_observer(PqTransferObserver* observer) {
  PqTransferObserver* previous = g_observer;
  g_observer = observer;
  return previous;
}
