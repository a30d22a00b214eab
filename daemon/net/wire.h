// Frames and messages of the plot daemon protocol, daemon side: reading a
// request frame from a client, laying out a reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "wire/protocol.h"

namespace vd {

// The protocol's layout (shar/pq_wire.h) in the daemon's size type.
inline constexpr unsigned char kFrameMarker = pqw::kFrameMarker;
inline constexpr std::size_t kMaxBody = pqw::kMessageArea;  // a frame body never exceeds this
inline constexpr std::size_t kTextOffset = pqw::kTextOffset;
inline constexpr std::size_t kRequestTrailer = pqw::kTextTrailer;
inline constexpr std::size_t kMaxReplyText = pqw::kMaxReplyText;

enum class FrameStatus { kOk, kClosed, kBadMarker, kTooLong, kTruncated, kIdle, kError };

// Reads frames from one connection through a buffer, so that one read
// usually takes several requests sent ahead of their replies. Waits for the first byte of a frame without
// limit, or within the idle timeout when one is set; once a frame has begun, the rest must arrive within
// body_timeout_ms. After a run of kSpinAfterBlocks block requests (writes
// or reads) in a row it looks for the transfer's next frames for
// kTransferSpinUs before it sleeps: a client with a window of blocks in
// flight sends again sooner than a sleeping thread is woken. A small job's
// few blocks never make such a run.
class FrameReader {
 public:
  FrameReader(int fd, int body_timeout_ms) : fd_(fd), timeout_ms_(body_timeout_ms) {}
  // Limits the wait for the next frame to ms (0: no limit).
  void set_idle_timeout(int ms) { idle_ms_ = ms; }
  // kOk stores the body in body (kMaxBody + 1 bytes; a NUL follows the body)
  // and its length in len; kClosed: the peer closed between frames; kIdle:
  // no frame began within the idle timeout; the others name what was wrong
  // (the connection cannot go on).
  FrameStatus next(std::array<char, kMaxBody + 1>& body, std::size_t& len);
  // The request code of the next frame when the buffer already holds all of
  // it (next() will not wait for it); -1 otherwise.
  int buffered_code() const;

  static constexpr int kSpinAfterBlocks = 8;

 private:
  // Takes the input that comes within kTransferSpinUs, without sleeping;
  // true when some came.
  bool spin();
  static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;  // whole frames of many requests
  static constexpr int kTransferSpinUs = 50;
  int fd_;
  int timeout_ms_;
  int idle_ms_ = 0;
  int block_run_ = 0;  // block requests in a row, up to the last frame
  std::unique_ptr<char[]> buf_{new char[kBufferSize]};
  std::size_t start_ = 0, end_ = 0;
};

// Writes all of data to fd, continuing after partial writes. Returns false
// when the peer is gone.
bool write_all(int fd, const void* data, std::size_t len);

// A request as it arrived: its code and its text (writable: the codec's "S"
// writes NULs into it).
struct Request {
  int code = -1;
  char* text = nullptr;
  int text_len = 0;
};

// Splits a received body into code and text. Returns false when the body is
// shorter than a request's fixed part (24 bytes).
bool split_request(char* body, std::size_t len, Request& req);

// A reply under construction: 4 uninterpreted bytes, the status word " %d "
// in 16 bytes at offset 4, the text at offset 20, 4 zero bytes after it.
class Reply {
 public:
  // Clears the reply to an empty text with the given status.
  void reset(int status);
  void set_status(int status);
  // Appends text encoded under format with the codec. Returns false (and
  // appends nothing) when it would pass the message limit.
  bool add(const char* format, ...);
  // Appends the reply text of request Code under its decode format; the
  // values are checked against the format when compiled.
  template <int Code, class... A>
  bool add_reply(A... args) {
    static_assert(pqw::args_match<A...>(pqw::request<Code>().decode, true),
                  "values do not match the request's decode format");
    return add(pqw::request<Code>().decode, args...);
  }
  // Appends raw bytes to the text; false when they do not fit.
  bool add_raw(std::string_view bytes);
  // Appends a record through its field table (pq_records.h encoders);
  // false (nothing appended) when it does not fit.
  bool add_queue(const QueueProfile& q, int index, const QueueStatus& s);
  bool add_job(const JobRecord& j, int count, int match, int cursor);
  // The frame to send: marker, 16-bit little-endian length, body.
  std::string_view frame();
  int status() const { return status_; }

 private:
  template <class Encode>
  bool add_with(Encode encode);

  std::array<char, 3 + kMaxBody> buf_{};
  std::size_t text_len_ = 0;
  int status_ = 0;
};

}  // namespace vd
