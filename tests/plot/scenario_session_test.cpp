// Whole qadmin sessions against a real daemon, compared byte for byte:
// operand corner cases of the job commands, queue modification keywords and
// the entry dialogue's repeated questions for an electrostatic CALCOMP queue.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "console_text.h"
#include "plot_client.h"
#include "qadmin_session.h"
#include "test_support.h"

namespace {

using namespace vktest::text;

using vktest::qadd_hp;
using vktest::run;

// The UNIX profile block of a queue made by qadd_hp, with the values that
// differ given by label; followed by the page end and the closing line end.
std::string profile(const std::string& name, std::vector<std::pair<std::string, std::string>> changed) {
  // The order here is the order of the printed lines, so a new field has to go where the console
  // shows it.
  std::vector<std::pair<std::string, std::string>> fields = {{"Despooler Name", "DESP1           "},
                                                             {"Plotter Vendor", "HEWLETT-PACKARD "},
                                                             {"Plotter Type", "Pen"},
                                                             {"Number Of Pens", "8"},
                                                             {"Controller ID", " "},
                                                             {"Plotter Model", " "},
                                                             {"Plotter Switches", " "},
                                                             {"Media Control", "Non-Continuous Form"},
                                                             {"Distance Between Plots", "255"},
                                                             {"Output Mode", "Disk File"},
                                                             {"Plotter Com Line", " "},
                                                             {"System Queue Name", " "},
                                                             {"Directory Pathname", "DIR"},
                                                             {"Tape Density", "1600"},
                                                             {"Message Com Line", " "},
                                                             {"Horizontal Maximum", "0"},
                                                             {"Vertical Maximum", "0"},
                                                             {"Steps Per Inch", "0"},
                                                             {"Optimization Level", "None"}};
  std::string n = name;
  // The name fills 16 columns: "Q1" is followed by 14 blanks, and a longer name would be cut.
  n.resize(16, ' ');
  std::string s = E + E + n + E;
  for (auto& [label, value] : fields) {
    // There is no break, so the last entry for a label wins. QueueModifyKeywords puts its
    // directory first, which leaves later entries free to override it. A label found in no field
    // is ignored.
    for (const auto& [l, v] : changed)
      if (l == label) value = v;
    std::string f = "   " + label;
    // Pads the indented label to 27 columns so that the equals signs line up: "   Tape Density"
    // has 15 characters and gets 12 blanks.
    f.resize(27, ' ');
    s += f + "= " + value + E;
  }
  return s + E + E;
}

// The steps share one session and build on each other: jobs 1 to 3 are numbered in the order of
// the add commands, and the last listing shows what the MODIFY before it did.
TEST(ScenarioSession, JobOperandCornerCases) {
  VK_DAEMON(d);
  vktest::ScopedTempDir files;
  const std::string plot = files.file("p1.plt");
  vktest::write_file(plot, vktest::plot_bytes(700));
  // The queues are made in a session of their own, so these replies do not shift the indexes used
  // below.
  run(d.node(), qadd_hp("Q1", d.data_dir()) + qadd_hp("Q2", d.data_dir()));
  // The number is expected right-aligned in four columns, so the caller passes "   1" and not "1".
  const auto added = [](const std::string& id4) { return check("JOB HAS BEEN ADDED - UNIQUE ID = " + id4); };
  const std::string stop_report = direct(" Command Not Recognized: STOP    ");
  // The first text is what is typed, the second the exact reply. A step that is asked a question
  // carries its answer too, as the second add does with the file name. In the listings job 2 with
  // priority 50 stands before job 1 with -5, and the held job comes last without a sequence
  // number. MODIFY names Q2 although job 2 is in Q1; the final listing still shows its priority as
  // 9, so the ID decides.
  const std::vector<std::pair<std::string, std::string>> steps = {
      // ME=ABC reads as 0 and takes the default media 1; PR=-5 stays -5.
      {"add q1," + plot + ",me=abc,pr=-5\n", added("   1")},
      // The attributes after a queue name alone apply once the file is asked.
      {"add q1,nam=x\n" + plot + "\n", E + line("ENTER THE FILE SPECIFICATION") + added("   2")},
      {"add q1," + plot + ",nam=y,ho,co=3\n", added("   3")},
      {"full q1\n", E + E + line("Q1 (Stopped) (Down) ") + E +
                        line("  Job Name        Job ID  Media  Pri  Cop   Seq   Comments") + E +
                        row({{3, "X"}, {20, "   2"}, {28, "  1"}, {34, " 50"}, {39, "  1"}, {45, "  1"}}) +
                        row({{20, "   1"}, {28, "  1"}, {34, " -5"}, {39, "  1"}, {45, "  2"}}) +
                        row({{3, "Y"}, {20, "   3"}, {28, "  1"}, {34, " 50"}, {39, "  3"}, {44, "Held"}}) +
                        E + line("3 job(s) entered in this queue.") + E + E},
      // Without the submission flag a leading HOLD is a queue name.
      {"brief hold,nam=x\n", E + check("HOLD is not defined as a queue on the plot node!") + E},
      // A 17-character queue name: no name taken, so no message 31.
      {"brief abcdefghijklmnopq\n", E + E},
      {"profile abcdefghijklmnopq\n", check("Error occurred while accessing the plot.queues file!")},
      {"delete number=3\n", direct(" PARAMETER NOT RECOGNIZED: NUMBER")},
      {"move q1\n", check("Second queue name required!")},
      {"copy q1,q1\n", check("Error - The from and to plot queues must be different.")},
      {"save q1," + files.file("out.plt") + "\n", check("Command requires parameter(s)!")},
      {"save id=1,xx\n", check("Full pathname is required!")},
      // STOP's -4 brings the dispatcher's report; the forms that reset the
      // status and the job-command form stay silent.
      {"stop q1,foo\n", stop_report},
      {"stop\n", stop_report},
      {"down q1,foo\n", ""},
      {"plot stop q1,foo\n", ""},
      {"modify q2,id=2,pr=9\n", ""},
      {"brief q1\n", E + E + line("Q1 (Stopped) (Down) ") + E +
                         line("  Job Name        Job ID  Pri   Seq   Comments") + E +
                         row({{3, "X"}, {20, "   2"}, {27, "  9"}, {33, "  1"}}) +
                         row({{20, "   1"}, {27, " -5"}, {33, "  2"}}) +
                         row({{3, "Y"}, {20, "   3"}, {27, " 50"}, {32, "Held"}}) + E +
                         line("3 job(s) entered in this queue.") + E + E},
  };
  // All steps go in as one stream of input, so a step that reads one line too many or too few
  // upsets the replies after it.
  std::string input;
  for (const auto& s : steps) input += s.first;
  const auto r = run(d.node(), input);
  // The reply to step k is at k + 1, because the first piece comes before any command. A question
  // and its answer stay within the reply of their command.
  for (std::size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(r[k + 1], steps[k].second) << steps[k].first;
  // Refused commands do not make the session itself end with an error status.
  EXPECT_EQ(r.result.status, 0);
}

// Each QMOD starts from the profile the one before it left, so the expected values grow from cont
// to queue to electro.
TEST(ScenarioSession, QueueModifyKeywords) {
  VK_DAEMON(d);
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  std::string dir = d.data_dir();
  // The profile shows the path in upper case. The cast is needed because toupper is undefined for
  // a negative char.
  for (char& c : dir) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Takes the list by value, so the directory added here does not reach cont, queue or electro,
  // whose positions are used below.
  const auto shown = [&](std::vector<std::pair<std::string, std::string>> changed) {
    changed.insert(changed.begin(), {"Directory Pathname", dir + " "});
    return profile("Q1", changed);
  };
  const std::vector<std::pair<std::string, std::string>> cont = {{"Media Control", "Continuous Form"},
                                                                 {"Distance Between Plots", "9"}};
  // The answer sq1 is stored as SQ1, and the media settings of the first step remain.
  auto queue = cont;
  queue.push_back({"Output Mode", "Queue"});
  queue.push_back({"System Queue Name", "SQ1"});
  auto electro = queue;
  // Positions 0 and 1 are the media control and the distance copied from cont, so the order there
  // must not change. The command gives med=n without a distance, and the distance still goes from
  // 9 back to 255.
  electro[0].second = "Non-Continuous Form";
  electro[1].second = "255";
  electro.push_back({"Plotter Type", "Electrostatic"});
  electro.push_back({"Plotter Com Line", "ABC "});
  electro.push_back({"Tape Density", "6250"});
  // In out=12 the final 2 selects the system queue. An empty nam= is refused with the message
  // alone, without a profile. In the last step the second mdl wins and -1 leaves the model blank,
  // so the profile equals the one two steps before.
  const std::vector<std::pair<std::string, std::string>> steps = {
      // An unknown vendor keeps the old one; the pass goes on.
      {"qmod q1,ven=xx,med=c,dis=9\n", check("INVALID VENDOR") + shown(cont)},
      {"qmod q1,out=9\n", check("INVALID OUTPUT MODE") + shown(cont)},
      // The last digit counts; the new mode asks for its empty field.
      {"qmod q1,out=12\nsq1\n", prompt("System Queue Name (64 Char. Max.)") +
                                    line("Default = " + std::string(64, ' ')) + shown(queue)},
      {"qmod q1,typ=ex,med=n,den=6250,lin=abc\n", shown(electro)},
      {"qmod q1,nam=\n", direct(" PARAMETER NOT RECOGNIZED: NAM")},
      {"qmod q1,mdl=m1,mdl=-1\n", shown(electro)},
  };
  std::string input;
  for (const auto& s : steps) input += s.first;
  // One session for the whole table; the answer sq1 must be consumed by the prompt of out=12, or
  // it would be read as a command.
  const auto r = run(d.node(), input);
  for (std::size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(r[k + 1], steps[k].second) << steps[k].first;
}

// The answers come in prompt order. ",ab" is refused as a queue name and "ab" taken; an empty line
// and -1 are both refused for the despooler before "d"; "zz" is no vendor, "ca" is CALCOMP. Then
// come "e", two empty answers for model and switches, and "c". The distance "x" reads as 0, mode 6
// is refused before 1, the com line needs "m0", and density 900 is refused before 800.
TEST(ScenarioSession, QueueEntryRepeatsRefusedAnswers) {
  VK_DAEMON(d);
  // CALCOMP, electrostatic (no pens, no optimization level), direct mode
  // with a com line starting with M (tape density asked).
  const auto r = run(d.node(), "qadd\n,ab\nab\n\n-1\nd\nzz\nca\ne\n\n\nc\nx\n6\n1\n\nm0\n900\n800\n\n12\n\n");
  // The menu is expected once: after an answer out of range just the mode prompt is repeated.
  const std::string modes = E + line("1 = Direct") + line("2 = System Queue") + line("3 = Disk File") +
                            line("4 = Both Direct And File") + line("5 = Both Queue And File");
  const std::string required = check(">>> INPUT IS REQUIRED <<<");
  const std::string desp = prompt("Despooler Name (8 Char. Max.)");
  const std::string vendor = prompt("Plotter Vendor (16 Char. Max.)");
  const std::string mode = prompt("Output Mode (Default = 2)");
  const std::string com = prompt("Plotter Com Line (64 Char. Max.)");
  const std::string density = prompt("Tape Density (800, 1600, OR 6250)");
  const std::string name = prompt("Queue Name (16 Char. Max.)");
  // The whole dialogue is a single reply, since no command prompt appears until the profile has
  // been printed. Answers typed in lower case come back in upper case, and the empty last answer
  // leaves Steps Per Inch at 0.
  EXPECT_EQ(r[1], name + line("THE QUEUE NAME MUST HAVE A NON BLANK FIRST CHARACTER") + name + desp +
                      required + desp + required + desp + vendor + check(">>> INVALID VENDOR <<<") + vendor +
                      prompt("Plotter Type (E=Electrostatic; P=Pen)") +
                      prompt("Plotter Model (16 Char. Max.)") + prompt("Plotter Switches (132 Char. Max.)") +
                      prompt("Media Control (C=Continuous; N=Non-Continuous)") +
                      prompt("Distance Between Plots (Default = 0)") + modes + mode +
                      check(">>> INPUT OUT OF RANGE <<<") + mode + com + required + com + density +
                      check("Illegal tape density selected!  Reenter - ") + density +
                      prompt("Message Com Line (64 Char. Max.)") + prompt("Horizontal Maximum") +
                      prompt("Steps Per Inch") +
                      profile("AB", {{"Despooler Name", "D               "},
                                     {"Plotter Vendor", "CALCOMP "},
                                     {"Plotter Type", "Electrostatic"},
                                     {"Media Control", "Continuous Form"},
                                     {"Distance Between Plots", "0"},
                                     {"Output Mode", "Direct"},
                                     {"Plotter Com Line", "M0 "},
                                     {"Directory Pathname", " "},
                                     {"Tape Density", "800"},
                                     {"Horizontal Maximum", "12"}}));
  // One piece on either side of the dialogue. A leftover answer would be taken as a command and
  // add another piece.
  EXPECT_EQ(r.out.size(), 3u);
}

// The template set by START is a filter on jobs. A dash in column 1 marks a job that does not
// match it.
TEST(ScenarioSession, NextJobTemplateByNameAndId) {
  VK_DAEMON(d);
  vktest::ScopedTempDir files;
  const std::string plot = files.file("p1.plt");
  vktest::write_file(plot, vktest::plot_bytes(700));
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  // Both jobs are added with ho, so they are still listed as Held after the queue has been
  // started.
  run(d.node(), "add q1," + plot + ",ho,nam=aa\nadd q1," + plot + ",ho,nam=zz\n");
  // Both listings come after a START, so the name is not followed by "(Stopped) (Down)".
  const std::string brief_head =
      E + E + line("Q1 ") + E + line("  Job Name        Job ID  Pri   Seq   Comments") + E;
  const std::string full_head =
      E + E + line("Q1 ") + E + line("  Job Name        Job ID  Media  Pri  Cop   Seq   Comments") + E;
  // The template row is not counted: three rows are shown, but two jobs.
  const std::string count = E + line("2 job(s) entered in this queue.") + E + E;
  // Job 2 is named ZZ but does not have ID 5, so matching the name alone is not enough and both
  // rows keep the dash. After id=2 the template row has no name and no media left, and job 2 loses
  // its dash.
  const std::vector<std::pair<std::string, std::string>> steps = {
      // The raised despooler takes the template; neither held job matches.
      {"start q1,nam=zz,id=5,me=2\n", ""},
      {"brief q1\n", brief_head + row({{3, "ZZ"}, {20, "   5"}, {39, "Next Job Template (NJT)"}}) + E +
                         row({{1, "-"}, {3, "AA"}, {20, "   1"}, {27, " 50"}, {32, "Held"}}) +
                         row({{1, "-"}, {3, "ZZ"}, {20, "   2"}, {27, " 50"}, {32, "Held"}}) + count},
      {"full q1\n",
       full_head + row({{3, "ZZ"}, {20, "   5"}, {28, "  2"}, {51, "Next Job Template (NJT)"}}) + E +
           row({{1, "-"}, {3, "AA"}, {20, "   1"}, {28, "  1"}, {34, " 50"}, {39, "  1"}, {44, "Held"}}) +
           row({{1, "-"}, {3, "ZZ"}, {20, "   2"}, {28, "  1"}, {34, " 50"}, {39, "  1"}, {44, "Held"}}) +
           count},
      // A new START replaces the whole template: now job 2 matches.
      {"start q1,id=2\n", ""},
      {"brief q1\n", brief_head + row({{20, "   2"}, {39, "Next Job Template (NJT)"}}) + E +
                         row({{1, "-"}, {3, "AA"}, {20, "   1"}, {27, " 50"}, {32, "Held"}}) +
                         row({{3, "ZZ"}, {20, "   2"}, {27, " 50"}, {32, "Held"}}) + count},
  };
  std::string input;
  for (const auto& s : steps) input += s.first;
  const auto r = run(d.node(), input);
  for (std::size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(r[k + 1], steps[k].second) << steps[k].first;
}

// The home node has no queues and the other has OQ, so the reply to BRIEF tells which daemon
// answered it.
TEST(ScenarioSession, NodeRoundTrip) {
  VK_DAEMON(home);
  VK_DAEMON(other);
  run(other.node(), qadd_hp("OQ", other.data_dir()));
  const std::string& not_responding = vktest::kNotResponding;
  const std::string no_queues = E + check("There are no queues on the plot node! (CALLED FROM PQ612)") + E;
  // Uses the raw output instead of the split replies, because the prompts themselves are under
  // test: they carry the node name.
  const auto r = vktest::run_qadmin(home.node(), "node " + other.node() + "\nbrief\nnode " + home.node() +
                                                     " extra\nnode," + home.node() + "\nbrief\n");
  EXPECT_EQ(r.status, 0);
  // The expected prompts run ph, po, po, po, ph, ph: the refused NODE in the middle leaves the
  // session on the other node.
  const std::string ph = qad_prompt(home.node()), po = qad_prompt(other.node());
  const std::string banner = vktest::banner(home.node());
  // The commands after a node change go to the new node; a surplus
  // argument changes nothing; a comma also separates the node name.
  EXPECT_EQ(r.out, banner + ph + po + E + E + line("OQ (Stopped) (Down) ") + E +
                       line("0 job(s) entered in this queue.") + E + E +
                       line("1 queue(s) in the queueing system.") +
                       line("0 total job(s) entered in all queues.") + E + E + po +
                       "\nERROR: Too Many Arguments.\n" + not_responding + po + ph + no_queues + ph);
}

// One-character answers look at the first column only: " y" is blank, so
// neither QDEL nor DELETE takes it as a yes; "yes" is.
TEST(ScenarioSession, LeadingBlankAnswerIsNotYes) {
  VK_DAEMON(d);
  vktest::ScopedTempDir files;
  const std::string plot = files.file("p1.plt");
  vktest::write_file(plot, vktest::plot_bytes(700));
  run(d.node(), qadd_hp("Q1", d.data_dir()));
  run(d.node(), "add q1," + plot + "\n");
  // The count is four columns wide, hence the run of blanks before the 1.
  const std::string warning = E + line("         * * *   W A R N I N G   * * *") +
                              line("There are    1 job(s) on the queue. Deleting the") +
                              line("queue will delete the job(s) also. Do you want to") +
                              line("proceed with deleting the queue? (Y/N)");
  // The job was added without a name, so the name field is 20 blanks.
  const std::string job = line("QUEUE: Q1                 NAME:" + std::string(20, ' ') + "ID:    1") +
                          line("DELETE?   (Y/N/S/G)");
  const std::string head = E + E + line("Q1 (Stopped) (Down) ") + E;
  // QDEL takes " y" as a refusal and ends, so the next line is again a command. DELETE asks the
  // same question once more, which is why a second answer, "yes", follows.
  const auto r = run(d.node(), "qdel q1\n y\nbrief q1\ndelete q1\n y\nyes\nbrief q1\n");
  EXPECT_EQ(r[1], warning);
  // Queue and job are both still there after the refused QDEL.
  EXPECT_EQ(r[2], head + line("  Job Name        Job ID  Pri   Seq   Comments") + E +
                      row({{20, "   1"}, {27, " 50"}, {33, "  1"}}) + E +
                      line("1 job(s) entered in this queue.") + E + E);
  // The question appears twice, once for each answer, and the job goes with the second.
  EXPECT_EQ(r[3], job + job + check("    1 JOBS WERE DELETED"));
  // DELETE empties the queue but leaves it defined.
  EXPECT_EQ(r[4], head + line("0 job(s) entered in this queue.") + E + E);
}

}  // namespace
