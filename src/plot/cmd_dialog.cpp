// Field labels, the vendor table, the answer reader, the field prompt and the
// menus and questions shared by the queue entry and modification dialogues.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "plot/console_io.h"
#include "plot/safe_text.h"
#include "syss/shar/charfield.h"

namespace {

// Field label table: entry k is the label of field number k.
constexpr std::array<const char*, 29> kLabels{
    nullptr,
    "Queue Name",
    "Despooler Name",
    "Plotter Switches (132 Char. Max.)",
    "Plotter Model",
    "Controller ID",
    "Plotter Type (E=Electrostatic; P=Pen)",
    "Number Of Pens (Default = 8)",
    "Media Control (C=Continuous; N=Non-Continuous)",
    "Distance Between Plots (Default = 0)",
    "Plotter Com Line",
    "Tape Density (800, 1600, OR 6250)",
    "Message Com Line",
    "Horizontal Maximum",
    "Vertical Maximum",
    "Steps Per Inch",
    "Optimization Level (Default = 0)",
    "Plotter Vendor",
    "Output Mode (Default = 2)",
    "Message Interval",
    "System Queue Name",
    "Directory Pathname (132 Char. Max.)",
    "Tape Device",
    "Number Of Pens Or Apertures",
    "Pens Or Apertures (Default = 24)",
    "Number Of Pens",
    "Distance Between Plots",
    "Output Mode",
    "Optimization Level",
};

// Vendor table: entry k is the stored text of vendor code k, with the two
// characters that select it and its short code.
struct Vendor {
  // Exactly 16 characters are needed, because the text goes into a field of that width without a
  // length of its own.
  const char* text;   // 16 characters, blank-padded
  const char* first;  // accepted first two characters
  const char* code;   // also accepted, nullptr when none
};
// Entry 0 is a placeholder so that the code is the index; valid codes run from 1 to 6.
constexpr std::array<Vendor, 7> kVendors{{
    {nullptr, nullptr, nullptr},
    {"                ", "  ", nullptr},
    {"CALCOMP         ", "CA", "CC"},
    {"HEWLETT-PACKARD ", "HE", "HP"},
    {"GERBER          ", "GE", nullptr},
    {"PLUSER          ", "PL", nullptr},
    {"POSTSCRIPT      ", "PO", "PS"},
}};

constexpr int kAnswerLine = 144;  // characters of one answer line
constexpr int kPromptBuffer = 142;

}  // namespace

// Yields nullptr for numbers outside 1 to 28, which the callers here turn into an empty label.
const char* pqc::field_label(int field) {
  if (field < 1 || field > 28) return nullptr;
  return kLabels[static_cast<std::size_t>(field)];
}

const char* pqc::vendor_text(int code) {
  if (code < 1 || code > 6) return nullptr;
  return kVendors[static_cast<std::size_t>(code)].text;
}

// Compares exactly two characters, first with the leading letters of all vendors and then with the
// short codes: "HE" and "HP" both give 3. Two blanks give 1, the blank vendor, and 0 means no
// match. Lower case does not match; pqc_read_answer_ has already raised its answers to upper case.
int pqc::vendor_code(const char* text2) {
  for (int k = 1; k <= 6; ++k) {
    if (std::memcmp(text2, kVendors[static_cast<std::size_t>(k)].first, 2) == 0) return k;
  }
  for (int k = 1; k <= 6; ++k) {
    const char* c = kVendors[static_cast<std::size_t>(k)].code;
    if (c != nullptr && std::memcmp(text2, c, 2) == 0) return k;
  }
  return 0;
}

// Flushes the console's own buffer before stdout, then ends the program with status 0.
[[noreturn]] void pqc::end_of_input() {
  qad_console::flush();
  std::fflush(stdout);
  std::exit(0);
}

// Returns false only when input ends before a single character was read. Otherwise the answer is
// stored from its first nonblank character in upper case, without a NUL or padding, so callers
// fill the buffer with blanks beforehand; a blank line leaves it as it was.
bool pqc_read_answer_(const int& n, char* answer) {
  qad_batch_no_dialogue();
  qad_console::flush();
  char buf[kAnswerLine];
  std::memset(buf, ' ', sizeof buf);
  int got = 0;
  bool any = false;
  int ch;
  while ((ch = qad_console::get()) != -1) {
    any = true;
    if (ch == '\n') break;
    // The line is read to its end even when the buffer is full, so that the surplus is not taken
    // as the answer to the next question.
    if (got < kAnswerLine) buf[got++] = static_cast<char>(ch);
  }
  if (!any) return false;
  // A line ended by CR LF would otherwise carry the CR into the answer.
  if (got > 0 && buf[got - 1] == '\r') buf[got - 1] = ' ';
  // Only the first n characters of the line count, leading blanks included: with n = 5, "   1600"
  // yields just "16".
  const int look = std::clamp(n, 0, kAnswerLine);
  int first = 0;
  while (first < look && buf[first] == ' ') ++first;
  if (first == look) return true;
  int last = look;
  while (last > first && buf[last - 1] == ' ') --last;
  for (int k = first; k < last; ++k) {
    char c = buf[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    answer[k - first] = c;
  }
  return true;
}

namespace {

// Display line of one field: label at column 4 in `width` characters (its
// own length for width 2), "=" at column 28, the value from column 30.
void display(int field, int length, const void* value, int width) {
  const char* label = pqc::field_label(field);
  if (label == nullptr) label = "";
  char text[49];
  std::memset(text, ' ', 48);
  text[48] = '\0';
  std::memcpy(text, label, std::min<std::size_t>(std::strlen(label), 48));
  // Mode and label width share one parameter, so 2 means the label's own length and larger values
  // the number of columns, up to the 48 the buffer holds.
  const int lw = width == 2 ? static_cast<int>(std::strlen(label)) : std::min(width, 48);
  pqc::Line<84> line;
  line.put(4, std::string_view(text, static_cast<std::size_t>(lw)));
  line.put(28, "= ");
  // A negative length marks the value as a 32-bit integer, here and in the prompts.
  if (length < 0) {
    line.put(30, pqc::plain(*static_cast<const int32_t*>(value)));
    pqc::paged(line.view(), 0, 0);
    return;
  }
  // The code below still counts with the original length, so qad_safe_text must return as many
  // characters as it was given.
  const std::string safe =
      qad_safe_text(std::string_view(static_cast<const char*>(value), static_cast<std::size_t>(length)));
  const char* v = safe.data();
  int len = length;
  // Trailing blanks are trimmed only when the value is wider than the 51 columns left. A field of
  // 132 characters with 60 in use shows 51 on the first line and 9 on the second.
  if (len > 51) len = pqc::trimmed_len(v, len);
  if (len > 51) {
    line.put(30, std::string_view(v, 51));
    pqc::paged(line.view(), 0, 0);
    // The rest goes on a second line from column 4; that line is 80 wide,
    // so a rest longer than 77 characters is cut there.
    pqc::Line<80> second;
    second.put(4, std::string_view(v + 51, static_cast<std::size_t>(len - 51)));
    second.len = 80;
    pqc::paged(second.view(), 0, 0);
    return;
  }
  line.put(30, std::string_view(v, static_cast<std::size_t>(len)));
  line.len = 29 + len;
  pqc::paged(line.view(), 0, 0);
}

// "Default = " and the current value.
void show_default(int length, const void* value) {
  if (length < 0) {
    std::string s = "Default = " + pqc::plain(*static_cast<const int32_t*>(value));
    if (s.size() < 15) s.resize(15, ' ');
    pqc::paged(s, 0, 0);
    return;
  }
  const std::string safe =
      qad_safe_text(std::string_view(static_cast<const char*>(value), static_cast<std::size_t>(length)));
  const char* v = safe.data();
  int len = length;
  // After the ten characters of "Default = " up to 69 fit on the line; the rest goes on a second
  // one.
  if (len > 69) len = pqc::trimmed_len(v, len);
  std::string s = "Default = ";
  s.append(v, static_cast<std::size_t>(std::min(len, 69)));
  pqc::paged(s, 0, 0);
  if (len > 69) pqc::paged(std::string_view(v + 69, static_cast<std::size_t>(len - 69)), 0, 0);
}

}  // namespace

namespace {

// What the operator's answer did to the value of a field prompt.
enum class Answer { end_of_input, kept, cleared, stored };

// Field prompt in mode 0 or 1.
Answer ask_field(int field, int length, void* value, int mode) {
  // The check comes before the value is touched, so an abandoned command leaves the field as it
  // was.
  qad_batch_no_dialogue();
  const bool integer = length < 0;
  std::string prompt = "Enter ";
  const char* label = pqc::field_label(field);
  prompt += label != nullptr ? label : "";
  if (length == 8 || length == 16 || length == 64) {
    prompt += " (" + std::to_string(length) + " Char. Max.)";
  }
  pqc::paged(prompt, 1, 0);
  // Mode 1 empties the value before asking, so an unanswered question leaves 0 or blanks. Mode 0
  // shows the present value, and an empty answer keeps it.
  if (mode == 1) {
    if (integer) {
      *static_cast<int32_t*>(value) = 0;
    } else {
      std::memset(value, ' ', static_cast<std::size_t>(length));
    }
  } else {
    show_default(length, value);
  }
  char answer[kPromptBuffer];
  std::memset(answer, ' ', sizeof answer);
  const int n = integer ? 5 : std::min(length, kPromptBuffer);
  if (!pqc_read_answer_(n, answer)) return Answer::end_of_input;
  // Answers arrive without leading blanks, so four blank characters at the start mean that nothing
  // was typed.
  if (pqc::all_blank(answer, 4)) return Answer::kept;
  // Typing -1 blanks a text field, which an empty answer cannot do; for an integer it changes
  // nothing.
  if (std::memcmp(answer, "-1  ", 4) == 0) {
    if (integer) return Answer::kept;
    std::memset(value, ' ', static_cast<std::size_t>(length));
    return Answer::cleared;
  }
  if (integer) {
    int32_t v = 0;
    xlsi_(answer, v);
    *static_cast<int32_t*>(value) = v;
  } else {
    // The answer buffer was filled with blanks, so a shorter answer also overwrites the rest of
    // the old value.
    std::memcpy(value, answer, static_cast<std::size_t>(std::min(length, kPromptBuffer)));
  }
  return Answer::stored;
}

}  // namespace

bool pqc_field_prompt_(const int& field, const int& length, void* value, const int& mode) {
  // From 2 upwards the mode is the display width of the label, and nothing is asked. The result is
  // false only when input ended during a question.
  if (mode >= 2) {
    display(field, length, value, mode);
    return true;
  }
  return ask_field(field, length, value, mode) != Answer::end_of_input;
}

// Filling the object bytewise is valid only while Work consists of plain character arrays; a
// member with a constructor or a pointer would be destroyed by it.
pqc::Work::Work() { std::memset(this, ' ', sizeof *this); }

void pqc::store_work(const pqc::Work& w, int line_len) {
  pqc::store(qinfo.queue_name, w.qname, 16);
  pqc::store(qinfo.despooler_name, w.despooler, 8);
  pqc::store(qinfo.vendor, w.vendor, 16);
  pqc::store(qinfo.plotter_type, w.type, 1);
  pqc::store(qinfo.controller_id, w.controller, 8);
  pqc::store(qinfo.plotter_model, w.model, 16);
  pqc::store(qinfo.plotter_switches, w.switches, 132);
  pqc::store(qinfo.media_control, w.media, 1);
  pqc::store(qinfo.plotter_line, w.line, line_len);
  pqc::store(qinfo.system_queue, w.sysq, 64);
  // The NUL goes right behind the last nonblank character. With all 64 characters in use that is
  // index 64, so the field in qinfo must be longer than the 64 copied.
  qinfo.system_queue[static_cast<std::size_t>(pqc::trimmed_len(w.sysq, 64))] = '\0';
  pqc::store(qinfo.message_line, w.mesline, line_len);
}

// The same number means different things in the two menus: 2 is a disk file for Gerber but the
// system queue otherwise.
void pqc::output_mode_menu(bool gerber) {
  if (gerber) {
    pqc::paged("1 = Magnetic Tape", 1, 0);
    pqc::paged("2 = Disk File", 0, 0);
    pqc::paged("3 = Both Tape And File", 0, 0);
    return;
  }
  pqc::paged("1 = Direct", 1, 0);
  pqc::paged("2 = System Queue", 0, 0);
  pqc::paged("3 = Disk File", 0, 0);
  pqc::paged("4 = Both Direct And File", 0, 0);
  pqc::paged("5 = Both Queue And File", 0, 0);
}

void pqc::optimization_menu(bool gerber) {
  pqc::paged("0 = None", 0, 0);
  pqc::paged("1 = Vector Position", 0, 0);
  if (gerber) return;
  pqc::paged("2 = Sort By Pen", 0, 0);
  pqc::paged("3 = Both", 0, 0);
}

// Returns the number of the field to ask for: 10 for the plotter line, 22 for the tape device, or
// 0 when the mode needs neither. The interval is wanted only in the two direct modes, not when
// there is no mode.
int pqc::line_field(bool no_mode, int mode, bool& needs_interval) {
  needs_interval = false;
  if (no_mode) return 10;
  if (mode == PQ_MODE_TAPE || mode == PQ_MODE_TAPE_DISK) return 22;
  if (mode == PQ_MODE_DIRECT || mode == PQ_MODE_DIRECT_DISK) {
    needs_interval = true;
    return 10;
  }
  return 0;
}

void pqc::ask_density(int mode) {
  for (;;) {
    // Length -1 selects an integer prompt; the mode must be 0 or 1, as ask_field does no
    // displaying.
    const Answer a = ask_field(11, -1, &qinfo.density, mode);
    if (a == Answer::end_of_input) pqc::end_of_input();
    // Only an unanswered question falls back to the default; a typed 0 is
    // an illegal density like any other.
    if (a != Answer::stored && qinfo.density == 0) qinfo.density = PQ_DEFAULT_DENSITY;
    if (qinfo.density == 800 || qinfo.density == 1600 || qinfo.density == 6250) return;
    // The rejected number is replaced before asking again, so that in mode 0 the next prompt
    // offers a legal default. Typing 900, for instance, brings message 11 and then the question
    // with the default density.
    qinfo.density = PQ_DEFAULT_DENSITY;
    pqc::msg(11, nullptr, 650);
  }
}

// Checks digits up to the first blank or n characters, so an empty field is accepted and whatever
// follows a blank is not looked at: "12 X" passes, "1A" does not.
bool pqc::interval_ok(const char* value, int n) {
  for (int k = 0; k < n && value[k] != ' '; ++k) {
    if (value[k] < '0' || value[k] > '9') return false;
  }
  return true;
}

void pqc::show_queue(const char* name16) {
  // A command line "X,<name>,", blank-padded like every command line.
  std::array<char, kQadLineWidth> show;
  show.fill(' ');
  show[0] = 'X';
  show[1] = ',';
  // The name takes indexes 2 to 17, blanks included, so the comma always sits at 18 and the line
  // is 19 characters long. Exactly 16 characters must be readable at name16.
  std::memcpy(show.data() + 2, name16, 16);
  show[18] = ',';
  const int n = 19;
  const int pos = 1;
  int status = 0;
  // The status ends here, so a caller does not learn whether the queue could be shown.
  pq615_(show.data(), n, pos, status);
}
