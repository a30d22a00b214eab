// Fair shares of the connection slots: each peer (a local user, a remote
// address) holds at most a share, local peers keep a reserve remote peers
// cannot take, and when slots run short the longest-idle logged-in
// connection goes first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vd {

struct SlotLimits {
  int max_clients = 512;   // connections in all
  int per_peer = 128;      // connections one peer may hold
  int local_reserve = 64;  // slots only local peers may take
};

// The limits for max_clients connections and a share of per_peer (0: a
// quarter of max_clients). The local reserve is an eighth, at least one
// slot when there are two or more.
SlotLimits slot_limits(int max_clients, int per_peer);

// A connection holding a slot.
struct SlotHolder {
  int number = 0;      // connection number
  std::string peer;    // the peer's key: "uid N" for a local user, the address for a remote one
  bool local = false;  // the peer is on this machine
  bool logged_in = false;
  std::int64_t idle_since = 0;  // when it last sent a request (any monotonic unit)
};

struct SlotDecision {
  bool admit = false;
  int evict = 0;         // connection to close for the newcomer, 0 none
  const char* why = "";  // when refused, or why a connection is closed
};

// Where a new connection of peer (local or not) goes among holders: admitted,
// admitted once connection `evict` is closed, or refused. Only logged-in
// connections are closed (those not logged in end at the login timeout); a
// remote newcomer closes only remote connections.
SlotDecision place_connection(const SlotLimits& limits, std::span<const SlotHolder> holders,
                              std::string_view peer, bool local);

}  // namespace vd
