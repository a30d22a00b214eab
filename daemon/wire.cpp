// Daemon-side frames: bounded frame reads, request splitting, reply layout.
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shar/pqi_stream.h"

namespace vd {
namespace {

// Reads exactly n bytes; timeout_ms < 0 waits without limit for the first
// byte only when first_unbounded is set. Returns n, 0 on orderly close before
// any byte, -1 on error, -2 on timeout or close mid-read.
int read_exact(int fd, char* p, std::size_t n, int timeout_ms, bool first_unbounded) {
  std::size_t got = 0;
  while (got < n) {
    // The limit applies to each wait, not to the whole read: it starts anew whenever some bytes
    // have arrived.
    int wait = (got == 0 && first_unbounded) ? -1 : timeout_ms;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -2;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    // Only a close at a frame boundary is orderly; one after the marker byte, even before the next
    // byte, is reported as -2.
    if (k == 0) return got == 0 && first_unbounded ? 0 : -2;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<int>(n);
}

}  // namespace

// The marker is read on its own, so that an idle connection may wait without limit while the rest
// of a started frame is timed.
FrameStatus read_frame(int fd, std::array<char, kMaxBody + 1>& body, std::size_t& len, int body_timeout_ms) {
  unsigned char head[3];
  int r = read_exact(fd, reinterpret_cast<char*>(head), 1, body_timeout_ms, true);
  if (r == 0) return FrameStatus::kClosed;
  if (r < 0) return FrameStatus::kError;
  if (head[0] != kFrameMarker) return FrameStatus::kBadMarker;
  r = read_exact(fd, reinterpret_cast<char*>(head + 1), 2, body_timeout_ms, false);
  if (r == -2) return FrameStatus::kTruncated;
  if (r < 0) return FrameStatus::kError;
  // The length is little-endian: bytes 0x2C 0x01 give 44 + 256 = 300.
  std::size_t n = head[1] | (static_cast<std::size_t>(head[2]) << 8);
  // Checked before the body is read, so the array cannot overflow. The body stays unread in the
  // stream, so the next read would not start at a frame.
  if (n > kMaxBody) return FrameStatus::kTooLong;
  if (n > 0) {
    r = read_exact(fd, body.data(), n, body_timeout_ms, false);
    if (r == -2) return FrameStatus::kTruncated;
    if (r < 0) return FrameStatus::kError;
  }
  // The array has one byte more than kMaxBody, so the terminator fits even after the longest body.
  body[n] = '\0';
  len = n;
  return FrameStatus::kOk;
}

bool write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the process by default. send may take only part, hence the loop.
    ssize_t k = send(fd, p, len, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    len -= static_cast<std::size_t>(k);
  }
  return true;
}

// req.text points into body, so the request is valid only while the buffer is unchanged. A body of
// exactly the minimum length gives text_len 0.
bool split_request(char* body, std::size_t len, Request& req) {
  if (len < kTextOffset + kRequestTrailer) return false;
  req.code = static_cast<unsigned char>(body[0]);
  req.text = body + kTextOffset;
  req.text_len = static_cast<int>(len - kTextOffset - kRequestTrailer);
  return true;
}

void Reply::reset(int status) {
  std::memset(buf_.data(), 0, 3 + kTextOffset);
  text_len_ = 0;
  set_status(status);
}

void Reply::set_status(int status) {
  status_ = status;
  char* body = buf_.data() + 3;
  // Cleared first, so a shorter status leaves no digits of a longer one behind.
  std::memset(body + 4, 0, 16);
  char tmp[32];
  int n = xiEnStream(tmp, " %d ", status);
  std::memcpy(body + 4, tmp, static_cast<std::size_t>(n) <= 16 ? static_cast<std::size_t>(n) : 16);
}

bool Reply::add(const char* format, ...) {
  char* out = buf_.data() + 3 + kTextOffset + text_len_;
  int room = static_cast<int>(kMaxReplyText - text_len_);
  va_list ap;
  va_start(ap, format);
  int n = xiEnStreamNV(out, room, format, ap);
  va_end(ap);
  // text_len_ is unchanged on failure, so whatever was written lies outside the reply and the next
  // add() overwrites it.
  if (n < 0) return false;
  text_len_ += static_cast<std::size_t>(n);
  return true;
}

bool Reply::add_raw(std::string_view bytes) {
  // Comparing with the room left avoids a sum that could overflow. Bytes that do not fit are
  // refused whole.
  if (bytes.size() > kMaxReplyText - text_len_) return false;
  std::memcpy(buf_.data() + 3 + kTextOffset + text_len_, bytes.data(), bytes.size());
  text_len_ += bytes.size();
  return true;
}

// Leaves text_len_ alone, so more text may be added afterwards and the frame built again. The view
// points into buf_ and is valid until the reply changes.
std::string_view Reply::frame() {
  std::size_t body_len = kTextOffset + text_len_ + kRequestTrailer;
  std::memset(buf_.data() + 3 + kTextOffset + text_len_, 0, kRequestTrailer);
  buf_[0] = static_cast<char>(kFrameMarker);
  buf_[1] = static_cast<char>(body_len & 0xff);
  buf_[2] = static_cast<char>((body_len >> 8) & 0xff);
  return {buf_.data(), 3 + body_len};
}

}  // namespace vd
