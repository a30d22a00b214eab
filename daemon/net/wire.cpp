// Daemon-side frames: bounded frame reads, request splitting, reply layout.
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io.h"
#include "wire/frame.h"
#include "wire/stream.h"

namespace vd {
// Turns a client's byte stream into whole request frames and builds the frames sent back.
// FrameReader keeps its unread input between start_ and end_; next() takes a complete frame from
// there before it reads more, and buffered_code() looks at the same bytes without taking them.
// split_request() then points a Request into the body, without a copy. A Reply starts with
// reset(), grows by the add calls and ends with frame(), which fills in the head and the trailer
// once the text length is known.
FrameStatus FrameReader::next(std::array<char, kMaxBody + 1>& body, std::size_t& len) {
  while (true) {
    std::size_t have = end_ - start_;
    if (have >= 1 && !pqw::frame_marked(buf_.get() + start_)) return FrameStatus::kBadMarker;
    if (have >= 3) {
      const std::size_t n = pqw::frame_length(buf_.get() + start_);
      if (n > kMaxBody) return FrameStatus::kTooLong;
      if (have >= 3 + n) {
        std::memcpy(body.data(), buf_.get() + start_ + 3, n);
        body[n] = '\0';
        len = n;
        const int code = n > 0 ? static_cast<unsigned char>(body[0]) : -1;
        // Eight block requests in a row bring block_run_ to its cap, and next() then spins before
        // it sleeps; another code or an empty body sets it back to 0.
        block_run_ =
            code == PQ_REQ_WRITE || code == PQ_REQ_READ ? std::min(block_run_ + 1, kSpinAfterBlocks) : 0;
        start_ += 3 + n;
        if (start_ == end_) start_ = end_ = 0;
        return FrameStatus::kOk;
      }
    }
    // Moves the partial frame to the front, so that the rest of the buffer is free for the next
    // read.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (block_run_ >= kSpinAfterBlocks && spin()) continue;
    if (have > 0 || idle_ms_ > 0) {
      // Mid-frame the rest must come soon; between frames within the idle
      // timeout, when one is set.
      pollfd pf{fd_, POLLIN, 0};
      int r = poll(&pf, 1, have > 0 ? timeout_ms_ : idle_ms_);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return have > 0 ? FrameStatus::kTruncated : FrameStatus::kIdle;
      if (r < 0) return FrameStatus::kError;
    }
    ssize_t k = recv(fd_, buf_.get() + end_, kBufferSize - end_, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return FrameStatus::kError;
    }
    // The end of the stream is an ordinary close only between frames; with part of a frame held it
    // is a truncation.
    if (k == 0) return have == 0 ? FrameStatus::kClosed : FrameStatus::kTruncated;
    end_ += static_cast<std::size_t>(k);
  }
}

bool FrameReader::spin() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kTransferSpinUs);
  do {
    const ssize_t k = recv(fd_, buf_.get() + end_, kBufferSize - end_, MSG_DONTWAIT);
    if (k > 0) {
      end_ += static_cast<std::size_t>(k);
      return true;
    }
    // The end of the stream or an error: the waiting read reports it.
    if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

int FrameReader::buffered_code() const {
  const std::size_t have = end_ - start_;
  // Four bytes are the 3-byte head and the first byte of the body, which is the code.
  if (have < 4 || !pqw::frame_marked(buf_.get() + start_)) return -1;
  const std::size_t n = pqw::frame_length(buf_.get() + start_);
  if (n == 0 || n > kMaxBody || have < 3 + n) return -1;
  return static_cast<unsigned char>(buf_[start_ + 3]);
}

bool write_all(int fd, const void* data, std::size_t len) {
  return io::write_all_fd(fd, static_cast<const char*>(data), len, true);
}

bool split_request(char* body, std::size_t len, Request& req) {
  if (len < kTextOffset + kRequestTrailer) return false;
  req.code = static_cast<unsigned char>(body[0]);
  req.text = body + kTextOffset;
  // The trailer is not part of the text: a body of 24 bytes has an empty text, one of 30 bytes has
  // 6.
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
  // Cleared first, so that a shorter status leaves no digits of the one before it.
  std::memset(body + 4, 0, 16);
  char tmp[32];
  int n = xiEnStream(tmp, pqw::kStatusFormat, status);
  std::memcpy(body + 4, tmp, static_cast<std::size_t>(n) <= 16 ? static_cast<std::size_t>(n) : 16);
}

bool Reply::add(const char* format, ...) {
  char* out = buf_.data() + 3 + kTextOffset + text_len_;
  int room = static_cast<int>(kMaxReplyText - text_len_);
  va_list ap;
  va_start(ap, format);
  int n = xiEnStreamNV(out, room, format, ap);
  va_end(ap);
  if (n < 0) return false;
  // The length moves only on success, so what a failed call wrote behind the text is not counted
  // as text.
  text_len_ += static_cast<std::size_t>(n);
  return true;
}

bool Reply::add_raw(std::string_view bytes) {
  if (bytes.size() > kMaxReplyText - text_len_) return false;
  std::memcpy(buf_.data() + 3 + kTextOffset + text_len_, bytes.data(), bytes.size());
  text_len_ += bytes.size();
  return true;
}

template <class Encode>
bool Reply::add_with(Encode encode) {
  int n = encode(buf_.data() + 3 + kTextOffset + text_len_, static_cast<int>(kMaxReplyText - text_len_));
  if (n < 0) return false;
  text_len_ += static_cast<std::size_t>(n);
  return true;
}

bool Reply::add_queue(const QueueProfile& q, int index, const QueueStatus& s) {
  return add_with([&](char* out, int room) { return pq_encode_queue_reply(out, room, q, index, s); });
}

bool Reply::add_job(const JobRecord& j, int count, int match, int cursor) {
  return add_with(
      [&](char* out, int room) { return pq_encode_job_reply(out, room, j, count, match, cursor); });
}

std::string_view Reply::frame() {
  std::size_t body_len = kTextOffset + text_len_ + kRequestTrailer;
  // Cleared here and not in reset(), because the trailer's place moves with each added text.
  std::memset(buf_.data() + 3 + kTextOffset + text_len_, 0, kRequestTrailer);
  pqw::put_frame_head(buf_.data(), body_len);
  return {buf_.data(), 3 + body_len};
}

}  // namespace vd
