// The process-wide shared records of the plot queue client.
#include "shar/pq_records.h"

#include <cstdio>
#include <cstring>

#include "shar/pqi_stream.h"

QueueProfile qinfo{};
QueueStatus qustat{};
JobRecord jbinfo{};
JobTemplate cmdtem{};

void pq_clear(QueueProfile& q) { std::memset(&q, 0, sizeof q); }
void pq_clear(QueueStatus& s) { std::memset(&s, 0, sizeof s); }
void pq_clear(JobRecord& j) { std::memset(&j, 0, sizeof j); }
void pq_clear(JobTemplate& t) { std::memset(&t, 0, sizeof t); }

// ---- Wire forms ----

namespace {

constexpr int kF = static_cast<int>(PQ_FIELD_WIDTH);
constexpr int kS = static_cast<int>(PQ_SHORT_WIDTH);
constexpr int kN = static_cast<int>(PQ_NAME_WIDTH);
constexpr int kC = static_cast<int>(PQ_COMMENT_WIDTH);

// Every value converted whole; a text that ends before the format's trailing
// separators still counts as well-formed.
bool well_formed(int faults) { return (faults & ~STREAM_FAULT_SHORT) == 0; }

// Decimal integer of a NUL-terminated text: blanks, a sign, digits.
int read_id(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  long v = 0;
  while (*s >= '0' && *s <= '9' && v < 100000000L) v = v * 10 + (*s++ - '0');
  return static_cast<int>(neg ? -v : v);
}

}  // namespace

int pq_encode_queue_reply(char* out, int capacity, const QueueProfile& q, int index, const QueueStatus& s) {
  return xiEnStreamN(out, capacity, " %17b %18d ", kF, q.queue_name.data(), kF, q.reserved.data(), kF,
                     q.despooler_name.data(), kF, q.vendor.data(), kF, q.plotter_type.data(), kF,
                     q.controller_id.data(), kF, q.plotter_model.data(), kF, q.plotter_switches.data(), kF,
                     q.media_control.data(), kS, q.output_mode.data(), kF, q.plotter_line.data(), kF,
                     q.system_queue.data(), kF, q.directory.data(), kS, q.message_interval.data(), kF,
                     q.message_line.data(), kS, q.njt_id.data(), kN, q.njt_name.data(), q.pens, q.distance,
                     q.density, q.horizontal_max, q.vertical_max, q.steps_per_inch, q.optimization,
                     q.njt_media, q.njt_priority, q.spare, index, s.despooler_up, s.despooler_running,
                     s.job_stopped, s.word4, s.closed, s.stop_requested, s.autorun);
}

bool pq_decode_queue_reply(char* text, int length, QueueProfile* q, int* index, QueueStatus* s) {
  QueueProfile nq{};
  QueueStatus ns{};
  int ni = 0;
  int faults = 0;
  xiDeStreamChecked(
      text, length, &faults, " %17b %18d ", nq.queue_name.data(), kF, nq.reserved.data(), kF,
      nq.despooler_name.data(), kF, nq.vendor.data(), kF, nq.plotter_type.data(), kF, nq.controller_id.data(),
      kF, nq.plotter_model.data(), kF, nq.plotter_switches.data(), kF, nq.media_control.data(), kF,
      nq.output_mode.data(), kS, nq.plotter_line.data(), kF, nq.system_queue.data(), kF, nq.directory.data(),
      kF, nq.message_interval.data(), kS, nq.message_line.data(), kF, nq.njt_id.data(), kS,
      nq.njt_name.data(), kN, &nq.pens, &nq.distance, &nq.density, &nq.horizontal_max, &nq.vertical_max,
      &nq.steps_per_inch, &nq.optimization, &nq.njt_media, &nq.njt_priority, &nq.spare, &ni, &ns.despooler_up,
      &ns.despooler_running, &ns.job_stopped, &ns.word4, &ns.closed, &ns.stop_requested, &ns.autorun);
  if (!well_formed(faults)) return false;
  if (q != nullptr) *q = nq;
  if (s != nullptr) *s = ns;
  if (index != nullptr) *index = ni;
  return true;
}

int pq_encode_queue_record(char* out, int capacity, const QueueProfile& q) {
  return xiEnStreamN(out, capacity, " %17b %9d ", kF, q.queue_name.data(), kF, q.reserved.data(), kF,
                     q.despooler_name.data(), kF, q.vendor.data(), kF, q.plotter_type.data(), kF,
                     q.controller_id.data(), kF, q.plotter_model.data(), kF, q.plotter_switches.data(), kF,
                     q.media_control.data(), kS, q.output_mode.data(), kF, q.plotter_line.data(), kF,
                     q.system_queue.data(), kF, q.directory.data(), kS, q.message_interval.data(), kF,
                     q.message_line.data(), kN, q.njt_name.data(), kS, q.njt_id.data(), q.pens, q.distance,
                     q.density, q.horizontal_max, q.vertical_max, q.steps_per_inch, q.optimization,
                     q.njt_media, q.njt_priority);
}

bool pq_decode_queue_record(char* text, int length, QueueProfile* q) {
  QueueProfile nq{};
  int faults = 0;
  xiDeStreamChecked(text, length, &faults, " %17b %9d ", nq.queue_name.data(), kF, nq.reserved.data(), kF,
                    nq.despooler_name.data(), kF, nq.vendor.data(), kF, nq.plotter_type.data(), kF,
                    nq.controller_id.data(), kF, nq.plotter_model.data(), kF, nq.plotter_switches.data(), kF,
                    nq.media_control.data(), kF, nq.output_mode.data(), kS, nq.plotter_line.data(), kF,
                    nq.system_queue.data(), kF, nq.directory.data(), kF, nq.message_interval.data(), kS,
                    nq.message_line.data(), kF, nq.njt_name.data(), kN, nq.njt_id.data(), kS, &nq.pens,
                    &nq.distance, &nq.density, &nq.horizontal_max, &nq.vertical_max, &nq.steps_per_inch,
                    &nq.optimization, &nq.njt_media, &nq.njt_priority);
  if (!well_formed(faults)) return false;
  if (q != nullptr) *q = nq;
  return true;
}

void pq_job_id_text(int id, char out[4]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8d", id);
  std::size_t n = std::strlen(buf);
  std::memcpy(out, buf + n - 4, 4);
}

int pq_encode_job_reply(char* out, int capacity, const JobRecord& j, int count, int match, int cursor) {
  char id[4];
  pq_job_id_text(j.job_id, id);
  return xiEnStreamN(out, capacity, " %4b %8d ", kF, j.job_file.data(), kN, j.job_name.data(), kS, id, kC,
                     j.comment.data(), j.media, j.priority, j.copies, j.released, j.active, count, match,
                     cursor);
}

bool pq_decode_job_reply(char* text, int length, JobRecord* j, int* count, int* match, int* cursor) {
  JobRecord nj{};
  char id[PQ_SHORT_WIDTH + 1] = {};
  int nc = 0;
  int nm = 0;
  int nk = 0;
  int faults = 0;
  xiDeStreamChecked(text, length, &faults, " %4b %8d ", nj.job_file.data(), kF, nj.job_name.data(), kN, id,
                    kS, nj.comment.data(), kC, &nj.media, &nj.priority, &nj.copies, &nj.released, &nj.active,
                    &nc, &nm, &nk);
  if (!well_formed(faults)) return false;
  nj.job_id = read_id(id);
  if (j != nullptr) *j = nj;
  if (count != nullptr) *count = nc;
  if (match != nullptr) *match = nm;
  if (cursor != nullptr) *cursor = nk;
  return true;
}
