// The process-wide shared records of the plot queue client.
#include "shar/pq_records.h"

#include <cstdio>
#include <cstring>

#include "shar/pq_wire.h"

// Defines the shared records and converts queue and job records to and from wire text, leaving the
// syntax to the field tables in pqw. Each decoder fills a zeroed local first and copies it out
// only after the whole text matched, so a malformed reply leaves the caller's data untouched. Null
// destinations are skipped.
QueueProfile qinfo{};
QueueStatus qustat{};
JobRecord jbinfo{};
JobTemplate cmdtem{};

void pq_clear(QueueProfile& q) { std::memset(&q, 0, sizeof q); }
void pq_clear(QueueStatus& s) { std::memset(&s, 0, sizeof s); }
void pq_clear(JobRecord& j) { std::memset(&j, 0, sizeof j); }
void pq_clear(JobTemplate& t) { std::memset(&t, 0, sizeof t); }

// ---- Wire forms: walks of the protocol's field tables ----

namespace {

// Decimal integer of a NUL-terminated text: blanks, a sign, digits.
int read_id(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  // The limit stops the loop after at most nine significant digits, so the value fits an int; text
  // without digits gives 0.
  long v = 0;
  while (*s >= '0' && *s <= '9' && v < 100000000L) v = v * 10 + (*s++ - '0');
  return static_cast<int>(neg ? -v : v);
}

}  // namespace

int pq_encode_queue_reply(char* out, int capacity, const QueueProfile& q, int index, const QueueStatus& s) {
  const pqw::QueueReplyWire w{q, index, s};
  return pqw::encode_fields(pqw::kQueueReply, &w, out, capacity);
}

bool pq_decode_queue_reply(char* text, int length, QueueProfile* q, int* index, QueueStatus* s) {
  pqw::QueueReplyWire w{};
  if (!pqw::decode_fields(pqw::kQueueReply, &w, text, length)) return false;
  if (q != nullptr) *q = w.q;
  if (s != nullptr) *s = w.s;
  if (index != nullptr) *index = w.index;
  return true;
}

int pq_encode_queue_record(char* out, int capacity, const QueueProfile& q) {
  return pqw::encode_fields(pqw::kQueueRecord, &q, out, capacity);
}

bool pq_decode_queue_record(char* text, int length, QueueProfile* q) {
  // The table has no entry for spare, so a successful decode sets it to 0 in the caller's profile.
  QueueProfile nq{};
  if (!pqw::decode_fields(pqw::kQueueRecord, &nq, text, length)) return false;
  if (q != nullptr) *q = nq;
  return true;
}

void pq_job_id_text(int id, char out[4]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8d", id);
  // The text has at least 8 characters, so stepping back 4 stays inside buf. No terminator is
  // copied to out.
  std::size_t n = std::strlen(buf);
  std::memcpy(out, buf + n - 4, 4);
}

int pq_encode_job_reply(char* out, int capacity, const JobRecord& j, int count, int match, int cursor) {
  // The table carries the id as text only, so w.id must be filled before encoding.
  pqw::JobReplyWire w{j, {}, count, match, cursor};
  pq_job_id_text(j.job_id, w.id);
  return pqw::encode_fields(pqw::kJobReply, &w, out, capacity);
}

bool pq_decode_job_reply(char* text, int length, JobRecord* j, int* count, int* match, int* cursor) {
  pqw::JobReplyWire w{};
  if (!pqw::decode_fields(pqw::kJobReply, &w, text, length)) return false;
  // The extra byte supplies the NUL read_id needs, since w.id has none. "  42" becomes 42, but an
  // id sent as 12345 comes back as 2345.
  char id[PQ_SHORT_WIDTH + 1] = {};
  std::memcpy(id, w.id, PQ_SHORT_WIDTH);
  w.j.job_id = read_id(id);
  if (j != nullptr) *j = w.j;
  if (count != nullptr) *count = w.count;
  if (match != nullptr) *match = w.match;
  if (cursor != nullptr) *cursor = w.cursor;
  return true;
}
