// Character-field primitives shared by the command routines.
#include "syss/shar/charfield.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

// Reads, writes, compares and formats raw character fields whose room and offsets the caller must
// vouch for. Scalars come in by reference, and most results go back through reference parameters.
// Positions count from 1 in the comparison here but from 0 in the byte and copy routines. xlis_
// and xlsi_ convert to and from the same 8-character form, while pq698_ relies on xlisl_ for
// left-aligned numbers. No routine keeps state between calls, so they can be called in any order.
int32_t cmbyt_(const int32_t& n, const char* a, const int32_t& i, const char* b, const int32_t& j) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a) + (i - 1);
  const auto* pb = reinterpret_cast<const unsigned char*>(b) + (j - 1);
  for (int32_t k = 0; k < n; ++k) {
    if (pa[k] != pb[k]) return static_cast<int32_t>(pa[k]) - static_cast<int32_t>(pb[k]);
  }
  return 0;
}

void movbl_(const int32_t& n, char* field) {
  if (n > 0) std::memset(field, ' ', static_cast<std::size_t>(n));
}

void movch_(const int32_t& n, const char* src, const int32_t& i, char* dst, const int32_t& j) {
  // Front to back, byte by byte: an overlapping forward copy repeats the
  // leading bytes, as callers of this primitive expect.
  const char* s = src + i;
  char* d = dst + j;
  // With "abcd" copied onto itself from offset 0 to offset 1 for 3 bytes, the result is "aaaa";
  // memmove would give "aabc".
  for (int32_t k = 0; k < n; ++k) d[k] = s[k];
}

void movi_(const int32_t& n, const int32_t* src, int32_t* dst) {
  for (int32_t k = 0; k < n; ++k) dst[k] = src[k];
}

void xlas_(char* field, const int32_t& i, const int32_t& value) {
  field[i] = static_cast<char>(static_cast<unsigned char>(value & 0xff));
}

void xlsa_(const char* field, const int32_t& i, int32_t& result) {
  // The unsigned cast keeps high bytes positive where char is signed: 0xE9 loads as 233, not -23.
  result = static_cast<unsigned char>(field[i]);
}

void bytld_(const char* field, const int32_t& i, int32_t& result) { xlsa_(field, i, result); }

void xlsc_(const int32_t& n, const char* bytes, char* field, const int32_t& field_len) {
  if (field_len <= 0) return;
  std::memset(field, ' ', static_cast<std::size_t>(field_len));
  const int32_t m = n < field_len ? n : field_len;
  if (m > 0) std::memcpy(field, bytes, static_cast<std::size_t>(m));
}

void xlis_(const int32_t& v, char* field) {
  std::memset(field, ' ', 8);
  // The digit loop below writes nothing for 0, so its single digit is set here.
  if (v == 0) {
    field[7] = '0';
    return;
  }
  // The negative limit is one digit shorter because the sign needs a place; this keeps pos inside
  // the field.
  if (v > 99999999 || v < -9999999) {
    std::memset(field, '*', 8);
    return;
  }
  int64_t mag = v < 0 ? -static_cast<int64_t>(v) : v;
  int pos = 7;
  while (mag > 0) {
    field[pos--] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  }
  // pos now stands just left of the first digit: for -42 the digits fill 6 and 7 and the minus
  // goes to 5.
  if (v < 0) field[pos] = '-';
}

void xlsi_(const char* field, int32_t& result) {
  int64_t r = 0;
  bool negative = false;
  // Blanks between digits do not end the number, so "1 2" reads as 12. Eight digits at most always
  // fit the 32-bit result.
  for (int k = 0; k < 8; ++k) {
    const char c = field[k];
    if (c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      r = r * 10 + (c - '0');
    }
  }
  result = static_cast<int32_t>(negative ? -r : r);
}

void xlisl_(const int32_t& v, const int32_t& width, const int32_t& start, char* field, int32_t& count,
            int32_t& overflow) {
  count = 0;
  overflow = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic gives INT_MIN its magnitude 2147483648 without signed
  // overflow.
  uint32_t mag = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int32_t len = 0;
  for (uint32_t t = mag;; t /= 10) {
    ++len;
    if (t < 10) break;
  }
  if (negative) ++len;
  if (len > width) len = width;

  // Digits are written from the last place leftward, so a cut number keeps its low end: -12345 in
  // width 4 leaves "2345" and sets overflow.
  int32_t pos = start + len - 1;
  do {
    // Tested before each write, so a width of 0 touches nothing.
    if (count >= width) {
      overflow = 1;
      return;
    }
    field[pos--] = static_cast<char>('0' + mag % 10);
    ++count;
    mag /= 10;
  } while (mag > 0);
  if (negative) {
    // The digits alone may fill the width: -1234 in width 4 leaves "1234" without its sign and
    // reports overflow.
    if (count < width) {
      field[pos] = '-';
      ++count;
    } else {
      overflow = 1;
    }
  }
}

void pq698_(const int32_t& v, int32_t& count, char* field) {
  int32_t overflow = 0;
  const int32_t width = 8;
  const int32_t start = 0;
  xlisl_(v, width, start, field, count, overflow);
}

void idiv0_(const int32_t& a, const int32_t& b, int32_t& quotient, int32_t& remainder) {
  // Negative input counts as a large unsigned value: -1 divided by 2 gives 2147483647, remainder
  // 1.
  const auto ua = static_cast<uint32_t>(a);
  const auto ub = static_cast<uint32_t>(b);
  if (ub == 0) {
    quotient = 0;
    remainder = a;
    return;
  }
  quotient = static_cast<int32_t>(ua / ub);
  remainder = static_cast<int32_t>(ua % ub);
}

void foldwn_(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    // std::isupper is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    const int c = static_cast<unsigned char>(*p);
    if (std::isupper(c)) *p = static_cast<char>(std::tolower(c));
  }
}

void xledit_(CountedString& out, const CountedString& fmt, std::span<const CountedString* const> args) {
  constexpr int32_t kOutMax = 132;
  // The text is built here and copied back at the end, so out may also be one of the arguments.
  char buf[kOutMax];
  const int32_t original = std::clamp<int32_t>(out.len, 0, kOutMax);
  std::memcpy(buf, out.text, static_cast<std::size_t>(original));
  int32_t pos = 0;
  std::size_t next_arg = 0;
  auto put = [&](char c) {
    if (pos < kOutMax) buf[pos++] = c;
  };
  const std::string_view f = fmt.view();
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (f[k] != '%' || k + 1 >= f.size()) {
      put(f[k]);
      continue;
    }
    const char d = f[++k];
    if (d == 'C' || d == 'c') {
      if (next_arg < args.size() && args[next_arg] != nullptr) {
        for (char c : args[next_arg]->view()) put(c);
      }
      // A null argument still uses up its directive, which keeps later ones matched to their
      // arguments.
      ++next_arg;
    } else if (d == 'Z') {
      // The old content is already in buf, so moving pos is enough: out "abc" with "%Z%C" and "de"
      // gives "abcde".
      pos = original;
    } else {
      put('%');
      put(d);
    }
  }
  std::memcpy(out.text, buf, static_cast<std::size_t>(pos));
  out.len = pos;
  out.text[pos] = '\0';
}
