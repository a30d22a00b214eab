// Texts that clients send and the daemon keeps or relays: control bytes are
// replaced so that they cannot reach another operator's terminal.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "wire/records.h"

namespace vd {

// The byte a control byte of a client text becomes.
inline constexpr char kControlReplacement = '?';

// True for C0 control bytes (other than NUL) and DEL.
constexpr bool is_client_control(unsigned char c) { return (c != 0 && c < 0x20) || c == 0x7f; }

// Replaces every C0 control byte other than NUL, and DEL, with '?' in place.
// NULs stay: they are the padding of fixed fields. Returns how many bytes
// were replaced.
std::size_t scrub_client_text(std::span<char> text);

// The same for a text held as a string.
std::string scrubbed(std::string_view text);

// The same for every text field of a queue profile but its name (a name
// with control bytes is refused as it is).
void scrub_profile(QueueProfile& p);

}  // namespace vd
