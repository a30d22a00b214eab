// Texts for the daemon's readers (the HTTP view, the accounting records):
// client texts made valid UTF-8, times in ISO 8601, percent escapes decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vd {

// The text as valid UTF-8 with control characters (but tab and line feed)
// replaced by U+FFFD.
std::string utf8_text(std::string_view text);
// Unix seconds as ISO 8601 in UTC, "2023-11-14T22:13:20Z" ("" for a negative time).
std::string iso_time_text(std::int64_t t);
// Percent-decodes a request path or query parameter into out (no other
// byte changes, '+' stays); false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace vd
