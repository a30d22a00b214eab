// Operand parsers, the answer reader, the field prompt and the tables of the
// queue and job commands, on their own (no daemon: no queue name is fetched).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "plot/cmd_support.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "syss/mach/mach.h"
#include "test_support.h"

namespace {

// run_in_child with the child's inherited descriptors beyond the standard
// three closed, so that its standard input ends after the given text.
vktest::RunResult run_in_child(const std::function<void()>& fn, const std::string& in = "") {
  return vktest::run_in_child(
      [&] {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        fn();
      },
      in);
}

// A normalised line as the dispatcher hands it on: the 132-character field.
struct CmdLine {
  char text[kQadLineWidth];
  int n;
  explicit CmdLine(const std::string& s) : n(static_cast<int>(s.size())) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, s.data(), s.size());
  }
};

struct Parsed {
  std::string out;
  std::string qname, jname, jid;
  int pe = 0, media = 0, priority = 0, copies = 0, release = 0, status = 0;
};

// Runs the template parser in a child (its messages go to the console)
// and reports the outputs through a pipe of formatted text.
Parsed parse(const std::string& line, int pos, int release_in = 0) {
  auto r = run_in_child([&] {
    CmdLine l(line);
    char q[16], j[16], id[4];
    int pe = 0, me = 0, pr = 0, co = 0, rel = release_in, st = 0;
    int p = pos;
    pqc_parse_template_(l.text, l.n, p, q, j, id, pe, me, pr, co, rel, st);
    auto show = [](const char* f, int n) {
      std::string s(f, static_cast<std::size_t>(n));
      for (char& c : s) {
        if (c == '\0') c = '~';
      }
      return s;
    };
    std::printf("@@%s|%s|%s|%d|%d|%d|%d|%d|%d", show(q, 16).c_str(), show(j, 16).c_str(), show(id, 4).c_str(),
                pe, me, pr, co, rel, st);
  });
  Parsed p;
  const auto at = r.out.rfind("@@");
  EXPECT_NE(at, std::string::npos) << r.out << r.err;
  if (at == std::string::npos) return p;
  p.out = r.out.substr(0, at);
  std::string rest = r.out.substr(at + 2);
  auto next = [&rest] {
    const auto bar = rest.find('|');
    std::string f = rest.substr(0, bar);
    rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    return f;
  };
  p.qname = next();
  p.jname = next();
  p.jid = next();
  p.pe = std::stoi(next());
  p.media = std::stoi(next());
  p.priority = std::stoi(next());
  p.copies = std::stoi(next());
  p.release = std::stoi(next());
  p.status = std::stoi(next());
  return p;
}

const std::string kNoName(16, '~');

TEST(CmdTemplateParser, KeywordsFillTheirFields) {
  const Parsed p = parse("BRIEF,NAM=PLOT1,ID=42,ME=ABC,PR=-5,CO=3,PE=7,", 5);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.qname, kNoName);
  EXPECT_EQ(p.jname, "PLOT1           ");
  EXPECT_EQ(p.jid, "  42");
  EXPECT_EQ(p.media, 0);  // letters are skipped by the integer reader
  EXPECT_EQ(p.priority, -5);
  EXPECT_EQ(p.copies, 3);
  EXPECT_EQ(p.pe, 7);
  EXPECT_EQ(p.release, 2);
  EXPECT_EQ(p.status, 0);
}

TEST(CmdTemplateParser, NoOperandsClearsEverything) {
  const Parsed p = parse("BRIEF,", 5);
  EXPECT_EQ(p.qname, kNoName);
  EXPECT_EQ(p.jname, kNoName);
  EXPECT_EQ(p.jid, "~~~~");
  EXPECT_EQ(p.release, 2);
  EXPECT_EQ(p.status, 0);
}

TEST(CmdTemplateParser, OperandErrorsPrintTheirMessage) {
  struct Case {
    const char* line;
    const char* out;
  };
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
    EXPECT_EQ(p.status, std::string(c.out).empty() ? 0 : -3) << c.line;
  }
}

TEST(CmdTemplateParser, ReleaseWordsAndFurtherValues) {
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

TEST(CmdQueueNameParser, MissingOrTooLong) {
  auto r = run_in_child([] {
    const char* lines[] = {"QMOD,", "QMOD,ABCDEFGHIJKLMNOPQ,"};
    for (const char* s : lines) {
      CmdLine l(s);
      char q[16];
      int second = 5, st = 0, p = 4;
      pqc_get_qname_(l.text, l.n, p, q, second, st);
      std::printf("%d %d %d %d|", st, second, q[0], p);
    }
  });
  EXPECT_EQ(r.out, "-3 0 0 4|-3 0 0 4|");
}

TEST(CmdAnswerReader, TrimsUpperCasesAndKeepsOnBlank) {
  auto r = run_in_child(
      [] {
        char a[20];
        for (int k = 0; k < 4; ++k) {
          std::memset(a, '.', sizeof a);
          const int n = k == 2 ? 3 : 16;
          const bool ok = pqc_read_answer_(n, a);
          std::printf("[%d %.20s]", ok ? 1 : 0, a);
        }
      },
      "   hp  \n\nabcdef\n");
  EXPECT_EQ(r.out,
            "[1 HP..................][1 ....................][1 ABC.................]"
            "[0 ....................]");
}

TEST(CmdFieldPrompt, AskModes) {
  auto r = run_in_child(
      [] {
        char v[8];
        std::memcpy(v, "OLD     ", 8);
        pqc_field_prompt_(2, 8, v, 0);  // empty answer keeps the value
        std::printf("<%.8s>", v);
        pqc_field_prompt_(2, 8, v, 0);  // -1 clears it
        std::printf("<%.8s>", v);
        pqc_field_prompt_(2, 8, v, 1);  // mode 1 clears first, then stores
        std::printf("<%.8s>", v);
        int i = 1600;
        pqc_field_prompt_(11, -1, &i, 0);
        std::printf("<%d>", i);
        char t[1] = {'P'};
        pqc_field_prompt_(6, 1, t, 1);
        std::printf("<%c>", t[0]);
      },
      "\n-1\ncc5800\n12-3x\ne\n");
  EXPECT_EQ(r.out,
            " \nEnter Despooler Name (8 Char. Max.) \nDefault = OLD      \n<OLD     >"
            " \nEnter Despooler Name (8 Char. Max.) \nDefault = OLD      \n<        >"
            " \nEnter Despooler Name (8 Char. Max.) \n<CC5800  >"
            " \nEnter Tape Density (800, 1600, OR 6250) \nDefault = 1600  \n<-123>"
            " \nEnter Plotter Type (E=Electrostatic; P=Pen) \n<E>");
}

TEST(CmdFieldPrompt, LongDefaultAndDisplayLines) {
  auto r = run_in_child([] {
    char v[132];
    std::memset(v, ' ', sizeof v);
    for (int k = 0; k < 75; ++k) v[k] = static_cast<char>('A' + k % 26);
    const int len = 132;
    const int two = 2;
    const int w19 = 19;
    pqc_field_prompt_(21, len, v, w19);
    int pens = 8;
    pqc_field_prompt_(25, -1, &pens, two);
    pqc_field_prompt_(6, 3, const_cast<char*>("Pen"), 13);
  });
  std::string letters;
  for (int k = 0; k < 75; ++k) letters += static_cast<char>('A' + k % 26);
  EXPECT_EQ(r.out, "   Directory Pathname      = " + letters.substr(0, 51) + " \n   " + letters.substr(51) +
                       std::string(80 - 3 - 24, ' ') + " \n" +
                       "   Number Of Pens          = 8 \n"
                       "   Plotter Type            = Pen \n");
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
  const Case cases[] = {{"  ", 1}, {"CA", 2}, {"CC", 2}, {"HE", 3}, {"HP", 3}, {"GE", 4},
                        {"PL", 5}, {"PO", 6}, {"PS", 6}, {"XX", 0}, {"G ", 0}};
  for (const Case& c : cases) EXPECT_EQ(pqc::vendor_code(c.text), c.code) << c.text;
  EXPECT_EQ(pqc::right8(12345, 4), "2345");
  EXPECT_EQ(pqc::right8(1000, 3), "000");
  EXPECT_EQ(pqc::right8(3, 4), "   3");
  EXPECT_EQ(pqc::plain(0), "0");
  EXPECT_EQ(pqc::plain(-42), "-42");
  EXPECT_EQ(pqc::read_int8("  12 3 -"), -123);
}

TEST(CmdQueueName, CutAtFirstBlankOrComma) {
  auto r = run_in_child([] {
    const char* names[] = {"AB,CD           ", "AB              ", " AB             ", "ABCDEFGHIJKLMNOP",
                           "AB,             "};
    for (const char* s : names) {
      char q[16];
      std::memcpy(q, s, 16);
      const bool ok = pqc::cut_queue_name(q);
      std::printf("<%d %.16s>", ok ? 1 : 0, q);
    }
  });
  EXPECT_EQ(r.out,
            "QUEUE NAME HAS BEEN TRUNCATED TO FIRST BLANK/COMMA \n<1 AB              >"
            "<1 AB              ><0  AB             ><1 ABCDEFGHIJKLMNOP><1 AB              >");
}

}  // namespace
