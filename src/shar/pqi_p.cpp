// Request catalogue: one exchange per entry point, replies decoded into the
// shared records, statuses mapped as the command routines expect them.
#include "shar/pqi_p.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "shar/pqi.h"
#include "shar/pqi_p_detail.h"
#include "shar/pqt_cpi_c.h"
#include "wire/field_text.h"
#include "wire/stream.h"

namespace {

using pqw::kTextOffset;
constexpr int kTextTail = pqw::kTextTrailer;
using pqi_detail::kFieldMax;
using pqi_detail::kQueueNameMax;
using pqi_detail::QueueName;
using pqi_detail::simple_name_request;

// The request and reply records of this module's exchanges.
PQI_message g_request;
PQI_message g_reply;

int g_queue_cursor = 0;
int g_job_cursor = 0;

bool printable_nonblank(char c) { return c > ' ' && c < 0x7F; }

using pqw::outcome;

void lower_job_cursor() {
  if (g_job_cursor > 0) --g_job_cursor;
}

// Decodes under format; true when every value was converted whole. A text
// that ends before the format's trailing separators is still accepted: the
// values are all there.
bool decode_v(char* text, int length, const char* format, va_list ap) {
  int faults = 0;
  xiDeStreamCheckedV(text, length, &faults, format, ap);
  return (faults & ~STREAM_FAULT_SHORT) == 0;
}

}  // namespace

bool pqi_detail::decode_text(char* text, int length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  bool ok = decode_v(text, length, format, ap);
  va_end(ap);
  return ok;
}

char* pqi_detail::reply_text(int* length) {
  int n = g_reply.length - kTextOffset;
  if (g_reply.length > static_cast<int>(sizeof g_reply.text)) n = 0;
  *length = n > 0 ? n : 0;
  return g_reply.text + kTextOffset;
}

namespace {

using pqi_detail::decode_text;
using pqi_detail::reply_text;

// Queue fetch (codes 35, 36, 37) into the given records. Returns the
// daemon's status, or the failed-exchange status (-120) with *failed set when no reply came
// or the reply was malformed.
int fetch_queue(int code, const char* queue_name, QueueProfile* q, QueueStatus* s, int* cursor,
                bool* failed) {
  *failed = false;
  QueueProfile qtmp{};
  QueueStatus stmp{};
  if (q == nullptr) q = &qtmp;
  if (s == nullptr) s = &stmp;
  pq_clear(*q);
  pq_clear(*s);
  int status = 0;
  int rc;
  if (code == PQ_REQ_GET_QUEUE) {
    QueueName name(queue_name);
    rc = pq_request<PQ_REQ_GET_QUEUE>(&status, name.text);
  } else if (code == PQ_REQ_NEXT_QUEUE) {
    rc = pq_request<PQ_REQ_NEXT_QUEUE>(&status, g_queue_cursor);
  } else {
    rc = pq_request<PQ_REQ_FIRST_QUEUE>(&status);
  }
  if (rc < 0) {
    *failed = true;
    return pqw::failed_status(code);
  }
  if (status != 0) return status;
  int length = 0;
  char* text = reply_text(&length);
  int index = 0;
  if (!pq_decode_queue_reply(text, length, q, &index, s)) {
    *failed = true;
    return pqw::failed_status(code);
  }
  if (cursor != nullptr) *cursor = index;
  return 0;
}

// Job fetch reply into temporaries, committed only when well-formed.
struct JobReply {
  JobRecord job{};
  int count = 0;
  int match = 0;
  int cursor = 0;
};

bool decode_job(JobReply& r) {
  int length = 0;
  char* text = reply_text(&length);
  return pq_decode_job_reply(text, length, &r.job, &r.count, &r.match, &r.cursor);
}

// The outcome of a first- or next-job exchange (code, result rc, daemon
// status s) whose reply is the last one received: on status 0 jbinfo,
// match, the job cursor and *count (when given) from it; on another daemon
// status *count receives the reply's single integer.
void take_job(int code, int rc, int s, int* count, int& match, int& status) {
  if (rc < 0) {
    status = pqw::failed_status(code);
    return;
  }
  if (s != 0) {
    if (count != nullptr) {
      int length = 0;
      char* text = reply_text(&length);
      decode_text(text, length, " %d ", count);
    }
    status = s;
    return;
  }
  JobReply r;
  if (!decode_job(r)) {
    status = pqw::failed_status(code);
    return;
  }
  jbinfo = r.job;
  if (count != nullptr) *count = r.count;
  match = r.match;
  g_job_cursor = r.cursor;
  status = 0;
}

// Cleans and sends the whole profile (codes 33 and 38).
int send_profile(int code) {
  QueueProfile& q = qinfo;
  pqw::clean_fields(pqw::kQueueRecord, &q);
  char body[pqw::kMaxRequestText];
  int t = pq_encode_queue_record(body, static_cast<int>(sizeof body), q);
  int status = 0;
  int rc = t < 0 ? -1 : xiPQD__request_text(code, body, t, &status);
  return outcome(code, rc, status);
}

}  // namespace

// ---- Request steps ----

namespace {

// Runs the exchange for a request text of t bytes already at offset 20.
int exchange(int code, int t, int* status) {
  std::memset(g_request.text + kTextOffset + t, 0, kTextTail);
  g_reply.length = 0;
  int rc = PQI__command(g_request, t + kTextOffset + kTextTail, code, g_reply, *status);
  if (rc < 0 && *status >= 0) *status = rc;
  return rc;
}

}  // namespace

// Encodes the request text of code under its encode format at offset 20.
// Returns its length, or -1 when it does not fit.
int encode_request(int code, va_list ap) {
  const char* format = (code >= 0 && code < PQ_REQUEST_CODES) ? psCmd[code].encode : "";
  std::memset(g_request.text, 0, kTextOffset);
  constexpr int cap = static_cast<int>(sizeof g_request.text) - kTextOffset - kTextTail;
  if (*format == '\0') return 0;
  return xiEnStreamNV(g_request.text + kTextOffset, cap, format, ap);
}

int xiPQD__request(int code, int* status, ...) {
  int dummy = 0;
  if (status == nullptr) status = &dummy;
  va_list ap;
  va_start(ap, status);
  int t = encode_request(code, ap);
  va_end(ap);
  if (t < 0) {
    *status = -1;
    return -1;
  }
  return exchange(code, t, status);
}

int xiPQD__send(int code, ...) {
  va_list ap;
  va_start(ap, code);
  int t = encode_request(code, ap);
  va_end(ap);
  if (t < 0) return -1;
  std::memset(g_request.text + kTextOffset + t, 0, kTextTail);
  return PQI__send(g_request, t + kTextOffset + kTextTail, code);
}

int xiPQD__receive(int* status) {
  bool lost = false;
  return xiPQD__receive(status, &lost);
}

int xiPQD__receive(int* status, bool* lost) {
  int dummy = 0;
  if (status == nullptr) status = &dummy;
  g_reply.length = 0;
  const int r = PQI__receive(g_reply);
  *lost = r < 0;
  return PQI__status(g_reply, r, *status);
}

int xiPQD__request_text(int code, const char* text, int length, int* status) {
  int dummy = 0;
  if (status == nullptr) status = &dummy;
  constexpr int cap = static_cast<int>(sizeof g_request.text) - kTextOffset - kTextTail;
  if (length < 0 || length > cap) {
    *status = -1;
    return -1;
  }
  std::memset(g_request.text, 0, kTextOffset);
  if (length > 0) std::memcpy(g_request.text + kTextOffset, text, static_cast<std::size_t>(length));
  return exchange(code, length, status);
}

int xiPQD__reply_length() {
  int length = 0;
  reply_text(&length);
  return length;
}

bool xiPQD__reply(int code, ...) {
  if (code < 0 || code >= PQ_REQUEST_CODES) return false;
  const char* format = psCmd[code].decode;
  int length = 0;
  char* text = reply_text(&length);
  if (length == 0 && *format != '\0') return false;
  va_list ap;
  va_start(ap, code);
  bool ok = decode_v(text, length, format, ap);
  va_end(ap);
  return ok;
}

// ---- Argument clean-up ----

char* xpcPQD__StrGCln(char* out, const char* field, int width) {
  const std::string_view word =
      pqw::field_word(field, static_cast<std::size_t>(std::clamp(width, 0, kFieldMax)));
  if (!word.empty()) std::memcpy(out, word.data(), word.size());
  out[word.size()] = '\0';
  return out;
}

char* xpcPQD__StrTrm(char* out, const char* text, int width) {
  width = std::clamp(width, 0, kFieldMax);
  int n = 0;
  if (text != nullptr)
    while (n < width && text[n] != '\0') ++n;
  while (n > 0 && !printable_nonblank(text[n - 1])) --n;
  if (n > 0) std::memcpy(out, text, static_cast<std::size_t>(n));
  out[n] = '\0';
  return out;
}

void xvPQD__WordCln(char* field, std::size_t width) { pqw::clean_word(field, width); }

void xvPQD__TextCln(char* field, std::size_t width) { pqw::clean_text(field, width); }

// ---- Queues ----

// Only a failed exchange is mapped; the daemon's own statuses pass unchanged.
void pqd_ftn_get_queue_(const char* queue_name, int& status) {
  bool failed = false;
  int s = fetch_queue(PQ_REQ_GET_QUEUE, queue_name, &qinfo, &qustat, nullptr, &failed);
  status = failed ? -3 : s;
}

void pqd_ftn_get_firstq_(int& status) {
  bool failed = false;
  int s = fetch_queue(PQ_REQ_FIRST_QUEUE, nullptr, &qinfo, &qustat, &g_queue_cursor, &failed);
  status = failed ? -2 : s;
}

void pqd_ftn_get_nextq_(int& status) {
  bool failed = false;
  int s = fetch_queue(PQ_REQ_NEXT_QUEUE, nullptr, &qinfo, &qustat, &g_queue_cursor, &failed);
  status = failed ? -2 : s;
}

int xiPQI_get_firstq(QueueProfile* queue, QueueStatus* qstat) {
  bool failed = false;
  return fetch_queue(PQ_REQ_FIRST_QUEUE, nullptr, queue, qstat, &g_queue_cursor, &failed);
}

int xiPQI_get_nextq(QueueProfile* queue, QueueStatus* qstat) {
  bool failed = false;
  return fetch_queue(PQ_REQ_NEXT_QUEUE, nullptr, queue, qstat, &g_queue_cursor, &failed);
}

void pqd_ftn_add_queue_(int& status) { status = send_profile(PQ_REQ_ADD_QUEUE); }

void pqd_ftn_mod_queue_(int& status) { status = send_profile(PQ_REQ_MOD_QUEUE); }

void pqd_ftn_del_que_(const char* queue_name, int& status) {
  status = simple_name_request<PQ_REQ_DEL_QUEUE>(queue_name);
}

void pqd_ftn_purgej_(const char* queue_name, int& status) {
  status = simple_name_request<PQ_REQ_PURGE>(queue_name);
}

void pqd_ftn_set_qustat_(const char* queue_name, int& status) {
  QueueName name(queue_name);
  int s = 0;
  int rc = pq_request<PQ_REQ_SET_CLOSED>(&s, name.text, static_cast<int>(qustat.closed));
  status = outcome(PQ_REQ_SET_CLOSED, rc, s);
}

void pqd_ftn_set_njt_(const char* queue_name) {
  QueueName name(queue_name);
  xvPQD__TextCln(qinfo.njt_name.data(), qinfo.njt_name.size());
  xvPQD__TextCln(qinfo.njt_id.data(), qinfo.njt_id.size());
  int s = 0;
  pq_request<PQ_REQ_SET_NJT>(&s, name.text, static_cast<int>(PQ_NAME_WIDTH), qinfo.njt_name.data(),
                             static_cast<int>(PQ_SHORT_WIDTH), qinfo.njt_id.data(),
                             static_cast<int>(qinfo.njt_media), static_cast<int>(qinfo.njt_priority));
}

// ---- Despoolers ----

int xiPQI_start(const char* queue_name, QueueStatus* qstat, char* message) {
  QueueStatus local{};
  if (qstat == nullptr) qstat = &local;
  pq_clear(*qstat);
  if (message != nullptr) message[0] = '\0';
  QueueName name(queue_name);
  int status = 0;
  int rc = pq_request<PQ_REQ_START>(&status, name.text);
  if (rc < 0) return outcome(PQ_REQ_START, rc, status);
  // A reply without text carries no explanation: the words stay cleared.
  int length = 0;
  reply_text(&length);
  if (length == 0) return status;
  char scratch[PQ_MESSAGE_WIDTH];
  char* msg = message != nullptr ? message : scratch;
  bool ok =
      pq_reply<PQ_REQ_START>(msg, PQ_MESSAGE_WIDTH, &qstat->despooler_up, &qstat->despooler_running,
                             &qstat->job_stopped, &qstat->word4, &qstat->closed, &qstat->stop_requested);
  if (!ok && status >= 0) {
    pq_clear(*qstat);
    return -1;
  }
  return status;
}

void pqd_ftn_raise_despooler_(const char* queue_name, char* message, int& status) {
  int s = xiPQI_start(queue_name, &qustat, message);
  status = s == -2 ? -2 : (s < 0 ? -1 : s);
}

int xiPQI_stop(const char* queue_name, int stop_word) {
  QueueName name(queue_name);
  int status = 0;
  int rc = pq_request<PQ_REQ_STOP>(&status, name.text, stop_word);
  return outcome(PQ_REQ_STOP, rc, status);
}

void pqd_ftn_stop_(const char* queue_name, const int& timing, const int& action, int& status) {
  if (timing < 0 || timing > 2 || action < 0 || action > 2) {
    status = -1;
    return;
  }
  status = xiPQI_stop(queue_name, pq_stop_word(timing, action));
}

void pqd_ftn_reset_stops_(const char* queue_name, int& status) {
  status = simple_name_request<PQ_REQ_RESET_STOPS>(queue_name);
}

void pqd_ftn_restart_despooler_(const char* queue_name, const int& choice, int& status) {
  QueueName name(queue_name);
  int s = 0;
  int rc = pq_request<PQ_REQ_RESTART>(&s, name.text, choice);
  status = outcome(PQ_REQ_RESTART, rc, s);
}

// ---- Jobs ----

void pqd_ftn_get_firstj_(int& job_count, int& match, int& status) {
  xvPQD__TextCln(cmdtem.job_name.data(), cmdtem.job_name.size());
  xvPQD__TextCln(cmdtem.job_id.data(), cmdtem.job_id.size());
  int s = 0;
  int rc = pq_request<PQ_REQ_FIRST_JOB>(&s, "", static_cast<int>(PQ_NAME_WIDTH), cmdtem.job_name.data(),
                                        static_cast<int>(PQ_SHORT_WIDTH), cmdtem.job_id.data(),
                                        static_cast<int>(cmdtem.media), static_cast<int>(cmdtem.priority));
  take_job(PQ_REQ_FIRST_JOB, rc, s, &job_count, match, status);
}

void pqi_detail::take_next_job(int rc, int s, int& match, int& status) {
  take_job(PQ_REQ_NEXT_JOB, rc, s, nullptr, match, status);
}

void pqd_ftn_get_nextj_(int& match, int& status) {
  int s = 0;
  int rc = pq_request<PQ_REQ_NEXT_JOB>(&s, g_job_cursor);
  pqi_detail::take_next_job(rc, s, match, status);
}

void pqd_ftn_del_job_(const char* queue_name, const char* job_id, int& status) {
  QueueName name(queue_name);
  // A 4-byte text field: what follows a NUL is NUL, so reading stops there.
  char id[PQ_SHORT_WIDTH] = {};
  for (std::size_t i = 0; job_id != nullptr && i < sizeof id && job_id[i] != '\0'; ++i) id[i] = job_id[i];
  int s = 0;
  int rc = pq_request<PQ_REQ_DEL_JOB>(&s, name.text, static_cast<int>(sizeof id), id);
  status = outcome(PQ_REQ_DEL_JOB, rc, s);
  if (status == 0) lower_job_cursor();
}

void pqd_ftn_move_job_(const char* queue_name, const char* target_queue, const int& job_id, int& status) {
  QueueName name(queue_name);
  QueueName target(target_queue);
  int s = 0;
  int rc = pq_request<PQ_REQ_MOVE_JOB>(&s, name.text, target.text, job_id);
  status = outcome(PQ_REQ_MOVE_JOB, rc, s);
  if (status == 0) lower_job_cursor();
}

void pqd_ftn_mod_job_(const char* queue_name, const int& job_id, const char* new_name, const int& media,
                      const int& copies, const int& released, const int& priority, int& status) {
  QueueName name(queue_name);
  QueueName job_name(new_name, static_cast<int>(PQ_NAME_WIDTH));
  int s = 0;
  int rc =
      pq_request<PQ_REQ_MOD_JOB>(&s, name.text, job_name.text, job_id, media, copies, released, priority);
  status = outcome(PQ_REQ_MOD_JOB, rc, s);
}

// ---- Cursors ----

int pq_queue_cursor() { return g_queue_cursor; }
int pq_job_cursor() { return g_job_cursor; }

void pq_reset_request_state() {
  g_queue_cursor = 0;
  g_job_cursor = 0;
  pqi_detail::release_users();
}
