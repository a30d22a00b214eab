// Peer users of local TCP connections: one inet_diag request for the exact
// socket, with the /proc/net tables as a fallback.
#include "peer_cred.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace vd {
namespace {

constexpr int kDiagTimeoutMs = 1000;

// An address as the kernel's tables hold it: family, 16 address bytes in
// network order (IPv4 in the first 4), port in host order. IPv4-mapped IPv6
// becomes IPv4.
struct Endpoint {
  int family = 0;
  std::uint8_t addr[16] = {};
  std::uint16_t port = 0;
};

bool endpoint(const sockaddr_storage& ss, Endpoint& e) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = AF_INET;
    std::memcpy(e.addr, &s->sin_addr, 4);
    e.port = ntohs(s->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = ntohs(s->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.addr, s->sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, s->sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

// As IPv4-mapped IPv6: a client on a dual-stack socket shows up this way.
Endpoint mapped(const Endpoint& e) {
  Endpoint m = e;
  m.family = AF_INET6;
  std::memset(m.addr, 0, 16);
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(m.addr + 12, e.addr, 4);
  return m;
}

// Asks for the one socket bound to `sock` and connected to `remote`, in
// whatever state, so that a closed one is told apart from a missing one.
// 1 found (answer set), 0 not there, -1 the diagnostics could not be asked.
int diag_lookup(const Endpoint& sock, const Endpoint& remote, PeerSocketAnswer& answer, std::string& why) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    why = std::string("socket diagnostics unavailable: ") + strerror(errno);
    return -1;
  }
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(sock.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(sock.port);
  msg.req.id.idiag_dport = htons(remote.port);
  std::memcpy(msg.req.id.idiag_src, sock.addr, 16);
  std::memcpy(msg.req.id.idiag_dst, remote.addr, 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    why = std::string("socket diagnostics request failed: ") + strerror(errno);
    close(nl);
    return -1;
  }
  alignas(nlmsghdr) char buf[8192];
  pollfd pf{nl, POLLIN, 0};
  if (poll(&pf, 1, kDiagTimeoutMs) <= 0) {
    why = "socket diagnostics did not answer";
    close(nl);
    return -1;
  }
  ssize_t n = recv(nl, buf, sizeof buf, 0);
  close(nl);
  if (n < 0) {
    why = std::string("socket diagnostics answer failed: ") + strerror(errno);
    return -1;
  }
  int len = static_cast<int>(n);
  // The C library's NLMSG_OK compares the header's unsigned length with the
  // signed remainder; len stays signed so that NLMSG_NEXT cannot wrap it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return 0;
      why = std::string("socket diagnostics refused: ") + strerror(-e->error);
      return -1;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      answer = {m->idiag_state, m->idiag_inode, m->idiag_uid, PeerCredSource::kSockDiag};
      return 1;
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
  }
#pragma GCC diagnostic pop
  why = "socket diagnostics gave no answer for the connection";
  return result;
}

// One /proc/net/tcp line: "sl local rem st tx:rx tr:tm retr uid ...", the
// addresses as hex of the 32-bit words in host order, ports as hex.
bool parse_hex_addr(const char* s, int family, std::uint8_t* out, std::uint16_t& port) {
  const std::ptrdiff_t words = family == AF_INET ? 1 : 4;
  for (std::ptrdiff_t w = 0; w < words; ++w) {
    unsigned v = 0;
    if (sscanf(s + w * 8, "%8x", &v) != 1) return false;
    std::memcpy(out + w * 4, &v, 4);
  }
  const char* colon = s + words * 8;
  unsigned p = 0;
  if (*colon != ':' || sscanf(colon + 1, "%4x", &p) != 1) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

int proc_lookup(const char* table, const Endpoint& sock, const Endpoint& remote, PeerSocketAnswer& answer) {
  FILE* f = fopen(table, "re");
  if (!f) return -1;
  char line[512];
  int found = 0;
  const std::size_t alen = sock.family == AF_INET ? 4 : 16;
  if (!fgets(line, sizeof line, f)) {
    fclose(f);
    return 0;
  }
  while (!found && fgets(line, sizeof line, f)) {
    char local[64], rem[64];
    unsigned st = 0;
    unsigned long owner = 0, inode = 0;
    if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %lu %*d %lu", local, rem, &st, &owner, &inode) != 5)
      continue;
    Endpoint a, b;
    if (!parse_hex_addr(local, sock.family, a.addr, a.port) ||
        !parse_hex_addr(rem, sock.family, b.addr, b.port))
      continue;
    if (a.port == sock.port && b.port == remote.port && std::memcmp(a.addr, sock.addr, alen) == 0 &&
        std::memcmp(b.addr, remote.addr, alen) == 0) {
      answer = {static_cast<int>(st), inode, static_cast<uid_t>(owner), PeerCredSource::kProcNet};
      found = 1;
    }
  }
  fclose(f);
  return found;
}

// Both addresses as endpoints; false (why set) for anything but TCP/IP.
bool endpoints(const sockaddr_storage& local, const sockaddr_storage& peer, Endpoint& us, Endpoint& them,
               std::string& why) {
  if (endpoint(local, us) && endpoint(peer, them)) return true;
  why = "not a TCP/IP connection";
  return false;
}

// The peer socket's owner from /proc/net/tcp and tcp6: the socket bound to
// the peer's address and connected to ours.
std::optional<PeerCred> proc_user(const Endpoint& us, const Endpoint& them, std::string& why) {
  PeerSocketAnswer answer;
  if ((them.family == AF_INET && (proc_lookup("/proc/net/tcp", them, us, answer) == 1 ||
                                  proc_lookup("/proc/net/tcp6", mapped(them), mapped(us), answer) == 1)) ||
      (them.family == AF_INET6 && proc_lookup("/proc/net/tcp6", them, us, answer) == 1))
    return peer_cred_from_answer(answer, why);
  why = "the peer's socket is not in /proc/net/tcp or tcp6";
  return std::nullopt;
}

const char* tcp_state_name(int state) {
  static constexpr const char* kNames[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                           "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                           "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  return state > 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "unknown";
}

}  // namespace

std::optional<PeerCred> peer_cred_from_answer(const PeerSocketAnswer& answer, std::string& why) {
  if (answer.state != TCP_ESTABLISHED) {
    why = std::string("the peer's socket is in state ") + tcp_state_name(answer.state) +
          ", no longer a process's";
    return std::nullopt;
  }
  if (answer.inode == 0) {
    why = "the peer's socket is no process's open file (inode 0)";
    return std::nullopt;
  }
  return PeerCred{answer.uid, answer.source};
}

std::optional<PeerCred> peer_user_from_proc(const sockaddr_storage& local, const sockaddr_storage& peer,
                                            std::string& why) {
  Endpoint us, them;
  if (!endpoints(local, peer, us, them, why)) return std::nullopt;
  return proc_user(us, them, why);
}

std::optional<PeerCred> local_peer_user(const sockaddr_storage& local, const sockaddr_storage& peer,
                                        std::string& why) {
  Endpoint us, them;
  if (!endpoints(local, peer, us, them, why)) return std::nullopt;
  PeerSocketAnswer answer;
  std::string diag_why;
  int r = diag_lookup(them, us, answer, diag_why);
  if (r == 0 && them.family == AF_INET) r = diag_lookup(mapped(them), mapped(us), answer, diag_why);
  // The kernel's answer is final: a closed socket is not asked again of /proc.
  if (r == 1) return peer_cred_from_answer(answer, why);
  std::string proc_why;
  if (auto c = proc_user(us, them, proc_why)) return c;
  why = (diag_why.empty() ? std::string("socket diagnostics do not know the peer's socket") : diag_why) +
        "; " + proc_why;
  return std::nullopt;
}

std::optional<PeerCred> local_peer_user(int fd, std::string& why) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    why = std::string("cannot read the connection's addresses: ") + strerror(errno);
    return std::nullopt;
  }
  return local_peer_user(local, peer, why);
}

}  // namespace vd
