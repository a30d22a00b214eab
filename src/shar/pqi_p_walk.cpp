// The walks of the request catalogue: the guard that bounds a queue or job
// walk, and the job walk with its next-job requests sent ahead through the
// windowed request loop.
#include <algorithm>

#include "shar/pqi_p.h"
#include "shar/pqi_p_detail.h"
#include "shar/pqi_window.h"

bool PqWalkGuard::advanced(int sent, int now) {
  ++replies_;
  return replies_ <= kMaxReplies && now > sent;
}

void PqWalkGuard::next_queue(int& status) {
  const int sent = pq_queue_cursor();
  pqd_ftn_get_nextq_(status);
  if (status == 0 && !advanced(sent, pq_queue_cursor())) status = -2;
}

int PqWalkGuard::next_queue(QueueProfile* queue, QueueStatus* state) {
  const int sent = pq_queue_cursor();
  const int got = xiPQI_get_nextq(queue, state);
  return got == 0 && !advanced(sent, pq_queue_cursor()) ? -120 : got;
}

void PqWalkGuard::next_job(int& match, int& status) {
  const int sent = pq_job_cursor();
  pqd_ftn_get_nextj_(match, status);
  if (status == 0 && !advanced(sent, pq_job_cursor())) status = -120;
}

namespace {

// The next-job requests of one job walk as run_window drives them: request
// n carries cursor cursors_[n]; the real request is the one whose cursor
// the last reply gave (expected_), the others go ahead of it one cursor
// further each. Only the real request's reply is taken; the walk ends at
// the first status other than 0, and the loop reads what is still in
// flight.
class JobWalk {
 public:
  JobWalk(int last, const std::function<void(int)>& visit)
      : last_(last), visit_(visit), expected_(pq_job_cursor()), sent_(expected_ - 1LL) {}

  // The status that ended the walk.
  int status() const { return done_ ? status_ : pqw::failed_status(PQ_REQ_NEXT_JOB); }

  bool open() const {
    const long long next = next_cursor();
    return !done_ && (next == expected_ || (!stop_ahead_ && next <= last_));
  }
  bool send(int n) {
    if (!open()) return false;
    const int cursor = static_cast<int>(next_cursor());
    if (pq_send<PQ_REQ_NEXT_JOB>(cursor) < 0) {
      // The real request not sent ends the walk; one ahead only stops those ahead.
      if (cursor == expected_) finish(pqw::failed_status(PQ_REQ_NEXT_JOB));
      stop_ahead_ = true;
      return false;
    }
    cursors_[static_cast<std::size_t>(n % kRing)] = cursor;
    sent_ = cursor;
    return true;
  }
  void take(int n, int status) {
    const int cursor = cursors_[static_cast<std::size_t>(n % kRing)];
    if (done_ || cursor != expected_) return;  // ended, or a cursor the walk did not reach
    int match = 0;
    int st = 0;
    pqi_detail::take_next_job(0, status, match, st);
    if (st == 0 && !guard_.advanced(cursor, pq_job_cursor())) st = pqw::failed_status(PQ_REQ_NEXT_JOB);
    if (st != 0) {
      finish(st);
      return;
    }
    expected_ = pq_job_cursor();
    visit_(match);
  }
  void no_reply(int n, bool lost) {
    if (done_) return;
    if (lost || cursors_[static_cast<std::size_t>(n % kRing)] == expected_)
      finish(pqw::failed_status(PQ_REQ_NEXT_JOB));
  }

 private:
  static constexpr int kRing = pqw::kMaxWindow;  // at least the window: no more are in flight

  // The cursor the next request carries: the real one once every request
  // ahead of it is answered, else one past the last sent.
  long long next_cursor() const { return std::max(sent_ + 1, static_cast<long long>(expected_)); }
  void finish(int status) {
    done_ = true;
    status_ = status;
  }

  const int last_;
  const std::function<void(int)>& visit_;
  PqWalkGuard guard_;
  int expected_;
  long long sent_;           // the cursor of the last request sent
  bool stop_ahead_ = false;  // a request ahead could not be sent: no more go ahead
  bool done_ = false;
  int status_ = 0;
  std::array<int, kRing> cursors_{};
};

}  // namespace

int pq_walk_jobs(int window, int last, int match, const std::function<void(int match)>& visit) {
  visit(match);
  JobWalk walk(last, visit);
  pq_window::run_window(walk, std::clamp(window, 1, pqw::kMaxWindow));
  return walk.status();
}
