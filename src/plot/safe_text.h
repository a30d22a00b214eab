// The console form of texts that came from the daemon (names, activities,
// comments, paths and messages other clients chose): bytes that a terminal
// would take as control become '?', byte for byte, so that a text can neither
// move the cursor, retitle the window nor clear the screen of the operator
// who lists it, and the columns of the listings stay where they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// C0 controls (0x01-0x1F) and DEL always (NUL is left to the callers' NUL
// rules); 0x80-0x9F too unless the console's code set makes them letters:
// a DOS/Windows code page, or UTF-8, where they are continuation bytes and
// only the two-byte encodings of the C1 controls (C2 80..C2 9F) are replaced.
std::string qad_safe_text(std::string_view text);

// The same rule over n bytes in place.
void qad_make_safe(char* text, std::size_t n);
