// Console output and paging: the paged writer, line ends with the
// "CONTINUE PAGING?" question, page length, prompt writer, title, answer
// reader and the help pager.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "shar/pqi_upd.h"
#include "syss/shar/env.h"

namespace {

// Paging state of the process.
struct PagingState {
  int paging_on = 0;      // 1 once QAD_Page set a page length
  int page_length = -1;   // line ends per page while paging is on
  int lines_left = -1;    // line ends before the next question; -1: none
  int output_state = -1;  // kQadSuppressed after a Q answer
};

PagingState g_page;
int g_help_left = 21;  // help pager: lines before "Press RETURN"
// Once set, it stays set and read_byte no longer asks the source, so every later read sees the end
// at once.
bool g_input_ended = false;

constexpr int kQadSuppressed = -99;
constexpr int kHelpPage = 21;
constexpr int kAnswerWidth = 80;

// Reads one byte of console input; -1 at end of input or on a read error.
int read_byte() {
  if (g_input_ended) return -1;
  const int ch = qad_console::get();
  if (ch == -1) {
    g_input_ended = true;
    return -1;
  }
  return ch;
}

// Discards input up to and including the next newline.
void discard_line() {
  for (int ch = read_byte(); ch != -1 && ch != '\n'; ch = read_byte()) {
  }
}

}  // namespace

int qad_lnset = 0;

// Reads blanks, a sign and digits and stops at the first other character: "12x" gives 12, while
// null or text without digits gives 0.
int qad_leading_int(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > INT_MAX) v = INT_MAX;  // saturate, a count this large means "no paging question"
  }
  return static_cast<int>(negative ? -v : v);
}

void qad_get_env_() {
  const char* lines = ENV_translate_variable("LINES");
  qad_lnset = qad_leading_int(lines != nullptr ? lines : "24");
}

// "24" gives a page of 21, and so does "999" when qad_lnset is 24. Lengths 1 to 3 return -10 and
// change nothing. The countdown itself starts only when qad_ret_ is given a value that is not
// negative.
int QAD_Page(const char* text) {
  int v = qad_leading_int(text);
  if (v <= 0) {
    // Paging off: no question until paging is switched on again.
    g_page.paging_on = 0;
    g_page.lines_left = -1;
    g_page.output_state = -1;
    return 0;
  }
  if (v == 999) v = qad_lnset;
  if (v - 3 > 0) {
    g_page.paging_on = 1;
    g_page.page_length = v - 3;
    return v - 3;
  }
  return -10;
}

void qad_ret_(const int* value) {
  if (value != nullptr && g_page.paging_on) {
    if (*value < 0) {
      g_page.output_state = -1;
      g_page.lines_left = -1;
    } else {
      g_page.output_state = g_page.page_length;
      g_page.lines_left = g_page.page_length;
    }
    return;
  }
  const int remembered = g_page.lines_left--;
  // Batch mode has no pager: its output runs on without the question.
  if (remembered == 0 && !qad_batch_active()) {
    qad_console::write("\n\nCONTINUE PAGING?  (Y/N/Q)  ");
    qad_console::flush();
    const int ch = read_byte();
    const int answer = ch == -1 ? 'Y' : std::toupper(static_cast<unsigned char>(ch));
    if (answer == 'Q') {
      g_page.output_state = kQadSuppressed;
      g_page.lines_left = -1;
    } else if (answer == 'N') {
      g_page.lines_left = -1;
    } else {
      g_page.lines_left = g_page.page_length;
    }
    if (ch != -1 && ch != '\n') discard_line();
  }
  if (g_page.lines_left < 0) g_page.lines_left = -1;
  qad_console::write(" \n");
}

void pq609_(const int& length, const char* text, const int& before, const int& after) {
  if (g_page.output_state == kQadSuppressed) return;
  for (int i = 0; i < before; ++i) qad_ret_(nullptr);
  // A line end written just above may have asked the question and received a Q, so the check is
  // repeated before the text.
  if (g_page.output_state == kQadSuppressed) return;
  if (text != nullptr && length > 0) {
    std::string shown(text, static_cast<std::size_t>(length));
    for (char& c : shown) {
      if (c == '\0') c = ' ';
    }
    qad_console::write(shown);
  }
  if (after < 0) qad_console::flush();
  // after counts empty lines beyond the text's own line end: 1 writes two line ends, 0 writes one
  // and -1 none.
  for (int i = 0; i <= after; ++i) qad_ret_(nullptr);
}

void qad_wrnn_(const char* text) {
  if (text != nullptr) qad_console::write(text);
  qad_console::flush();
}

void qad_get_hdr_ver_(int& length, char* text) {
  CountedString release;
  udrel_(VK_ask_current_part_revision(), release);
  const int n = std::snprintf(text, kQadLineWidth, "Plot Queue Manager %.*s",
                              static_cast<int>(release.view().size()), release.view().data());
  // snprintf returns the length that the full text would have had, so a cut title is limited to
  // the characters stored.
  length = n < 0 ? 0 : (n >= kQadLineWidth ? kQadLineWidth - 1 : n);
}

// The scan starts at field[n] itself and the NUL goes one past the last printable character, so
// field needs n + 2 bytes. Without a printable character the field becomes empty.
void qad_nul_apn_(char* field, const int& n) {
  for (int i = n; i >= 0; --i) {
    const unsigned char ch = static_cast<unsigned char>(field[i]);
    if (ch > ' ' && ch < 0x7F) {
      field[i + 1] = '\0';
      return;
    }
  }
  field[0] = '\0';
}

void qad_wrln_(const CountedString& line) {
  const auto v = line.view();
  qad_console::write(v);
  qad_console::put('\n');
}

void qad_re_(const CountedString& prompt, CountedString& answer) {
  if (qad_batch_active()) {
    // The help browser's prompts: batch mode answers each with an empty
    // line, which leaves the browser, and reads nothing of the script.
    std::memset(answer.text, ' ', kAnswerWidth);
    answer.text[kAnswerWidth] = '\0';
    answer.len = 0;
    return;
  }
  const auto p = prompt.view();
  qad_console::write(p);
  qad_console::flush();
  std::memset(answer.text, ' ', kAnswerWidth);
  answer.text[kAnswerWidth] = '\0';
  int kept = 0;
  for (int ch = read_byte(); ch != -1 && ch != '\n'; ch = read_byte()) {
    if (kept < kAnswerWidth) answer.text[kept++] = static_cast<char>(ch);
  }
  int last = kept;
  while (last > 0 && answer.text[last - 1] == ' ') --last;
  answer.len = last;
}

bool qad_input_ended() { return g_input_ended; }

bool qad_read_record_(char* raw) {
  std::memset(raw, ' ', kQadLineWidth);
  // Must come before the first byte is read: it marks the coming line as a command, which
  // QadLineSource then keeps in the history.
  qad_console::command_prompt();
  int ch = read_byte();
  if (ch == -1) return false;
  int kept = 0;
  for (; ch != -1 && ch != '\n'; ch = read_byte()) {
    if (kept < kQadLineWidth) raw[kept++] = static_cast<char>(ch);
  }
  // A last line without a newline still counts as a record; the following call returns false.
  return true;
}

void pqh_reset_() { g_help_left = kHelpPage; }

void pqh_out_(const CountedString& line) {
  if (g_help_left == 0 && !qad_batch_active()) {
    g_help_left = kHelpPage;
    qad_console::write("\nPress RETURN to continue...");
    qad_console::flush();
    discard_line();
    qad_console::write(" \n");
  }
  qad_wrln_(line);
  --g_help_left;
}

void pqh_in_(const CountedString& prompt, CountedString& answer) {
  // The question itself makes the output pause, so the lines after it start a new page.
  pqh_reset_();
  qad_re_(prompt, answer);
}

QadPagingView qad_paging_view() {
  return {g_page.paging_on, g_page.page_length, g_page.lines_left, g_page.output_state, g_help_left};
}

void qad_paging_reset_for_test() {
  g_page = PagingState{};
  g_help_left = kHelpPage;
  g_input_ended = false;
  qad_lnset = 0;
}
