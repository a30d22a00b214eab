// The users list of the request catalogue: the list fetched whole in
// packets (codes 47 and 48), checked, and handed out one entry at a time.
#include <cstring>
#include <vector>

#include "shar/pqi_p.h"
#include "shar/pqi_p_detail.h"
#include "wire/stream.h"

namespace {

using pqi_detail::decode_text;
using pqi_detail::reply_text;
using pqw::outcome;

constexpr int kUsersListMax = 1 << 20;  // bytes of a users list accepted
constexpr int kUsersPacketsMax = 4096;  // packets of one users list, the first included

// The users list: the whole list, entries not yet handed out, next offset.
struct UsersList {
  std::vector<char> buffer;  // total bytes plus one NUL
  int total = 0;
  int remaining = 0;
  int offset = 0;
  void release() {
    std::vector<char>().swap(buffer);
    total = remaining = offset = 0;
  }
} g_users;

// Appends the block of the last reply (code 47 or 48) to the list, cut at
// the announced total. False when the reply is malformed or its block runs
// past the reply.
bool append_users_packet(int code, int total, int& received, int& got) {
  static_assert(pqw::args_match<int*, char*, int>(pqw::request<PQ_REQ_USERS_FIRST>().decode, false) &&
                pqw::args_match<int*, char*, int>(pqw::request<PQ_REQ_USERS_NEXT>().decode, false));
  const int room = total - received;
  int length = 0;
  char* text = reply_text(&length);
  if (length == 0) return false;
  // The block must lie within its packet; only the room cuts it.
  int pos = 0;
  int announced = 0;
  int faults = 0;
  xiDeStreamFrom(text, length, &pos, &faults, " %d ", &announced);
  if (announced > length - pos) return false;
  got = 0;
  faults = 0;
  xiDeStreamChecked(text, length, &faults, psCmd[static_cast<std::size_t>(code)].decode, &got,
                    g_users.buffer.data() + received, room);
  if ((faults & ~(STREAM_FAULT_SHORT | STREAM_FAULT_CUT)) != 0) return false;
  received += got;
  return true;
}

// Fetches the whole list into g_users. Returns 0, or the failing status.
// The list is complete once the announced total has arrived, whatever the
// last packet's status says; a packet running past the total is cut at it.
int fetch_users() {
  g_users.release();
  int status = 0;
  int rc = pq_request<PQ_REQ_USERS_FIRST>(&status);
  if (rc < 0) return outcome(PQ_REQ_USERS_FIRST, rc, status);
  if (status < 0) return status;
  const int total = status;
  if (total == 0) return 0;              // no clients: an empty list
  if (total > kUsersListMax) return -1;  // no node has that many clients
  g_users.buffer.assign(static_cast<std::size_t>(total) + 1, '\0');
  g_users.total = total;
  int received = 0;
  int got = 0;
  if (!append_users_packet(PQ_REQ_USERS_FIRST, total, received, got)) {
    g_users.release();
    return -1;
  }
  for (int packets = 1; received < total; ++packets) {
    if (packets >= kUsersPacketsMax) {
      g_users.release();
      return -1;
    }
    int s = 0;
    rc = pq_request<PQ_REQ_USERS_NEXT>(&s);
    if (rc < 0 || s < 0) {
      g_users.release();
      return rc < 0 ? outcome(PQ_REQ_USERS_NEXT, rc, s) : s;
    }
    // An empty packet, or nothing more announced while bytes are missing.
    if (!append_users_packet(PQ_REQ_USERS_NEXT, total, received, got) || got == 0 ||
        (s == 0 && received < total)) {
      g_users.release();
      return -1;
    }
  }
  // The list header: number of entries and offset of the first entry. Every
  // entry takes bytes of its own, so a count above the list's size is false.
  int count = 0;
  int first = 0;
  if (!decode_text(g_users.buffer.data(), received, " %2d ", &count, &first) || count < 0 ||
      count > received || first < 0 || first > received) {
    g_users.release();
    return -1;
  }
  g_users.total = received;
  g_users.remaining = count;
  g_users.offset = first;
  return 0;
}

}  // namespace

int pqd_user(const char** node, int* kind, const char** activity) {
  if (g_users.remaining <= 0) {
    int s = fetch_users();
    if (s < 0) return s;
  }
  if (node != nullptr) *node = nullptr;
  if (activity != nullptr) *activity = nullptr;
  if (g_users.remaining <= 0) {
    if (kind != nullptr) *kind = 0;
    return 0;
  }
  int unused = 0;
  int k = 0;
  char* n = nullptr;
  char* a = nullptr;
  int next = 0;
  char* entry = g_users.buffer.data() + g_users.offset;
  if (!decode_text(entry, g_users.total - g_users.offset, " %2d %2S %d ", &unused, &k, &n, &a, &next) ||
      next < 0 || next > g_users.total) {
    g_users.release();
    return -1;
  }
  g_users.offset = next;
  --g_users.remaining;
  if (node != nullptr) *node = n;
  if (kind != nullptr) *kind = k;
  if (activity != nullptr) *activity = a;
  return g_users.remaining;
}

void pqi_detail::release_users() { g_users.release(); }
