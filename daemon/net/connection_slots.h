// Fair shares of the connection slots: each peer (a local user, a remote
// address) holds at most a share, local peers keep a reserve remote peers
// cannot take, operators a reserve of their own, connections that have not
// logged in a small share, and when slots run short the connections beyond
// that share go first, then the longest-idle logged-in one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "settings.h"

namespace vd {

struct SlotLimits {
  int max_clients = kDefaultMaxClients;  // connections in all
  int per_peer = 128;                    // connections one peer may hold
  int local_reserve = 64;                // slots only local peers may take
  int operator_reserve = 32;             // slots only operators may take
  int unlogged = 128;                    // connections not logged in, in all, before they give way
  int unlogged_per_peer = 16;            // connections not logged in of one peer, before they give way
};

// The limits for max_clients connections and a share of per_peer (0: a
// quarter of max_clients). The local reserve is an eighth, at least one
// slot when there are two or more; the operator reserve a sixteenth from 16
// slots on. Connections not logged in have a quarter of the slots (at least
// 16, at most all), each peer an eighth of that (at least 4).
SlotLimits slot_limits(int max_clients, int per_peer);

// A connection holding a slot.
struct SlotHolder {
  int number = 0;      // connection number
  std::string peer;    // the peer's key: "uid N" for a local user, the address for a remote one
  bool local = false;  // the peer is on this machine
  bool logged_in = false;
  // Logged in: when it last sent a request; not logged in: since when it is
  // not (accept, or its logout). Any monotonic unit.
  std::int64_t idle_since = 0;
  bool is_operator = false;
};

struct SlotDecision {
  bool admit = false;
  int evict = 0;         // connection to close for the newcomer, 0 none
  const char* why = "";  // when refused, or why a connection is closed
};

// Where a new connection (not logged in yet) of peer goes among holders:
// admitted, admitted once connection `evict` is closed, or refused.
//  - A peer at its share closes its own longest-idle logged-in connection,
//    else it is refused.
//  - A remote newcomer may take neither the local reserve nor close a local
//    connection; one that is not an operator neither takes the operator
//    reserve nor closes an operator's connection.
//  - When the newcomer finds no room, connections not logged in beyond
//    their share (in all, or of one peer) give way first: the longest
//    waiting one of the peer holding the most. Then the longest-idle
//    logged-in connection. Only when neither may go is it refused.
SlotDecision place_connection(const SlotLimits& limits, std::span<const SlotHolder> holders,
                              std::string_view peer, bool local, bool is_operator = false);

}  // namespace vd
