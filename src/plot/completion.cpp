// Completion at the command prompt: the word tables built from the
// console's own command words, and the completion of one word.
#include "plot/completion.h"

#include <algorithm>
#include <cctype>

#include "plot/plot.h"

namespace {

// Each command word written out, and what follows it. A dispatcher word is
// shown as the first of these that begins with its compared characters.
struct Spelling {
  const char* spelled;
  QadOperand operand;
  QadOperand in_queue_form;  // after QMG
};

constexpr QadOperand kNone = QadOperand::kNone;
constexpr QadOperand kQueue = QadOperand::kQueueName;

constexpr Spelling kSpellings[] = {
    {"ADD", kQueue, kNone},
    {"BRIEF", kQueue, kQueue},
    {"COPY", kQueue, kQueue},
    {"DELETE", kQueue, kQueue},
    {"FULL", kQueue, kQueue},
    {"HELP", kNone, kNone},
    {"MODIFY", kQueue, kQueue},
    {"MOVE", kQueue, kQueue},
    {"PROFILE", kQueue, kQueue},
    {"START", kQueue, kQueue},
    {"STOP", kQueue, kQueue},
    {"DOWN", kQueue, kQueue},
    {"EOP", kQueue, kQueue},
    {"EOJ", kQueue, kQueue},
    {"RESET", kQueue, kNone},
    {"QADD", kNone, kNone},
    {"QDELETE", kQueue, kNone},
    {"QHELP", kNone, kNone},
    {"QMODIFY", kQueue, kNone},
    {"QRESET", kNone, kNone},
    {"SAVE", kQueue, kQueue},
    {"MSET", kNone, kNone},
    {"USERS", kNone, kNone},
    {"ALL", kNone, kNone},
    {"PAGE", kNone, kNone},
    {"BYE", kNone, kNone},
    {"QUIT", kNone, kNone},
    {"EXIT", kNone, kNone},
    {"NODE", kNone, kNone},
    {"TERM", kNone, kNone},
    {"PLOT", QadOperand::kJobCommand, kNone},
    {"QMG", QadOperand::kQueueCommand, kNone},
};

// The words of one form, spelled; in_queue_form picks the operands the
// queue-management form gives its words.
std::vector<QadWord> spell(const std::vector<QadCommandWord>& words, bool in_queue_form) {
  std::vector<QadWord> out;
  for (const QadCommandWord& w : words) {
    const std::string_view compared(w.word, static_cast<std::size_t>(w.length));
    QadWord word{std::string(compared), w.length, kNone};
    for (const Spelling& s : kSpellings) {
      if (std::string_view(s.spelled).starts_with(compared)) {
        word.spelled = s.spelled;
        word.operand = in_queue_form ? s.in_queue_form : s.operand;
        break;
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

bool is_separator(char c) { return c == ' ' || c == ','; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The word the console takes typed for: the first of words whose compared
// characters begin the typed word followed by a separator, as the console
// compares a normalised line.
const QadWord* recognise(std::string_view typed, const std::vector<QadWord>& words) {
  std::string field;
  for (char c : typed) field += upper(c);
  field += ',';
  for (const QadWord& w : words) {
    const auto n = static_cast<std::size_t>(w.compared);
    if (field.size() >= n && field.compare(0, n, w.spelled, 0, n) == 0) return &w;
  }
  return nullptr;
}

bool begins_with(std::string_view word, std::string_view typed) {
  if (typed.size() > word.size()) return false;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (upper(word[i]) != upper(typed[i])) return false;
  }
  return true;
}

// Typed in lower case (letters, none upper-case): matches are shown so.
bool lower_typed(std::string_view typed) {
  bool lower = false;
  for (char c : typed) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
    if (std::islower(static_cast<unsigned char>(c))) lower = true;
  }
  return lower;
}

QadCompletion finish(std::size_t start, std::string_view typed, std::vector<std::string> candidates) {
  QadCompletion c;
  c.start = start;
  const bool lower = lower_typed(typed);
  for (std::string& m : candidates) {
    if (!begins_with(m, typed)) continue;
    if (lower) {
      for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (std::find(c.matches.begin(), c.matches.end(), m) == c.matches.end())
      c.matches.push_back(std::move(m));
  }
  if (c.matches.empty()) return c;
  if (c.matches.size() == 1) {
    c.insert = c.matches.front().substr(typed.size()) + " ";
    return c;
  }
  std::size_t common = c.matches.front().size();
  for (const std::string& m : c.matches) {
    std::size_t k = 0;
    while (k < common && k < m.size() && upper(m[k]) == upper(c.matches.front()[k])) ++k;
    common = k;
  }
  if (common > typed.size()) c.insert = c.matches.front().substr(typed.size(), common - typed.size());
  return c;
}

std::vector<std::string> spelled(const std::vector<QadWord>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const QadWord& w : words) out.push_back(w.spelled);
  return out;
}

}  // namespace

const QadWordTables& qad_completion_words() {
  static const QadWordTables tables = [] {
    QadWordTables t;
    // In the order the console looks at a first word: the loop's own words,
    // the two prefixes, then the unprefixed form.
    t.first = spell(qad_loop_words(), false);
    for (QadCommandForm form : {QadCommandForm::kPrefix, QadCommandForm::kUnprefixed}) {
      std::vector<QadWord> part = spell(qad_command_words(form), false);
      t.first.insert(t.first.end(), part.begin(), part.end());
    }
    t.job = spell(qad_command_words(QadCommandForm::kJob), false);
    t.queue = spell(qad_command_words(QadCommandForm::kQueue), true);
    return t;
  }();
  return tables;
}

QadCompletion qad_complete(std::string_view before_cursor, const QadWordTables& words,
                           const QadQueueNames& queue_names) {
  // The words before the cursor; the last one (possibly empty) is completed.
  std::vector<std::string_view> typed;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < before_cursor.size()) {
    while (at < before_cursor.size() && is_separator(before_cursor[at])) ++at;
    if (at == before_cursor.size()) break;
    std::size_t end = at;
    while (end < before_cursor.size() && !is_separator(before_cursor[end])) ++end;
    typed.push_back(before_cursor.substr(at, end - at));
    at = end;
  }
  std::string_view current;
  if (!typed.empty() && !is_separator(before_cursor.back())) {
    current = typed.back();
    typed.pop_back();
  }
  start = before_cursor.size() - current.size();

  if (typed.empty()) return finish(start, current, spelled(words.first));

  const QadWord* command = recognise(typed[0], words.first);
  if (command == nullptr) return {start, {}, {}};
  std::size_t operands = 1;  // words of the line before its first operand
  if (command->operand == QadOperand::kJobCommand || command->operand == QadOperand::kQueueCommand) {
    // The sub-command is found only after a prefix of the form the
    // dispatcher expects: PLO or PLOT, exactly QMG.
    const bool job = command->operand == QadOperand::kJobCommand;
    const std::size_t n = typed[0].size();
    if (job ? (n != 3 && n != 4) : n != 3) return {start, {}, {}};
    const std::vector<QadWord>& table = job ? words.job : words.queue;
    if (typed.size() == 1) return finish(start, current, spelled(table));
    command = recognise(typed[1], table);
    if (command == nullptr) return {start, {}, {}};
    operands = 2;
  }
  if (command->operand != QadOperand::kQueueName || typed.size() != operands) return {start, {}, {}};
  if (current.find('=') != std::string_view::npos) return {start, {}, {}};
  std::optional<std::vector<std::string>> names = queue_names ? queue_names() : std::nullopt;
  if (!names) return {start, {}, {}};
  std::sort(names->begin(), names->end());
  return finish(start, current, std::move(*names));
}
