// The slot rules as one function over a snapshot of the connections.
#include "connection_slots.h"

#include <algorithm>
#include <map>

namespace vd {
namespace {

// The longest-idle logged-in holder that matches, or nullptr.
template <typename Pred>
const SlotHolder* longest_idle(std::span<const SlotHolder> holders, Pred pred) {
  const SlotHolder* best = nullptr;
  for (const auto& h : holders)
    if (h.logged_in && pred(h) && (!best || h.idle_since < best->idle_since)) best = &h;
  return best;
}

// A connection not logged in that matches and is beyond the share of those
// (the newcomer, of peer, counted among them): the longest waiting one of
// the matching peer holding the most. nullptr when all are within it.
template <typename Pred>
const SlotHolder* beyond_share(const SlotLimits& limits, std::span<const SlotHolder> holders,
                               std::string_view peer, Pred pred) {
  int waiting = 1;
  std::map<std::string_view, int> by_peer;
  for (const auto& h : holders)
    if (!h.logged_in) {
      ++waiting;
      ++by_peer[h.peer];
    }
  ++by_peer[peer];
  const SlotHolder* best = nullptr;
  int best_count = 0;
  for (const auto& h : holders) {
    if (h.logged_in || !pred(h)) continue;
    const int n = by_peer[h.peer];
    if (!best || n > best_count || (n == best_count && h.idle_since < best->idle_since)) {
      best = &h;
      best_count = n;
    }
  }
  if (!best || (waiting <= limits.unlogged && best_count <= limits.unlogged_per_peer)) return nullptr;
  return best;
}

}  // namespace

SlotLimits slot_limits(int max_clients, int per_peer) {
  SlotLimits l;
  l.max_clients = std::max(1, max_clients);
  l.per_peer = per_peer > 0 ? std::min(per_peer, l.max_clients) : std::max(1, l.max_clients / 4);
  l.local_reserve = l.max_clients >= 2 ? std::max(1, l.max_clients / 8) : 0;
  l.operator_reserve = l.max_clients >= 16 ? l.max_clients / 16 : 0;
  l.unlogged = std::min(l.max_clients, std::max(16, l.max_clients / 4));
  l.unlogged_per_peer = std::min(l.unlogged, std::max(4, l.unlogged / 8));
  return l;
}

SlotDecision place_connection(const SlotLimits& limits, std::span<const SlotHolder> holders,
                              std::string_view peer, bool local, bool is_operator) {
  int total = static_cast<int>(holders.size());
  int mine = 0, remote = 0;
  for (const auto& h : holders) {
    if (h.peer == peer) ++mine;
    if (!h.local) ++remote;
  }
  SlotDecision d;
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
  // Room among the holders pred allows: a connection not logged in beyond
  // its share, else the longest-idle logged-in one.
  auto room = [&](auto pred, const char* why_logged_in) {
    if (const SlotHolder* v = beyond_share(limits, holders, peer, pred))
      return SlotDecision{true, v->number, "connections that are not logged in hold more than their share"};
    if (const SlotHolder* v = longest_idle(holders, pred))
      return SlotDecision{true, v->number, why_logged_in};
    return SlotDecision{};
  };
  auto may_close = [&](const SlotHolder& h) {
    return (local || !h.local) && (is_operator || !h.is_operator);
  };
  if (!local && remote >= limits.max_clients - limits.local_reserve) {
    d = room([&](const SlotHolder& h) { return !h.local && may_close(h); },
             "the slots of remote peers are used up");
    if (!d.admit) d.why = "the slots remote peers may take are in use";
    return d;
  }
  if (!is_operator && total >= limits.max_clients - limits.operator_reserve) {
    d = room(may_close, total >= limits.max_clients ? "the connection slots are used up"
                                                    : "the slots of non-operators are used up");
    if (!d.admit)
      d.why = total >= limits.max_clients ? "every connection slot is in use"
                                          : "the slots left are kept for operators";
    return d;
  }
  if (total >= limits.max_clients) {
    d = room(may_close, "the connection slots are used up");
    if (!d.admit) d.why = "every connection slot is in use";
    return d;
  }
  d.admit = true;
  return d;
}

}  // namespace vd
