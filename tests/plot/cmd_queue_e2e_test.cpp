// QADD, PROFILE, QMOD and QDEL against a real daemon: the entry dialogue and
// its checks, the profile display in both platform variants, modification
// by keywords and interactively, open/close, and deletion with the warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console_text.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "profile_text.h"
#include "qadmin_session.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "syss/mach/mach.h"

namespace {

using namespace vktest::text;

using vktest::qadd_hp;
using vktest::run;
using vktest::run_in_child_alone;

const std::string kModes = E + line("1 = Direct") + line("2 = System Queue") + line("3 = Disk File") +
                           line("4 = Both Direct And File") + line("5 = Both Queue And File");
const std::string kOpt =
    line("0 = None") + line("1 = Vector Position") + line("2 = Sort By Pen") + line("3 = Both");

TEST(CmdQueueEntry, TruncationRequiredInputAndTheShownProfile) {
  VK_DAEMON(d);
  const auto r = run(d.node(), "qadd\nab,cd\n\nd1\n hp\ne\n\n\nc\n5\n\n\nsq\n\n\n");
  Profile p;
  p.type = "Electrostatic";
  p.media = "Continuous Form";
  p.distance = "5";
  EXPECT_EQ(r[1], prompt("Queue Name (16 Char. Max.)") +
                      line("QUEUE NAME HAS BEEN TRUNCATED TO FIRST BLANK/COMMA") +
                      prompt("Despooler Name (8 Char. Max.)") + check(">>> INPUT IS REQUIRED <<<") +
                      prompt("Despooler Name (8 Char. Max.)") + prompt("Plotter Vendor (16 Char. Max.)") +
                      prompt("Plotter Type (E=Electrostatic; P=Pen)") +
                      prompt("Plotter Model (16 Char. Max.)") + prompt("Plotter Switches (132 Char. Max.)") +
                      prompt("Media Control (C=Continuous; N=Non-Continuous)") +
                      prompt("Distance Between Plots (Default = 0)") + kModes +
                      prompt("Output Mode (Default = 2)") + prompt("System Queue Name (64 Char. Max.)") +
                      check(">>> INPUT IS REQUIRED <<<") + prompt("System Queue Name (64 Char. Max.)") +
                      prompt("Message Com Line (64 Char. Max.)") + prompt("Steps Per Inch") +
                      single("AB", p));
  // The name exists now: refused before any other question.
  const auto again = run(d.node(), "qadd\nAB\n");
  EXPECT_EQ(again[1], prompt("Queue Name (16 Char. Max.)") + check("AB Already exists as a queue!"));
}

// The questions a dialogue asked: its "Enter" lines without the word and,
// for texts, without the "(N Char. Max.)" note.
std::vector<std::string> asked_questions(const std::string& out) {
  std::vector<std::string> asked;
  for (std::size_t at = out.find("\nEnter "); at != std::string::npos; at = out.find("\nEnter ", at + 1)) {
    std::string l = out.substr(at + 7, out.find(" \n", at) - at - 7);
    const std::size_t note = l.find(" (");
    if (note != std::string::npos && l.find("Char. Max.)") != std::string::npos) l.resize(note);
    asked.push_back(l);
  }
  return asked;
}

// The questions asked (the "Enter" lines) and profile lines for each vendor.
TEST(CmdQueueEntry, VendorsAskWhatTheyNeed) {
  VK_DAEMON(d);
  struct Case {
    std::string answers;
    std::vector<std::string> asked;
    std::vector<std::string> shown;
  };
  const std::string dir = d.data_dir();
  const Case cases[] = {
      {"qadd\nps1\nd1\nps\np\n4\nm1\n\nn\n3\n" + dir + "\n\n\n2\n",
       {"Queue Name", "Despooler Name", "Plotter Vendor", "Plotter Type", "Number Of Pens (Default = 8)",
        "Plotter Model", "Plotter Switches", "Media Control", "Output Mode", "Directory Pathname",
        "Message Com Line", "Steps Per Inch", "Optimization Level"},
       {field("Plotter Vendor", "POSTSCRIPT "), field("Number Of Pens", "4"),
        field("Output Mode", "Disk File"), field("Optimization Level", "Sort by Pen")}},
      {"qadd\npl1\nd1\npl\np\n0\nc77\n\n\nn\n2\nsq\n\n10\n20\n30\n1\n",
       {"Queue Name", "Despooler Name", "Plotter Vendor", "Plotter Type", "Number Of Pens (Default = 8)",
        "Controller ID", "Plotter Model", "Plotter Switches", "Media Control", "Output Mode",
        "System Queue Name", "Message Com Line", "Horizontal Maximum", "Vertical Maximum", "Steps Per Inch",
        "Optimization Level"},
       {field("Plotter Vendor", "PLUSER "), field("Number Of Pens", "8"), field("Controller ID", "C77 "),
        field("Horizontal Maximum", "10"), field("Vertical Maximum", "20"), field("Steps Per Inch", "30"),
        field("Optimization Level", "Vector Position")}},
      {"qadd\nge1\nd1\nge\n\n\n\nn\n2\n" + dir + "\n\n\n1\n",
       {"Queue Name", "Despooler Name", "Plotter Vendor", "Number Of Pens Or Apertures", "Plotter Model",
        "Plotter Switches", "Media Control", "Output Mode", "Directory Pathname", "Message Com Line",
        "Steps Per Inch", "Optimization Level"},
       {field("Plotter Vendor", "GERBER "), field("Number Of Pens", "24"),
        field("Output Mode", "Disk File")}},
      {"qadd\ncc1\ncc5800\ncalcomp\np\n\n\n\nn\n/dev/null\n\n\n\n",
       {"Queue Name", "Despooler Name", "Plotter Vendor", "Plotter Type", "Number Of Pens (Default = 8)",
        "Plotter Model", "Plotter Switches", "Media Control", "Plotter Com Line", "Message Com Line",
        "Steps Per Inch", "Optimization Level"},
       {field("Plotter Vendor", "CALCOMP "), field("Output Mode", "Direct"),
        field("Plotter Com Line", "/DEV/NULL ")}},
  };
  for (const Case& c : cases) {
    const std::string out = run(d.node(), c.answers)[1];
    const std::vector<std::string> asked = asked_questions(out);
    std::vector<std::string> expect_asked = c.asked;
    for (std::string& a : expect_asked) {
      if (a == "Media Control") a = "Media Control (C=Continuous; N=Non-Continuous)";
      if (a == "Plotter Type") a = "Plotter Type (E=Electrostatic; P=Pen)";
      if (a == "Output Mode") a = "Output Mode (Default = 2)";
      if (a == "Optimization Level") a = "Optimization Level (Default = 0)";
    }
    EXPECT_EQ(asked, expect_asked) << c.answers;
    for (const std::string& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << c.answers << s << out;
  }
  // GERBER lists its tape menu.
  EXPECT_NE(run(d.node(), "qadd\nge2\nd1\nge\n\n\n\nn\n2\n" + dir + "\n\n\n1\n")[1].find(
                E + line("1 = Magnetic Tape") + line("2 = Disk File") + line("3 = Both Tape And File") +
                prompt("Output Mode (Default = 2)")),
            std::string::npos);
}

TEST(CmdQueueEntry, ChecksRepeatTheQuestion) {
  VK_DAEMON(d);
  // Invalid vendor, output mode out of range, "-1" on a required field, an
  // illegal tape density, an out-of-range optimization level.
  const auto r = run(d.node(), "qadd\nq1\n-1\nd1\nxx\nhp\np\n\n\n\nn\n9\n1\nmt0\n5\n6250\n\n\n7\n3\n");
  const std::string& o = r[1];
  EXPECT_NE(o.find(check(">>> INVALID VENDOR <<<") + prompt("Plotter Vendor (16 Char. Max.)")),
            std::string::npos);
  EXPECT_NE(o.find(prompt("Despooler Name (8 Char. Max.)") + check(">>> INPUT IS REQUIRED <<<")),
            std::string::npos);
  EXPECT_NE(o.find(check(">>> INPUT OUT OF RANGE <<<") + prompt("Output Mode (Default = 2)")),
            std::string::npos);
  EXPECT_NE(
      o.find(prompt("Tape Density (800, 1600, OR 6250)") + E + "Illegal tape density selected!  Reenter - " +
             E + E + E + prompt("Tape Density (800, 1600, OR 6250)")),
      std::string::npos);
  EXPECT_NE(o.find(kOpt + prompt("Optimization Level (Default = 0)") + check(">>> INPUT OUT OF RANGE <<<") +
                   prompt("Optimization Level (Default = 0)")),
            std::string::npos);
  EXPECT_NE(o.find(field("Tape Density", "6250")), std::string::npos);
  EXPECT_NE(o.find(field("Output Mode", "Direct")), std::string::npos);
  EXPECT_NE(o.find(field("Plotter Com Line", "MT0 ")), std::string::npos);
  EXPECT_NE(o.find(field("Optimization Level", "Both")), std::string::npos);
}

// Only an unanswered density question gives 1600; a typed 0 is illegal like
// any other value, in the entry and in the interactive modification.
TEST(CmdQueueEntry, TapeDensityDefaultsOnlyWhenUnanswered) {
  VK_DAEMON(d);
  struct Case {
    std::string input;  // the command and all its answers
    int illegal;        // times the illegal density message is shown
    std::string shown;  // density in the closing profile
  };
  const std::string tape = "d1\nhp\np\n\n\n\nn\n1\nmt0\n";
  const Case cases[] = {
      {"qadd\nq1\n" + tape + "\n\n\n\n", 0, "1600"},
      {"qadd\nq2\n" + tape + "0\n800\n\n\n\n", 1, "800"},
      {"qadd\nq3\n" + tape + "5\n0\n6250\n\n\n\n", 2, "6250"},
      // Every default kept up to the density of Q2 (800), answered 0, then
      // the reset value 1600 kept.
      {"qmod q2\n" + std::string(10, '\n') + "0\n\n\n\n\n", 1, "1600"},
  };
  const std::string illegal = E + "Illegal tape density selected!  Reenter - " + E + E + E +
                              prompt("Tape Density (800, 1600, OR 6250)");
  for (const Case& c : cases) {
    const std::string o = run(d.node(), c.input)[1];
    int n = 0;
    for (std::size_t at = o.find(illegal); at != std::string::npos; at = o.find(illegal, at + 1)) ++n;
    EXPECT_EQ(n, c.illegal) << c.input << o;
    EXPECT_NE(o.find(field("Tape Density", c.shown)), std::string::npos) << c.input << o;
  }
}

TEST(CmdQueueEntry, EndOfInputLeavesNoQueueBehind) {
  VK_DAEMON(d);
  const auto r = run(d.node(), "qadd\nq1\nd1\nhp\np\n");
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.out.size(), 2u);
  EXPECT_EQ(run(d.node(), "brief\n")[1],
            E + E + "There are no queues on the plot node! (CALLED FROM PQ612)" + E + E + E + E);
}

// The display modes of the field prompt: label widths, integers, and text
// values cut at 51 characters with the rest on an 80-column second line.
TEST(CmdProfile, FieldDisplayLines) {
  const std::string a51(51, 'A');
  const std::string b77(77, 'B');
  struct Case {
    int field, width;
    std::string value;  // empty: the integer 1234567
    std::string expected;
  };
  const std::vector<Case> cases = {
      {25, 2, "", field("Number Of Pens", "1234567")},
      {6, 13, "Pen", field("Plotter Type", "Pen")},
      {3, 17, "A B ", field("Plotter Switches", "A B ")},
      {2, 2, std::string("D1\0\0", 4), field("Despooler Name", "D1  ")},
      // Over 51 with trailing blanks: dropped first, then one line.
      {21, 19, "XYZ" + std::string(60, ' '), field("Directory Pathname", "XYZ")},
      {21, 19, a51 + "BB", field("Directory Pathname", a51) + "   BB" + std::string(75, ' ') + E},
      // A rest of 81 characters keeps its first 77 (column 80).
      {21, 19, a51 + b77 + "CCCC", field("Directory Pathname", a51) + "   " + b77 + E},
  };
  for (const Case& c : cases) {
    auto r = run_in_child_alone([&] {
      int32_t number = 1234567;
      if (c.value.empty()) {
        pqc_field_prompt_(c.field, -1, &number, c.width);
      } else {
        std::string v = c.value;
        pqc_field_prompt_(c.field, static_cast<int>(v.size()), v.data(), c.width);
      }
    });
    EXPECT_EQ(r.out, c.expected) << "field " << c.field;
  }
}

TEST(CmdProfile, OneAndAllQueues) {
  VK_DAEMON(d);
  run(d.node(), "qadd\nq1\nd1\nhp\np\n\n\n\nn\n2\nsq\n\n\n\nqadd\nq2\nd2\nps\np\n6\n\n\nn\n2\nsq2\n\n\n\n");
  Profile p1;
  Profile p2;
  p2.despooler = "D2";
  p2.vendor = "POSTSCRIPT";
  p2.pens = "6";
  p2.sysq = "SQ2";
  const auto r = run(d.node(), "profile q1\nprofile\nplot pro,q1\nplot pro,q2\nprofile nosuch\n");
  EXPECT_EQ(r[1], single("Q1", p1));
  EXPECT_EQ(r[2], E + block("Q1", p1) + block("Q2", p2) + E + E);
  // Job-command form: the scan position is the comma after PRO; a
  // two-letter operand names the queue.
  EXPECT_EQ(r[3], single("Q1", p1));
  EXPECT_EQ(r[4], single("Q2", p2));
  EXPECT_EQ(r[5], check("NOSUCH is not defined as a queue on the plot node!"));
}

// The Windows NT variant, in-process: the message interval line and one
// line end before the name.
TEST(CmdProfile, WindowsNtVariant) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  auto r = run_in_child_alone([&] {
    setenv("VKSY_PLOT_NODE", d.node().c_str(), 1);
    char prompt[kPqiPromptSize];
    int st = 0;
    pqi_ftn_init_dmn_(prompt, st);
    pqd_ftn_qad_login_(st, std::string_view("test"));
    MACH_set_platform_for_test(false);
    std::printf("<<");
    char line[kQadLineWidth];
    std::memset(line, ' ', sizeof line);
    std::memcpy(line, "PROFILE,", 8);
    pq615_(line, 8, 7, st);
  });
  Profile p;
  p.despooler = "DESP1";
  p.mode = "Disk File";
  p.sysq = " ";
  p.dir = d.data_dir();
  for (char& c : p.dir) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto at = r.out.find("<<");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + 2), E + block("Q1", p, false) + E + E);
}

// A queue made by the entry: HEWLETT-PACKARD, electrostatic, continuous
// media with distance 5, system queue SQ.
const char* kQaddElectro = "qadd\nq1\nd1\nhp\ne\n\n\nc\n5\n2\nsq\n\n\n";

Profile electro() {
  Profile p;
  p.type = "Electrostatic";
  p.media = "Continuous Form";
  p.distance = "5";
  return p;
}

TEST(CmdQueueModify, KeywordsAndTheirErrors) {
  VK_DAEMON(d);
  run(d.node(), kQaddElectro);
  const auto r =
      run(d.node(),
          "qmod q1,lev=9\nqmod q1,nam=abcdefghi\nqmod q1,xyz=1\nqmod q1,mdl=m2,swi=a b\n"
          "qmod q1,mdl=-1,den=700,itv=1x\nqmod q1,lev=1,foo\nqmod\nqmod zz\nqmod q1,mdl=m3,swi=s1,dis=7\n");
  Profile p = electro();
  p.opt = "Both";
  EXPECT_EQ(r[1], single("Q1", p));
  EXPECT_EQ(r[2], "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR NAM IS  8\n\n\n");
  EXPECT_EQ(r[3], "\n PARAMETER NOT RECOGNIZED: XYZ\n\n\n");
  // The command line's blank became a comma: B is a bare word after a
  // keyword, and nothing reaches the daemon.
  EXPECT_EQ(r[4], "\n PARAMETER NOT RECOGNIZED: B\n\n\n");
  EXPECT_EQ(r[5], check("INVALID TAPE DENSITY") + check("INVALID MESSAGE INTERVAL") + single("Q1", p));
  // A bare word after a keyword ends the command; nothing is changed.
  EXPECT_EQ(r[6], "\n PARAMETER NOT RECOGNIZED: FOO\n\n\n");
  EXPECT_EQ(r[7], check("Command requires a queuename!"));
  EXPECT_EQ(r[8], check("ZZ is not defined as a queue on the plot node!"));
  p.model = "M3";
  p.switches = "S1";
  p.distance = "7";
  EXPECT_EQ(r[9], single("Q1", p));
  EXPECT_EQ(run(d.node(), "profile q1\n")[1], single("Q1", p));
}

// One keyword per table row, applied in turn to the same queue: what each
// prints before the profile and what the profile shows after it.
TEST(CmdQueueModify, EveryKeywordRow) {
  VK_DAEMON(d);
  run(d.node(), kQaddElectro);
  struct Step {
    std::string input;                 // the command and any answers
    std::string before;                // printed before the profile
    std::function<void(Profile&)> to;  // the change the profile shows
  };
  const std::string dir_prompt = prompt("Directory Pathname (132 Char. Max.)") + line("Default = ");
  const Step steps[] = {
      {"qmod q1,typ=px,swi=s1\n", "",
       [](Profile& p) {
         p.type = "Pen";
         p.switches = "S1";
       }},
      {"qmod q1,med=n\n", "",
       [](Profile& p) {
         p.media = "Non-Continuous Form";
         p.distance = "255";
       }},
      {"qmod q1,med=c\n", "",
       [](Profile& p) {
         p.media = "Continuous Form";
         p.distance = "0";
       }},
      // PS found anywhere in the value; mode 2 with its system queue needs nothing.
      {"qmod q1,ven=xxps\n", "", [](Profile& p) { p.vendor = "POSTSCRIPT"; }},
      {"qmod q1,ven=zz\n", check("INVALID VENDOR"), [](Profile&) {}},
      {"qmod q1,out=9\n", check("INVALID OUTPUT MODE"), [](Profile&) {}},
      // The last digit counts; disk files need the directory, asked once.
      {"qmod q1,out=13\n/x\n", dir_prompt,
       [](Profile& p) {
         p.mode = "Disk File";
         p.dir = "/X";
       }},
      {"qmod q1,swi=-1,mes=m1,ctr=c1,pen=12,hor=3,ver=4,spi=5,dis=6\n", "",
       [](Profile& p) {
         p.switches = " ";
         p.mesline = "M1";
         p.ctr = "C1";
         p.pens = "12";
         p.hor = "3";
         p.ver = "4";
         p.spi = "5";
         p.distance = "6";
       }},
      // "-1" clears MES but is stored as text by LIN.
      {"qmod q1,lin=-1,mes=-1\n", "",
       [](Profile& p) {
         p.line = "-1";
         p.mesline = " ";
       }},
      {"qmod q1,out=1\n", "", [](Profile& p) { p.mode = "Direct"; }},
  };
  Profile p = electro();
  for (const Step& st : steps) {
    st.to(p);
    EXPECT_EQ(run(d.node(), st.input)[1], st.before + single("Q1", p)) << st.input;
  }
  EXPECT_EQ(run(d.node(), "qmod q1,plt=abcdefghijklmnopq\n")[1],
            "\n MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR PLT IS 16\n\n\n");
  EXPECT_EQ(run(d.node(), "profile q1\n")[1], single("Q1", p));
}

TEST(CmdQueueModify, VendorChangeAsksForTheTapeDevice) {
  VK_DAEMON(d);
  run(d.node(), kQaddElectro);
  const auto r = run(d.node(), "qmod q1,ven=gerber\n\nmt0\n\n");
  Profile p = electro();
  p.vendor = "GERBER";
  p.mode = "Magnetic Tape";
  p.line = "MT0";
  const std::string tape = prompt("Tape Device (64 Char. Max.)") + line("Default = " + std::string(64, ' '));
  EXPECT_EQ(r[1], tape + check(">>> INPUT IS REQUIRED <<<") + tape + single("Q1", p));
}

// A queue without an output mode (CALCOMP, despooler with a 5) that
// changes vendor gets mode 2 and is asked for its system queue; an OUT=
// keyword on it asks for nothing already stored.
TEST(CmdQueueModify, VendorChangeGivesABlankModeItsDefault) {
  VK_DAEMON(d);
  run(d.node(), "qadd\nc1\ncc5800\ncc\ne\n\n\nn\ncom1\n\n\n");
  const auto r = run(d.node(), "qmod c1,ven=hp\nsq9\nqmod c1,out=1\n");
  Profile p;
  p.despooler = "CC5800";
  p.type = "Electrostatic";
  p.line = "COM1";
  p.sysq = "SQ9";
  EXPECT_EQ(r[1], prompt("System Queue Name (64 Char. Max.)") + line("Default = " + std::string(64, ' ')) +
                      single("C1", p));
  p.mode = "Direct";
  EXPECT_EQ(r[2], single("C1", p));
}

TEST(CmdQueueModify, InteractiveDefaultsOpenAndClose) {
  VK_DAEMON(d);
  run(d.node(), kQaddElectro);
  // Carriage returns only keep every value; -1 on the despooler name gets
  // the blanked-out message and keeps the name.
  const auto r =
      run(d.node(), "qmod q1\n\n-1\n\n\n\n\n\n\n\n\n\n\nqmod q1,close\nbrief q1\nqmod q1,op\nbrief q1\n");
  const std::string d1 = "Default = D1      ";
  EXPECT_EQ(r[1],
            E + line("Accept Defaults With A Carriage Return") + E + prompt("Queue Name (16 Char. Max.)") +
                line("Default = Q1              ") + prompt("Despooler Name (8 Char. Max.)") + line(d1) +
                check(">>> FIELD CANNOT BE BLANKED OUT - DATA REQUIRED <<<") +
                prompt("Plotter Vendor (16 Char. Max.)") + line("Default = HEWLETT-PACKARD ") +
                prompt("Plotter Type (E=Electrostatic; P=Pen)") + line("Default = E") +
                prompt("Plotter Model (16 Char. Max.)") + line("Default = " + std::string(16, ' ')) +
                prompt("Plotter Switches (132 Char. Max.)") + line("Default = ") +
                prompt("Media Control (C=Continuous; N=Non-Continuous)") + line("Default = C") +
                prompt("Distance Between Plots") + line("Default = 5    ") + kModes + prompt("Output Mode") +
                line("Default = 2 ") + prompt("System Queue Name (64 Char. Max.)") +
                line("Default = SQ" + std::string(62, ' ')) + prompt("Message Com Line (64 Char. Max.)") +
                line("Default = " + std::string(64, ' ')) + prompt("Steps Per Inch") +
                line("Default = 0    ") + single("Q1", electro()));
  EXPECT_EQ(r[2], "");
  EXPECT_EQ(r[3],
            E + E + "Q1 (Stopped) (Closed) (Down) " + E + E + "0 job(s) entered in this queue." + E + E + E);
  EXPECT_EQ(r[5], E + E + "Q1 (Stopped) (Down) " + E + E + "0 job(s) entered in this queue." + E + E + E);
}

// The modification asks what the queue's vendor needs, each current value
// offered: PLUSER's plotter type is not asked but its controller is;
// GERBER's pens are its apertures and its mode is offered as its menu
// choice ("2" for Disk File).
TEST(CmdQueueModify, InteractiveAsksWhatTheVendorNeeds) {
  VK_DAEMON(d);
  const std::string dir = d.data_dir();
  run(d.node(), "qadd\npl1\nd1\npl\np\n0\nc77\n\n\nn\n2\nsq\n\n10\n20\n30\n1\n");
  run(d.node(), "qadd\nge1\nd1\nge\n\n\n\nn\n2\n" + dir + "\n\n\n1\n");
  const std::string keep(20, '\n');
  const std::string pl = run(d.node(), "qmod pl1\n" + keep)[1];
  EXPECT_EQ(asked_questions(pl),
            (std::vector<std::string>{"Queue Name", "Despooler Name", "Plotter Vendor", "Number Of Pens",
                                      "Controller ID", "Plotter Model", "Plotter Switches",
                                      "Media Control (C=Continuous; N=Non-Continuous)", "Output Mode",
                                      "System Queue Name", "Message Com Line", "Horizontal Maximum",
                                      "Vertical Maximum", "Steps Per Inch", "Optimization Level"}));
  const std::string ge = run(d.node(), "qmod ge1\n" + keep)[1];
  EXPECT_EQ(asked_questions(ge),
            (std::vector<std::string>{
                "Queue Name", "Despooler Name", "Plotter Vendor", "Plotter Type (E=Electrostatic; P=Pen)",
                "Number Of Pens Or Apertures", "Plotter Model", "Plotter Switches",
                "Media Control (C=Continuous; N=Non-Continuous)", "Output Mode", "Directory Pathname",
                "Message Com Line", "Steps Per Inch", "Optimization Level"}));
  EXPECT_NE(ge.find(prompt("Output Mode") + line("Default = 2 ")), std::string::npos) << ge;
  EXPECT_NE(ge.find(field("Output Mode", "Disk File")), std::string::npos) << ge;
}

TEST(CmdQueueModify, RefusedWhileTheDespoolerIsUp) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  const auto r = run(d.node(), "start q1\nqmod q1,close\nqdel q1\nbrief q1\n");
  EXPECT_EQ(r[2], check("Q1 Active - Modifications not allowed!"));
  EXPECT_EQ(r[3], check("Plot queue not down!"));
  EXPECT_EQ(r[4], E + E + "Q1 " + E + E + "0 job(s) entered in this queue." + E + E + E);
}

TEST(CmdQueueDelete, WarningWithJobsAndEmptyQueue) {
  VK_DAEMON(d);
  vktest::ScopedTempDir t;
  vktest::write_file(t.file("a.plt"), vktest::plot_bytes(700));
  run(d.node(), qadd_hp("Q1", d.data_dir()) + qadd_hp("Q2", d.data_dir()));
  run(d.node(),
      "add q1," + t.file("a.plt") + "\nadd q1," + t.file("a.plt") + "\nadd q1," + t.file("a.plt") + "\n");
  const std::string warning = E + line("         * * *   W A R N I N G   * * *") +
                              line("There are    3 job(s) on the queue. Deleting the") +
                              line("queue will delete the job(s) also. Do you want to") +
                              line("proceed with deleting the queue? (Y/N)");
  const auto r = run(d.node(), "qdel q1\nn\nqdel q1\n\nqdel q1\ny\nqdel q2\nbrief\n");
  EXPECT_EQ(r[1], warning);
  EXPECT_EQ(r[2], warning);
  EXPECT_EQ(r[3], warning);
  EXPECT_EQ(r[4], "");
  EXPECT_EQ(r[5], E + E + "There are no queues on the plot node! (CALLED FROM PQ612)" + E + E + E + E);
}

}  // namespace
