// Transport to the plot daemon: POSIX socket layer, framed messages over TCP,
// the connection table, the error registry and the server lookup.
#include "shar/pqt_cpi_c.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "shar/pq_wire.h"
#include "syss/shar/env.h"

namespace {

// ---- socket layer state ----

int g_last_error = 0;

int fail_errno() {
  g_last_error = tc_map_errno(errno);
  return -1;
}

struct ErrnoMap {
  int err;
  int code;
};

// errno values by meaning onto the socket error numbers.
constexpr ErrnoMap kErrnoMap[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},        {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},        {ENFILE, 10024},
    {EAGAIN, 10035},          {EINPROGRESS, 10036},     {EALREADY, 10037},      {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},       {ECONNABORTED, 10053},  {ECONNRESET, 10054},
    {EPIPE, 10054},           {ENOBUFS, 10055},         {ENOMEM, 10055},        {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},       {EUSERS, 10068},        {EDQUOT, 10069},
    {ESTALE, 10070},          {EREMOTE, 10071},
};

struct WsaText {
  int code;
  const char* text;
};

constexpr WsaText kWsaTexts[] = {
    {10004, "Winsock call interrupted."},
    {10009, "Bad file in call to Winsock."},
    {10013, "Bad access in call to Winsock."},
    {10014, "Bad argument in call to Winsock."},
    {10022, "Invalid call to Winsock."},
    {10024, "Out of file descriptors in call to Winsock."},
    {10035, "Winsock call would block."},
    {10036, "Blocking call to Winsock in progress."},
    {10037, "Winsock call already?"},
    {10038, "Descriptor is not a socket."},
    {10039, "Need destination address in call to Winsock."},
    {10040, "Bad message size in call to Winsock."},
    {10041, "Bad protocall in call to Winsock."},
    {10042, "No such protocall option in call to Winsock."},
    {10043, "Protocol is unsupported in call to Winsock."},
    {10044, "Socket is unsupported by Winsock."},
    {10045, "Operation not supported in call to Winsock."},
    {10046, "Address family not supported this protocol in Winsock."},
    {10048, "Address already in use in call to Winsock."},
    {10049, "Address not available in call to Winsock."},
    {10050, "Network subsystem has failed in call to Winsock."},
    {10051, "Network is unreachable in call to Winsock."},
    {10052, "Network has been reset in call to Winsock."},
    {10053, "Connection was apported in call to Winsock."},
    {10054, "Connection was reset in call to Winsock."},
    {10055, "No buffer space is available in call to Winsock."},
    {10056, "Socket is already connected in call to Winsock."},
    {10057, "Socket is not connected in call to Winsock."},
    {10058, "Socket has been shut down in call to Winsock."},
    {10059, "Too many references in call to Winsock."},
    {10060, "Timed out in call to Winsock."},
    {10061, "Connection refused"},
    {10062, "Loop in call to Winsock."},
    {10063, "Name too long in call to Winsock."},
    {10064, "Host is down in call to Winsock."},
    {10065, "Host is unreachable in call to Winsock."},
    {10066, "Not empty in call to Winsock."},
    {10067, "Proclim? in call to Winsock."},
    {10068, "Users? in call to Winsock."},
    {10069, "Bad quote? in call to Winsock."},
    {10070, "Something is stale in call to Winsock."},
    {10071, "Remote error in call to Winsock."},
    {10091, "Winsock library is not yet ready for use."},
    {10092, "Winsock version not supported."},
    {10093, "Winsock library has not been initalized before use."},
    {10101, "Disconnected in call to Winsock."},
    {11001, "Host not found."},
    {11002, "Host not found, try again."},
    {11003, "Unrecoverable error in call to nameserver."},
    {11004, "No data record of requested type."},
};

// ---- framed transport state ----

// A connection: its socket and the bytes read past the last frame (a frame
// header is read together with as much of the body as has arrived).
struct Slot {
  bool in_use = false;
  int sock = -1;
  int ahead_length = 0;
  std::array<unsigned char, pqw::kMessageArea + 3> ahead{};
};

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
// read is to be repeated (an interrupted call).
bool read_failed(int k) {
  if (k == 0) {
    PQT_cpi_set_err(3, 0, "Connection lost");
    return false;
  }
  if (tc_last_error() == TC_EINTR) return true;
  PQT_cpi_set_err(10, tc_last_error(), "Receive error");
  return false;
}

// Takes up to n bytes from the slot's read-ahead.
int take_ahead(Slot& slot, unsigned char* into, int n) {
  int k = std::min(n, slot.ahead_length);
  if (k <= 0) return 0;
  std::memcpy(into, slot.ahead.data(), static_cast<size_t>(k));
  std::memmove(slot.ahead.data(), slot.ahead.data() + k, static_cast<size_t>(slot.ahead_length - k));
  slot.ahead_length -= k;
  return k;
}

// Keeps n bytes (read past the frame) for the next receive.
void keep_ahead(Slot& slot, const unsigned char* bytes, int n) {
  n = std::min(n, static_cast<int>(slot.ahead.size()) - slot.ahead_length);
  if (n <= 0) return;
  std::memmove(slot.ahead.data() + n, slot.ahead.data(), static_cast<size_t>(slot.ahead_length));
  std::memcpy(slot.ahead.data(), bytes, static_cast<size_t>(n));
  slot.ahead_length += n;
}

}  // namespace

// ---- socket layer ----

int tc_map_errno(int err) {
  for (const ErrnoMap& m : kErrnoMap) {
    if (m.err == err) return m.code;
  }
  return err;
}

int tc_last_error() { return g_last_error; }

int tc_init() {
  // Nothing to start on POSIX; the layer is usable when an IPv4 stream
  // socket can be made.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    fail_errno();
    return g_last_error;
  }
  ::close(s);
  g_last_error = 0;
  return 0;
}

int tc_socket(int family, int type, int protocol) {
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail_errno();
  if ((type & 0xF) == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return s;
}

int tc_connect(int s, const sockaddr* address, socklen_t length) {
  int r = ::connect(s, address, length);
  return r < 0 ? fail_errno() : r;
}

int tc_send(int s, const void* bytes, int count, int flags) {
  ssize_t r = ::send(s, bytes, static_cast<size_t>(count < 0 ? 0 : count), flags | MSG_NOSIGNAL);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_recv(int s, void* buffer, int count, int flags) {
  ssize_t r = ::recv(s, buffer, static_cast<size_t>(count < 0 ? 0 : count), flags);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_recvv(int s, iovec* parts, int count, int flags) {
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = static_cast<size_t>(count < 0 ? 0 : count);
  ssize_t r = ::recvmsg(s, &m, flags);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_close(int s) {
  int r = ::close(s);
  return r < 0 ? fail_errno() : r;
}

int tc_gethostbyname(const char* name, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
        g_last_error = TC_HOST_NOT_FOUND;
        break;
      case EAI_AGAIN:
        g_last_error = TC_TRY_AGAIN;
        break;
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
#endif
        g_last_error = TC_NO_DATA;
        break;
      case EAI_MEMORY:
        g_last_error = 10055;
        break;
      case EAI_SYSTEM:
        g_last_error = tc_map_errno(errno);
        break;
      default:
        g_last_error = TC_NO_RECOVERY;
        break;
    }
    return -1;
  }
  bool found = false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (!found) {
    g_last_error = TC_NO_DATA;
    return -1;
  }
  return 0;
}

int tc_getservbyname(const char* service, const char* protocol, uint16_t* port) {
  servent entry{};
  servent* result = nullptr;
  char buf[1024];
  if (service == nullptr || *service == '\0' ||
      ::getservbyname_r(service, protocol, &entry, buf, sizeof buf, &result) != 0 || result == nullptr) {
    g_last_error = TC_NO_DATA;
    return -1;
  }
  *port = static_cast<uint16_t>(result->s_port);
  return 0;
}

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

const char* Tcl_wsa_strerror(int number) {
  for (const WsaText& t : kWsaTexts) {
    if (t.code == number) return t.text;
  }
  // The system's text, kept in a buffer of our own: strerror's may be
  // replaced by the next call.
  static thread_local char text[128];
  const char* t = ::strerror_r(number, text, sizeof text);
  if (t != text) std::snprintf(text, sizeof text, "%s", t);
  return text;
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

  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (port_text[0] >= '0' && port_text[0] <= '9') {
    // The low 16 bits go in unconverted: the port string is the port field
    // in network byte order read as a little-endian number.
    address.sin_port = static_cast<uint16_t>(leading_number(port_text));
  } else {
    uint16_t p = 0;
    if (tc_getservbyname(port_text, "tcp", &p) != 0) {
      PQT_cpi_set_err(8, tc_last_error(), "Unknown service");
      return -1;
    }
    address.sin_port = p;
  }

  if (tc_gethostbyname(host, &address.sin_addr) != 0) {
    PQT_cpi_set_err(7, tc_last_error(), "Unknown host");
    return -1;
  }

  int s = tc_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    PQT_cpi_set_err(10, tc_last_error(), "Cannot create socket");
    return -1;
  }
  if (tc_connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    int code = tc_last_error();
    tc_close(s);
    PQT_cpi_set_err(7, code, "Cannot connect to host");
    return -1;
  }
  g_slots[static_cast<size_t>(handle)] = {true, s};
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
  g_frame[0] = pqw::kFrameMarker;
  g_frame[1] = static_cast<unsigned char>(length & 0xFF);
  g_frame[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
  if (length > 0) std::memcpy(g_frame + 3, message, static_cast<size_t>(length));
  int total = length + 3;
  int sent = 0;
  int sock = g_slots[static_cast<size_t>(handle)].sock;
  while (sent < total) {
    int k = tc_send(sock, g_frame + sent, total - sent, 0);
    if (k >= 0) {
      sent += k;
    } else if (tc_last_error() != TC_EINTR) {
      PQT_cpi_set_err(10, tc_last_error(), "Send error");
      return -1;
    }
  }
  return 0;
}

int PQT_cpi_receive(int handle, void* buffer, int capacity) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(4, 0, "Bad Handle");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  auto* body = static_cast<unsigned char*>(buffer);
  // The body may be read together with the header, but never more of it than
  // the caller's buffer and the read-ahead can hold.
  int room = body == nullptr ? 0 : std::min(std::max(capacity, 0), static_cast<int>(slot.ahead.size()));

  unsigned char head[3];
  int have = take_ahead(slot, head, 3);
  int body_have = 0;
  while (have < 3) {
    iovec parts[2] = {{head + have, static_cast<size_t>(3 - have)}, {body, static_cast<size_t>(room)}};
    int k = tc_recvv(slot.sock, parts, room > 0 ? 2 : 1, 0);
    if (k <= 0) {
      if (read_failed(k)) continue;
      return -1;
    }
    if (k <= 3 - have) {
      have += k;
    } else {
      body_have = k - (3 - have);
      have = 3;
    }
  }
  int length = head[1] + 256 * head[2];
  bool phase = head[0] != pqw::kFrameMarker;
  if (phase || length > capacity || (length > 0 && body == nullptr)) {
    // What was read of the body stays on the stream.
    keep_ahead(slot, body, body_have);
    if (phase) {
      PQT_cpi_set_err(10, 0, "Message phase error");
    } else {
      PQT_cpi_set_err(5, 0, "Message too long");
    }
    return -1;
  }
  if (body_have == 0) body_have = take_ahead(slot, body, length);
  if (body_have > length) {
    keep_ahead(slot, body + length, body_have - length);
    body_have = length;
  }
  while (body_have < length) {
    int k = tc_recv(slot.sock, body + body_have, length - body_have, 0);
    if (k <= 0) {
      if (read_failed(k)) continue;
      return -1;
    }
    body_have += k;
  }
  return length;
}

int PQT_cpi_disconnect(int handle) {
  if (!valid_handle(handle)) {
    PQT_cpi_set_err(10, 0, "Bad Handle");
    return -1;
  }
  Slot& slot = g_slots[static_cast<size_t>(handle)];
  tc_close(slot.sock);
  slot = Slot{};
  return 0;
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
