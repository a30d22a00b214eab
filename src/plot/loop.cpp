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
  say("*** ERROR, Unable To Connect With Plot Daemon");
  say("    Client Revision No Longer Supported");
  say("    QADMIN Update required.");
}

void not_responding() {
  empty_line();
  say("*** ERROR, Plot Daemon Not Responding");
  empty_line();
}

void term_failed() {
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

// TERM. Returns true when the program ends.
bool terminate_daemon() {
  int status = 0;
  pqd_ftn_qad_login_(status, CountedString("Terminating Plot Services."));
  if (status < 0) {
    term_failed();
    return true;
  }
  pqd_ftn_term_(status);
  if (status == 0) return true;
  if (status < 0) {
    term_failed();
    return true;
  }
  // A positive status is one more than the number shown: status 3 prints "   2". Only this path
  // logs out again and lets the loop go on.
  const int others = status - 1;
  char count[8];
  if (others > 9999 || others < -999) {
    std::memcpy(count, "****", 5);
  } else {
    std::snprintf(count, sizeof count, "%4d", others);
  }
  empty_line();
  qad_console::write(" *** ERROR, UNABLE TO TERMINATE PLOT DAEMON,");
  qad_console::write(count);
  qad_console::write(" OTHER USER(S) CONNECTED\n");
  empty_line();
  pqd_ftn_qad_logout_(status);
  return false;
}

void change_node(const char* line, char* prompt) {
  int status = 0;
  // The prompt buffer goes down through the parser to xiPQI_Node, so the node change works on the
  // same buffer that pq600 shows before each command.
  pqd_ftn_qad_node_(line, prompt, CountedString("Changing Plot Servers."), status);
  if (status == -4) revision_lines();
  if (status >= 0) {
    pqd_ftn_qad_logout_(status);
    return;
  }
  not_responding();
}

// Login and logout bracket the single command, so a login made here is not held while the loop
// waits for the next line. A failed login skips both pq601_ and the logout.
void run_command(char* line, int n) {
  int status = 0;
  pqd_ftn_qad_login_(status, CountedString("Interpreting Command."));
  if (status < 0) {
    not_responding();
    return;
  }
  pq601_(line, n, status);
  pqd_ftn_qad_logout_(status);
}

}  // namespace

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
  char line[kQadLineWidth + 1];
  for (;;) {
    qad_wrnn_(prompt);
    // False means that input ended before a byte was read, which ends the program like BYE; an
    // empty line is only asked again.
    if (!qad_read_record_(raw)) return 0;

    int last = kQadLineWidth;
    while (last > 0 && raw[last - 1] == ' ') --last;
    if (last == 0) continue;

    // The added comma closes the last word, so even a lone word is followed by a separator after
    // normalising: "help" becomes "HELP " with n = 5.
    const int c = last < kQadLineWidth ? last + 1 : kQadLineWidth;
    raw[c - 1] = ',';
    const int n = qad_normalise(raw, c, line);
    line[kQadLineWidth] = '\0';

    // c is at least 2 here, so k is 1 or 2: "Q" gives c = 2 and k = 1, "QUIT" gives c = 5 and k =
    // 2.
    const int k = (c < 3 ? c : 3) - 1;
    switch (builtin_word(line, k)) {
      case Builtin::kEnd:
        return 0;
      case Builtin::kNode:
        change_node(line, prompt);
        break;
      case Builtin::kTerm:
        if (terminate_daemon()) return 0;
        break;
      case Builtin::kNone:
        run_command(line, n);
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
