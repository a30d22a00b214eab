// Job file requests: create, write, open, read, close and submit on the
// daemon's job files, and the plot file first-byte test.
#include <algorithm>
#include <array>
#include <cstring>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_up_detail.h"

using pqi_up_detail::QueueName;
using pqw::outcome;

// Asks for a job file on the queue and returns the request's status, negative on failure. The
// remote name is optional: with a null name or zero capacity the reply is still decoded, so a
// malformed one is reported as -1 either way.
int xiPQI__create(const char* queue_name, char* name, std::size_t capacity, std::int32_t* length, int code1,
                  int code2) {
  // Cleared before the request goes out, so every failure return leaves a zero length and an empty
  // name.
  if (length != nullptr) *length = 0;
  if (name != nullptr && capacity > 0) name[0] = '\0';
  QueueName q(queue_name);
  int status = 0;
  int rc = pq_request<PQ_REQ_CREATE>(&status, q.text, code1, code2);
  // A negative rc means the exchange itself failed and goes through outcome; a negative status
  // with a good rc is the answer to the request and is returned as it is.
  if (rc < 0) return outcome(PQ_REQ_CREATE, rc, status);
  if (status < 0) return status;
  char scratch[PQ_REMOTE_NAME_WIDTH];
  char* out = scratch;
  int cap = static_cast<int>(sizeof scratch);
  if (name != nullptr && capacity > 0) {
    out = name;
    cap = static_cast<int>(std::min<std::size_t>(capacity, pqw::kMessageArea));
  }
  // A reply without text names no remote file: the name stays empty.
  if (xiPQD__reply_length() == 0) return status;
  if (!pq_reply<PQ_REQ_CREATE>(out, cap)) {
    // A failed decode may have written part of a name, so the text is emptied again.
    out[0] = '\0';
    return -1;
  }
  if (length != nullptr) *length = static_cast<std::int32_t>(std::strlen(out));
  return status;
}

void pqd_ftn_create_(const char* queue_name, char* remote136, const int& code1, const int& code2,
                     int& status) {
  std::int32_t n = 0;
  // The first 4 bytes of remote136 hold the length and the name follows, so the buffer needs 4 +
  // PQ_REMOTE_NAME_WIDTH bytes.
  status = xiPQI__create(queue_name, remote136 != nullptr ? remote136 + 4 : nullptr,
                         remote136 != nullptr ? PQ_REMOTE_NAME_WIDTH : 0, &n, code1, code2);
  // Copied bytewise because a char buffer need not be aligned for an int32_t. After a failed
  // create this stores 0.
  if (remote136 != nullptr) std::memcpy(remote136, &n, sizeof n);
}

int xiPQI__write(int block, int count, const void* data) {
  // A count of 0 is allowed with a null pointer; a count above PQ_BLOCK_SIZE is refused with -1
  // before anything is sent.
  if (block < 0 || count < 0 || count > PQ_BLOCK_SIZE || (count > 0 && data == nullptr)) return -1;
  int status = 0;
  int rc = pq_request<PQ_REQ_WRITE>(&status, block, count, count, data);
  return outcome(PQ_REQ_WRITE, rc, status);
}

void pqd_ftn_write_(const void* /*unused*/, const int& block, const int& count, const void* data,
                    int& status) {
  status = xiPQI__write(block, count, data);
}

void pqd_ftn_open_(const char* queue_name, const int& job_id, const void* /*unused*/, const int& code1,
                   const int& code2, int& status) {
  QueueName q(queue_name);
  int s = 0;
  int rc = pq_request<PQ_REQ_OPEN>(&s, q.text, job_id, code1, code2);
  status = outcome(PQ_REQ_OPEN, rc, s);
}

int xiPQI__read(int block, int count, void* buffer) {
  if (block < 0 || count < 0 || count > PQ_BLOCK_SIZE || (count > 0 && buffer == nullptr)) return -1;
  int status = 0;
  int rc = pq_request<PQ_REQ_READ>(&status, block, count);
  if (rc < 0) return outcome(PQ_REQ_READ, rc, status);
  if (status < 0) return status;  // -23 at the end: the buffer is left alone
  // Decoding goes through a local block, so a reply that fails to decode leaves the caller's
  // buffer untouched. The count check above keeps it within this array.
  std::array<char, PQ_BLOCK_SIZE> tmp{};
  if (!pq_reply<PQ_REQ_READ>(tmp.data(), count)) return -1;
  if (count > 0) std::memcpy(buffer, tmp.data(), static_cast<std::size_t>(count));
  return status;
}

void pqd_ftn_read_(const void* /*unused*/, const int& block, const int& count, void* buffer, int& status) {
  status = xiPQI__read(block, count, buffer);
}

// The upload pipeline passes 0 to keep the job file ahead of its submit, and 1 to discard it.
int xiPQI__close(int discard) {
  int status = 0;
  int rc = pq_request<PQ_REQ_CLOSE>(&status, discard);
  return outcome(PQ_REQ_CLOSE, rc, status);
}

void pqd_ftn_close_(const void* /*unused*/, const int& discard, int& status) {
  status = xiPQI__close(discard);
}

int xiPQI__submit(const char* queue_name, JobRecord* job) {
  if (job == nullptr) return -1;
  QueueName q(queue_name);
  // Works on the caller's own record, not on a copy.
  xvPQD__TextCln(job->job_name.data(), job->job_name.size());
  xvPQD__TextCln(job->comment.data(), job->comment.size());
  int status = 0;
  int rc = pq_request<PQ_REQ_SUBMIT>(
      &status, q.text, static_cast<int>(job->job_name.size()), job->job_name.data(),
      static_cast<int>(job->comment.size()), job->comment.data(), static_cast<int>(job->media),
      static_cast<int>(job->priority), static_cast<int>(job->copies), static_cast<int>(job->released));
  return outcome(PQ_REQ_SUBMIT, rc, status);
}

namespace pqi_up_detail {

// Sends the same request as xiPQI__submit but returns the send's result without waiting for the
// reply; the pipeline later takes that reply's status as the job id. Keep both argument lists in
// step.
int send_submit(const char* queue_text, JobRecord& job) {
  xvPQD__TextCln(job.job_name.data(), job.job_name.size());
  xvPQD__TextCln(job.comment.data(), job.comment.size());
  return pq_send<PQ_REQ_SUBMIT>(queue_text, static_cast<int>(job.job_name.size()), job.job_name.data(),
                                static_cast<int>(job.comment.size()), job.comment.data(),
                                static_cast<int>(job.media), static_cast<int>(job.priority),
                                static_cast<int>(job.copies), static_cast<int>(job.released));
}

}  // namespace pqi_up_detail

// Submits the shared jbinfo record, which must be filled in beforehand, as the serial path of
// xiPQI_upload_jobs does.
void pqd_ftn_submit_(const char* queue_name, int& status) { status = xiPQI__submit(queue_name, &jbinfo); }

void pqd_ftn_check_rev_(const void* block, int& result) {
  result = -1;
  if (block == nullptr) return;
  // Read as unsigned: where char is signed, 0xF3 would become -13 and never match.
  const unsigned char first = *static_cast<const unsigned char*>(block);
  if (first == 0xF3 || first == 0x01 || first == 0xE2) result = 0;
}
