// Helpers shared by the queue and job command routines.
#include "plot/cmd_support.h"

#include <cstdio>

#include "plot/batch_json.h"
#include "plot/console_io.h"
#include "shar/pqi_p.h"
#include "syss/mach/mach.h"
#include "syss/shar/charfield.h"

namespace pqc {

// Turns numbers into fixed-width text and back, measures blank- or NUL-padded fields, writes
// framed console text and catalogue messages, and fetches queues and jobs for the command
// routines. Operand checks run in layers: queue_operand first looks for an operand, then
// named_queue parses and fetches the queue and reports a failure through msg. WalkGuard wraps the
// "next" requests, comparing the daemon cursor before and after each, and first_job_anywhere uses
// it to step from queue to queue. Results come back through status cells, so callers test these
// before using what was fetched.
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

int32_t read_int8(std::string_view text) {
  char f[8];
  // Blanks behind a short text are characters the reader skips, so "12" still reads as 12.
  std::memset(f, ' ', sizeof f);
  std::memcpy(f, text.data(), std::min<std::size_t>(text.size(), 8));
  int32_t v = 0;
  xlsi_(f, v);
  return v;
}

int nonnul_len(const char* field, int max) {
  int n = max;
  while (n > 0 && field[n - 1] == '\0') --n;
  return n;
}

// The view points into field itself, so it must not outlive that buffer.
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

// An empty range (n of 0) counts as blank.
bool all_blank(const char* field, int n, bool nul_too) {
  for (int k = 0; k < n; ++k) {
    if (field[k] == ' ' || (nul_too && field[k] == '\0')) continue;
    return false;
  }
  return true;
}

PqField qfield(const char* name16) {
  PqField f;
  f.fill(' ');
  // Copies the full name width whatever the text, so name16 must have that many readable bytes.
  std::memcpy(f.data(), name16, PQ_NAME_WIDTH);
  return f;
}

void paged(std::string_view text, int before, int after) {
  const int len = static_cast<int>(text.size());
  pq609_(len, text.data(), before, after);
}

void framed(std::string_view text) { paged(text, 1, 2); }

void msg(int number, const char* qname16, int caller) {
  static const char none[PQ_NAME_WIDTH] = {};
  pqerr_(number, qname16 != nullptr ? qname16 : none, caller);
}

void direct(std::string_view text) {
  qad_console::write(text);
  qad_console::put('\n');
  qad_console::flush();
}

void check(std::string_view text) {
  const qad_console::ErrorText error;
  framed(text);
}

void error_paged(std::string_view text, int before, int after) {
  const qad_console::ErrorText error;
  paged(text, before, after);
}

void direct_framed(std::string_view text) {
  const qad_console::ErrorText error;
  qad_console::put('\n');
  qad_console::write(text);
  qad_console::write("\n\n\n");
  qad_console::flush();
}

bool has_operand(const char* line, int last, int pos) {
  for (int c = std::max(pos, 1); c <= last; ++c) {
    // The first comma decides: "BRIEF," with last 6 gives false, "BRIEF,Q1," with last 9 gives
    // true.
    if (line[c - 1] == ',') return c < last;
  }
  return false;
}

void queue_failed(int status, const char* qname16, int caller) {
  msg(status == -2 ? 1 : status == -1 ? 2 : 3, qname16, caller);
}

bool named_queue(const char* line, int last, int& pos, char* qname16, int& status, int caller) {
  int second = 0;
  pqc_get_qname_(line, last, pos, qname16, second, status);
  // Tested before status, because the parser returns -3 both for a missing name and for a failed
  // fetch.
  if (qname16[0] == '\0') {
    msg(23, nullptr, caller);
    status = -3;
    return false;
  }
  if (status < 0) {
    queue_failed(status, qname16, caller);
    return false;
  }
  return true;
}

bool queue_operand(const char* line, int last, int& pos, char* qname16, int& status, int caller) {
  if (!has_operand(line, last, pos)) {
    // The dispatcher acts on -4 only, so this differs from the -3 of a name already reported.
    status = -4;
    return false;
  }
  return named_queue(line, last, pos, qname16, status, caller);
}

bool first_job_anywhere(int& status, int caller) {
  pqd_ftn_get_firstq_(status);
  if (status == -1) {
    msg(1, nullptr, caller);
    return false;
  }
  // One guard spans the whole walk; made inside the loop, its count would restart at each queue.
  WalkGuard queues;
  for (;;) {
    // Catches a failed first fetch and, on later rounds, a failed next_queue, including the
    // guard's -2.
    if (status != 0) {
      msg(3, nullptr, caller);
      return false;
    }
    int count = 0;
    int match = 0;
    pqd_ftn_get_firstj_(count, match, status);
    if (status == 0) return true;
    // -1 ends this queue's jobs; a failed request (the daemon's -2 or a
    // failed exchange) is reported rather than taken for "no job".
    if (status < -1) {
      msg(3, nullptr, caller);
      return false;
    }
    queues.next_queue(status);
    if (status == -1) {
      msg(5, nullptr, caller);
      return false;
    }
  }
}

void job_added(int32_t id) {
  qad_json_job_added(id);
  Line<37> l;
  l.put(1, "JOB HAS BEEN ADDED - UNIQUE ID =");
  const auto i4 = id4(id);
  l.put(34, std::string_view(i4.data(), i4.size()));
  framed(l.view());
}

std::array<char, 4> id4(int32_t id) {
  // 7 gives three blanks and "7"; 12345 gives "2345".
  const std::string s = right8(id, 4);
  return {s[0], s[1], s[2], s[3]};
}

bool nt_server() {
  int32_t version = 0;
  int32_t revision = 0;
  int32_t status = 0;
  pqd_ftn_ask_version_(version, revision, status);
  return status == 0 && pq_is_nt_server(version);
}

bool is_unix() { return mach_ftn_is_unix_() != 0; }

void ask(int field, int length, void* value, int mode) {
  if (!pqc_field_prompt_(field, length, value, mode)) pqc::end_of_input();
}

void store(PqField& f, const char* value, int length) {
  // Blanks f before copying, so value must not point into f.
  f.fill(' ');
  std::memcpy(f.data(), value, static_cast<std::size_t>(std::clamp(length, 0, 132)));
}

int vendor_of(const char* text, int fallback) {
  const int code = pqc::vendor_code(text);
  // Two leading blanks match code 1, so a blank text does not give the fallback.
  return code == 0 ? fallback : code;
}

}  // namespace pqc
