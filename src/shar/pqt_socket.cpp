// The socket layer of the transport: thin POSIX socket calls whose failures
// are kept as socket error numbers (errno mapped by meaning), and the texts
// of those numbers.
#include "shar/pqt_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Turns each failure of a POSIX socket or lookup call into a -1 result plus a number left in
// g_last_error. That number comes from errno through kErrnoMap, or is set directly where errno
// does not carry the reason, as for lookups and timeouts. A caller reads it with tc_last_error and
// gets its wording from Tcl_wsa_strerror. Apart from tc_init, a successful call leaves the old
// number in place, so it has meaning only right after a failure. Service lookups go through a
// small table, guarded by a mutex, before the system's database is read.
int g_last_error = 0;

// Must be the first thing done after the failed call, since another library call in between may
// overwrite errno. The fixed -1 lets a wrapper fail in a single return statement.
int fail_errno() {
  g_last_error = tc_map_errno(errno);
  return -1;
}

// Two err values may share a code (EMFILE and ENFILE both give 10024), so a code cannot be turned
// back into its errno.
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

// Searched by number, so the order of the rows is free. Some rows (10067, 10091 to 10093, 10101)
// have no errno leading to them in kErrnoMap and serve only a number that comes from elsewhere.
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
}  // namespace

// A value without a row passes through, so ENOENT (2 on Linux) stays 2. Linux errno values lie far
// below 10000 and cannot be mistaken for a mapped number.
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
    // Called only to fill g_last_error; its -1 is dropped because tc_init returns the error number
    // itself.
    fail_errno();
    return g_last_error;
  }
  ::close(s);
  // Clears what an earlier failure left, so tc_last_error gives 0 after a good start.
  g_last_error = 0;
  return 0;
}

int tc_socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec, which would
  // otherwise hold the connection open after tc_close.
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail_errno();
  // On Linux the type may carry flags such as SOCK_NONBLOCK above its low four bits; the mask
  // compares the kind of socket alone.
  if ((type & 0xF) == SOCK_STREAM) {
    // Switches off the delay that gathers small writes, so a short message leaves at once. The
    // result is ignored because the socket works without the option.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return s;
}

int tc_connect(int s, const sockaddr* address, socklen_t length) {
  // On a non-blocking socket a connect still under way also arrives here as a failure, with
  // EINPROGRESS mapped to 10036.
  int r = ::connect(s, address, length);
  return r < 0 ? fail_errno() : r;
}

int tc_send(int s, const void* bytes, int count, int flags) {
  // A negative count becomes 0, since the cast to size_t would make it an enormous length. The
  // call may take fewer bytes than asked, so the caller has to compare the result with count.
  ssize_t r = ::send(s, bytes, static_cast<size_t>(count < 0 ? 0 : count), flags | MSG_NOSIGNAL);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_recv(int s, void* buffer, int count, int flags) {
  // A result of 0 for a non-zero count on a stream means the peer has finished sending. It is not
  // a failure, so g_last_error keeps its old value.
  ssize_t r = ::recv(s, buffer, static_cast<size_t>(count < 0 ? 0 : count), flags);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_recvv(int s, iovec* parts, int count, int flags) {
  // count is the number of parts, not bytes. The parts are filled in order, and the result is the
  // total over them, so after a short receive the caller works out in which part it ended.
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = static_cast<size_t>(count < 0 ? 0 : count);
  ssize_t r = ::recvmsg(s, &m, flags);
  return r < 0 ? fail_errno() : static_cast<int>(r);
}

int tc_close(int s) {
  // On Linux the descriptor is gone even when close reports an error, so a failed call must not be
  // repeated: the number may already belong to another file.
  int r = ::close(s);
  return r < 0 ? fail_errno() : r;
}

int tc_poll(int s, bool out, int timeout_ms) {
  pollfd p{s, static_cast<short>(out ? POLLOUT : POLLIN), 0};
  // poll takes a negative timeout as waiting for ever; raising it to 0 turns a deadline already
  // passed into a check that returns at once.
  int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) return fail_errno();
  // Running out of time is no error to poll and sets no errno, so the timeout number is stored by
  // hand.
  if (r == 0) {
    g_last_error = 10060;
    return 0;
  }
  // revents is not examined: an error or hang-up also ends the wait, and the send or receive that
  // follows brings it to light.
  return 1;
}

int tc_ipv6_literal(const char* name, in6_addr* address) {
  if (name == nullptr || address == nullptr) return -1;
  // inet_pton gives 0 for malformed text and a negative value for an unsupported family; both
  // become -1. g_last_error is left alone.
  return ::inet_pton(AF_INET6, name, address) == 1 ? 0 : -1;
}

int tc_gethostbyname(const char* name, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    // getaddrinfo returns its own codes, not errno values, so they are translated here; errno
    // counts only for EAI_SYSTEM. No list exists on this path, so nothing is freed.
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
    // The length is checked before the cast. The first match is copied out, because the list is
    // freed before the function returns.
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

namespace {

// Services looked up during the run, found or not: the database does not
// change while the program runs, and every connection asks for the same
// entry again.
struct KnownService {
  char service[64];
  char protocol[16];
  // 0 or -1 as the lookup returned it, so a failure is remembered too.
  int result;
  // In network byte order; 0 when the service was not found.
  uint16_t port;
};
constexpr int kKnownServices = 8;
KnownService g_services[kKnownServices];
// Rows below this count are complete and are neither changed nor removed afterwards.
// g_services_mutex guards both the rows and the count.
int g_service_count = 0;
std::mutex g_services_mutex;

// The strict comparison leaves room for the NUL: 63 characters fit a 64-byte field. Null is
// refused, which keeps it away from strcmp.
bool fits(const char* text, std::size_t capacity) { return text != nullptr && std::strlen(text) < capacity; }

}  // namespace

// Searches the table, then reads the database with the mutex released, so a slow read does not
// hold up other threads, and locks again to store the answer. Names that fail fits skip both table
// steps.
int tc_getservbyname(const char* service, const char* protocol, uint16_t* port) {
  const bool keep =
      fits(service, sizeof KnownService::service) && fits(protocol, sizeof KnownService::protocol);
  if (keep) {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    for (int i = 0; i < g_service_count; ++i) {
      const KnownService& k = g_services[i];
      if (std::strcmp(k.service, service) != 0 || std::strcmp(k.protocol, protocol) != 0) continue;
      // Repeats the remembered failure with the same error number a fresh lookup would leave.
      if (k.result != 0) {
        g_last_error = TC_NO_DATA;
        return -1;
      }
      *port = k.port;
      return 0;
    }
  }
  uint16_t found = 0;
  const int result = tc_getservbyname_uncached(service, protocol, &found);
  if (result == 0) *port = found;
  if (keep) {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    // Two threads that miss together may each add a row; the search stops at the first, and both
    // hold an answer to the same question. Once the table is full, further services are read from
    // the database on every call.
    if (g_service_count < kKnownServices) {
      KnownService& k = g_services[g_service_count++];
      std::snprintf(k.service, sizeof k.service, "%s", service);
      std::snprintf(k.protocol, sizeof k.protocol, "%s", protocol);
      k.result = result;
      k.port = found;
    }
  }
  return result;
}

// A missing entry shows as a null result with return code 0, while a non-zero code is a failed
// read; both end as TC_NO_DATA. The port keeps its network byte order: TCP port 2365 (0x093D)
// reads as 15625 (0x3D09) on a little-endian machine.
int tc_getservbyname_uncached(const char* service, const char* protocol, uint16_t* port) {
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

const char* Tcl_wsa_strerror(int number) {
  for (const WsaText& t : kWsaTexts) {
    if (t.code == number) return t.text;
  }
  // The system's text, kept in a buffer of our own: strerror's may be
  // replaced by the next call.
  static thread_local char text[128];
  // This form of strerror_r may return a fixed string and leave the buffer untouched, so such a
  // text is copied in. The pointer returned stays good until the same thread asks for another
  // number outside the table.
  const char* t = ::strerror_r(number, text, sizeof text);
  if (t != text) std::snprintf(text, sizeof text, "%s", t);
  return text;
}
