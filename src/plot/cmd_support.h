// Helpers shared by the queue and job command routines: fixed-width line
// buffers, number fields, field scans, console writes and the catalogue.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plot/commands.h"
#include "plot/plot.h"
#include "shar/pq_records.h"
#include "shar/pqi_p.h"

namespace pqc {

// A line of W characters, blank-filled, written by 1-based column.
template <int W>
struct Line {
  std::array<char, W> c;
  int len = 0;  // characters to write

  Line() { c.fill(' '); }
  // Puts s at 1-based column col (characters beyond W are dropped) and
  // extends the written length to cover it.
  void put(int col, std::string_view s) {
    if (s.empty()) return;
    for (std::size_t k = 0; k < s.size(); ++k) {
      const int at = col - 1 + static_cast<int>(k);
      if (at < 0 || at >= W) break;
      c[static_cast<std::size_t>(at)] = s[k];
    }
    const int end = std::min(W, col - 1 + static_cast<int>(s.size()));
    if (end > len) len = end;
  }
  void clear() {
    c.fill(' ');
    len = 0;
  }
  std::string_view view() const { return {c.data(), static_cast<std::size_t>(len)}; }
};

// The value right-aligned in 8 columns ("********" when it does not fit),
// then its rightmost `keep` characters.
std::string right8(int32_t v, int keep = 8);

// The value in plain decimal, no leading blanks (at most 8 characters).
std::string plain(int32_t v);

// Integer read from the text as the 8-column integer reader does: digits
// accumulate, a minus anywhere negates, other characters are skipped. Only
// the first 8 characters count.
int32_t read_int8(std::string_view text);

// Length of a field up to its last non-NUL character (at most max).
int nonnul_len(const char* field, int max);

// A name field for printing: up to its last non-NUL character, at most max
// characters; a field that is all NUL prints as one blank.
std::string_view print_name(const char* field, int max);

// Length of the leading run of printable non-blank ASCII characters.
int word_len(const char* field, int max);

// Length without trailing blanks.
int trimmed_len(const char* field, int max);

// True when the first n characters are all blanks (or NULs when nul_too).
bool all_blank(const char* field, int n, bool nul_too = false);

// The text as a 132-character blank-padded queue-name field, for the
// request entry points that read whole fields.
PqField qfield(const char* name16);

// Paged writes (pq609_): before line ends, the text, after + 1 line ends.
void paged(std::string_view text, int before, int after);
// A framed message: an empty line, the text, two empty lines.
void framed(std::string_view text);

// Catalogue message with this routine's number; qname may be nullptr (no
// name: four zero bytes are passed).
void msg(int number, const char* qname16, int caller);

// Direct console line (not paged): the text and a newline.
void direct(std::string_view text);
// Direct framed error message: an empty line, the text, two empty lines.
void direct_framed(std::string_view text);

// True when the line holds an operand after the comma that ends the
// command word (the first comma at or after pos lies before the last column).
bool has_operand(const char* line, int last, int pos);

// Catalogue message for a failed queue fetch or queue-name parse: -2
// message 1, -1 message 2 (with the name), anything else message 3.
void queue_failed(int status, const char* qname16, int caller);

// Parses and fetches the queue-name operand at pos (moved past it). A
// missing name reports message 23 (status -3), a failed fetch its message;
// returns false after either.
bool named_queue(const char* line, int last, int& pos, char* qname16, int& status, int caller);

// The queue-name operand of a command that must have one: no operand sets
// status -4 and reports nothing; otherwise as named_queue.
bool queue_operand(const char* line, int last, int& pos, char* qname16, int& status, int caller);

// Walks all queues for the first job that matches cmdtem; on true the job
// is in jbinfo and its queue in qinfo. Reports message 1 (no queues),
// message 5 (no job found) or message 3 (a failed request) and returns
// false.
bool first_job_anywhere(int& status, int caller);

// "JOB HAS BEEN ADDED - UNIQUE ID =" with the id's last 4 characters in
// columns 34-37, framed.
void job_added(int32_t id);

// Job id as it is shown and sent: right-aligned in 8 columns, last 4.
std::array<char, 4> id4(int32_t id);

// The daemon's version says it runs on a Windows NT plot server. A failed
// request counts as not one.
bool nt_server();

// True when the UNIX variants apply.
bool is_unix();

// Field prompt of a dialogue that cannot be abandoned: end of input ends
// the program (status 0).
void ask(int field, int length, void* value, int mode);

// Check message of the queue dialogues (an error message): an empty line,
// the text, two empty lines.
void check(std::string_view text);

// An error message written as paged text (before, text, after as paged).
void error_paged(std::string_view text, int before, int after);

// Copies a working copy into a 132-character profile field, blank-padded.
void store(PqField& f, const char* value, int length);

// Vendor code 1..6 derived from a stored or answered text; `fallback` when
// nothing matches.
int vendor_of(const char* text, int fallback);

// Bounds one queue walk or job walk against a daemon that lies (see
// PqWalkGuard).
using WalkGuard = PqWalkGuard;

// The queue name answer cut at its first blank or comma (the rest blank;
// "QUEUE NAME HAS BEEN TRUNCATED TO FIRST BLANK/COMMA" when something
// non-blank followed). Returns false when the first character is one.
bool cut_queue_name(char* name16);

}  // namespace pqc
