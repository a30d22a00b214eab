// The command dispatcher: the job-command form (PLOT ...), the
// queue-management form (QMG ...) and the unprefixed form, each a table of
// command words, activity texts and routines, and the not-recognised report.
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/commands.h"
#include "plot/console_io.h"
#include "plot/help.h"
#include "plot/plot.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "syss/shar/charfield.h"

namespace {

// A command routine as the tables call it: line, n, scan position, status.
using Routine = void (*)(char* line, int n, int pos, int& status);

// Despooler-stop modes handed in the status cell.
constexpr int kStopPlain = 0;
constexpr int kStopDown = -47;
constexpr int kStopEop = -48;
constexpr int kStopEoj = -49;
constexpr int kStopKill = -50;

void brief(char* line, int n, int pos, int& status) {
  const int variant = 1;
  pq612_(line, n, pos, variant, status);
}
void full(char* line, int n, int pos, int& status) {
  const int variant = 2;
  pq612_(line, n, pos, variant, status);
}
void copy(char* line, int n, int pos, int& status) {
  const int variant = 2;
  pq614_(line, n, pos, variant, status);
}
void move(char* line, int n, int pos, int& status) {
  const int variant = 1;
  pq614_(line, n, pos, variant, status);
}
void del_job(char* line, int n, int pos, int& status) { pq611_(line, n, pos, status); }
void mod_job(char* line, int n, int pos, int& status) { pq613_(line, n, pos, status); }
void profile(char* line, int n, int pos, int& status) { pq615_(line, n, pos, status); }
void start(char* line, int n, int pos, int& status) { pq616_(line, n, pos, status); }
void help(char* line, int n, int pos, int& status) { pq618_(line, &n, &pos, &status); }
void add_job(char* line, int n, int pos, int& status) { pq620_(line, n, pos, status); }
void save_job(char* line, int n, int pos, int& status) { pq621_(line, n, pos, status); }
void add_queue(char*, int, int, int& status) { pq650_(status); }
void del_queue(char* line, int n, int pos, int& status) { pq651_(line, n, pos, status); }
void mod_queue(char* line, int n, int pos, int& status) { pq652_(line, n, pos, status); }
void accept(char*, int, int, int&) {}

// The despooler stop with its mode in the status cell; the cell is 0 again
// afterwards whatever the routine left there (modes other than plain).
template <int Mode>
void stop(char* line, int n, int pos, int& status) {
  status = Mode;
  pq617_(line, n, pos, status);
  if (Mode != kStopPlain) status = 0;
}

void set_mclines(char* line, int n, int pos, int& status) {
  pqd_ftn_set_all_mclines_(line, n, pos, status);
  if (status < 0)
    qad_batch_failure("MSET: the plot daemon did not take the message lines (status " +
                      std::to_string(status) + ")");
}

void users(char*, int, int, int& status) {
  const int page_start = 0;
  const int page_end = -1;
  qad_ret_(&page_start);
  pq660_(status);
  qad_ret_(&page_end);
}

void all(char* line, int n, int pos, int& status) {
  const int page_start = 0;
  const int page_end = -1;
  qad_ret_(&page_start);
  pqd_ftn_all_cmds_(line, n, pos, status);
  qad_ret_(&page_end);
}

void page(char* line, int n, int pos, int& status) { pqd_ftn_all_cmds_(line, n, pos, status); }

// One command word of a table: the word and how many of its characters are
// compared, an alternative spelling, the activity (nullptr: none reported).
struct Command {
  const char* word;
  int length;
  const char* alt;
  int alt_length;
  const char* activity;
  Routine routine;
};

// Job rows, shared by the job table and the unprefixed one (each in its own order).
constexpr Command kAddJobCommand = {"ADD", 3, nullptr, 0, "Adding Job.", add_job};
constexpr Command kBriefCommand = {"BRI", 3, nullptr, 0, "Displaying BRIEF Listing.", brief};
constexpr Command kCopyCommand = {"COP", 3, "CP", 2, "Copying Job(s).", copy};
constexpr Command kDelJobCommand = {"DEL", 3, nullptr, 0, "Deleting Job.", del_job};
constexpr Command kFullCommand = {"FUL", 3, nullptr, 0, "Displaying FULL Listing.", full};
constexpr Command kHelpCommand = {"HEL", 3, nullptr, 0, "Displaying HELP Information.", help};
constexpr Command kModJobCommand = {"MOD", 3, nullptr, 0, "Modifying Job.", mod_job};
constexpr Command kMoveCommand = {"MOV", 3, nullptr, 0, "Moving Job(s).", move};
constexpr Command kProfileCommand = {"PRO", 3, nullptr, 0, "Displaying PROFILE Information.", profile};
constexpr Command kSaveJobCommand = {"SAV", 3, nullptr, 0, "Saving Job.", save_job};
// Row ST of the unprefixed table is decided on column 3 (see pq640_).
constexpr Command kStartCommand = {"STA", 3, nullptr, 0, "Starting Despooler.", start};
constexpr Command kStopCommand = {"STO", 3, nullptr, 0, "Setting Job Stop.", stop<kStopPlain>};

constexpr Command kJobCommands[] = {
    kBriefCommand,   kCopyCommand,  kDelJobCommand, kFullCommand, kModJobCommand, kMoveCommand,
    kProfileCommand, kStartCommand, kStopCommand,   kHelpCommand, kAddJobCommand, kSaveJobCommand,
};

constexpr Command kQueueCommands[] = {
    {"ADD", 3, nullptr, 0, "Adding Queue.", add_queue},
    {"DEL", 3, nullptr, 0, "Deleting Queue.", del_queue},
    {"MOD", 3, nullptr, 0, "Modifying Queue.", mod_queue},
    {"RES", 3, nullptr, 0, nullptr, accept},
    {"HEL", 3, nullptr, 0, "Displaying HELP Information.", help},
};

constexpr Command kUnprefixedCommands[] = {
    kAddJobCommand,
    kBriefCommand,
    kCopyCommand,
    kDelJobCommand,
    kFullCommand,
    kHelpCommand,
    kModJobCommand,
    kMoveCommand,
    kProfileCommand,
    {"ST", 2, nullptr, 0, nullptr, nullptr},
    {"DOWN", 4, nullptr, 0, "Downing Despooler.", stop<kStopDown>},
    {"EOP", 3, nullptr, 0, "Setting STOP/DOWN At End_Of_Plot.", stop<kStopEop>},
    {"EOJ", 3, nullptr, 0, "Setting STOP/DOWN At End_Of_Job.", stop<kStopEoj>},
    {"RES", 3, nullptr, 0, "Killing Despooler.", stop<kStopKill>},
    {"QADD", 4, nullptr, 0, "Adding Queue.", add_queue},
    {"QDEL", 4, nullptr, 0, "Deleting Queue.", del_queue},
    {"QHEL", 4, nullptr, 0, "Displaying HELP Information.", help},
    {"QMOD", 4, nullptr, 0, "Modifying Queue.", mod_queue},
    {"QRES", 4, nullptr, 0, nullptr, accept},
    kSaveJobCommand,
    {"MSET", 4, nullptr, 0, "Setting All Message Lines.", set_mclines},
    {"USER", 4, nullptr, 0, "Displaying USERS.", users},
    {"ALL", 3, nullptr, 0, nullptr, all},
    {"PAG", 3, nullptr, 0, nullptr, page},
};

// True when the characters at 1-based column s start with the first
// `length` characters of word.
bool matches(const char* line, int s, const char* word, int length) {
  const int one = 1;
  return word != nullptr && cmbyt_(length, line, s, word, one) == 0;
}

template <std::size_t N>
const Command* find(const Command (&table)[N], const char* line, int s) {
  for (const Command& c : table) {
    if (matches(line, s, c.word, c.length) || matches(line, s, c.alt, c.alt_length)) return &c;
  }
  return nullptr;
}

void run(const Command& c, char* line, int n, int pos, int& status) {
  // The activity's status is not examined: its reply need not be awaited.
  if (c.activity != nullptr) pqi_report_activity(c.activity);
  c.routine(line, n, pos, status);
}

// The not-recognised report for the word starting in 1-based column s.
void not_recognized(const char* line, int s, int& status) {
  status = -4;
  char word[9];
  std::memset(word, ' ', 8);
  word[8] = '\0';
  for (int i = 0; i < 8 && s - 1 + i < kQadLineWidth; ++i) {
    const char ch = line[s - 1 + i];
    if (ch == ',') break;
    word[i] = ch;
  }
  const qad_console::ErrorText error;
  qad_console::write("\n Command Not Recognized: ");
  qad_console::write(std::string_view(word, 8));
  qad_console::write("\n\n\n");
}

// The two prefixed forms: sub-command at column s, routines get pos.
template <std::size_t N>
void prefixed(const Command (&table)[N], char* line, int n, int s, int pos, int& status) {
  if (n + 1 == s) {
    const char no_name[16] = {};
    pqerr_(21, no_name, 601);
    status = -3;
    return;
  }
  if (const Command* c = find(table, line, s)) {
    run(*c, line, n, pos, status);
  } else {
    not_recognized(line, s, status);
  }
}

}  // namespace

void pq601_(char* line, const int& n, int& status) {
  status = 0;
  if (matches(line, 1, "PLO", 3)) {
    const int s = line[3] == ' ' ? 5 : 6;
    prefixed(kJobCommands, line, n, s, s + 3, status);
  } else if (matches(line, 1, "QMG", 3)) {
    prefixed(kQueueCommands, line, n, 5, 8, status);
  } else {
    pq640_(line, n, status);
    if (status == -4) not_recognized(line, 1, status);
  }
}

void pq640_(char* line, const int& n, int& status) {
  status = 0;
  int w = 0;
  for (int b = 2; b <= 12; ++b) {
    if (line[b - 1] == ' ') {
      line[b - 1] = ',';
      w = b - 1;
      break;
    }
  }
  const Command* c = find(kUnprefixedCommands, line, 1);
  if (c != nullptr && c->routine == nullptr) {
    // ST: the third column chooses start or stop.
    c = line[2] == 'A' ? &kStartCommand : line[2] == 'O' ? &kStopCommand : nullptr;
  }
  if (c == nullptr) {
    status = -4;
    return;
  }
  run(*c, line, n, w, status);
}

std::vector<QadCommandWord> qad_command_words(QadCommandForm form) {
  std::vector<QadCommandWord> out;
  auto add = [&out](const auto& table) {
    for (const Command& c : table) {
      if (c.routine != nullptr) out.push_back({c.word, c.length});
    }
  };
  switch (form) {
    case QadCommandForm::kPrefix:
      out = {{"PLO", 3}, {"QMG", 3}};
      break;
    case QadCommandForm::kUnprefixed:
      for (const Command& c : kUnprefixedCommands) {
        if (c.routine != nullptr) {
          out.push_back({c.word, c.length});
        } else {
          out.push_back({kStartCommand.word, kStartCommand.length});
          out.push_back({kStopCommand.word, kStopCommand.length});
        }
      }
      break;
    case QadCommandForm::kJob:
      add(kJobCommands);
      break;
    case QadCommandForm::kQueue:
      add(kQueueCommands);
      break;
  }
  return out;
}
