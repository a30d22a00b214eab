// Which peers may talk to the daemon (addresses of this machine always,
// listed workstations and networks besides) and which of them may change
// the node (operators).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

class AccessList {
 public:
  // Adds an address or network ("10.1.2.3", "10.1.0.0/16", "fd00::/8").
  // false when the text is not one.
  bool add(const std::string& net);
  // Adds a remote network whose peers are operators (and admitted).
  bool add_operator(const std::string& net);
  // True when the peer belongs to this machine or to a listed network.
  bool admits(const sockaddr_storage& peer) const;
  // True when the peer's address is this machine's (loopback or an address
  // of one of its interfaces). A link-local or site-local IPv6 address
  // counts only when the connection came in (sin6_scope_id) on the loopback
  // interface or on the interface that owns the address.
  static bool is_local(const sockaddr_storage& peer);
  // True when the peer lies in a network added with add_operator.
  bool operator_network(const sockaddr_storage& peer) const;
  // The networks as the start-up log line shows them: "10.0.0.0/8, ::1/128".
  std::string describe(bool operators) const;
  // The peer's address as text ("127.0.0.1", "::1").
  static std::string text(const sockaddr_storage& peer);

 private:
  struct Net {
    bool v6;
    std::array<std::uint8_t, 16> addr;
    int prefix;
    bool operators;
  };
  bool add_net(const std::string& net, bool operators);
  static bool in_net(const sockaddr_storage& peer, const Net& n);
  std::vector<Net> nets_;
};

// The status an operator-only request (the request table's Sender::kOperator
// rows) answers to a peer that is not an operator: -1, which the console
// reports as each of those requests' failure.
inline constexpr int kOperatorRefusal = -1;

// True when only operators may send request code.
bool operator_only(int code);

// Who the operators are: root, the daemon's user, members of the operator
// group (local peers, by the user the kernel names), and peers of the
// operator networks (remote peers).
class OperatorRules {
 public:
  // group: the operator group's name (default "plotadm"); its id comes from
  // the user database (re-read when /etc/group changes), and no one is a
  // member while the group does not exist. daemon_user
  // kProcessUser: whichever user the process runs as when asked.
  static constexpr uid_t kProcessUser = static_cast<uid_t>(-1);
  OperatorRules(uid_t daemon_user, std::string group);
  const std::string& group() const { return group_; }
  bool group_exists() const;
  // True when the local user uid is an operator.
  bool local_user(uid_t uid) const;
  // For tests: the group's id and the ids of a user's groups, without the
  // system's user database.
  OperatorRules(uid_t daemon_user, std::string group, std::optional<gid_t> gid);
  bool member(uid_t uid, std::span<const gid_t> groups) const;
  uid_t daemon_user() const;

 private:
  uid_t daemon_user_;
  std::optional<gid_t> group_id() const;
  std::string group_;
  std::optional<gid_t> gid_;  // the tests' fixed group id
  bool from_db_ = false;      // the id comes from the user database
};

// A user's name for log lines: "alice (uid 1000)", else "uid N".
std::string user_text(uid_t uid);
// The account name alone ("alice"); "" when the id has no account.
std::string account_name(uid_t uid);

}  // namespace vd
