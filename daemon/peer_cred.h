// The user behind a TCP connection from this machine, as the kernel knows
// it: the owner of the peer's socket, found by the connection's addresses.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace vd {

// Where the answer came from, for the log.
enum class PeerCredSource { kSockDiag, kProcNet };

struct PeerCred {
  uid_t uid = 0;
  PeerCredSource source = PeerCredSource::kSockDiag;
};

// The user owning the socket at the other end of the accepted connection
// fd, whose peer is on this machine: asked of the kernel's socket
// diagnostics (inet_diag) by the four addresses, else looked up in
// /proc/net/tcp and tcp6. nullopt when neither finds it (why says what
// failed).
std::optional<PeerCred> local_peer_user(int fd, std::string& why);

// The same for explicit addresses: local is this end's address, peer the
// other end's (the socket looked up is the one bound to peer).
std::optional<PeerCred> local_peer_user(const sockaddr_storage& local, const sockaddr_storage& peer,
                                        std::string& why);

// Only the /proc/net fallback (for tests and machines without diagnostics).
std::optional<PeerCred> peer_user_from_proc(const sockaddr_storage& local, const sockaddr_storage& peer,
                                            std::string& why);

}  // namespace vd
