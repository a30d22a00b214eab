// The fixed-field text rules of the protocol, one set for both sides: where a
// field's text ends (cut), how a field is cleaned before it is sent or kept,
// how a text is put into a field (pad), and how job ids are read and written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace pqw {

// The longest name argument ("%S": queue names, lines, directories) a side
// sends or takes: 131 characters.
inline constexpr std::size_t kMaxNameArg = 131;

// ---- Cut ----

// A field's text up to its first NUL, at most width bytes (nullptr: empty).
std::string_view until_nul(const char* field, std::size_t width);

// A field's text up to its first NUL, trailing blanks dropped.
std::string field_text(const char* field, std::size_t width);

// A field's word: the bytes before its first blank, control byte, DEL, byte
// above 0x7E or NUL, at most width bytes (nullptr: empty). A queue name is
// the word of its field on both sides.
std::string_view field_word(const char* field, std::size_t width);

// ---- Clean, in place ----

// Word field: every byte from the first one that ends the word to the end
// of the field becomes NUL.
void clean_word(char* field, std::size_t width);
// Text field: every byte after the first NUL becomes NUL, so stored fields
// compare whole.
void clean_text(char* field, std::size_t width);

template <std::size_t N>
void clean_text(std::array<char, N>& field) {
  clean_text(field.data(), N);
}

// ---- Pad ----

// The field set to text, cut to the field's width, padded with pad: NULs
// as the daemon keeps fields, blanks as the console's commands build them.
template <std::size_t N>
void put_text(std::array<char, N>& field, std::string_view text, char pad = '\0') {
  field.fill(pad);
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

// ---- Numbers and job ids ----

// A decimal number as the client reads one: leading white space, a sign,
// then digits up to the first other byte; 0 when there are none. Stops
// taking digits past 10^11, so it never overflows.
long read_decimal(std::string_view text);

// The job id a fixed id field holds as the daemon reads one (right-justified
// digits as the client sends them): 0 when the field is blank or empty (no
// id given), -1 when it is not a decimal number or is too long to be one.
int field_id(const char* field, std::size_t width);

// The job id as the 4 characters that travel: right-aligned in 8 columns,
// last 4 kept (12345 gives "2345", 42 gives "  42").
void job_id_text(int id, char out[4]);

}  // namespace pqw
