// Transport to the plot daemon: framed messages over TCP, the connection
// table, the error registry and the server lookup, over the socket layer
// (pqt_socket.h).
#include "shar/pqt_cpi_c.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "syss/shar/env.h"
#include "wire/frame.h"
#include "wire/protocol.h"

namespace {

// ---- framed transport state ----

// A connection: its socket, the bytes received and not yet taken (whole
// frames of several replies, then the start of the next), and the frames
// held to be sent together.
struct Slot {
  bool in_use = false;
  int sock = -1;
  int timeout_ms = 0;    // bound of one send or one reply's wait; 0 none
  bool expired = false;  // a deadline passed: the socket is closed
  // The peer sent a reply no request was waiting for: the replies are out
  // of step with the requests, so the socket is closed.
  bool out_of_step = false;
  int awaiting = 0;      // requests sent (or held) whose reply has not been taken
  bool holding = false;  // sends are held until PQT_cpi_flush or a receive
  int window = 1;        // block requests a transfer may keep in flight
  std::vector<unsigned char> in;
  std::size_t in_start = 0, in_end = 0;
  std::vector<unsigned char> held;
};

constexpr std::size_t kReceiveBuffer = std::size_t{64} * 1024;
constexpr std::size_t kHeldLimit = std::size_t{64} * 1024;  // held frames beyond this go out at once
constexpr int kWouldBlock = 10035;
constexpr int kTimedOut = 10060;
constexpr long long kDefaultTimeoutMs = 60000;
// How long a receive inside a window of many requests in flight (at least
// kSpinAwaiting, more than one small job's flight) looks for the replies on
// their way before it sleeps: they follow each other sooner than a sleeping
// process is woken (tens of microseconds on a busy machine).
constexpr long long kSpinUs = 50;
constexpr int kSpinAwaiting = 8;

// The deadline setting VKSY_PLOT_TIMEOUT: seconds, with an optional decimal
// fraction ("0.25"); 0 means none; absent or unreadable gives 60 s.
int timeout_setting_ms() {
  const char* v = ENV_translate_variable("VKSY_PLOT_TIMEOUT");
  if (v == nullptr) return static_cast<int>(kDefaultTimeoutMs);
  while (*v == ' ') ++v;
  long long ms = 0;
  const char* p = v;
  for (; *p >= '0' && *p <= '9'; ++p) ms = std::min(ms * 10 + (*p - '0') * 1000LL, 2000000000000LL);
  if (p == v && *p != '.') return static_cast<int>(kDefaultTimeoutMs);
  if (*p == '.') {
    long long unit = 100;
    for (++p; *p >= '0' && *p <= '9'; ++p, unit /= 10) ms += (*p - '0') * unit;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return static_cast<int>(kDefaultTimeoutMs);
  return static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF));
}

long long now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Ends a connection whose deadline passed: a late reply must never be taken
// for the answer to a later request, so the socket goes at once.
void expire(Slot& slot, const char* text) {
  PQT_cpi_set_err(10, kTimedOut, text);
  tc_close(slot.sock);
  slot.sock = -1;
  slot.expired = true;
  slot.in.clear();
  slot.in_start = slot.in_end = 0;
  slot.held.clear();
}

// Ends a connection whose peer answered more than it was asked: every
// later reply could belong to an earlier request, so none is taken.
void fall_out_of_step(Slot& slot) {
  PQT_cpi_set_err(10, 0, "Message phase error");
  tc_close(slot.sock);
  slot.sock = -1;
  slot.out_of_step = true;
  slot.in.clear();
  slot.in_start = slot.in_end = 0;
  slot.held.clear();
}

// True when bytes have come that no request waits for: with no reply
// awaited, anything buffered or readable on the socket (the end of the
// stream aside, which the next receive reports).
bool unsolicited(const Slot& slot) {
  if (slot.awaiting > 0) return false;
  if (slot.in_end > slot.in_start) return true;
  unsigned char c = 0;
  return tc_recv(slot.sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Waits until the slot's socket is ready for the call (reading, or writing
// when out) before deadline. False, with the connection ended and the
// registry set, when the deadline passes first. Without a deadline the call
// itself blocks.
bool await(Slot& slot, bool out, long long deadline, const char* text) {
  if (slot.timeout_ms <= 0) return true;
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0) break;
    int r = tc_poll(slot.sock, out, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
    if (r > 0) return true;
    if (r < 0 && tc_last_error() != TC_EINTR) return true;  // the call reports the error
  }
  expire(slot, text);
  return false;
}

// Receives what arrives within kSpinUs without sleeping: the bytes taken,
// or 0 or below when none came (the waiting receive then follows and
// reports the end of the stream or an error itself).
int spin_receive(Slot& slot) {
  const long long until = now_us() + kSpinUs;
  do {
    const int k = tc_recv(slot.sock, slot.in.data() + slot.in_end,
                          static_cast<int>(slot.in.size() - slot.in_end), MSG_DONTWAIT);
    if (k > 0) return k;
    if (k == 0 || tc_last_error() != kWouldBlock) return -1;
  } while (now_us() < until);
  return -1;
}

// Flags of a socket call: with a deadline the call never blocks (await
// waits instead).
int call_flags(const Slot& slot) { return slot.timeout_ms > 0 ? MSG_DONTWAIT : 0; }

std::array<Slot, kPqtMaxConnections> g_slots;
unsigned char g_frame[pqw::kMessageArea];

struct Registry {
  int error_class = 0;
  int system_code = 0;
  const char* text = nullptr;
};
Registry g_err;

bool valid_handle(int handle) {
  return handle >= 0 && handle < kPqtMaxConnections && g_slots[static_cast<size_t>(handle)].in_use;
}

// Converts the leading decimal digits of s as a 32-bit integer conversion
// does, a value beyond its range giving the largest one; only the low 16
// bits are used.
uint32_t leading_number(const char* s) {
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*s - '0'), 0x7FFFFFFF);
  return static_cast<uint32_t>(v);
}

// Records a failed read (k == 0: the peer closed). Returns true when the
// read is to be repeated (an interrupted call, or no data yet).
bool read_failed(int k) {
  if (k == 0) {
    PQT_cpi_set_err(3, 0, "Connection lost");
    return false;
  }
  if (tc_last_error() == TC_EINTR || tc_last_error() == kWouldBlock) return true;
  PQT_cpi_set_err(10, tc_last_error(), "Receive error");
  return false;
}

// Sends n bytes within the deadline. False with the registry set. Each send
// is tried first; only one that would block waits (a socket with room takes
// the bytes without a wait's call).
bool send_bytes(Slot& slot, const unsigned char* bytes, std::size_t n, long long deadline) {
  std::size_t sent = 0;
  while (sent < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - sent, 1 << 30));
    int k = tc_send(slot.sock, bytes + sent, chunk, call_flags(slot));
    if (k >= 0) {
      sent += static_cast<std::size_t>(k);
    } else if (tc_last_error() == kWouldBlock) {
      if (!await(slot, true, deadline, "Send error")) return false;
    } else if (tc_last_error() != TC_EINTR) {
      PQT_cpi_set_err(10, tc_last_error(), "Send error");
      return false;
    }
  }
  return true;
}

// Sends the held frames (the deadline counted from now). False with the
// registry set; the held frames are dropped either way.
bool send_held(Slot& slot) {
  if (slot.held.empty()) return true;
  const bool ok = send_bytes(slot, slot.held.data(), slot.held.size(), now_ms() + slot.timeout_ms);
  slot.held.clear();
  return ok;
}

}  // namespace

int PQT_cpi_getservbyname(const char* service, const char* protocol, uint16_t* port) {
  return tc_getservbyname(service, protocol, port);
}

// ---- framed transport ----

int PQT_cpi_set_err(int error_class, int system_code, const char* text) {
  g_err = {error_class, system_code, text};
  return system_code;
}

const char* PQT_cpi_error(int* error_class) {
  if (error_class != nullptr) *error_class = g_err.error_class;
  if (g_err.text != nullptr) {
    const char* t = g_err.text;
    g_err.text = nullptr;
    return t;
  }
  if (g_err.system_code != 0) {
    int code = g_err.system_code;
    g_err.system_code = 0;
    return Tcl_wsa_strerror(code);
  }
  return nullptr;
}

int PQT_cpi_connect(const char* node, const char* port) {
  int handle = -1;
  for (int i = 0; i < kPqtMaxConnections; ++i) {
    if (!g_slots[static_cast<size_t>(i)].in_use) {
      handle = i;
      break;
    }
  }
  if (handle < 0) {
    PQT_cpi_set_err(1, 0, "Too many server connections");
    return -1;
  }

  char host[257] = {};
  char port_text[128] = {};
  if (node == nullptr) node = "";
  if (port == nullptr) port = "";
  std::strncpy(port_text, port, sizeof port_text - 1);
  const char* at = std::strchr(node, '@');
  if (at != nullptr) {
    size_t n = static_cast<size_t>(at - node);
    if (n > 127) n = 127;
    std::memcpy(port_text, node, n);
    port_text[n] = '\0';
    node = at + 1;
  }
  std::strncpy(host, node, sizeof host - 1);

  uint16_t port_field = 0;
  if (port_text[0] >= '0' && port_text[0] <= '9') {
    // The low 16 bits go in unconverted: the port string is the port field
    // in network byte order read as a little-endian number.
    port_field = static_cast<uint16_t>(leading_number(port_text));
  } else if (tc_getservbyname(port_text, "tcp", &port_field) != 0) {
    PQT_cpi_set_err(8, tc_last_error(), "Unknown service");
    return -1;
  }

  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (in6_addr v6{}; tc_ipv6_literal(host, &v6) == 0) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = port_field;
    a6->sin6_addr = v6;
    address_length = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = port_field;
    if (tc_gethostbyname(host, &a4->sin_addr) != 0) {
      PQT_cpi_set_err(7, tc_last_error(), "Unknown host");
      return -1;
    }
    address_length = sizeof(sockaddr_in);
  }

  int s = tc_socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    PQT_cpi_set_err(10, tc_last_error(), "Cannot create socket");
    return -1;
  }
  if (tc_connect(s, reinterpret_cast<const sockaddr*>(&address), address_length) < 0) {
    int code = tc_last_error();
    tc_close(s);
    PQT_cpi_set_err(7, code, "Cannot connect to host");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  slot = Slot{};
  slot.in_use = true;
  slot.sock = s;
  slot.timeout_ms = timeout_setting_ms();
  return handle;
}

int PQT_cpi_send(int handle, const void* message, int length) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(4, 0, "Bad Handle");
    return -1;
  }
  if (length < 0 || length > pqw::kMaxSendBody || (length > 0 && message == nullptr)) {
    PQT_cpi_set_err(5, 0, "Message too long");
    return -1;
  }
  pqw::put_frame_head(g_frame, static_cast<std::size_t>(length));
  if (length > 0) std::memcpy(g_frame + 3, message, static_cast<size_t>(length));
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  if (slot.expired) {
    PQT_cpi_set_err(10, kTimedOut, "Send error");
    return -1;
  }
  if (slot.out_of_step) {
    PQT_cpi_set_err(10, 0, "Message phase error");
    return -1;
  }
  if (unsolicited(slot)) {
    fall_out_of_step(slot);
    return -1;
  }
  // Every request is answered by one reply, except the probe.
  const bool answered = length == 0 || static_cast<unsigned char>(g_frame[3]) != PQ_REQ_PROBE;
  const int total = length + 3;
  if (slot.holding) {
    slot.held.insert(slot.held.end(), g_frame, g_frame + total);
    if (answered) ++slot.awaiting;
    if (slot.held.size() >= kHeldLimit && !send_held(slot)) return -1;
    return 0;
  }
  if (!send_bytes(slot, g_frame, static_cast<size_t>(total), now_ms() + slot.timeout_ms)) return -1;
  if (answered) ++slot.awaiting;
  return 0;
}

int PQT_cpi_hold(int handle) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(4, 0, "Bad Handle");
    return -1;
  }
  g_slots[static_cast<size_t>(handle)].holding = true;
  return 0;
}

int PQT_cpi_flush(int handle) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(4, 0, "Bad Handle");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  slot.holding = false;
  if (slot.expired && !slot.held.empty()) {
    slot.held.clear();
    PQT_cpi_set_err(10, kTimedOut, "Send error");
    return -1;
  }
  return send_held(slot) ? 0 : -1;
}

int PQT_cpi_receive(int handle, void* buffer, int capacity) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(4, 0, "Bad Handle");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  if (slot.expired) {
    PQT_cpi_set_err(10, kTimedOut, "Receive error");
    return -1;
  }
  if (slot.out_of_step) {
    PQT_cpi_set_err(10, 0, "Message phase error");
    return -1;
  }
  // A reply may answer a held request: those go out before any wait.
  if (!send_held(slot)) return -1;
  // The wait for this reply is bounded from now.
  const long long deadline = now_ms() + slot.timeout_ms;
  auto* body = static_cast<unsigned char*>(buffer);
  if (slot.in.size() < kReceiveBuffer) slot.in.resize(kReceiveBuffer);
  for (;;) {
    const std::size_t have = slot.in_end - slot.in_start;
    if (have >= 3) {
      const unsigned char* head = slot.in.data() + slot.in_start;
      const int length = static_cast<int>(pqw::frame_length(head));
      const bool phase = !pqw::frame_marked(head);
      if (phase || length > capacity || (length > 0 && body == nullptr)) {
        // The header is taken; what follows it stays on the stream.
        slot.in_start += 3;
        if (phase) {
          PQT_cpi_set_err(10, 0, "Message phase error");
        } else {
          PQT_cpi_set_err(5, 0, "Message too long");
        }
        return -1;
      }
      if (have >= 3 + static_cast<std::size_t>(length)) {
        if (length > 0) std::memcpy(body, head + 3, static_cast<size_t>(length));
        slot.in_start += 3 + static_cast<std::size_t>(length);
        if (slot.in_start == slot.in_end) slot.in_start = slot.in_end = 0;
        // More behind the last awaited reply: one of them answers no
        // request, and which one cannot be told. (A frame taken while no
        // request waits is the caller's own affair.)
        const bool asked = slot.awaiting > 0;
        if (asked) --slot.awaiting;
        if (asked && slot.awaiting == 0 && slot.in_end > slot.in_start) {
          fall_out_of_step(slot);
          return -1;
        }
        return length;
      }
    }
    // A frame is at most 4,099 bytes: once the part begun is moved to the
    // front there is room for the rest.
    if (slot.in_start > 0) {
      std::memmove(slot.in.data(), slot.in.data() + slot.in_start, have);
      slot.in_start = 0;
      slot.in_end = have;
    }
    // Inside a window of block requests the next replies are on their way.
    int k = slot.window > 1 && slot.awaiting >= kSpinAwaiting ? spin_receive(slot) : -1;
    if (k <= 0) {
      if (!await(slot, false, deadline, "Receive error")) return -1;
      k = tc_recv(slot.sock, slot.in.data() + slot.in_end, static_cast<int>(slot.in.size() - slot.in_end),
                  call_flags(slot));
    }
    if (k <= 0) {
      if (read_failed(k)) continue;
      return -1;
    }
    slot.in_end += static_cast<std::size_t>(k);
  }
}

void PQT_cpi_set_window(int handle, int window) {
  if (valid_handle(handle)) g_slots[static_cast<size_t>(handle)].window = std::max(window, 1);
}

int PQT_cpi_window(int handle) {
  return valid_handle(handle) ? g_slots[static_cast<size_t>(handle)].window : 1;
}

int PQT_cpi_disconnect(int handle) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(10, 0, "Bad Handle");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  if (slot.sock >= 0) tc_close(slot.sock);
  slot = Slot{};
  return 0;
}

bool PQT_cpi_expired(int handle) {
  return valid_handle(handle) && g_slots[static_cast<size_t>(handle)].expired;
}

bool PQT_cpi_ended(int handle) {
  return valid_handle(handle) &&
         (g_slots[static_cast<size_t>(handle)].expired || g_slots[static_cast<size_t>(handle)].out_of_step);
}

// ---- server lookup ----

int plt_get_server(char* port) {
  uint16_t p = 0;
  if (tc_getservbyname(kPqtServiceName, "tcp", &p) != 0) return -1;
  // The network-order field as this little-endian machine reads it.
  unsigned char b[2];
  std::memcpy(b, &p, 2);
  unsigned value = b[0] + 256u * b[1];
  std::snprintf(port, 17, "%u", value);
  return 0;
}

namespace {

bool copy_setting(const char* name, char* out, int capacity) {
  const char* v = ENV_translate_variable(name);
  if (v == nullptr) return false;
  if (out != nullptr && capacity > 0) {
    size_t n = std::strlen(v);
    if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
    std::memmove(out, v, n);
    out[n] = '\0';
  }
  return true;
}

}  // namespace

int plt_get_env(char* node, int node_capacity, char* port, char* plotq_dir, int plotq_capacity,
                char* plot_dir, int plot_capacity) {
  int missing = 0;
  if (!copy_setting("VKSY_PLOT_NODE", node, node_capacity)) ++missing;
  if (!copy_setting("VKSY_PLOTQ_DIR", plotq_dir, plotq_capacity)) ++missing;
  if (!copy_setting("VKSY_PLOT_DIR", plot_dir, plot_capacity)) ++missing;
  if (port == nullptr || plt_get_server(port) != 0) ++missing;
  return -missing;
}
