// Internals of the console front end shared by its own modules and tests:
// the raw console record, the line normaliser, the paging state view and
// the node-wide keyword grammar's parse context.
#pragma once

#include <vector>

#include "plot/plot.h"

// Terminal line count, read once at start from LINES.
extern int qad_lnset;

// Leading decimal integer of a text (blanks and a sign allowed in front,
// saturating at INT_MAX); 0 when the text does not begin with a number.
int qad_leading_int(const char* text);

// Reads one console line, the answer to the command prompt, into raw (132
// characters, blank-filled first); characters past column 132 are discarded
// with the rest of the line. Returns false at end of input or on a read error.
bool qad_read_record_(char* raw);

// Normalises columns 1..c of raw (132 characters, c >= 1) into out (132
// characters, blank-filled): letters upper-cased, leading blanks dropped,
// the first run of blanks and commas one blank, later runs one comma.
// Returns the output length n.
int qad_normalise(const char* raw, int c, char* out);

// How one turn of the command loop ended.
enum class QadTurnEnd {
  kBlank,              // an empty line: nothing ran
  kDone,               // a command or a node change ran (its messages written)
  kEndRun,             // BYE, QUIT or EXIT
  kNotResponding,      // the login before the command failed (block written)
  kNodeFailed,         // NODE failed (messages written; previous node kept)
  kTerminated,         // TERM: the daemon has terminated
  kTermFailed,         // TERM: the request failed (block written)
  kTermNotResponding,  // TERM: its login failed (block written)
};
struct QadTurn {
  QadTurnEnd end;
  int status;  // the dispatcher's status after kDone, else the failing call's
};

// One turn on a raw console record (132 characters, blank-filled; changed):
// terminator, normalisation, the built-in words, or the login, dispatch and
// logout of a command. prompt (132 characters) is rebuilt by a node change.
QadTurn qad_turn(char* raw, char* prompt);

// Snapshot of the paging state, for tests.
struct QadPagingView {
  int paging_on;
  int page_length;
  int lines_left;
  int output_state;
  int help_left;
};
QadPagingView qad_paging_view();

// Back to the state at program start (paging off, LINES unread, input not
// ended), for tests.
void qad_paging_reset_for_test();

// ---- Node-wide keyword grammar ----

struct QadKeyword;
struct QadParseContext;

// An action or handler of a keyword entry; returns the new result.
using QadAction = int (*)(QadParseContext& ctx);

// One row of a keyword table; the row with an empty keyword ends the table
// and matches any token.
struct QadKeyword {
  const char* keyword;
  const char* delimiters;
  const char* default_token;
  const QadKeyword* next_table;
  QadAction end_handler;
  QadAction more_handler;
  QadAction action;
  const char* activity;
  int error_code;
  int flags;
  const char* result_text;
};

// Parse state of one command line. The line copy is cut into tokens in
// place; the path holds the entries matched so far, top level first.
struct QadParseContext {
  const char* token = nullptr;
  const char* argument = nullptr;
  const QadKeyword* table = nullptr;
  std::vector<const QadKeyword*> path;
  int depth = -1;
  int matched = 0;
  int result = 0;
  char* prompt = nullptr;
  char* scan = nullptr;  // where the next token is looked for
};

// The top-level keyword table (ALL, NODE, PAGE).
extern const QadKeyword qad_top_table[];

// Parses the NUL-terminated line copy held by ctx.scan from the top table.
int qad_parse_line(QadParseContext& ctx);

// Error writer: a newline, the text of the current path entry's error code
// and a newline, directly on the console. Returns the code.
int xiQAD__Err(QadParseContext& ctx);

// The text the error writer prints for a code.
const char* qad_error_text(int code, char* buffer, int size);
