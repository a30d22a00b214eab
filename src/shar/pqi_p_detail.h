// Inside the request catalogue: what its source files share (the last
// reply's text, the in-place decoder, the users list's release).
#pragma once

namespace pqi_detail {

// The reply text of the last exchange and its length (0 when the reply is
// shorter than its header).
char* reply_text(int* length);

// Decodes a piece of text in place; true when it matched the format (a
// text lacking only its trailing separators counts).
bool decode_text(char* text, int length, const char* format, ...);

// Forgets the users list being handed out.
void release_users();

}  // namespace pqi_detail
