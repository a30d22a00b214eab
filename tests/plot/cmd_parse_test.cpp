// Operand parsers, the answer reader, the field prompt and the tables of the
// queue and job commands, in process with an in-memory console (no daemon:
// no queue name is fetched).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plot/cmd_support.h"
#include "plot/commands.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "syss/mach/mach.h"
#include "test_support.h"

namespace {

using vktest::CmdLine;

// Each test starts with paging off and a fresh in-memory console.
class CmdParse : public ::testing::Test {
 protected:
  // Reset on both sides, so a paging state left by an earlier test cannot leak in and none set
  // here leaks out.
  void SetUp() override { qad_paging_reset_for_test(); }
  void TearDown() override { qad_paging_reset_for_test(); }
};

struct Parsed {
  std::string out;
  std::string qname, jname, jid;
  int pe = 0, media = 0, priority = 0, copies = 0, release = 0, status = 0;
};

// A field with its NULs shown as '~'.
std::string shown(const char* f, int n) {
  // The length is passed explicitly because the fields are fixed-width and carry no terminator;
  // NULs inside them must survive into the string.
  std::string s(f, static_cast<std::size_t>(n));
  for (char& c : s) {
    if (c == '\0') c = '~';
  }
  return s;
}

// Runs the template parser with its messages written to a console buffer.
Parsed parse(const std::string& line, int pos, int release_in = 0) {
  // The parser takes no console argument: its messages land in this buffer, so it has to exist
  // before the call.
  qad_console::Buffer console;
  CmdLine l(line);
  // Left uninitialized on purpose of the checks: a '~' seen later is a NUL that the parser itself
  // wrote.
  char q[16], j[16], id[4];
  Parsed p;
  // Release is both input and output: the value passed in decides whether a leading RE or HO
  // counts as a flag.
  p.release = release_in;
  int at = pos;
  pqc_parse_template_(l.text, l.n, at, q, j, id, p.pe, p.media, p.priority, p.copies, p.release, p.status);
  p.out = console.out;
  p.qname = shown(q, 16);
  p.jname = shown(j, 16);
  p.jid = shown(id, 4);
  return p;
}

// Sixteen NULs mean that no name was given, which differs from a name of blanks.
const std::string kNoName(16, '~');

TEST_F(CmdParse, TemplateKeywordsFillTheirFields) {
  // Position 5 is the comma after BRIEF, counted from 0. NAM fills the job name, left-justified
  // and blank-padded to 16, while ID is right-justified in 4, so 42 becomes two blanks and 42.
  const Parsed p = parse("BRIEF,NAM=PLOT1,ID=42,ME=ABC,PR=-5,CO=3,PE=7,", 5);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.qname, kNoName);
  EXPECT_EQ(p.jname, "PLOT1           ");
  EXPECT_EQ(p.jid, "  42");
  EXPECT_EQ(p.media, 0);  // letters are skipped by the integer reader
  EXPECT_EQ(p.priority, -5);
  EXPECT_EQ(p.copies, 3);
  EXPECT_EQ(p.pe, 7);
  // 2 stands for neither release nor hold: the parser replaces the 0 passed in when no such word
  // occurs.
  EXPECT_EQ(p.release, 2);
  EXPECT_EQ(p.status, 0);
}

TEST_F(CmdParse, TemplateWithoutOperandsClearsEverything) {
  const Parsed p = parse("BRIEF,", 5);
  EXPECT_EQ(p.qname, kNoName);
  EXPECT_EQ(p.jname, kNoName);
  EXPECT_EQ(p.jid, "~~~~");
  EXPECT_EQ(p.release, 2);
  EXPECT_EQ(p.status, 0);
}

TEST_F(CmdParse, TemplateOperandErrorsPrintTheirMessage) {
  struct Case {
    const char* line;
    const char* out;
  };
  // NAME passes like NAM, but NUMBER does not. An unknown keyword is echoed with at most 8
  // characters, and the two length cases are one over their limits: 5 for ID, 17 for NAM.
  const Case cases[] = {
      {"BRIEF,NAME=PLOT1,", ""},
      {"BRIEF,NUMBER=3,", "\n PARAMETER NOT RECOGNIZED: NUMBER\n\n\n"},
      {"BRIEF,ABCDEFGHIJ=3,", "\n PARAMETER NOT RECOGNIZED: ABCDEFGH\n\n\n"},
      {"BRIEF,ID=12345,", "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR ID  IS  4\n\n\n"},
      {"BRIEF,NAM=ABCDEFGHIJKLMNOPQ,", "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR NAM IS 16\n\n\n"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.line, 5);
    EXPECT_EQ(p.out, c.out) << c.line;
    // A printed message and status -3 go together here; the queue name case further down returns
    // -3 silently.
    EXPECT_EQ(p.status, std::string(c.out).empty() ? 0 : -3) << c.line;
  }
}

TEST_F(CmdParse, TemplateReleaseWordsAndFurtherValues) {
  // After a keyword a bare HOLD is the flag; RE/HO leading only with -999.
  Parsed p = parse("DEL,NAM=X,HOLD,", 3);
  EXPECT_EQ(p.release, 0);
  EXPECT_EQ(p.jname, "X               ");
  p = parse("ADD,RE,NAM=Y,", 3, -999);
  EXPECT_EQ(p.release, 1);
  EXPECT_EQ(p.qname, kNoName);
  p = parse("ADD,HO,", 3, -999);
  EXPECT_EQ(p.release, 0);
  // A further value after NAM overwrites the start of the name only.
  p = parse("MOD,NAM=ABCD,XY,", 3);
  // XY replaces only A and B, so CD stays from the earlier value.
  EXPECT_EQ(p.jname, "XYCD            ");
  // After ID it replaces the id.
  p = parse("MOD,ID=1,77,", 3);
  EXPECT_EQ(p.jid, "  77");
  // An over-long queue name stops the parse with -3 and no name.
  p = parse("BRI,ABCDEFGHIJKLMNOPQ,", 3);
  EXPECT_EQ(p.status, -3);
  EXPECT_EQ(p.qname, kNoName);
  EXPECT_EQ(p.out, "");
}

TEST_F(CmdParse, QueueNameMissingOrTooLong) {
  for (const char* s : {"QMOD,", "QMOD,ABCDEFGHIJKLMNOPQ,"}) {
    qad_console::Buffer console;
    CmdLine l(s);
    char q[16];
    // The nonzero start of second shows that the call clears it. Position 4 is the comma after
    // QMOD and must not move on failure.
    int second = 5, st = 0, p = 4;
    pqc_get_qname_(l.text, l.n, p, q, second, st);
    EXPECT_EQ(st, -3) << s;
    EXPECT_EQ(second, 0) << s;
    EXPECT_EQ(q[0], 0) << s;
    EXPECT_EQ(p, 4) << s;
    EXPECT_EQ(console.out, "") << s;
  }
}

TEST_F(CmdParse, AnswerReaderTrimsUpperCasesAndKeepsOnBlank) {
  qad_console::Buffer console("   hp  \n\nabcdef\n");
  std::string seen;
  char a[20];
  // Four reads meet three input lines, so the last one hits the end of input and returns false. A
  // blank line returns true, also without touching the buffer.
  for (int k = 0; k < 4; ++k) {
    // The dots expose each byte not written: the answer gets neither blank padding nor a
    // terminator.
    std::memset(a, '.', sizeof a);
    // The third read allows 3 characters, so abcdef is stored as ABC.
    const bool ok = pqc_read_answer_(k == 2 ? 3 : 16, a);
    seen += "[" + std::to_string(ok ? 1 : 0) + " " + std::string(a, sizeof a) + "]";
  }
  EXPECT_EQ(seen,
            "[1 HP..................][1 ....................][1 ABC.................]"
            "[0 ....................]");
  EXPECT_EQ(console.out, "");
}

TEST_F(CmdParse, FieldPromptAskModes) {
  qad_console::Buffer console("\n-1\ncc5800\n12-3x\ne\n");
  // Values are appended to the console text itself, so one comparison checks prompts and results
  // in their order.
  auto mark = [&](const std::string& s) { console.out += "<" + s + ">"; };
  char v[8];
  std::memcpy(v, "OLD     ", 8);
  pqc_field_prompt_(2, 8, v, 0);  // empty answer keeps the value
  mark(std::string(v, 8));
  pqc_field_prompt_(2, 8, v, 0);  // -1 clears it
  mark(std::string(v, 8));
  pqc_field_prompt_(2, 8, v, 1);  // mode 1 clears first, then stores
  mark(std::string(v, 8));
  int i = 1600;
  // Length -1 marks an integer field. From 12-3x the digits give 123, the minus counts although it
  // stands in the middle, and x is skipped: -123.
  pqc_field_prompt_(11, -1, &i, 0);
  mark(std::to_string(i));
  char t[1] = {'P'};
  pqc_field_prompt_(6, 1, t, 1);
  mark(std::string(1, t[0]));
  EXPECT_EQ(console.out,
            " \nEnter Despooler Name (8 Char. Max.) \nDefault = OLD      \n<OLD     >"
            " \nEnter Despooler Name (8 Char. Max.) \nDefault = OLD      \n<        >"
            " \nEnter Despooler Name (8 Char. Max.) \n<CC5800  >"
            " \nEnter Tape Density (800, 1600, OR 6250) \nDefault = 1600  \n<-123>"
            " \nEnter Plotter Type (E=Electrostatic; P=Pen) \n<E>");
}

TEST_F(CmdParse, FieldPromptLongDefaultAndDisplayLines) {
  qad_console::Buffer console;
  char v[132];
  std::memset(v, ' ', sizeof v);
  for (int k = 0; k < 75; ++k) v[k] = static_cast<char>('A' + k % 26);
  // Of the 132 bytes the trailing blanks are dropped, leaving 75: 51 go on the first line and 24
  // on the second, which is filled with 80 - 3 - 24 = 53 blanks up to column 80.
  pqc_field_prompt_(21, 132, v, 19);
  int pens = 8;
  pqc_field_prompt_(25, -1, &pens, 2);
  char pen[] = "Pen";
  pqc_field_prompt_(6, 3, pen, 13);
  const std::string letters(v, 75);
  EXPECT_EQ(console.out, "   Directory Pathname      = " + letters.substr(0, 51) + " \n   " +
                             letters.substr(51) + std::string(80 - 3 - 24, ' ') + " \n" +
                             "   Number Of Pens          = 8 \n"
                             "   Plotter Type            = Pen \n");
}

// Profile values come from the daemon: shown and offered as defaults with
// their control bytes replaced.
TEST_F(CmdParse, FieldPromptShowsDaemonTextsSafely) {
  qad_console::Buffer console("\n");
  char v[8];
  std::memcpy(v, "\x1b[2JAB\x07Z", 8);
  pqc_field_prompt_(2, 8, v, 2);
  // Only this call consumes the single input line, since mode 2 just displays. The empty answer
  // keeps the raw bytes.
  pqc_field_prompt_(2, 8, v, 0);
  EXPECT_EQ(console.out,
            "   Despooler Name          = ?[2JAB?Z \n"
            " \nEnter Despooler Name (8 Char. Max.) \nDefault = ?[2JAB?Z \n");
  EXPECT_EQ(std::string(v, 8), "\x1b[2JAB\x07Z") << "the value itself is left alone";
}

TEST(CmdTables, LabelsVendorsAndNumbers) {
  EXPECT_STREQ(pqc::field_label(1), "Queue Name");
  EXPECT_STREQ(pqc::field_label(28), "Optimization Level");
  EXPECT_EQ(pqc::field_label(0), nullptr);
  EXPECT_EQ(pqc::field_label(29), nullptr);
  EXPECT_STREQ(pqc::vendor_text(3), "HEWLETT-PACKARD ");
  EXPECT_EQ(pqc::vendor_text(7), nullptr);
  struct Case {
    const char* text;
    int code;
  };
  // Both letters count: G with a blank is unknown and gives 0, while two blanks give 1.
  const Case cases[] = {{"  ", 1}, {"CA", 2}, {"CC", 2}, {"HE", 3}, {"HP", 3}, {"GE", 4},
                        {"PL", 5}, {"PO", 6}, {"PS", 6}, {"XX", 0}, {"G ", 0}};
  for (const Case& c : cases) EXPECT_EQ(pqc::vendor_code(c.text), c.code) << c.text;
  EXPECT_EQ(pqc::right8(12345, 4), "2345");
  // Only the low digits that fit are kept, including zeros: 1000 in width 3 is 000.
  EXPECT_EQ(pqc::right8(1000, 3), "000");
  EXPECT_EQ(pqc::right8(3, 4), "   3");
  EXPECT_EQ(pqc::plain(0), "0");
  EXPECT_EQ(pqc::plain(-42), "-42");
  // Blanks between digits are skipped and a trailing minus still negates.
  EXPECT_EQ(pqc::read_int8("  12 3 -"), -123);
}

TEST_F(CmdParse, QueueNameCutAtFirstBlankOrComma) {
  qad_console::Buffer console;
  for (const char* s :
       {"AB,CD           ", "AB              ", " AB             ", "ABCDEFGHIJKLMNOP", "AB,             "}) {
    char q[16];
    std::memcpy(q, s, 16);
    // The cut is made in place. A message appears only when text is lost, as with CD; a comma
    // followed by blanks is removed silently. A leading blank leaves no name, so the result is
    // false and the field stays as it was.
    const bool ok = pqc::cut_queue_name(q);
    console.out += "<" + std::to_string(ok ? 1 : 0) + " " + std::string(q, 16) + ">";
  }
  EXPECT_EQ(console.out,
            "QUEUE NAME HAS BEEN TRUNCATED TO FIRST BLANK/COMMA \n<1 AB              >"
            "<1 AB              ><0  AB             ><1 ABCDEFGHIJKLMNOP><1 AB              >");
}

}  // namespace
