// The main program and command loop: start-up, connection, title, prompt,
// line normalisation, the built-in words BYE QUIT EXIT NODE TERM and the
// login around every other command.
#include <cstdio>
#include <cstring>

#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/line_editor.h"
#include "plot/plot.h"
#include "plot/progress.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "syss/start/sys.h"

namespace {

// A line of the loop's own messages: one blank, the text, a newline.
void say(const char* text) {
  qad_console::put(' ');
  qad_console::write(text);
  qad_console::put('\n');
}
void empty_line() { qad_console::put('\n'); }

void revision_lines() {
  const qad_console::ErrorText error;
  say("*** ERROR, Unable To Connect With Plot Daemon");
  say("    Client Revision No Longer Supported");
  say("    QADMIN Update required.");
}

void not_responding() {
  const qad_console::ErrorText error;
  empty_line();
  say("*** ERROR, Plot Daemon Not Responding");
  empty_line();
}

void term_failed() {
  const qad_console::ErrorText error;
  empty_line();
  say("*** ERROR, Unable To Terminate Plot Daemon, Exiting QADMIN");
  empty_line();
}

// The built-in words, compared on their first k characters in this order.
enum class Builtin { kNone, kEnd, kNode, kTerm };

struct Word {
  const char* text;
  Builtin kind;
};
// The loop compares at most two characters, so these words must differ within their first two, and
// in their first alone for one-letter lines. A new word that breaks this loses its lines to the
// earlier entry.
constexpr Word kWords[] = {{"BYE", Builtin::kEnd},
                           {"QUIT", Builtin::kEnd},
                           {"EXIT", Builtin::kEnd},
                           {"NODE", Builtin::kNode},
                           {"TERM", Builtin::kTerm}};

// k must be at least 1, since comparing no characters would match BYE. With k at 2, a command that
// begins with one of these letter pairs is taken here and never reaches run_command.
Builtin builtin_word(const char* line, int k) {
  for (const Word& w : kWords) {
    if (std::memcmp(line, w.text, static_cast<std::size_t>(k)) == 0) return w.kind;
  }
  return Builtin::kNone;
}

// TERM.
QadTurn terminate_daemon() {
  int status = 0;
  pqd_ftn_qad_login_(status, CountedString("Terminating Plot Services."));
  if (status < 0) {
    term_failed();
    return {QadTurnEnd::kTermNotResponding, status};
  }
  pqd_ftn_term_(status);
  if (status == 0) return {QadTurnEnd::kTerminated, status};
  if (status < 0) {
    term_failed();
    return {QadTurnEnd::kTermFailed, status};
  }
  const int others = status - 1;
  char count[8];
  if (others > 9999 || others < -999) {
    std::memcpy(count, "****", 5);
  } else {
    std::snprintf(count, sizeof count, "%4d", others);
  }
  {
    const qad_console::ErrorText error;
    empty_line();
    qad_console::write(" *** ERROR, UNABLE TO TERMINATE PLOT DAEMON,");
    qad_console::write(count);
    qad_console::write(" OTHER USER(S) CONNECTED\n");
    empty_line();
  }
  pqd_ftn_qad_logout_(status);
  return {QadTurnEnd::kDone, others + 1};
}

QadTurn change_node(const char* line, char* prompt) {
  int status = 0;
  pqd_ftn_qad_node_(line, prompt, CountedString("Changing Plot Servers."), status);
  if (status == -4) revision_lines();
  if (status >= 0) {
    pqd_ftn_qad_logout_(status);
    return {QadTurnEnd::kDone, 0};
  }
  not_responding();
  return {QadTurnEnd::kNodeFailed, status};
}

QadTurn run_command(char* line, int n) {
  int status = 0;
  pqd_ftn_qad_login_(status, CountedString("Interpreting Command."));
  if (status < 0) {
    not_responding();
    return {QadTurnEnd::kNotResponding, status};
  }
  // A command abandoned at a question batch mode cannot answer still
  // logs out before the batch runner goes on.
  // The command may send the logout ahead of its last reply (ADD).
  struct Logout {
    Logout() { pqi_arm_logout_ahead(true); }
    ~Logout() {
      int st = 0;
      pqd_ftn_qad_logout_(st);
      pqi_arm_logout_ahead(false);
    }
    Logout(const Logout&) = delete;
    Logout& operator=(const Logout&) = delete;
  } logout;
  pq601_(line, n, status);
  return {QadTurnEnd::kDone, status};
}

}  // namespace

QadTurn qad_turn(char* raw, char* prompt) {
  char line[kQadLineWidth + 1];
  int last = kQadLineWidth;
  while (last > 0 && raw[last - 1] == ' ') --last;
  if (last == 0) return {QadTurnEnd::kBlank, 0};

  const int c = last < kQadLineWidth ? last + 1 : kQadLineWidth;
  raw[c - 1] = ',';
  const int n = qad_normalise(raw, c, line);
  line[kQadLineWidth] = '\0';

  const int k = (c < 3 ? c : 3) - 1;
  switch (builtin_word(line, k)) {
    case Builtin::kEnd:
      return {QadTurnEnd::kEndRun, 0};
    case Builtin::kNode:
      return change_node(line, prompt);
    case Builtin::kTerm:
      return terminate_daemon();
    case Builtin::kNone:
      break;
  }
  return run_command(line, n);
}

// The first run of blanks and commas becomes one blank and each later run one comma, so "all
// stop, eoj," gives "ALL STOP,EOJ,". Each input byte yields at most one output byte, so out needs
// kQadLineWidth bytes; those past the returned length stay blank.
int qad_normalise(const char* raw, int c, char* out) {
  std::memset(out, ' ', kQadLineWidth);
  if (c > kQadLineWidth) c = kQadLineWidth;
  int f = 0;
  while (f < c && raw[f] == ' ') ++f;
  int total = 0;
  int run = 0;
  int n = 0;
  for (int i = f; i < c; ++i) {
    char ch = raw[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch == ' ' || ch == ',') {
      ++total;
      ++run;
      ch = ' ';
    } else {
      run = 0;
    }
    // Only the first separator of a run is written. total is 1 only at the very first separator of
    // the line, which is what keeps that one a blank.
    if (run == 0 || run == 1) out[n++] = (run == 1 && total > 1) ? ',' : ch;
  }
  return n;
}

int pq600() {
  sys_ftn_init_main_();

  char prompt[kQadLineWidth + 1] = {};
  int status = 0;
  pqi_ftn_init_dmn_(prompt, status);
  prompt[kQadLineWidth] = '\0';
  if (status == -4) {
    empty_line();
    revision_lines();
    empty_line();
    return 0;
  }
  if (status != 0) {
    say("*** ERROR, Unable To Initialize Plot Daemon");
    return 0;
  }

  pqd_ftn_qad_logout_(status);
  qad_get_env_();
  char title[kQadLineWidth + 1] = {};
  int title_len = 0;
  qad_get_hdr_ver_(title_len, title);
  pq609_(title_len, title, 0, 0);
  static constexpr char kEnter[] = "Enter Command or \"help\"";
  pq609_(static_cast<int>(sizeof kEnter - 1), kEnter, 0, 0);

  // A person at a terminal gets line editing from here on; piped and
  // redirected input and output stay as they are.
  const auto terminal = QadTerminal::open();
  // Long transfers show a progress line while standard error is a terminal.
  const auto progress = QadTransferProgress::open();
  char raw[kQadLineWidth];
  for (;;) {
    qad_wrnn_(prompt);
    if (!qad_read_record_(raw)) return 0;
    switch (qad_turn(raw, prompt).end) {
      case QadTurnEnd::kEndRun:
      case QadTurnEnd::kTerminated:
      case QadTurnEnd::kTermFailed:
      case QadTurnEnd::kTermNotResponding:
        return 0;
      case QadTurnEnd::kNotResponding:
      case QadTurnEnd::kNodeFailed:
      case QadTurnEnd::kBlank:
      case QadTurnEnd::kDone:
        break;
    }
  }
}

// The 2 agrees with the largest k that the loop passes to builtin_word; the two have to change
// together.
std::vector<QadCommandWord> qad_loop_words() {
  std::vector<QadCommandWord> out;
  for (const Word& w : kWords) out.push_back({w.text, 2});
  return out;
}
