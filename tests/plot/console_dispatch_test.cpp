// Command line normalisation, the dispatcher's recognition and its
// not-recognised report, the message catalogue and the node-wide grammar's
// error paths: everything of the front end that needs no daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console_text.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "test_support.h"

namespace {

using vktest::run_in_child;

// The loop's steps 2 to 5 on one typed line: terminator, then normalisation.
std::string normalise(const std::string& typed, int* n_out = nullptr) {
  char raw[kQadLineWidth];
  // Blank fill lets the scan below find the end of the typed text. Input beyond the line width is
  // cut by the copy.
  std::memset(raw, ' ', sizeof raw);
  std::memcpy(raw, typed.data(), std::min<std::size_t>(typed.size(), kQadLineWidth));
  int last = kQadLineWidth;
  while (last > 0 && raw[last - 1] == ' ') --last;
  // The terminating comma goes right behind the last non-blank character: "bye" gives last 3, c 4
  // and a comma in raw[3]. A line of full width has no room behind it, so the comma replaces its
  // last character. An empty line becomes a lone comma.
  const int c = last < kQadLineWidth ? last + 1 : kQadLineWidth;
  raw[c - 1] = ',';
  char out[kQadLineWidth];
  const int n = qad_normalise(raw, c, out);
  if (n_out != nullptr) *n_out = n;
  // out carries no terminating NUL, so the string is built from the returned length.
  return std::string(out, static_cast<std::size_t>(n));
}

// The first separator comes out as a blank and later ones as commas, with runs of blanks and
// commas collapsed: "a,,b , c" becomes "A B,C,". A lone word therefore ends in a blank, its
// terminator being the first separator. A tab is no separator here, so "x\ty" stays one word, and
// bytes outside ASCII keep their value.
TEST(ConsoleNormalise, Examples) {
  struct Case {
    std::string typed;
    std::string expected;
  };
  const Case cases[] = {
      {"plot brief  q1", "PLOT BRIEF,Q1,"},
      {"all stop, eoj", "ALL STOP,EOJ,"},
      {"bye", "BYE "},
      {"  bye", "BYE "},
      {" b", "B "},
      {"a,,b , c", "A B,C,"},
      {"add c:\\plots\\file.plt", "ADD C:\\PLOTS\\FILE.PLT,"},
      {"x\ty", "X\tY "},
      {"\xe9t\xe9 z", "\xe9T\xe9 Z,"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise(c.typed), c.expected) << c.typed;
}

// With 132 characters typed, the comma overwrites the last one and then turns into the blank after
// the first word, leaving 131 letters and a length of 132.
TEST(ConsoleNormalise, FullLineLosesItsLastCharacter) {
  int n = 0;
  const std::string full(132, 'a');
  EXPECT_EQ(normalise(full, &n), std::string(131, 'A') + " ");
  EXPECT_EQ(n, 132);
}

// Runs the dispatcher on one typed line with paging fresh; returns its
// console output followed by the status it left, as "<output><status>".
std::string dispatch(const std::string& typed) {
  // Paging state outlives a call, so it is reset before the command and again after it; otherwise
  // a PAGE case would change the output of the cases that follow.
  qad_paging_reset_for_test();
  qad_console::Buffer console;
  char line[kQadLineWidth + 1] = {};
  std::memset(line, ' ', kQadLineWidth);
  const std::string norm = normalise(typed);
  std::memcpy(line, norm.data(), norm.size());
  int status = 0;
  // The length passed includes the separator that ends the normalised text; the rest of the line
  // stays blank.
  pq601_(line, static_cast<int>(norm.size()), status);
  qad_paging_reset_for_test();
  return console.out + "<" + std::to_string(status) + ">";
}

// The reported word is eight characters, cut or blank padded. After a PLOT prefix it is taken from
// column 6 and after QMG from column 5, wherever the typed word ended: "PLOTTER BRIEF," gives "ER
// BRIEF", and "QMGR ADD," gives " ADD" with its leading blank. A comma ends the word, so Q1 is not
// shown for "qmg xyz q1".
TEST(ConsoleDispatch, NotRecognizedReports) {
  struct Case {
    const char* typed;
    const char* word;
  };
  const Case cases[] = {
      {"xyzzy", "XYZZY   "},         {"ABCDEFGHIJKL", "ABCDEFGH"}, {" b", "B       "},
      {"plotter brief", "ER BRIEF"}, {"qmgr add", " ADD    "},     {"co", "CO      "},
      {"stx", "STX     "},           {"dow", "DOW     "},          {"plot xyz", "XYZ     "},
      {"qmg xyz q1", "XYZ     "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.typed), std::string("\n Command Not Recognized: ") + c.word + "\n\n\n<-4>")
        << c.typed;
  }
}

// Three letters are enough to select the prefix, so "plox" is taken as PLOT without a sub-command
// and gets -3 instead of the -4 of an unknown command.
TEST(ConsoleDispatch, PrefixWithoutSubCommand) {
  const std::string message21 = " \nCommand requires parameter(s)! \n \n \n<-3>";
  for (const char* typed : {"plot", "plo", "qmg", "plox"}) EXPECT_EQ(dispatch(typed), message21) << typed;
}

TEST(ConsoleDispatch, AcceptedSilently) {
  EXPECT_EQ(dispatch("qres"), "<0>");
  EXPECT_EQ(dispatch("qmg reset"), "<0>");
}

TEST(ConsoleGrammar, ErrorsOfAllAndPage) {
  struct Case {
    const char* typed;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"all", "ERROR: Command Requires Keyword.", -6},
      {"all foo", "ERROR: Unknown Keyword.", -5},
      {"all stop later", "ERROR: Unknown Sub-Keyword.", -11},
      {"all stop eoj now", "ERROR: Too Many Arguments.", -1},
      {"all down eoj x", "ERROR: Too Many Arguments.", -1},
      {"all dir", "ERROR: Command Requires Argument.", -2},
      {"all mess", "ERROR: Command Requires Argument.", -2},
      {"all dir a b", "ERROR: Too Many Arguments.", -1},
  };
  for (const Case& c : cases) {
    // ALL is bracketed by a page start and end: one " \n" each with paging off.
    EXPECT_EQ(dispatch(c.typed), " \n\n" + c.text + "\n \n<" + std::to_string(c.status) + ">") << c.typed;
  }
  // A -4 from the grammar is followed by the dispatcher's report for ALL.
  EXPECT_EQ(dispatch("all start now"),
            " \n\nERROR: Options Not Allowed.\n \n\n Command Not Recognized: ALL     \n\n\n<-4>");
  EXPECT_EQ(dispatch("all kill x"),
            " \n\nERROR: Options Not Allowed.\n \n\n Command Not Recognized: ALL     \n\n\n<-4>");
  // The first three letters bring the page start and end of ALL, but the grammar compares the
  // whole token and answers -7. PAGES below fails the same way without that bracket.
  EXPECT_EQ(dispatch("allstop"), " \n\nERROR: Unknown Command.\n \n<-7>");
  EXPECT_EQ(dispatch("pages 20"), "\nERROR: Unknown Command.\n<-7>");
  EXPECT_EQ(dispatch("page 2"), "\nERROR: Invalid line count.\n<-10>");
  EXPECT_EQ(dispatch("page 2x"), "\nERROR: Invalid line count.\n<-10>");
  EXPECT_EQ(dispatch("page -5"), "\nERROR: Invalid line count.\n<-10>");
  // An accepted count comes back as the status less three: 20 gives 17 and 24 gives 21. The count
  // is taken before the extra argument is reported, so the status here is 17 and not -1. Zero is
  // accepted and gives 0, while 2 is refused.
  EXPECT_EQ(dispatch("page 20 30"), "\nERROR: Too Many Arguments.\n<17>");
  EXPECT_EQ(dispatch("page 0"), "<0>");
  EXPECT_EQ(dispatch("page 24"), "<21>");
}

// Tabs and equals signs end tokens like blanks; after PAGE the equals sign
// ends the count, after DIR and MESS it belongs to the argument.
TEST(ConsoleGrammar, TokenDelimiters) {
  struct Case {
    const char* typed;
    std::string out;
  };
  // Normalisation leaves tabs and equals signs alone, so "all=stop=eoj=now" reaches the grammar as
  // one word and is split there. The tab at the end of "all dir\t" also survives, since only
  // blanks are trimmed, yet it does not count as an argument.
  const Case cases[] = {
      {"page=24", "<21>"},
      {"page\t24", "<21>"},
      {"page 24=30", "\nERROR: Too Many Arguments.\n<21>"},
      {"page 24\t30", "\nERROR: Too Many Arguments.\n<21>"},
      {"page=", "\nERROR: Invalid line count.\n<-10>"},
      {"page 0x10", "\nERROR: Invalid line count.\n<-10>"},
      {"page\t=24", "<21>"},
      {"all\tstop\tlater", " \n\nERROR: Unknown Sub-Keyword.\n \n<-11>"},
      {"all=stop=eoj=now", " \n\nERROR: Too Many Arguments.\n \n<-1>"},
      {"all dir=", " \n\nERROR: Command Requires Argument.\n \n<-2>"},
      {"all dir\t", " \n\nERROR: Command Requires Argument.\n \n<-2>"},
      {"all mess a\tb", " \n\nERROR: Too Many Arguments.\n \n<-1>"},
      {"all=foo", " \n\nERROR: Unknown Keyword.\n \n<-5>"},
      {"all start=now", " \n\nERROR: Options Not Allowed.\n \n\n Command Not Recognized: ALL     \n\n\n<-4>"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.typed), c.out) << c.typed;
}

TEST(ConsoleGrammar, PageAloneUsesLines) {
  // The environment and the settings read from it belong to the whole process, so a child keeps
  // them away from the other tests. LINES of 30 gives 27, the same reduction by three as a typed
  // count.
  auto r = run_in_child([] {
    setenv("LINES", "30", 1);
    qad_get_env_();
    char line[kQadLineWidth + 1];
    std::memset(line, ' ', kQadLineWidth);
    std::memcpy(line, "PAGE ", 5);
    int status = 0;
    pq601_(line, 5, status);
    std::printf("<%d>", status);
  });
  EXPECT_EQ(r.out, "<27>");
}

// The grammar is called directly to give it exact lengths: the full width of 132 and zero are both
// answered with -9.
TEST(ConsoleGrammar, RefusesEmptyAndFullLines) {
  char line[kQadLineWidth + 1];
  std::memset(line, 'A', kQadLineWidth);
  int status = 0;
  pqd_ftn_all_cmds_(line, 132, 0, status);
  EXPECT_EQ(status, -9);
  pqd_ftn_all_cmds_(line, 0, 0, status);
  EXPECT_EQ(status, -9);
}

// No connection is opened: these errors must be found from the text alone. The prompt is passed in
// for the command to change, and printing it after the status shows that a failed command leaves
// it as it was.
TEST(ConsoleGrammar, NodeErrorsBeforeAnyRequest) {
  struct Case {
    const char* typed;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"node", "\nERROR: Command Requires Argument.\n", -2},
      {"n", "\nERROR: Unknown Command.\n", -7},
      {"node a b", "\nERROR: Too Many Arguments.\n", -1},
  };
  for (const Case& c : cases) {
    qad_console::Buffer console;
    char line[kQadLineWidth + 1] = {};
    std::memset(line, ' ', kQadLineWidth);
    const std::string norm = normalise(c.typed);
    std::memcpy(line, norm.data(), norm.size());
    char prompt[kQadLineWidth] = "QAD_OLD-*>";
    int status = 0;
    pqd_ftn_qad_node_(line, prompt, CountedString("Changing Plot Servers."), status);
    EXPECT_EQ(console.out + "<" + std::to_string(status) + ">" + prompt,
              c.out + "<" + std::to_string(c.status) + ">QAD_OLD-*>")
        << c.typed;
  }
}

// -8 has no text of its own, so the number is formatted into the fallback message. The texts are
// compared by content, whatever storage the returned pointer refers to.
TEST(ConsoleGrammar, ErrorTexts) {
  char buffer[64];
  EXPECT_STREQ(qad_error_text(0, buffer, sizeof buffer), "ERROR: No Condition.");
  EXPECT_STREQ(qad_error_text(-8, buffer, sizeof buffer), "ERROR: Unknown Condition: -8 .");
  EXPECT_STREQ(qad_error_text(-11, buffer, sizeof buffer), "ERROR: Unknown Sub-Keyword.");
}

// ---- Message catalogue ----

using vktest::text::check;

TEST(ConsoleCatalogue, Messages) {
  // Names are fixed fields of 16 characters, and this one has no NUL behind it. A field of NULs or
  // a null pointer means no name, and message 2 then writes nothing. A field of blanks is still a
  // name: message 10 is written with an empty prefix and the joining blank.
  const char plotter1[16] = {'P', 'L', 'O', 'T', 'T', 'E', 'R', '1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const char none[16] = {};
  const char full[17] = "ABCDEFGHIJKLMNOP";
  const char blank[17] = "                ";
  struct Case {
    int number;
    const char* name;
    int caller;
    std::string expected;
  };
  // Caller 616 gets this text for each number tried, 0, 42 and -5 included. Message 1 names its
  // caller when that is not zero, as the 652 case shows.
  const std::string marked = check("There are no queues on the plot node! (CALLED FROM PQ616)");
  const Case cases[] = {
      {21, none, 601, check("Command requires parameter(s)!")},
      {2, plotter1, 0, check("PLOTTER1 is not defined as a queue on the plot node!")},
      {2, none, 0, ""},
      {2, nullptr, 0, ""},
      {9, full, 0, check("ABCDEFGHIJKLMNOP Has been deleted.")},
      {10, blank, 0, check(" Already exists as a queue!")},
      {1, none, 616, marked},
      {0, none, 616, marked},
      {42, none, 616, marked},
      {-5, none, 616, marked},
      {1, none, 0, check("There are no queues on the plot node!")},
      {1, none, 652, check("There are no queues on the plot node! (CALLED FROM PQ652)")},
      {18, plotter1, 0, ""},
      {41, none, 0, ""},
      {99, none, 611, check("Command not recognized!")},
      {11, none, 650, check("Illegal tape density selected!  Reenter - ")},
      {38, none, 0, check("Error while reading generic plot file! ")},
      {40, none, 0, check("Remote copy has not been implemented, use SAVE and ADD!")},
  };
  for (const Case& c : cases) {
    qad_console::Buffer console;
    pqerr_(c.number, c.name, c.caller);
    EXPECT_EQ(console.out, c.expected) << c.number << " from " << c.caller;
  }
}

// The name loses its trailing blanks and is joined to the text by one blank. In the last case 16 +
// 1 + 80 makes 97 characters, which are cut to 74. n starts at -1 so that the 0 for a blank name
// is seen to be written.
TEST(ConsoleCatalogue, NamePrefix) {
  CountedString result;
  pq695_("Q1              ", CountedString("Has been deleted."), result);
  EXPECT_EQ(result.str(), "Q1 Has been deleted.");
  int n = -1;
  pq697_("                ", n);
  EXPECT_EQ(n, 0);
  pq697_("ABCDEFGHIJKLMNOP", n);
  EXPECT_EQ(n, 16);
  pq695_("ABCDEFGHIJKLMNOP", CountedString(std::string(80, 'm')), result);
  EXPECT_EQ(result.len, 74) << "the name-prefixed text is cut to 74 characters";
}

TEST(ConsoleCatalogue, LongMessageLineStaysWithin80) {
  qad_console::Buffer console;
  pqer1_(CountedString(std::string(100, 'x')), 601);
  EXPECT_EQ(console.out, check(std::string(80, 'x')));
}

}  // namespace
