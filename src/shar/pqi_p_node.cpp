// The node-wide requests of the request catalogue: the action text, the
// default directory, the maximum console lines, termination and the version.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "shar/pqi_p.h"
#include "shar/pqi_p_detail.h"
#include "wire/field_text.h"
#include "wire/stream.h"

namespace {

using pqi_detail::kFieldMax;
using pqi_detail::kQueueNameMax;
using pqi_detail::simple_name_request;
using pqw::outcome;

}  // namespace

int xiPQI_set_action(const char* text) {
  int status = 0;
  xvPQD__set_action(text != nullptr ? std::string_view(text) : std::string_view(), status);
  return status;
}

void xvPQD__set_action(std::string_view text, int& status) {
  char buf[kQueueNameMax + 1];
  std::size_t n = std::min<std::size_t>(text.size(), kQueueNameMax);
  // The text travels NUL-terminated: it ends at an embedded NUL.
  const void* nul = n > 0 ? std::memchr(text.data(), '\0', n) : nullptr;
  if (nul != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  if (n > 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  int s = 0;
  int rc = pq_request<PQ_REQ_ACTION>(&s, buf);
  status = outcome(PQ_REQ_ACTION, rc, s);
}

int xiPQI_set_dir(const char* directory) { return simple_name_request<PQ_REQ_SET_DIR>(directory); }

int xiPQI_set_mcl(const char* text) {
  char buf[kQueueNameMax + 1];
  std::size_t n = 0;
  if (text != nullptr)
    while (n < kQueueNameMax && text[n] != '\0') ++n;
  if (n > 0) std::memcpy(buf, text, n);
  buf[n] = '\0';
  if (n > 0 && pqw::read_decimal(buf) == -1) buf[0] = ' ';
  return simple_name_request<PQ_REQ_SET_MCL>(buf);
}

void pqd_ftn_set_all_mclines_(const char* line, const int& end, const int& start, int& status) {
  char buf[kQueueNameMax + 1];
  long off = static_cast<long>(start) + 1;
  long count = static_cast<long>(end) - start - 2;
  if (line == nullptr || off < 0 || off >= kFieldMax || count <= 0) count = 0;
  count = std::min<long>({count, kQueueNameMax, kFieldMax - off});
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(count) && line[off + static_cast<long>(n)] != '\0') {
    buf[n] = line[off + static_cast<long>(n)];
    ++n;
  }
  buf[n] = '\0';
  status = xiPQI_set_mcl(buf);
}

void pqd_ftn_term_(int& status) {
  int s = 0;
  int rc = pq_request<PQ_REQ_TERMINATE>(&s);
  status = outcome(PQ_REQ_TERMINATE, rc, s);
}

int xiPQI_ask_version(int* version, int* revision) {
  int status = 0;
  int rc = pq_request<PQ_REQ_VERSION>(&status);
  if (rc < 0) return pqw::failed_status(PQ_REQ_VERSION);
  if (status != 0) return status;
  int v = 0;
  int r = 0;
  if (!pq_reply<PQ_REQ_VERSION>(&v, &r)) return pqw::failed_status(PQ_REQ_VERSION);
  if (version != nullptr) *version = v;
  if (revision != nullptr) *revision = r;
  return 0;
}

void pqd_ftn_ask_version_(int& version, int& revision, int& status) {
  status = xiPQI_ask_version(&version, &revision);
}
