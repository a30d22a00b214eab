// The connection side's copies for the HTTP view: the logged-in users and
// the plot port's request counters.
#include "server.h"
#include "server_conn.h"
#include "snapshot.h"
#include "wire/protocol.h"

namespace vd {

std::vector<UserSnapshot> Server::users() {
  std::vector<UserSnapshot> out;
  std::lock_guard lk(conns_mu_);
  for (const auto& [n, c] : conns_)
    if (c->logged_in) out.push_back({c->host, c->kind, c->activity});
  return out;
}

PlotRequestCounters Server::request_counters() const {
  PlotRequestCounters out;
  for (std::size_t code = 0; code < request_counts_.size(); ++code) {
    const std::uint64_t n = request_counts_[code].load(std::memory_order_relaxed);
    if (n == 0) continue;
    const pqw::RequestRow* row = pqw::find_request(static_cast<int>(code));
    out.by_code.push_back({static_cast<int>(code), row ? std::string_view(row->name) : "unknown", n});
  }
  out.latency = request_latency_.counts();
  return out;
}

}  // namespace vd
