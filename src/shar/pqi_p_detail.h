// Inside the request catalogue: what its source files share (the last
// reply's text, the in-place decoder, the users list's release).
#pragma once

#include "shar/pqi_p.h"
#include "wire/stream.h"

namespace pqi_detail {

// The reply text of the last exchange and its length (0 when the reply is
// shorter than its header).
char* reply_text(int* length);

// Decodes a piece of text in place; true when it matched the format (a
// text lacking only its trailing separators counts).
bool decode_text(char* text, int length, const char* format, ...);

// Takes the reply to a next-job request (exchange result rc, daemon status
// s), the last one received: on status 0 into jbinfo, match and the job
// cursor; status as pqd_ftn_get_nextj_ gives it.
void take_next_job(int rc, int s, int& match, int& status);

// Forgets the users list being handed out.
void release_users();

constexpr int kQueueNameMax = 131;  // characters of a queue name sent
constexpr int kFieldMax = 132;

// A queue name argument, cut and NUL-terminated.
struct QueueName {
  char text[kFieldMax + 1];
  explicit QueueName(const char* field, int width = kQueueNameMax) { xpcPQD__StrGCln(text, field, width); }
};

// A request whose text is one queue name (" %S "): status as received, -1.
template <int Code>
int simple_name_request(const char* queue_name) {
  QueueName name(queue_name);
  int status = 0;
  int rc = pq_request<Code>(&status, name.text);
  return pqw::outcome(Code, rc, status);
}

}  // namespace pqi_detail
