// Character-field primitives: fixed-width blank-padded fields, byte access by
// position, integer fields and the small formatter of the command routines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "syss/shar/counted.h"

// Compares n bytes of a from 1-based position i with n bytes of b from
// 1-based position j. Returns 0 when equal (and for n <= 0), otherwise the
// first unequal bytes' difference as unsigned values (a's minus b's).
int32_t cmbyt_(const int32_t& n, const char* a, const int32_t& i, const char* b, const int32_t& j);

// Sets n bytes of field to blanks (nothing for n <= 0).
void movbl_(const int32_t& n, char* field);

// Copies n bytes from src + i to dst + j (0-based offsets), front to back.
void movch_(const int32_t& n, const char* src, const int32_t& i, char* dst, const int32_t& j);

// Copies n 32-bit words from src to dst.
void movi_(const int32_t& n, const int32_t* src, int32_t* dst);

// Stores the low byte of value at 0-based offset i of field.
void xlas_(char* field, const int32_t& i, const int32_t& value);

// Loads the byte at 0-based offset i of field as an unsigned value 0..255.
void xlsa_(const char* field, const int32_t& i, int32_t& result);
// Same as xlsa_.
void bytld_(const char* field, const int32_t& i, int32_t& result);

// Fills the field_len-byte field with blanks, then copies min(n, field_len)
// bytes from the start of bytes into it.
void xlsc_(const int32_t& n, const char* bytes, char* field, const int32_t& field_len);

// Writes v right-aligned into the 8-character field; "********" when v is
// above 99999999 or below -9999999.
void xlis_(const int32_t& v, char* field);

// Reads an integer from the 8-character field: digits accumulate, a minus
// anywhere makes it negative, every other character is ignored.
void xlsi_(const char* field, int32_t& result);

// Writes v left-aligned at 0-based offset start of field in at most width
// characters. count receives the characters written; overflow becomes 1 when
// the number did not fit (its lowest width digits are kept), else 0.
void xlisl_(const int32_t& v, const int32_t& width, const int32_t& start, char* field, int32_t& count,
            int32_t& overflow);

// xlisl_ with width 8 and start 0 (the overflow flag is dropped).
void pq698_(const int32_t& v, int32_t& count, char* field);

// Unsigned 32-bit division of a by b. A divisor of 0 gives quotient 0 and
// remainder a instead of a trap.
void idiv0_(const int32_t& a, const int32_t& b, int32_t& quotient, int32_t& remainder);

// Lower-cases, in place, every letter of the NUL-terminated text that the
// current locale classifies as upper case.
void foldwn_(char* text);

// Formats fmt into out (at most 132 characters; more are dropped) and sets
// out.len. Characters other than '%' are copied; "%C" and "%c" copy the next
// argument (a counted string) whole; "%Z" continues after out's present
// content. A directive without an argument left copies nothing; an unknown
// directive is copied as written.
void xledit_(CountedString& out, const CountedString& fmt, std::span<const CountedString* const> args);

template <class... A>
void xledit_(CountedString& out, const CountedString& fmt, const A&... args) {
  const CountedString* list[] = {&args..., nullptr};
  xledit_(out, fmt, std::span<const CountedString* const>(list, sizeof...(A)));
}
