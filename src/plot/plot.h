// Chief header of the console front end: what the plot modules share (the
// shared records, counted strings, the console and paging primitives, the
// message catalogue, the dispatcher and the node-wide commands).
#pragma once

#include <cstdint>
#include <vector>

#include "shar/pq_records.h"
#include "syss/shar/counted.h"

// Counted strings (activity texts, prompts, answers, help lines, message
// texts) are the runtime's CountedString: a 32-bit length, then the text.

// Width of the normalised command line and of the raw console record.
inline constexpr int kQadLineWidth = 132;

// ---- Start-up and command loop ----

// The main program: starts the runtime, connects to the plot node, prints
// the title and runs the command loop. Returns 0 when the run ends (BYE,
// QUIT, EXIT, end of input, TERM, failed connection); the caller exits 0.
int pq600();

// ---- Dispatch ----

// Dispatches one normalised command line (132 characters, n its length).
// status: 0, the routine's result, -3 (prefix without sub-command) or -4
// (not recognised, report written). The line may be changed (pq640_).
void pq601_(char* line, const int& n, int& status);

// Recognises and runs an unprefixed command; status -4 when the word is
// not one of its commands (the caller writes the report).
void pq640_(char* line, const int& n, int& status);

// The command words of one place on the line, in the order the dispatcher
// compares them: the two prefixes (PLOT, QMG), the unprefixed form (its ST
// row given as STA and STO), the job and the queue-management form. Each is
// compared on its first `length` characters. For completion at the prompt.
struct QadCommandWord {
  const char* word;
  int length;
};
enum class QadCommandForm { kPrefix, kUnprefixed, kJob, kQueue };
std::vector<QadCommandWord> qad_command_words(QadCommandForm form);

// The command loop's own words (BYE QUIT EXIT NODE TERM), looked at before
// the dispatcher's, each compared on its first two characters.
std::vector<QadCommandWord> qad_loop_words();

// ---- Node-wide commands (ALL, NODE, PAGE) ----

// Parses and runs ALL or PAGE from the first n characters of line. status:
// -9 when n <= 0 or n >= 132 (no message), else the parse result (0 done,
// a grammar error code, -8 activity report failed, or the action's result).
// position is not used.
void pqd_ftn_all_cmds_(const char* line, const int& n, const int& position, int& status);

// Parses NODE from the first 132 characters of line and switches the plot
// node; prompt (132 characters) is rebuilt on success. status: 0 or above
// switched; -4 the new node refuses this client revision; other negative
// failed (grammar errors included). activity is not used.
void pqd_ftn_qad_node_(const char* line, char* prompt, const CountedString& activity, int& status);

// ---- Console output and paging ----

// Reads LINES (environment, then environment file; "24" when undefined)
// into the terminal line count.
void qad_get_env_();

// Sets the page length from a decimal text. Returns the new page length,
// 0 when paging was switched off, -10 when the value is too small (state
// unchanged). 999 stands for the terminal line count.
int QAD_Page(const char* text);

// With nullptr: one counted line end (" \n"), asking "CONTINUE PAGING?"
// when a page is full. With a value: page start (>= 0) or page end (< 0)
// while paging is on; a plain line end while paging is off.
void qad_ret_(const int* value);

// One paged piece of text: `before` line ends, the first `length`
// characters of text (NUL written as blank), then after + 1 line ends
// (after = -1: no line end, console flushed). Nothing after a Q answer.
void pq609_(const int& length, const char* text, const int& before, const int& after);

// Writes a NUL-terminated text with no line end and flushes the console.
void qad_wrnn_(const char* text);

// Builds the NUL-terminated title "Plot Queue Manager V13.0" into text
// (at least 132 bytes); length receives its length.
void qad_get_hdr_ver_(int& length, char* text);

// NUL-terminates a blank-padded field just after its last printable
// non-blank character at or before offset n (empty when there is none).
void qad_nul_apn_(char* field, const int& n);

// Writes the characters of line, then a newline (help pager lines).
void qad_wrln_(const CountedString& line);

// Writes the prompt (no line end), reads one answer line: at most 80
// characters kept, length = last non-blank kept (0 when empty or blank).
// At end of input the answer is empty and qad_input_ended() turns true.
void qad_re_(const CountedString& prompt, CountedString& answer);

// True once the console's end of input has been reached (or a read
// failed). A dialogue that would ask again then ends the program (exit 0).
bool qad_input_ended();

// Help pager: reset (21 lines left), one line (asks "Press RETURN to
// continue..." after every 21), and the help prompt (reset, then qad_re_).
void pqh_reset_();
void pqh_out_(const CountedString& line);
void pqh_in_(const CountedString& prompt, CountedString& answer);

// ---- Message catalogue ----

// Writes catalogue message `number` (paged: empty line, text, two empty
// lines). queue_name: 16-character field, ignored when it is nullptr or its
// first four bytes are zero; caller: routine number for message 1's marker (0 none).
// Numbers outside 1..41 other than 99 are message 1. Returns 0.
int pqerr_(const int& number, const char* queue_name, const int& caller);

// Writes one message line (at most 80 characters) with the marker
// "(CALLED FROM PQnnn)" when caller is not 0, framed as pqerr_. Returns 0.
int pqer1_(const CountedString& message, const int& caller);

// result = the queue name without trailing blanks, a blank, the message
// (at most 74 characters).
void pq695_(const char* queue_name, const CountedString& message, CountedString& result);

// length = length of the 16-character queue name without trailing blanks.
void pq697_(const char* queue_name, int& length);

// ---- Users display ----

// Lists the clients connected to the plot daemon. status 0, or -1 when the
// daemon does not answer (message written).
void pq660_(int& status);
