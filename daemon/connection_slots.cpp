// The slot rules as one function over a snapshot of the connections.
#include "connection_slots.h"

#include <algorithm>

namespace vd {
namespace {

// The longest-idle logged-in holder that matches, or nullptr.
template <typename Pred>
const SlotHolder* longest_idle(std::span<const SlotHolder> holders, Pred pred) {
  const SlotHolder* best = nullptr;
  // The smallest idle_since is the longest idle; on a tie the strict comparison keeps the earlier
  // holder.
  for (const auto& h : holders)
    if (h.logged_in && pred(h) && (!best || h.idle_since < best->idle_since)) best = &h;
  return best;
}

}  // namespace

// With 512 and 0 this gives a share of 128 and a reserve of 64; with 4 and 10 the share is cut to
// 4 and the reserve is 1. A single slot has no reserve, or remote peers could never connect.
SlotLimits slot_limits(int max_clients, int per_peer) {
  SlotLimits l;
  l.max_clients = std::max(1, max_clients);
  l.per_peer = per_peer > 0 ? std::min(per_peer, l.max_clients) : std::max(1, l.max_clients / 4);
  l.local_reserve = l.max_clients >= 2 ? std::max(1, l.max_clients / 8) : 0;
  return l;
}

SlotDecision place_connection(const SlotLimits& limits, std::span<const SlotHolder> holders,
                              std::string_view peer, bool local) {
  int total = static_cast<int>(holders.size());
  int mine = 0, remote = 0;
  for (const auto& h : holders) {
    if (h.peer == peer) ++mine;
    if (!h.local) ++remote;
  }
  SlotDecision d;
  // The newcomer is not among holders, so reaching the limit already means it does not fit.
  if (mine >= limits.per_peer) {
    // The peer's own share is used up: its own longest-idle connection
    // makes room, nobody else's.
    if (const SlotHolder* v = longest_idle(holders, [&](const SlotHolder& h) { return h.peer == peer; })) {
      d = {true, v->number, "the peer's share of the connections is used up"};
      return d;
    }
    d.why = "the peer holds its share of the connections";
    return d;
  }
  // With 512 slots and 64 reserved, the 449th remote connection is stopped here even while local
  // slots are free.
  if (!local && remote >= limits.max_clients - limits.local_reserve) {
    if (const SlotHolder* v = longest_idle(holders, [](const SlotHolder& h) { return !h.local; })) {
      d = {true, v->number, "the slots of remote peers are used up"};
      return d;
    }
    d.why = "the slots remote peers may take are in use";
    return d;
  }
  if (total >= limits.max_clients) {
    // A local newcomer may displace any logged-in connection, a remote one only another remote.
    auto pred = [&](const SlotHolder& h) { return local || !h.local; };
    if (const SlotHolder* v = longest_idle(holders, pred)) {
      d = {true, v->number, "the connection slots are used up"};
      return d;
    }
    d.why = "every connection slot is in use";
    return d;
  }
  d.admit = true;
  return d;
}

}  // namespace vd
