// Which peers may talk to the daemon: addresses of this machine always,
// listed workstations and networks besides.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vd {

class AccessList {
 public:
  // Adds an address or network ("10.1.2.3", "10.1.0.0/16", "fd00::/8").
  // false when the text is not one.
  bool add(const std::string& net);
  // True when the peer belongs to this machine or to a listed network.
  bool admits(const sockaddr_storage& peer) const;
  // The peer's address as text ("127.0.0.1", "::1").
  static std::string text(const sockaddr_storage& peer);

 private:
  struct Net {
    bool v6;
    std::array<std::uint8_t, 16> addr;
    int prefix;
  };
  std::vector<Net> nets_;
};

}  // namespace vd
