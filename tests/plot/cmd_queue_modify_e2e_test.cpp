// QMOD by keywords against a real daemon, one table row per case: every
// keyword of the command with a valid value, its length limit and its own
// checks, the longer spellings the three-letter match allows, and the
// Windows NT plot server's refusals. Each row changes a queue of its own
// and reads the profile back with the display that shows every field.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "console_text.h"
#include "plot/commands.h"
#include "plot/plot.h"
#include "plot_client.h"
#include "profile_text.h"
#include "qadmin_session.h"
#include "shar/pqi.h"
#include "shar/pqi_upd.h"
#include "syss/mach/mach.h"

namespace {

using namespace vktest::text;

using vktest::CmdLine;
using vktest::Daemon;
using vktest::put;
using vktest::run;
using vktest::run_in_child_alone;

// The profile a row starts from: every field holds a value, so that a
// cleared or unchanged field shows.
enum class Base {
  hp,      // HEWLETT-PACKARD pen plotter, output mode 2 (system queue SQ)
  gerber,  // GERBER, output mode 6 on tape device MT0
  none     // no vendor stored
};

void fill(Base base, const std::string& name) {
  pq_clear(qinfo);
  put(qinfo.queue_name, name);
  put(qinfo.despooler_name, "D1");
  put(qinfo.vendor, base == Base::hp ? "HEWLETT-PACKARD" : base == Base::gerber ? "GERBER" : "");
  put(qinfo.plotter_type, "P");
  put(qinfo.controller_id, "C0");
  put(qinfo.plotter_model, "M0");
  put(qinfo.plotter_switches, "S0");
  put(qinfo.media_control, "C");
  put(qinfo.output_mode, base == Base::gerber ? "6" : "2");
  put(qinfo.plotter_line, base == Base::gerber ? "MT0" : "COM1");
  put(qinfo.system_queue, "SQ");
  put(qinfo.directory, "/PLOTS");
  put(qinfo.message_interval, "10");
  put(qinfo.message_line, "ML0");
  qinfo.pens = 8;
  qinfo.distance = 5;
  qinfo.density = 1600;
  qinfo.horizontal_max = 1;
  qinfo.vertical_max = 2;
  qinfo.steps_per_inch = 3;
  qinfo.optimization = 1;
}

Profile shown(Base base) {
  Profile p;
  p.vendor = base == Base::hp ? "HEWLETT-PACKARD" : base == Base::gerber ? "GERBER" : "";
  p.ctr = "C0";
  p.model = "M0";
  p.switches = "S0";
  p.media = "Continuous Form";
  p.distance = "5";
  p.mode = base == Base::gerber ? "Magnetic Tape" : "Queue";
  p.line = base == Base::gerber ? "MT0" : "COM1";
  p.dir = "/PLOTS";
  p.interval = "10";
  p.mesline = "ML0";
  p.hor = "1";
  p.ver = "2";
  p.spi = "3";
  p.opt = "Vector Position";
  return p;
}

bool add_queues(const Daemon& d, const std::vector<std::pair<std::string, Base>>& queues) {
  auto r = run_in_child_alone([&] {
    PQI_login login;
    if (PQI__Attach(d.node().c_str(), "Testing.", login, 2) != 0) std::_Exit(2);
    for (const auto& [name, base] : queues) {
      fill(base, name);
      int status = 0;
      pqd_ftn_add_queue_(status);
      if (status != 0) std::_Exit(3);
    }
    xiPQI__Logout(0);
  });
  return r.status == 0;
}

// The profile of one queue as the Windows NT variant of the display shows
// it: every field, the message interval included.
std::string read_back(const Daemon& d, const std::string& name) {
  auto r = run_in_child_alone([&] {
    if (!vktest::connect_to(d.node())) std::_Exit(2);
    MACH_set_platform_for_test(false);
    std::printf("<<");
    std::fflush(stdout);
    const CmdLine line("PROFILE," + name);
    int st = 0;
    pq615_(line.text, line.n, 7, st);
  });
  const auto at = r.out.find("<<");
  return at == std::string::npos ? r.out : r.out.substr(at + 2);
}

std::string too_long(const std::string& keyword, const std::string& max) {
  return direct(" MAXIMUM NUMBER OF CHARACTERS ALLOWED FOR " + keyword + " IS " + max);
}

std::string not_recognized(const std::string& word) { return direct(" PARAMETER NOT RECOGNIZED: " + word); }

const std::string kCannotModify = E + line("***> CANNOT MODIFY THE QUEUE, CHECK QUEUE FILE") + E;
const std::string kNtLine = check(">>> Unable to Set Com LINe on Windows NT Plot Servers <<<");
const std::string kNtDirect = check(">>> Direct Mode Not Supported By Windows NT Plot Servers <<<");

using Shown = std::vector<std::pair<std::string Profile::*, std::string>>;

struct Row {
  std::string op;        // the operands after "QMOD <queue>,"
  std::string out;       // what it writes before the shown profile; all it writes when refused
  bool refused = false;  // nothing stored and no profile shown
  Shown shown;           // the fields that show a change afterwards
  Base base = Base::hp;
  bool nt = false;      // against a Windows NT plot server
  std::string answers;  // the answers to what the command asks
  std::string name;     // the queue's name afterwards when PLT changed it

  Row on(Base b) const {
    Row r = *this;
    r.base = b;
    return r;
  }
  Row on_nt() const {
    Row r = *this;
    r.nt = true;
    return r;
  }
  Row answering(const std::string& a) const {
    Row r = *this;
    r.answers = a;
    return r;
  }
  Row renamed(const std::string& n) const {
    Row r = *this;
    r.name = n;
    return r;
  }
};

// A row whose profile is stored and shown, after what is written first.
Row stored(const std::string& op, const Shown& shown, const std::string& out = "") {
  Row r;
  r.op = op;
  r.out = out;
  r.shown = shown;
  return r;
}
// A row that writes out and stores nothing.
Row refused(const std::string& op, const std::string& out) {
  Row r;
  r.op = op;
  r.out = out;
  r.refused = true;
  return r;
}

const std::string kChars65(65, 'A');
const std::string kTape =
    prompt("Tape Device (64 Char. Max.)") + line("Default = COM1" + std::string(60, ' '));

// The rows in the order their queues Q1, Q2, ... are added.
const std::vector<Row> kRows = {
    // PLT: the queue name; the daemon renames the queue, or refuses a
    // name in use.
    stored("plt=renamed", {}).renamed("RENAMED"),
    stored("pltname=abcdefghijklmnop", {}).renamed("ABCDEFGHIJKLMNOP"),
    refused("plt=abcdefghijklmnopq", too_long("PLT", "16")),
    refused("plt=keep", kCannotModify),
    // NAM: the despooler name; "-1" is a name like any other.
    stored("nam=d2", {{&Profile::despooler, "D2"}}),
    stored("nam=-1", {{&Profile::despooler, "-1"}}),
    refused("nam=abcdefghi", too_long("NAM", " 8")),
    // SWI: "-1" clears (a value over 132 cannot follow the keyword on a
    // command line).
    stored("swi=fast", {{&Profile::switches, "FAST"}}),
    stored("switches=-1", {{&Profile::switches, " "}}),
    // MDL: "-1" clears.
    stored("mdl=m2", {{&Profile::model, "M2"}}),
    stored("mdl=-1", {{&Profile::model, " "}}),
    refused("mdl=abcdefghijklmnopq", too_long("MDL", "16")),
    // TYP: not checked, the first character stored.
    stored("typ=e", {{&Profile::type, "Electrostatic"}}),
    stored("typ=ep", {{&Profile::type, "Electrostatic"}}),
    refused("typ=pen", too_long("TYP", " 2")),
    // LIN: "-1" is a line like any other. A Windows NT plot server
    // refuses it; the line then counts as empty for the tape device.
    stored("lin=com2", {{&Profile::line, "COM2"}}),
    stored("lin=-1", {{&Profile::line, "-1"}}),
    refused("lin=" + kChars65, too_long("LIN", "64")),
    stored("lin=com2", {}, kNtLine).on_nt(),
    stored("lin=com2,ven=gerber",
           {{&Profile::vendor, "GERBER"}, {&Profile::mode, "Magnetic Tape"}, {&Profile::line, "MT0"}},
           kNtLine + kTape)
        .on_nt()
        .answering("mt0\n"),
    // MES: "-1" clears.
    stored("mes=ml1", {{&Profile::mesline, "ML1"}}),
    stored("mes=-1", {{&Profile::mesline, " "}}),
    refused("mes=" + kChars65, too_long("MES", "64")),
    // CTR: "-1" clears.
    stored("ctr=c1", {{&Profile::ctr, "C1"}}),
    stored("ctr=-1", {{&Profile::ctr, " "}}),
    refused("ctr=abcdefghi", too_long("CTR", " 8")),
    // MED: N sets the distance 255; anything else turns a 255 into 0.
    stored("med=n", {{&Profile::media, "Non-Continuous Form"}, {&Profile::distance, "255"}}),
    stored("med=x", {{&Profile::media, "Non-Continuous Form"}}),
    stored("dis=255,med=c", {{&Profile::distance, "0"}}),
    stored("med=c,dis=255", {{&Profile::distance, "255"}}),
    refused("med=non", too_long("MED", " 2")),
    // VEN: the first code found anywhere in the value; the mode follows
    // the vendor, and the fields it needs are stored already.
    stored("ven=calcomp", {{&Profile::vendor, "CALCOMP"}}),
    stored("vendor=ps", {{&Profile::vendor, "POSTSCRIPT"}}),
    stored("ven=plotca", {{&Profile::vendor, "CALCOMP"}}),
    stored("ven=pluser", {{&Profile::vendor, "PLUSER"}}),
    stored("ven=gerber", {{&Profile::vendor, "GERBER"}, {&Profile::mode, "Magnetic Tape"}}),
    stored("ven=hp", {{&Profile::vendor, "HEWLETT-PACKARD"}, {&Profile::mode, "Queue"}}).on(Base::gerber),
    stored("ven=hp", {{&Profile::vendor, "HEWLETT-PACKARD"}}).on(Base::none),
    stored("ven=zz", {}, check("INVALID VENDOR")),
    refused("ven=abcdefghijklmnopq", too_long("VEN", "16")),
    // ITV: the first three characters up to a blank are digits.
    stored("itv=15", {{&Profile::interval, "15"}}),
    stored("itv=123x", {{&Profile::interval, "123X"}}),
    stored("itv=1x", {}, check("INVALID MESSAGE INTERVAL")),
    refused("itv=12345", too_long("ITV", " 4")),
    // QUE: "-1" is a name like any other.
    stored("que=sq2", {{&Profile::sysq, "SQ2"}}),
    stored("que=-1", {{&Profile::sysq, "-1"}}),
    refused("que=" + kChars65, too_long("QUE", "64")),
    // DIR: "-1" is a path like any other; the daemon refuses a ".."
    // component.
    stored("dir=/plots2", {{&Profile::dir, "/PLOTS2"}}),
    stored("dir=-1", {{&Profile::dir, "-1"}}),
    refused("dir=/a/../b", kCannotModify),
    // The numbers: the digits and a minus sign of the value read,
    // anything else ignored.
    stored("pen=12", {{&Profile::pens, "12"}}),
    stored("pens=a1b2", {{&Profile::pens, "12"}}),
    stored("pen=-5", {{&Profile::pens, "-5"}}),
    refused("pen=123456789", too_long("PEN", " 8")),
    stored("dis=7", {{&Profile::distance, "7"}}),
    refused("dis=123456789", too_long("DIS", " 8")),
    stored("hor=30", {{&Profile::hor, "30"}}),
    refused("hor=123456789", too_long("HOR", " 8")),
    stored("ver=40", {{&Profile::ver, "40"}}),
    refused("ver=123456789", too_long("VER", " 8")),
    stored("spi=1000", {{&Profile::spi, "1000"}}),
    refused("spi=123456789", too_long("SPI", " 8")),
    // DEN: 800, 1600 or 6250.
    stored("den=6250", {{&Profile::density, "6250"}}),
    stored("density=800", {{&Profile::density, "800"}}),
    stored("den=700", {}, check("INVALID TAPE DENSITY")),
    refused("den=123456789", too_long("DEN", " 8")),
    // LEV: outside 0-3 becomes 3.
    stored("lev=2", {{&Profile::opt, "Sort by Pen"}}),
    stored("level=0", {{&Profile::opt, "None"}}),
    stored("lev=9", {{&Profile::opt, "Both"}}),
    stored("lev=-1", {{&Profile::opt, "Both"}}),
    refused("lev=123456789", too_long("LEV", " 8")),
    // OUT: the last digit; GERBER maps 1-3 and stores anything else.
    stored("out=3", {{&Profile::mode, "Disk File"}}),
    stored("out=15", {{&Profile::mode, "Both Queue And File"}}),
    stored("output=1", {{&Profile::mode, "Direct"}}),
    stored("out=4", {{&Profile::mode, "Both Direct And File"}}),
    stored("out=9", {}, check("INVALID OUTPUT MODE")),
    stored("out=x", {}, check("INVALID OUTPUT MODE")),
    refused("out=123456789", too_long("OUT", " 8")),
    stored("out=1", {}, kNtDirect).on_nt(),
    stored("out=4", {}, kNtDirect).on_nt(),
    stored("out=3", {{&Profile::mode, "Disk File"}}).on_nt(),
    stored("out=2", {{&Profile::mode, "Disk File"}}).on(Base::gerber),
    stored("out=3", {{&Profile::mode, "Magnetic Tape And File"}}).on(Base::gerber),
    stored("out=9", {{&Profile::mode, "Direct"}}).on(Base::gerber),
    // A keyword is its first three letters; an empty value, or a bare
    // word after a keyword, ends the command with nothing stored.
    refused("pe=4", not_recognized("PE")),
    refused("pen=", not_recognized("PEN")),
    refused("pen=4,foo", not_recognized("FOO")),
    refused("pen=4,xyz=1", not_recognized("XYZ")),
    // Without a vendor stored only a vendor keyword is stored.
    refused("pen=3",
            E + line("***> PLOTTER VENDOR MUST BE SPECIFIED") + line("***> PROFILE CANNOT BE UPDATED") + E)
        .on(Base::none),
};

TEST(CmdQueueModify, KeywordTable) {
  VK_DAEMON(d);
  VK_DAEMON(nt, std::vector<std::string>{"--nt-server"});

  std::vector<std::pair<std::string, Base>> on_d{{"KEEP", Base::hp}};
  std::vector<std::pair<std::string, Base>> on_nt;
  for (std::size_t k = 0; k < kRows.size(); ++k) {
    (kRows[k].nt ? on_nt : on_d).emplace_back("Q" + std::to_string(k + 1), kRows[k].base);
  }
  ASSERT_TRUE(add_queues(d, on_d));
  ASSERT_TRUE(add_queues(nt, on_nt));

  for (std::size_t k = 0; k < kRows.size(); ++k) {
    const Row& row = kRows[k];
    const std::string queue = "Q" + std::to_string(k + 1);
    SCOPED_TRACE("QMOD " + queue + "," + row.op + (row.nt ? " (Windows NT plot server)" : ""));
    const Daemon& daemon = row.nt ? nt : d;
    const std::string name = row.name.empty() ? queue : row.name;
    Profile after = shown(row.base);
    if (!row.refused) {
      for (const auto& [member, value] : row.shown) after.*member = value;
    }
    const auto r = run(daemon.node(), "qmod " + queue + "," + row.op + "\n" + row.answers);
    EXPECT_EQ(r[1], row.refused ? row.out : row.out + single(name, after));
    EXPECT_EQ(read_back(daemon, row.refused ? queue : name), single(name, after, false));
  }
}

}  // namespace
