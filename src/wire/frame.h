// Frames of the plot daemon protocol, both directions: the marker 0x1E, the
// body length as an unsigned 16-bit number, low byte first, then the body.
// The one place that writes and reads a frame's head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/protocol.h"

namespace pqw {

// Writes the kFrameHeader bytes of the head of a frame whose body has
// length bytes (at most 65,535; the protocol sends at most kMaxSendBody).
inline void put_frame_head(void* head, std::size_t length) {
  auto* h = static_cast<unsigned char*>(head);
  h[0] = kFrameMarker;
  h[1] = static_cast<unsigned char>(length & 0xFF);
  h[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
}

// True when the kFrameHeader bytes at head start with the frame marker.
inline bool frame_marked(const void* head) {
  return *static_cast<const unsigned char*>(head) == kFrameMarker;
}

// The body length the kFrameHeader bytes at head give (the marker unchecked).
inline std::size_t frame_length(const void* head) {
  const auto* h = static_cast<const unsigned char*>(head);
  return static_cast<std::size_t>(h[1]) | static_cast<std::size_t>(h[2]) << 8;
}

// A whole frame around body.
inline std::string framed(std::string_view body) {
  std::string f(kFrameHeader, '\0');
  put_frame_head(f.data(), body.size());
  f.append(body);
  return f;
}

}  // namespace pqw
