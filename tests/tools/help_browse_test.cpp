// Help compiler and browser round trips: sources compiled to a library file,
// browsed with scripted answers, output compared line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "help_test_support.h"
#include "helpc.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace {

using namespace help_test;

// Compiles help sources into libraries, runs the browser with a request and a queue of scripted
// answers, and compares the lines gathered in g_out, prompts included. An empty answer climbs one
// level, and at the top prompt it ends the run, so a script needs one empty answer for each level
// left to climb. Every browse starts with a fresh g_out, which lets a test run several in a row
// and compare each alone.
TEST_F(HelpBrowse, TopLevelTextListAndPrompt) {
  compile(kSource);
  EXPECT_EQ(browse("", {""}), 1);
  std::vector<std::string> want = {
      "The plot queue manager.",          " ", " ",        "Additional information on:", " ",
      " BRIEF       BYE         PROFILE", " ", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, UniqueTopicShowsSubTopicsAndClimbsOnEmptyAnswers) {
  compile(kSource);
  // BRIEF has sub-topics, so the prompt moves down to its level: the first empty answer returns to
  // the top and the second ends the run.
  EXPECT_EQ(browse("BRIEF ", {"", ""}), 1);
  std::vector<std::string> want = {
      "  Lists jobs briefly.", " ",        " ", "Additional information on:", " ", " OPTIONS     OUTPUT", " ",
      "<BRIEF sub-topic? >",   "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, AmbiguousAbbreviationShowsEveryMatch) {
  compile(kSource);
  // B fits both BRIEF and BYE. Both texts appear without a sub-topic list, and the prompt stays at
  // the level where the match was made, so one empty answer is enough.
  EXPECT_EQ(browse("B", {""}), 1);
  std::vector<std::string> want = {"  Lists jobs briefly.", " ", "  Ends the run.", " ", "<Topic? >"};
  EXPECT_EQ(g_out, want);

  // The same rule one level down: O fits OPTIONS and OUTPUT, and the prompt stays at BRIEF.
  EXPECT_EQ(browse("BRIEF O", {"", ""}), 1);
  want = {"  Options text.", " ", "  Output text.", " ", "<BRIEF sub-topic? >", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, LeafTopicReturnsToParentPrompt) {
  compile(kSource);
  // Each request word may be abbreviated and in lower case. OPTIONS has no sub-topics, so the
  // prompt offered is that of its parent.
  EXPECT_EQ(browse("bri opt", {"", ""}), 1);
  std::vector<std::string> want = {"  Options text.", " ", "<BRIEF sub-topic? >", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, AnswersAtThePrompt) {
  compile(kSource);
  // "?" shows the current topic again; "*" every topic of the level; a
  // lower-case answer matches.
  EXPECT_EQ(browse("", {"?", "*", "pro", ""}), 1);
  std::vector<std::string> want = {"The plot queue manager.",
                                   " ",
                                   " ",
                                   "Additional information on:",
                                   " ",
                                   " BRIEF       BYE         PROFILE",
                                   " ",
                                   "<Topic? >",
                                   "The plot queue manager.",
                                   " ",
                                   " ",
                                   "Additional information on:",
                                   " ",
                                   " BRIEF       BYE         PROFILE",
                                   " ",
                                   "<Topic? >",
                                   "  Lists jobs briefly.",
                                   " ",
                                   "  Ends the run.",
                                   " ",
                                   "  Shows profiles.",
                                   " ",
                                   "<Topic? >",
                                   "  Shows profiles.",
                                   " ",
                                   "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, NoMatchAndInvalidKeys) {
  compile(kSource);
  const std::string longword(33, 'X');
  // The cases are a word that matches nothing, a word of 33 characters, a quote left open, and
  // nine words where eight levels are the limit. Only the first is a failed search; the others are
  // refused as keys and repeated as typed.
  struct Case {
    std::string request, line;
  } cases[] = {
      {"ZZZ", "No help available for ZZZ "},
      {longword, "Invalid key " + longword},
      {"\"BRIEF", "Invalid key \"BRIEF"},
      {"A B C D E F G H I", "Invalid key A B C D E F G H I"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browse(c.request, {""}), 1) << c.request;
    ASSERT_GE(g_out.size(), 3u) << c.request;
    EXPECT_EQ(g_out[0], " ") << c.request;
    EXPECT_EQ(g_out[1], c.line) << c.request;
    EXPECT_EQ(g_out[2], " ") << c.request;
    // After the message the top-level list and prompt follow, without the library's own text.
    EXPECT_EQ(g_out[4], "Additional information on:") << c.request;
    EXPECT_EQ(g_out.back(), "<Topic? >") << c.request;
  }
}

TEST_F(HelpBrowse, QuotedWordsAndSubBlockLayouts) {
  // The pair gives the number of entry and text sub-blocks in each block. The same request must
  // find the same text in every layout.
  for (auto [e, t] : {std::pair{1, 1}, {2, 4}, {4, 2}}) {
    compile(kSource, {e, t});
    EXPECT_EQ(browse("\"BRIEF\" \"OU\"", {"", ""}), 1);
    ASSERT_FALSE(g_out.empty());
    EXPECT_EQ(g_out[0], "  Output text.") << e << "," << t;
    int32_t st = 0;
    // Runs before the next round compiles the source again with another layout.
    cuh110_(st);
  }
}

TEST_F(HelpBrowse, LongTextsAndManyTopicsSpanSubBlocks) {
  std::string src = "Root.\n";
  // A stored line takes 28 or 29 words with its length word, so a 128-word sub-block holds at most
  // four, and the 30 lines of each topic must chain over several sub-blocks.
  for (int i = 0; i < 40; ++i) {
    src += "1 T" + std::to_string(i) + "\\X\n";
    for (int j = 0; j < 30; ++j) src += "  line " + std::to_string(j) + std::string(100, '.') + "\n";
  }
  compile(src, {2, 2});
  EXPECT_EQ(browse("T39X", {""}), 1);
  ASSERT_GT(g_out.size(), 30u);
  // Counting from 0, this is the last line of the last topic, so it is right only if the whole
  // chain was followed. The backslash in the source is not part of the key, hence T39X.
  EXPECT_EQ(g_out[29], "  line 29" + std::string(100, '.'));
}

// The product's own help source: its top-level display fits one help page,
// and each command's usual abbreviation finds that command's topic alone.
TEST_F(HelpBrowse, ProductHelpAbbreviationsAreUnique) {
  compile(vktest::read_file(std::string(VK_SOURCE_DIR) + "/tools/help/qadmin.help"));
  EXPECT_EQ(browse("", {""}), 1);
  EXPECT_LE(g_out.size() - 1, 21u);  // before "Topic? ", without "Press RETURN"
  const std::pair<const char*, const char*> words[] = {
      {"ADD", "ADD"},   {"ALL", "ALL"},    {"BRI", "BRIEF"}, {"BY", "BYE"},     {"COP", "COPY"},
      {"CP", "CP"},     {"DEL", "DELETE"}, {"DOWN", "DOWN"}, {"EOJ", "EOJ"},    {"EOP", "EOP"},
      {"EX", "EXIT"},   {"FUL", "FULL"},   {"HEL", "HELP"},  {"MOD", "MODIFY"}, {"MOV", "MOVE"},
      {"MSET", "MSET"}, {"NODE", "NODE"},  {"PAG", "PAGE"},  {"PLO", "PLOT"},   {"PRO", "PROFILE"},
      {"QADD", "QADD"}, {"QDEL", "QDEL"},  {"QMG", "QMG"},   {"QMOD", "QMOD"},  {"QU", "QUIT"},
      {"RES", "RESET"}, {"SAV", "SAVE"},   {"STA", "START"}, {"STO", "STOP"},   {"TE", "TERM"},
      {"USER", "USER"},
  };
  for (const auto& [abbr, full] : words) {
    // Two empty answers cover a topic with sub-topics as well: one to climb, one to end the run.
    browse(full, {"", ""});
    const std::vector<std::string> whole = g_out;
    ASSERT_GE(whole.size(), 2u) << full;
    // This also catches a topic that is missing, since the output for an unknown word begins with
    // a blank line.
    EXPECT_NE(whole[0], " ") << full << " has no text";
    EXPECT_LE(whole.size() - 1, 21u) << full << " asks \"Press RETURN\"";
    browse(abbr, {"", ""});
    // An abbreviation that fitted a second topic would show both texts and so differ from the
    // output of the full word.
    EXPECT_EQ(g_out, whole) << abbr;
  }
}

// Eight request words reach the deepest level; a word that would fall on
// level 9, from the command or from a prompt below the top, is invalid.
TEST_F(HelpBrowse, DeepestLevel) {
  compile("Root.\n1 \\A\n2 \\B\n3 \\C\n4 \\D\n5 \\E\n6 \\F\n7 \\G\nGee.\n8 \\H\nAitch.\n");
  const std::string seven = "<A B C D E F G sub-topic? >";
  struct Case {
    const char* request;
    std::deque<std::string> answers;
    std::vector<std::string> want;
  };
  // In the first case H has no sub-topics, so the prompt is that of G, and eight empty answers
  // climb from there through the top. In the last, H typed at the prompt of G would be level 8,
  // which puts X on level 9.
  const Case cases[] = {
      {"a b c d e f g h", {"", "", "", "", "", "", "", ""}, {"Aitch.", " ", seven}},
      {"A B C D E F G H I",
       {""},
       {" ", "Invalid key A B C D E F G H I", " ", " ", "Additional information on:", " ", " A", " ",
        "<Topic? >"}},
      {"A B C D E F G",
       {"H X", ""},
       {"Gee.", " ", " ", "Additional information on:", " ", " H", " ", seven, " ", "Invalid key H X", " ",
        " ", "Additional information on:", " ", " H", " ", seven}},
  };
  for (const Case& c : cases) {
    browse(c.request, c.answers);
    // Only the first lines are compared, as the prompts of the climb follow them. The minimum
    // keeps the range inside g_out, and an output shorter than expected still fails the
    // comparison.
    std::vector<std::string> head(
        g_out.begin(), g_out.begin() + static_cast<std::ptrdiff_t>(std::min(g_out.size(), c.want.size())));
    EXPECT_EQ(head, c.want) << c.request;
  }
}

}  // namespace
