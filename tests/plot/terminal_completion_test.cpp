// Completion at the prompt: command words of the three forms from the
// console's own tables, queue names after the commands that take one, and
// that a completed word means what its typed beginning meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plot/completion.h"

namespace {

using Names = std::vector<std::string>;

struct Case {
  std::string line;  // the text before the cursor
  Names matches;
  std::string insert;
  bool asks_names = false;  // the queue walk is asked for
};

void check(const Case& c, const QadQueueNames& names, bool& asked) {
  asked = false;
  const QadCompletion got = qad_complete(c.line, qad_completion_words(), names);
  EXPECT_EQ(got.matches, c.matches) << "'" << c.line << "'";
  EXPECT_EQ(got.insert, c.insert) << "'" << c.line << "'";
  EXPECT_EQ(asked, c.asks_names) << "'" << c.line << "'";
  std::size_t word = c.line.find_last_of(" ,");
  word = word == std::string::npos ? 0 : word + 1;
  EXPECT_EQ(got.start, word) << "'" << c.line << "'";
}

TEST(TerminalCompletion, CommandWords) {
  const Case cases[] = {
      {"BR", {"BRIEF"}, "IEF "},
      {"bri", {"brief"}, "ef "},
      {"  Fu", {"FULL"}, "LL "},
      {"BRIEF", {"BRIEF"}, " "},
      {"ST", {"START", "STOP"}, ""},
      {"STA", {"START"}, "RT "},
      {"MO", {"MODIFY", "MOVE"}, ""},
      {"Q", {"QUIT", "QMG", "QADD", "QDELETE", "QHELP", "QMODIFY", "QRESET"}, ""},
      {"QM", {"QMG", "QMODIFY"}, ""},
      {"qmo", {"qmodify"}, "dify "},
      {"E", {"EXIT", "EOP", "EOJ"}, ""},
      {"D", {"DELETE", "DOWN"}, ""},
      {"PL", {"PLOT"}, "OT "},
      {"US", {"USERS"}, "ERS "},
      {"XY", {}, ""},
      {"BRIX", {}, ""},  // the console takes it for BRIEF, but it is not BRIEF's beginning
      // After PLOT: the job words.
      {"PLOT ",
       {"BRIEF", "COPY", "DELETE", "FULL", "MODIFY", "MOVE", "PROFILE", "START", "STOP", "HELP", "ADD",
        "SAVE"},
       ""},
      {"PLO S", {"START", "STOP", "SAVE"}, "", false},
      {"plot,sa", {"save"}, "ve "},
      {"PLOT DO", {}, ""},     // DOWN is not a job word
      {"PLOTTER BR", {}, ""},  // the sub-command would be looked for in column 6
      // After QMG: the queue-management words.
      {"QMG ", {"ADD", "DELETE", "MODIFY", "RESET", "HELP"}, ""},
      {"QMG M", {"MODIFY"}, "ODIFY "},
      {"QMGR ", {}, ""},
      // Words that take no queue name, and operands past the first.
      {"HELP ", {}, ""},
      {"QADD ", {}, ""},
      {"USERS ", {}, ""},
      {"NODE ", {}, ""},
  };
  bool asked = false;
  const QadQueueNames names = [&asked]() -> std::optional<Names> {
    asked = true;
    return Names{"PLOTS"};
  };
  for (const Case& c : cases) check(c, names, asked);
}

TEST(TerminalCompletion, QueueNames) {
  const Case cases[] = {
      {"BRIEF ", {"LASER", "PEN1", "PEN2"}, "", true},
      {"BRIEF P", {"PEN1", "PEN2"}, "EN", true},
      {"brief pen1", {"pen1"}, " ", true},
      {"BRI,L", {"LASER"}, "ASER ", true},
      {"brix l", {"laser"}, "aser ", true},  // BRIX is BRIEF to the console
      {"STOP PEN", {"PEN1", "PEN2"}, "", true},
      {"QDEL L", {"LASER"}, "ASER ", true},
      {"PLOT FULL L", {"LASER"}, "ASER ", true},
      {"QMG MOD P", {"PEN1", "PEN2"}, "EN", true},
      {"BRIEF X", {}, "", true},
      {"BRIEF NAM=L", {}, "", false},
      {"BRIEF LASER ", {}, "", false},  // only the first operand is a queue name
      {"QMG ADD L", {}, "", false},
      {"QMG RES L", {}, "", false},
      {"RES L", {"LASER"}, "ASER ", true},  // RESET outside QMG stops a despooler
  };
  bool asked = false;
  const QadQueueNames names = [&asked]() -> std::optional<Names> {
    asked = true;
    return Names{"PEN2", "LASER", "PEN1"};
  };
  for (const Case& c : cases) check(c, names, asked);
}

TEST(TerminalCompletion, NoQueueNamesCompletesNothing) {
  bool asked = false;
  const QadQueueNames failed = [&asked]() -> std::optional<Names> {
    asked = true;
    return std::nullopt;
  };
  check({"BRIEF P", {}, "", true}, failed, asked);
  check({"BRIEF P", {}, "", false}, QadQueueNames{}, asked);
}

// Every word offered first on a line is the word the console takes it for:
// no earlier word of the tables, compared as the console compares, claims it.
TEST(TerminalCompletion, CompletedWordsKeepTheirMeaning) {
  const QadWordTables& t = qad_completion_words();
  for (const std::vector<QadWord>* table : {&t.first, &t.job, &t.queue}) {
    for (std::size_t k = 0; k < table->size(); ++k) {
      const QadWord& w = (*table)[k];
      EXPECT_GT(w.spelled.size(), 1u);
      EXPECT_GE(w.spelled.size(), static_cast<std::size_t>(w.compared)) << w.spelled;
      for (std::size_t j = 0; j < k; ++j) {
        const QadWord& before = (*table)[j];
        const auto n = static_cast<std::size_t>(before.compared);
        const std::string field = w.spelled + ",";
        EXPECT_NE(field.compare(0, n, before.spelled, 0, n), 0)
            << w.spelled << " taken for " << before.spelled;
      }
    }
  }
}

}  // namespace
