// Peer admission: loopback and this machine's own addresses, plus --allow
// and --allow-operator; who among the peers is an operator.
#include "access.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "user_db.h"
#include "wire/protocol.h"

namespace vd {
namespace {

// Normalises a peer to (is_v6, 16 bytes); IPv4-mapped IPv6 becomes IPv4.
bool peer_bytes(const sockaddr* sa, bool& v6, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.data(), &s4->sin_addr, 4);
    v6 = false;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      std::memcpy(out.data(), s6->sin6_addr.s6_addr + 12, 4);
      v6 = false;
    } else {
      std::memcpy(out.data(), s6->sin6_addr.s6_addr, 16);
      v6 = true;
    }
    return true;
  }
  return false;
}

bool prefix_match(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool AccessList::add(const std::string& net) { return add_net(net, false); }

bool AccessList::add_operator(const std::string& net) { return add_net(net, true); }

bool AccessList::add_net(const std::string& net, bool operators) {
  std::string addr = net;
  int prefix = -1;
  if (auto slash = net.find('/'); slash != std::string::npos) {
    addr = net.substr(0, slash);
    std::string p = net.substr(slash + 1);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::atoi(p.c_str());
  }
  Net n{};
  n.operators = operators;
  if (inet_pton(AF_INET, addr.c_str(), n.addr.data()) == 1) {
    n.v6 = false;
    if (prefix > 32) return false;
    n.prefix = prefix < 0 ? 32 : prefix;
  } else if (inet_pton(AF_INET6, addr.c_str(), n.addr.data()) == 1) {
    n.v6 = true;
    if (prefix > 128) return false;
    n.prefix = prefix < 0 ? 128 : prefix;
  } else {
    return false;
  }
  nets_.push_back(n);
  return true;
}

bool AccessList::in_net(const sockaddr_storage& peer, const Net& n) {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};
  if (!peer_bytes(reinterpret_cast<const sockaddr*>(&peer), v6, b)) return false;
  return n.v6 == v6 && prefix_match(b.data(), n.addr.data(), n.prefix);
}

bool AccessList::admits(const sockaddr_storage& peer) const {
  for (const auto& n : nets_)
    if (in_net(peer, n)) return true;
  return is_local(peer);
}

bool AccessList::operator_network(const sockaddr_storage& peer) const {
  for (const auto& n : nets_)
    if (n.operators && in_net(peer, n)) return true;
  return false;
}

bool AccessList::is_local(const sockaddr_storage& peer) {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};
  if (!peer_bytes(reinterpret_cast<const sockaddr*>(&peer), v6, b)) return false;
  if (!v6 && b[0] == 127) return true;
  static const std::uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 && std::memcmp(b.data(), kLoop6, 16) == 0) return true;
  // A link-local (or site-local) address is unique only on its link: any
  // peer on another link may send from a copy of ours. Such a peer is this
  // machine only when the connection came in on the loopback interface or
  // on the interface that owns the address (the kernel's scope id names the
  // interface it came in on). A copy of the owning interface's address sent
  // from outside never gets the handshake's answer, which stays on this
  // machine.
  const bool scoped = v6 && b[0] == 0xfe && (b[1] & 0x80) != 0;  // fe80::/10 and fec0::/10
  const unsigned arrived = scoped ? reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_scope_id : 0;
  // An address of one of this machine's interfaces is this machine.
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool local = false;
  for (ifaddrs* i = ifs; i && !local; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    bool iv6 = false;
    std::array<std::uint8_t, 16> ib{};
    if (!peer_bytes(i->ifa_addr, iv6, ib) || iv6 != v6 || ib != b) continue;
    if (!scoped) {
      local = true;
      continue;
    }
    const unsigned owner = if_nametoindex(i->ifa_name);
    local = arrived != 0 && arrived == owner;
  }
  if (scoped && !local && arrived != 0) {
    // Came in on the loopback interface: from this machine, whatever the
    // address.
    for (ifaddrs* i = ifs; i && !local; i = i->ifa_next)
      if ((i->ifa_flags & IFF_LOOPBACK) && if_nametoindex(i->ifa_name) == arrived) local = true;
  }
  freeifaddrs(ifs);
  return local;
}

std::string AccessList::describe(bool operators) const {
  std::string out;
  for (const auto& n : nets_) {
    if (n.operators != operators) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.addr.data(), buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += std::string(buf) + "/" + std::to_string(n.prefix);
  }
  return out;
}

std::string AccessList::text(const sockaddr_storage& peer) {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};
  if (!peer_bytes(reinterpret_cast<const sockaddr*>(&peer), v6, b)) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

bool operator_only(int code) {
  const pqw::RequestRow* r = pqw::find_request(code);
  return r && r->sender == pqw::Sender::kOperator;
}

OperatorRules::OperatorRules(uid_t daemon_user, std::string group)
    : daemon_user_(daemon_user), group_(std::move(group)), from_db_(true) {}

OperatorRules::OperatorRules(uid_t daemon_user, std::string group, std::optional<gid_t> gid)
    : daemon_user_(daemon_user), group_(std::move(group)), gid_(gid) {}

std::optional<gid_t> OperatorRules::group_id() const {
  return from_db_ ? UserDb::system().group_id(group_) : gid_;
}

bool OperatorRules::group_exists() const { return group_id().has_value(); }

uid_t OperatorRules::daemon_user() const { return daemon_user_ == kProcessUser ? geteuid() : daemon_user_; }

bool OperatorRules::member(uid_t uid, std::span<const gid_t> groups) const {
  if (uid == 0 || uid == daemon_user()) return true;
  const std::optional<gid_t> gid = group_id();
  if (!gid) return false;
  for (gid_t g : groups)
    if (g == *gid) return true;
  return false;
}

bool OperatorRules::local_user(uid_t uid) const {
  if (uid == 0 || uid == daemon_user()) return true;
  const UserEntry u = UserDb::system().user(uid);
  return u.known && member(uid, u.groups);
}

std::string user_text(uid_t uid) {
  const std::string name = account_name(uid);
  return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

std::string account_name(uid_t uid) {
  const UserEntry u = UserDb::system().user(uid);
  return u.known ? u.name : "";
}

}  // namespace vd
