// Readiness and stop notices to the service manager (systemd's notify
// protocol), sent only when NOTIFY_SOCKET is set.
#pragma once

#include <string>
#include <string_view>

namespace vd {

// "READY=1" with the main pid and a status line naming the port.
void notify_ready(int port);
// "STOPPING=1".
void notify_stopping();

// Sends text as one datagram to the notify socket address (a path, or an
// abstract name written with a leading '@'). False with the reason in err.
// The sender used when the daemon is built without libsystemd.
bool notify_send(std::string_view socket_address, std::string_view text, std::string& err);

}  // namespace vd
