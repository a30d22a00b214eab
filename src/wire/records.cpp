// The wire forms of the protocol's records: walks of the field tables, and
// clearing a record.
#include "wire/records.h"

#include <cstring>

#include "wire/field_text.h"
#include "wire/protocol.h"

void pq_clear(QueueProfile& q) { std::memset(&q, 0, sizeof q); }
void pq_clear(QueueStatus& s) { std::memset(&s, 0, sizeof s); }
void pq_clear(JobRecord& j) { std::memset(&j, 0, sizeof j); }
void pq_clear(JobTemplate& t) { std::memset(&t, 0, sizeof t); }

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
  QueueProfile nq{};
  if (!pqw::decode_fields(pqw::kQueueRecord, &nq, text, length)) return false;
  if (q != nullptr) *q = nq;
  return true;
}

int pq_encode_job_reply(char* out, int capacity, const JobRecord& j, int count, int match, int cursor) {
  pqw::JobReplyWire w{j, {}, count, match, cursor};
  pqw::job_id_text(j.job_id, w.id);
  return pqw::encode_fields(pqw::kJobReply, &w, out, capacity);
}

bool pq_decode_job_reply(char* text, int length, JobRecord* j, int* count, int* match, int* cursor) {
  pqw::JobReplyWire w{};
  if (!pqw::decode_fields(pqw::kJobReply, &w, text, length)) return false;
  w.j.job_id = static_cast<int>(pqw::read_decimal(pqw::until_nul(w.id, sizeof w.id)));
  if (j != nullptr) *j = w.j;
  if (count != nullptr) *count = w.count;
  if (match != nullptr) *match = w.match;
  if (cursor != nullptr) *cursor = w.cursor;
  return true;
}
