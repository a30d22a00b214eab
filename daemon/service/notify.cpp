// Service manager notices: through libsystemd's sd_notify when the build has
// it, else the same datagram sent here.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef VK_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "log.h"

namespace vd {
namespace {

// Does nothing when NOTIFY_SOCKET is unset or empty. A failed send is only logged, so start-up and
// shutdown carry on without it.
void notify(const std::string& text) {
  const char* addr = getenv("NOTIFY_SOCKET");
  if (!addr || !*addr) return;
#ifdef VK_HAVE_LIBSYSTEMD
  // The 0 keeps NOTIFY_SOCKET in the environment, so the later stopping notice still finds it.
  const int rc = sd_notify(0, text.c_str());
  if (rc < 0) VD_WARN("notify", "cannot notify the service manager: %s", strerror(-rc));
#else
  std::string err;
  if (!notify_send(addr, text, err)) VD_WARN("notify", "cannot notify the service manager: %s", err.c_str());
#endif
}

}  // namespace

bool notify_send(std::string_view socket_address, std::string_view text, std::string& err) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A lone '/' or '@' names no socket, and the strict upper bound leaves a zero byte after the
  // longest path.
  if (socket_address.size() < 2 || socket_address.size() >= sizeof sa.sun_path ||
      (socket_address[0] != '/' && socket_address[0] != '@')) {
    err = "unusable notify socket address";
    return false;
  }
  memcpy(sa.sun_path, socket_address.data(), socket_address.size());
  // Linux marks an abstract socket name by a leading zero byte.
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  // Abstract names count every byte up to this length, so sizeof sa would name another socket;
  // "@abc" adds 4 to the offset.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_address.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = strerror(errno);
    return false;
  }
  ssize_t n;
  do {
    n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    err = n < 0 ? strerror(saved) : "short send";
    return false;
  }
  return true;
}

// MAINPID matters after detaching, when two forks have changed the process id.
void notify_ready(int port) {
  notify("READY=1\nMAINPID=" + std::to_string(getpid()) + "\nSTATUS=listening on port " +
         std::to_string(port));
}

void notify_stopping() { notify("STOPPING=1"); }

}  // namespace vd
