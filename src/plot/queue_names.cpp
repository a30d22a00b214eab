// Queue names for completion: a read-only queue walk on a connection of its
// own, every step (name lookup, connect, each frame) held to one deadline.
#include "plot/queue_names.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shar/pq_records.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "wire/frame.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, 0 when it has passed.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A socket closed on destruction.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = left_ms(deadline);
    if (ms == 0) return false;
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_all(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The port field of the socket address, as the console's transport makes
// it from a port text: a number's low 16 bits unconverted, else a service.
std::optional<uint16_t> port_field(const std::string& text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    uint64_t v = 0;
    for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0x7FFFFFFF);
    return static_cast<uint16_t>(v);
  }
  const servent* s = ::getservbyname(text.c_str(), "tcp");
  if (s == nullptr) return std::nullopt;
  return static_cast<uint16_t>(s->s_port);
}

// The console's default port field: the service entry's port when there
// is one, else the built-in default's.
uint16_t default_port_field() {
  if (const servent* s = ::getservbyname(kPqtServiceName, "tcp")) return static_cast<uint16_t>(s->s_port);
  return *port_field(kPqtDefaultPort);
}

// Resolves an IPv4 host within the deadline; a lookup still running then
// is cancelled (or, when it cannot be, left to finish on its own).
std::optional<in_addr> resolve(const std::string& host, Clock::time_point deadline) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return std::nullopt;
  for (;;) {
    const int ms = left_ms(deadline);
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    const gaicb* pending[] = {&lookup->request};
    const int rc = ms == 0 ? EAI_AGAIN : ::gai_suspend(pending, 1, &wait);
    if (rc == 0 || ::gai_error(&lookup->request) != EAI_INPROGRESS) break;
    if (rc == EAI_INTR) continue;
    if (::gai_cancel(&lookup->request) != EAI_ALLDONE && ::gai_error(&lookup->request) == EAI_INPROGRESS)
      static_cast<void>(lookup.release());  // the resolver still writes into it
    return std::nullopt;
  }
  addrinfo* result = lookup->request.ar_result;
  std::optional<in_addr> found;
  if (::gai_error(&lookup->request) == 0 && result != nullptr)
    found = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  if (result != nullptr) ::freeaddrinfo(result);
  return found;
}

int connect_to(std::string_view node, Clock::time_point deadline) {
  std::string host(node);
  std::optional<uint16_t> field = default_port_field();
  if (const std::size_t at = host.find('@'); at != std::string::npos) {
    field = port_field(host.substr(0, std::min<std::size_t>(at, 127)));
    host.erase(0, at + 1);
  }
  if (!field) return -1;
  const std::optional<in_addr> address = resolve(host, deadline);
  if (!address) return -1;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = *field;
  to.sin_addr = *address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (!wait_for(fd, POLLOUT, deadline) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its reply on the walk's connection.
class Exchange {
 public:
  Exchange(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Sends request `code` with an encoded text; returns the daemon's status
  // word, or nothing when the exchange failed or the reply is out of form.
  template <class... Args>
  std::optional<int> run(int code, const char* format, Args... args) {
    char body[pqw::kMessageArea] = {};
    const int n = xiEnStreamN(body + pqw::kTextOffset, pqw::kMaxRequestText, format, args...);
    if (n < 0) return std::nullopt;
    body[0] = static_cast<char>(code);
    const int length = n + pqw::kEmptyRequest;
    char frame[pqw::kFrameHeader];
    pqw::put_frame_head(frame, static_cast<std::size_t>(length));
    if (!send_all(fd_, frame, 3, deadline_) ||
        !send_all(fd_, body, static_cast<std::size_t>(length), deadline_))
      return std::nullopt;

    if (!receive_all(fd_, frame, 3, deadline_) || !pqw::frame_marked(frame)) return std::nullopt;
    reply_length_ = static_cast<int>(pqw::frame_length(frame));
    if (reply_length_ < pqw::kTextOffset || reply_length_ > pqw::kMaxSendBody) return std::nullopt;
    if (!receive_all(fd_, reply_, static_cast<std::size_t>(reply_length_), deadline_)) return std::nullopt;
    int faults = 0;
    int status = 0;
    xiDeStreamChecked(reply_ + pqw::kStatusOffset, pqw::kStatusSize, &faults, pqw::kStatusFormat, &status);
    if ((faults & STREAM_FAULT_NUMBER) != 0) return std::nullopt;
    return status;
  }

  char* text() { return reply_ + pqw::kTextOffset; }
  int text_length() const { return reply_length_ - pqw::kTextOffset; }

 private:
  int fd_;
  Clock::time_point deadline_;
  char reply_[pqw::kMessageArea] = {};
  int reply_length_ = 0;
};

// The queue name of a profile field: up to the first character that is not
// a printable non-blank one.
std::string name_of(const PqField& field) {
  std::size_t n = 0;
  while (n < PQ_NAME_WIDTH && field[n] > ' ' && field[n] < 0x7F) ++n;
  return std::string(field.data(), n);
}

}  // namespace

std::optional<std::vector<std::string>> qad_queue_names(std::string_view node,
                                                        std::chrono::milliseconds budget) {
  const Clock::time_point deadline = Clock::now() + budget;
  Socket socket(connect_to(node, deadline));
  if (socket.get() < 0) return std::nullopt;
  auto exchange = std::make_unique<Exchange>(socket.get(), deadline);

  char local[65] = {};
  udnode_(local);
  std::size_t n = 0;
  while (n < 64 && local[n] > ' ' && local[n] < 0x7F) ++n;
  local[n] = '\0';
  const std::optional<int> login =
      exchange->run(PQ_REQ_LOGIN, pqw::request<PQ_REQ_LOGIN>().encode, 2, kPqiClientKind, kPqiClientVersion,
                    local, kQadCompletionActivity, 0, "");
  if (!login || *login < 0) return std::nullopt;

  std::vector<std::string> names;
  std::optional<int> status = exchange->run(PQ_REQ_FIRST_QUEUE, pqw::request<PQ_REQ_FIRST_QUEUE>().encode);
  while (status && *status == 0) {
    QueueProfile queue{};
    int cursor = 0;
    if (!pq_decode_queue_reply(exchange->text(), exchange->text_length(), &queue, &cursor, nullptr))
      return std::nullopt;
    const std::string name = name_of(queue.queue_name);
    if (!name.empty()) names.push_back(name);
    if (names.size() >= kQadMaxQueueNames) break;
    status = exchange->run(PQ_REQ_NEXT_QUEUE, pqw::request<PQ_REQ_NEXT_QUEUE>().encode, cursor);
  }
  if (!status) return std::nullopt;
  // The logout's answer changes nothing: the names are complete.
  exchange->run(PQ_REQ_LOGOUT, pqw::request<PQ_REQ_LOGOUT>().encode);
  return names;
}
