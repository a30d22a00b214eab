// Fuzz target: the record decoders of the queue reply, the queue add/modify
// text and the job reply. The first byte picks the decoder. A text that
// decodes must come back unchanged through its encoder and the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/records.h"

namespace {

constexpr int kRoom = 8192;

template <class T>
bool same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void queue_reply(char* text, int length) {
  QueueProfile q{};
  QueueStatus s{};
  int index = 0;
  if (!pq_decode_queue_reply(text, length, &q, &index, &s)) return;
  auto out = std::make_unique<char[]>(kRoom);
  const int n = pq_encode_queue_reply(out.get(), kRoom, q, index, s);
  if (n < 0) return;  // a text too long for a message is the encoder's to refuse
  QueueProfile q2{};
  QueueStatus s2{};
  int index2 = 0;
  if (!pq_decode_queue_reply(out.get(), n, &q2, &index2, &s2) || !same(q, q2) || !same(s, s2) ||
      index != index2)
    std::abort();
}

void queue_record(char* text, int length) {
  QueueProfile q{};
  if (!pq_decode_queue_record(text, length, &q)) return;
  auto out = std::make_unique<char[]>(kRoom);
  const int n = pq_encode_queue_record(out.get(), kRoom, q);
  if (n < 0) return;
  QueueProfile q2{};
  if (!pq_decode_queue_record(out.get(), n, &q2) || !same(q, q2)) std::abort();
}

void job_reply(char* text, int length) {
  JobRecord j{};
  int count = 0, match = 0, cursor = 0;
  if (!pq_decode_job_reply(text, length, &j, &count, &match, &cursor)) return;
  auto out = std::make_unique<char[]>(kRoom);
  const int n = pq_encode_job_reply(out.get(), kRoom, j, count, match, cursor);
  if (n < 0) return;
  JobRecord j2{};
  int count2 = 0, match2 = 0, cursor2 = 0;
  if (!pq_decode_job_reply(out.get(), n, &j2, &count2, &match2, &cursor2) || !same(j, j2) ||
      count != count2 || match != match2 || cursor != cursor2)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const int length = static_cast<int>(size - 1);
  auto text = std::make_unique<char[]>(size - 1);  // exact size: an overread is seen
  std::memcpy(text.get(), data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      queue_reply(text.get(), length);
      break;
    case 1:
      queue_record(text.get(), length);
      break;
    default:
      job_reply(text.get(), length);
      break;
  }
  return 0;
}
