// Several uploads in flight on one connection: consecutive jobs' flights in
// one transfer window, their replies taken in order, outcomes told in order.
#include "shar/pqi_upload_pipeline.h"

#include <array>
#include <deque>
#include <memory>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up_detail.h"
#include "shar/pqi_window.h"
#include "syss/cfix/fmerr.h"

namespace {

using pq_window::Failure;
using pqi_up_detail::flight_request_kind;
using pqi_up_detail::QueueName;
using pqi_up_detail::send_submit;

// The transfer observer installed (pqi_up.h keeps it; reading it back is
// setting it again).
PqTransferObserver* current_observer() {
  PqTransferObserver* o = xvPQI_set_transfer_observer(nullptr);
  xvPQI_set_transfer_observer(o);
  return o;
}

// One job's transfer as the observer sees it: started when its create is
// answered, ended when its outcome is known.
class Observed {
 public:
  explicit Observed(PqTransferObserver* o) : observer_(o) {}
  ~Observed() { end(); }
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;
  void start(std::string_view name) {
    if (observer_ != nullptr && !started_) observer_->started(name, true);
    started_ = true;
  }
  void blocks(int count) {
    if (observer_ != nullptr && started_) observer_->moved(static_cast<std::uint64_t>(count) * PQ_BLOCK_SIZE);
  }
  void end() {
    if (observer_ != nullptr && started_) observer_->ended();
    started_ = false;
  }

 private:
  PqTransferObserver* observer_;
  bool started_ = false;
};

// One job of the pipeline. Its requests are numbered from 0 in the order
// sent: the create, block b as 1 + b, then the keeping close and the submit
// once the local file has ended, or the discarding close that ends a
// failed flight.
struct JobFlight {
  explicit JobFlight(PqTransferObserver* o) : report(o) {}
  int n = 0;  // in the feed's order
  PqUploadJob job;
  std::array<unsigned char, PQ_BLOCK_SIZE> first{};  // block 0, read before anything is sent
  std::array<unsigned char, PQ_BLOCK_SIZE> block{};
  int first_request = 0;  // the pipeline's number of its request 0
  int requests = 0;       // sent
  int answered = 0;
  int blocks = 0;        // block writes sent
  bool ended = false;    // the local file has ended: the close and the submit follow
  bool sending = true;   // more of its requests may follow
  bool created = false;  // its create was answered 0 or above
  int discard = -1;      // its discarding close, whose reply is ignored
  int id = -1;
  bool begun = false;  // block 0 read
  Failure failed;      // in its own request numbers
  Observed report;

  PqTransferFault kind(int r) const { return flight_request_kind(r, blocks); }
  bool complete() const { return !sending && answered == requests; }
};

// The windowed exchange of the whole pipeline (pq_window::run_window):
// request numbers run across the jobs; failed is the connection's failure.
class Pipeline {
 public:
  explicit Pipeline(PqUploadFeed& feed) : feed_(feed), observer_(current_observer()) {}

  bool open() const { return !stopped_ && !failed && (!exhausted_ || sending_job() != nullptr); }
  bool send(int n);
  void take(int n, int status);
  PqTransferFault kind(int n) const {
    const JobFlight* j = job_of(n);
    return j != nullptr ? j->kind(n - j->first_request) : PQ_XFER_CREATE;
  }
  // After the exchange: the job at the connection's failure is told it,
  // the others that are complete are told; a job file a failed last flight
  // left is discarded.
  void finish();
  int told() const { return told_; }

  Failure failed;

 private:
  JobFlight* sending_job() const {
    return !jobs_.empty() && jobs_.back()->sending ? jobs_.back().get() : nullptr;
  }
  JobFlight* job_of(int n) const {
    for (const auto& j : jobs_)
      if (n >= j->first_request && n < j->first_request + j->requests) return j.get();
    return nullptr;
  }
  bool fetch();
  void begin(JobFlight& j);
  bool send_of(JobFlight& j, int n);
  bool request(JobFlight& j, int n, int rc);
  void settle();
  void tell(JobFlight& j);

  PqUploadFeed& feed_;
  PqTransferObserver* observer_;
  std::deque<std::unique_ptr<JobFlight>> jobs_;  // not yet told, in order
  int fetched_ = 0;
  int told_ = 0;
  bool exhausted_ = false;
  bool stopped_ = false;
  // The last job sent failed after its keeping close and submit went: its
  // job file is discarded unless a later create drops it.
  bool discard_last_ = false;
  int last_created_ = -1;  // the job whose create was sent last
};

// Takes the next job from the feed; false when none is left.
bool Pipeline::fetch() {
  auto j = std::make_unique<JobFlight>(observer_);
  if (!feed_.next(j->job)) {
    exhausted_ = true;
    return false;
  }
  j->n = fetched_++;
  jobs_.push_back(std::move(j));
  return true;
}

// Reads block 0 of j; a job that fails there sends nothing and is told in
// its turn.
void Pipeline::begin(JobFlight& j) {
  j.begun = true;
  if (j.job.source == nullptr) {
    j.failed.note(0, PQ_XFER_LOCAL_OPEN, -1);
  } else {
    const int st = j.job.source->read(0, j.first.data());
    if (st <= 0) {
      j.failed.note(0, PQ_XFER_LOCAL_READ, st == 0 ? CFI_EOF : st);
    } else if (j.job.check_plot) {
      int rev = 0;
      pqd_ftn_check_rev_(j.first.data(), rev);
      if (rev < 0) j.failed.note(0, PQ_XFER_NOT_PLOT, rev);
    }
  }
  j.sending = !j.failed;
}

bool Pipeline::send(int n) {
  while (!stopped_) {
    JobFlight* j = sending_job();
    if (j == nullptr) {
      if (exhausted_ || !fetch()) return false;
      continue;
    }
    if (!j->begun) {
      if (j->job.alone && jobs_.size() > 1) return false;  // once the jobs before it are told
      begin(*j);
      settle();  // a job that sends nothing may be told now
      continue;
    }
    if (j->failed) {
      // A reply refused part of its flight while it was still being sent:
      // its discarding close, once the create was taken (as after its own
      // flight), then the next job.
      j->sending = false;
      j->job.source->finished();
      if (j->created) {
        j->discard = j->requests;
        return request(*j, n, pq_send<PQ_REQ_CLOSE>(1));
      }
      settle();
      continue;
    }
    return send_of(*j, n);
  }
  return false;
}

// Sends the next request of j as the pipeline's request n.
bool Pipeline::send_of(JobFlight& j, int n) {
  const int r = j.requests;
  if (r == 0) {
    discard_last_ = false;  // this create drops what a failed flight left
    last_created_ = j.n;
    j.first_request = n;
    const QueueName q(j.job.queue.c_str());
    return request(j, n, pq_send<PQ_REQ_CREATE>(q.text, PQ_CREATE_CODE1, PQ_XFER_CODE2));
  }
  if (!j.ended) {
    const unsigned char* data = j.first.data();
    if (j.blocks > 0) {
      const int st = j.job.source->read(j.blocks, j.block.data());
      if (st < 0 && st != CFI_EOF) {
        // The file cannot be read to its end: the discard instead of the
        // close and the submit.
        j.failed.note(r, PQ_XFER_LOCAL_READ, st);
        j.sending = false;
        j.job.source->finished();
        j.discard = r;
        return request(j, n, pq_send<PQ_REQ_CLOSE>(1));
      }
      j.ended = st == CFI_EOF || st == 0;
      data = j.block.data();
    }
    if (j.ended) {
      j.job.source->finished();
      return request(j, n, pq_send<PQ_REQ_CLOSE>(0));
    }
    ++j.blocks;
    return request(j, n, pq_send<PQ_REQ_WRITE>(j.blocks - 1, PQ_BLOCK_SIZE, PQ_BLOCK_SIZE, data));
  }
  const QueueName q(j.job.queue.c_str());
  j.sending = false;
  return request(j, n, send_submit(q.text, j.job.job));
}

// Counts the request just sent (rc its send's result); a send that failed
// is the connection's failure at n.
bool Pipeline::request(JobFlight& j, int n, int rc) {
  const int r = j.requests++;
  if (rc < 0) {
    // Counted, so that the failure is found in j; no reply comes for it.
    failed.note(n, j.kind(r), -1);
    j.sending = false;
    return false;
  }
  return true;
}

void Pipeline::take(int n, int status) {
  JobFlight* j = job_of(n);
  if (j == nullptr) return;
  const int r = n - j->first_request;
  ++j->answered;
  if (r == j->discard || (j->failed && j->failed.block < r)) {
    // The discard's reply, or past the job's first failure: read and ignored.
  } else if (status < 0) {
    j->failed.note(r, j->kind(r), status);
  } else if (r == 0) {
    // The remote name is not used, but a reply that does not decode is the
    // create's failure, as in the serial exchange.
    char name[PQ_REMOTE_NAME_WIDTH];
    if (xiPQD__reply_length() > 0 && !pq_reply<PQ_REQ_CREATE>(name, static_cast<int>(sizeof name))) {
      j->failed.note(r, PQ_XFER_CREATE, -1);
    } else {
      j->created = true;
      feed_.answering(j->n);
      j->report.start(j->job.name);
    }
  } else if (r <= j->blocks) {
    j->report.blocks(r);
  } else if (r == j->blocks + 2) {
    j->id = status;
  }
  settle();
}

// Tells the jobs at the front whose replies have all been taken.
void Pipeline::settle() {
  while (!stopped_ && !jobs_.empty() && jobs_.front()->complete()) {
    tell(*jobs_.front());
    jobs_.pop_front();
  }
}

void Pipeline::tell(JobFlight& j) {
  j.report.end();
  if (j.failed && j.created && j.discard < 0 && j.failed.where != PQ_XFER_SUBMIT && j.n == last_created_)
    discard_last_ = true;
  ++told_;
  const bool go_on =
      j.failed ? feed_.done(j.n, j.failed.status, j.failed.where) : feed_.done(j.n, j.id, PQ_XFER_DONE);
  if (!go_on) stopped_ = true;
}

void Pipeline::finish() {
  settle();
  if (failed && !stopped_) {
    // The connection failed at request failed.block: the jobs before it are
    // told; its job fails there, and nothing after it is told.
    if (JobFlight* j = job_of(failed.block)) {
      while (!jobs_.empty() && jobs_.front().get() != j) {
        // Jobs before it that send nothing.
        if (!jobs_.front()->complete()) break;
        tell(*jobs_.front());
        jobs_.pop_front();
      }
      j->failed.note(failed.block - j->first_request, failed.where, -1);
      j->sending = false;
      j->report.end();
      if (!stopped_) {
        ++told_;
        feed_.done(j->n, j->failed.status, j->failed.where);
      }
    }
    stopped_ = true;
    return;
  }
  if (discard_last_ && !stopped_) xiPQI__close(1);
}

}  // namespace

int xiPQI_upload_jobs(PqUploadFeed& feed) {
  const int window = pq_transfer_window();
  if (window <= 1) {
    int told = 0;
    PqUploadJob job;
    for (int n = 0; feed.next(job); ++n, job = PqUploadJob{}) {
      ++told;
      PqTransferFault fault = PQ_XFER_DONE;
      int st = -1;
      if (job.source == nullptr) {
        fault = PQ_XFER_LOCAL_OPEN;
      } else {
        jbinfo = job.job;
        feed.answering(n);
        st = xiPQI_upload_from(*job.source, job.name, job.queue.c_str(), job.queue.c_str(), job.check_plot,
                               &fault);
      }
      if (!feed.done(n, st, fault)) break;
    }
    return told;
  }
  Pipeline pipeline(feed);
  pq_window::run_window(pipeline, window);
  pipeline.finish();
  return pipeline.told();
}
