// The HTTP listener's connections below the library: the bounded stream
// and the early answers.
#include "http_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access.h"

namespace vd {
namespace {

// The address of our end when local is true, else of the peer. A failed call, as when the peer has
// already gone, gives "?".
std::string peer_text(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? AccessList::text(ss) : "?";
}

// Ports are stored in network byte order, hence ntohs. A failed call or another address family
// gives -1.
int port_of(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

}  // namespace

// Builds a whole answer without the library. extra_header must be empty or complete lines ending
// in CRLF, as it is placed straight among the headers. For 408 "Request Timeout" the body is 20
// bytes with its newline.
std::string plain_response(int code, std::string_view reason, std::string_view extra_header) {
  std::string body = std::to_string(code) + " " + std::string(reason) + "\n";
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& h : kSecurityHeaders) r += std::string(h[0]) + ": " + h[1] + "\r\n";
  r += extra_header;
  r += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// Bare line feeds count as well as CRLF. The end mark can be split between two reads, so pass the
// bytes received so far, not just the newest piece.
bool head_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  // Bytes already received are handed out first; a read may return fewer than size and does not go
  // on to the socket in the same call.
  if (pos_ < buf_.size()) {
    std::size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  return recv_some(ptr, size);
}

// Returns size or -1; after a -1 part of the data may already be sent.
ssize_t ConnStream::write(const char* ptr, size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait(POLLOUT)) return -1;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_text(fd_, false);
  port = port_of(fd_, false);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = peer_text(fd_, true);
  port = port_of(fd_, true);
}

bool ConnStream::wait(short events) const {
  while (!stopping_.load()) {
    // Measured against a fixed deadline, so many short waits cannot add up to more time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - HttpClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    // Sleeps at most 100 ms at a time so that stopping_ is noticed soon: 5000 ms left polls for
    // 100, 30 ms left for 30.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// Returns 0 when the peer has closed its side, and -1 on an error, a passed deadline or a stop.
ssize_t ConnStream::recv_some(char* ptr, std::size_t size) {
  if (!wait(POLLIN)) return -1;
  ssize_t n;
  do n = ::recv(fd_, ptr, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace vd
