// The fixed-field text rules of the protocol: cut, clean, numbers, job ids.
#include "wire/field_text.h"

#include <cstdio>

namespace pqw {
namespace {

// Works for signed and unsigned char alike: a byte from 0x80 up is either negative, so below the
// blank, or above 0x7F.
bool word_byte(char c) { return c > ' ' && c < 0x7F; }

bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view until_nul(const char* field, std::size_t width) {
  if (field == nullptr) return {};
  // A full field has no NUL, so width bounds the search; the view points into the caller's bytes.
  return {field, strnlen(field, width)};
}

std::string field_text(const char* field, std::size_t width) {
  std::string_view s = until_nul(field, width);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string_view field_word(const char* field, std::size_t width) {
  if (field == nullptr) return {};
  std::size_t n = 0;
  while (n < width && word_byte(field[n])) ++n;
  return {field, n};
}

void clean_word(char* field, std::size_t width) {
  const std::size_t n = field_word(field, width).size();
  std::memset(field + n, 0, width - n);
}

void clean_text(char* field, std::size_t width) {
  const std::size_t n = until_nul(field, width).size();
  if (n < width) std::memset(field + n, 0, width - n);
}

long read_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && white(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long v = 0;
  // The limit is tested before a digit is taken, so 99999999999 still accepts a twelfth digit;
  // later digits are ignored.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 100000000000L)
    v = v * 10 + (text[i++] - '0');
  return neg ? -v : v;
}

int field_id(const char* field, std::size_t width) {
  std::string_view s = until_nul(field, width);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return 0;
  int v = 0;
  for (char ch : s) {
    // Six significant digits fit: 123456 passes, but a seventh digit finds v above 99999 and gives
    // -1. Leading zeros don't count.
    if (ch < '0' || ch > '9' || v > 99999) return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

void job_id_text(int id, char out[4]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8d", id);
  std::size_t n = std::strlen(buf);
  // The padding makes n at least 8, so n - 4 stays inside buf; out gets no closing NUL.
  std::memcpy(out, buf + n - 4, 4);
}

}  // namespace pqw
