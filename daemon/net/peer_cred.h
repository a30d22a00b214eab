// The user behind a TCP connection from this machine, as the kernel knows
// it: the owner of the peer's socket, found by the connection's addresses.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vd {

// Where the answer came from, for the log.
enum class PeerCredSource { kSockDiag, kProcNet };

struct PeerCred {
  uid_t uid = 0;
  PeerCredSource source = PeerCredSource::kSockDiag;
};

// What the kernel said about the peer's socket: its TCP state (TCP_*), the
// inode of the socket's file (0 when no process holds it any more) and the
// owner it reports.
struct PeerSocketAnswer {
  int state = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;
  PeerCredSource source = PeerCredSource::kSockDiag;
};

// The peer's user when the answer proves it: the socket is ESTABLISHED and
// still a process's open file (inode not 0). A socket that has been closed
// (FIN_WAIT, TIME_WAIT and the rest, which the kernel reports as owned by
// uid 0) names nobody: nullopt, why says its state.
std::optional<PeerCred> peer_cred_from_answer(const PeerSocketAnswer& answer, std::string& why);

// The user owning the socket at the other end of the accepted connection
// fd, whose peer is on this machine: asked of the kernel's socket
// diagnostics (inet_diag) by the four addresses, else looked up in
// /proc/net/tcp and tcp6, either answer taken only under
// peer_cred_from_answer's rule. Ask right after accept, before reading any
// request: a peer that has closed its end by then is "user unknown".
// nullopt when the user is not proven (why says what failed).
std::optional<PeerCred> local_peer_user(int fd, std::string& why);

// The same for explicit addresses: local is this end's address, peer the
// other end's (the socket looked up is the one bound to peer).
std::optional<PeerCred> local_peer_user(const sockaddr_storage& local, const sockaddr_storage& peer,
                                        std::string& why);

// Only the /proc/net fallback (for tests and machines without diagnostics).
std::optional<PeerCred> peer_user_from_proc(const sockaddr_storage& local, const sockaddr_storage& peer,
                                            std::string& why);

}  // namespace vd
