// Helpers shared by the queue and job command routines.
#include "plot/pq_cmd_util.h"

#include <cstdio>

#include "shar/pqi_p.h"
#include "syss/mach/mach.h"
#include "syss/shar/charfield.h"

namespace pqc {

// Keeps the last `keep` characters of the eight that xlis_ fills, so whatever stands further left
// is dropped without notice: keep = 4 copies f[4] to f[7].
std::string right8(int32_t v, int keep) {
  char f[8];
  xlis_(v, f);
  keep = std::clamp(keep, 0, 8);
  return std::string(f + 8 - keep, static_cast<std::size_t>(keep));
}

std::string plain(int32_t v) {
  char f[8];
  int32_t count = 0;
  pq698_(v, count, f);
  return std::string(f, static_cast<std::size_t>(std::clamp(count, 0, 8)));
}

// xlsi_ gets a blank-padded field with no NUL; characters of text after the eighth are ignored.
int32_t read_int8(std::string_view text) {
  char f[8];
  std::memset(f, ' ', sizeof f);
  std::memcpy(f, text.data(), std::min<std::size_t>(text.size(), 8));
  int32_t v = 0;
  xlsi_(f, v);
  return v;
}

// Drops NULs at the end only: blanks count, and so does a NUL with text after it.
int nonnul_len(const char* field, int max) {
  int n = max;
  while (n > 0 && field[n - 1] == '\0') --n;
  return n;
}

// The result points into field, which must outlive it. A field of NULs gives one blank, so the
// view is not empty when max is positive.
std::string_view print_name(const char* field, int max) {
  const int n = nonnul_len(field, max);
  if (n == 0) return " ";
  return {field, static_cast<std::size_t>(n)};
}

int word_len(const char* field, int max) {
  int n = 0;
  while (n < max) {
    const unsigned char ch = static_cast<unsigned char>(field[n]);
    if (ch <= 0x20 || ch >= 0x7F) break;
    ++n;
  }
  return n;
}

int trimmed_len(const char* field, int max) {
  int n = max;
  while (n > 0 && field[n - 1] == ' ') --n;
  return n;
}

bool all_blank(const char* field, int n, bool nul_too) {
  for (int k = 0; k < n; ++k) {
    if (field[k] == ' ' || (nul_too && field[k] == '\0')) continue;
    return false;
  }
  return true;
}

// Copies the full name width without looking for a NUL, so name16 must have that many readable
// bytes.
PqField qfield(const char* name16) {
  PqField f;
  f.fill(' ');
  std::memcpy(f.data(), name16, PQ_NAME_WIDTH);
  return f;
}

void paged(std::string_view text, int before, int after) {
  const int len = static_cast<int>(text.size());
  pq609_(len, text.data(), before, after);
}

void framed(std::string_view text) { paged(text, 1, 2); }

void msg(int number, const char* qname16, int caller) {
  // pqerr_ ignores a name whose first four bytes are zero, so this field means no queue.
  static const char none[PQ_NAME_WIDTH] = {};
  pqerr_(number, qname16 != nullptr ? qname16 : none, caller);
}

// Bypasses pq609_, so a Q answer at the paging prompt does not suppress this text.
void direct(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Unpaged twin of framed: one line end before, and three after, as pq609_ writes for after = 2.
void direct_framed(std::string_view text) {
  std::fputc('\n', stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputs("\n\n\n", stdout);
  std::fflush(stdout);
}

std::array<char, 4> id4(int32_t id) {
  const std::string s = right8(id, 4);
  return {s[0], s[1], s[2], s[3]};
}

// A failed version request also gives false.
bool nt_server() {
  int32_t version = 0;
  int32_t revision = 0;
  int32_t status = 0;
  pqd_ftn_ask_version_(version, revision, status);
  return status == 0 && pq_is_nt_server(version);
}

bool is_unix() { return mach_ftn_is_unix_() != 0; }

}  // namespace pqc

namespace pqc {

void ask(int field, int length, void* value, int mode) {
  if (!pqc_field_prompt_(field, length, value, mode)) pqc_end_of_input();
}

// f is blanked before the copy, so value must not point into f.
void store(PqField& f, const char* value, int length) {
  f.fill(' ');
  std::memcpy(f.data(), value, static_cast<std::size_t>(std::clamp(length, 0, 132)));
}

int vendor_of(const char* text, int fallback) {
  const int code = pqc_vendor_code(text);
  return code == 0 ? fallback : code;
}

}  // namespace pqc
