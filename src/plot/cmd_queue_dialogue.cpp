// The queue profile dialogue of QADD and QMOD: one walk over the profile's
// questions, the two dialogues' differences (field numbers, defaults of a
// new profile, which vendor skips the plotter type, which output modes an
// NT plot server refuses) as the rows of one table.
#include <cstring>
#include <string>
#include <string_view>

#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {

using pqc::kCalcomp;
using pqc::kGerber;
using pqc::kNoDirect;
using pqc::kPluser;
using pqc::kRange;
using pqc::kRequired;

constexpr const char* kNoBlankOut = ">>> FIELD CANNOT BE BLANKED OUT - DATA REQUIRED <<<";

bool direct_mode(int m) { return m == PQ_MODE_DIRECT || m == PQ_MODE_DIRECT_DISK; }

int mode_of() { return pqc::read_int8(std::string_view(qinfo.output_mode.data(), 2)); }

void set_mode(int m) {
  qinfo.output_mode.fill(' ');
  if (m != 0) qinfo.output_mode[0] = static_cast<char>('0' + m % 10);
}

// A required text field: asked until its first check_len characters are
// not all blank. Offered a current value (mode 0), a blank answer on a field
// that had a value restores it.
void ask_required(int field, int length, char* value, int check_len, int mode) {
  for (;;) {
    std::string old(value, static_cast<std::size_t>(length));
    pqc::ask(field, length, value, mode);
    if (!pqc::all_blank(value, check_len)) return;
    if (!pqc::all_blank(old.data(), check_len)) {
      pqc::check(kNoBlankOut);
      std::memcpy(value, old.data(), static_cast<std::size_t>(length));
      return;
    }
    pqc::check(kRequired);
  }
}

// The vendor until it is one of the table's; the work field then holds its
// stored text. Returns the vendor code.
int ask_vendor(pqc::Work& w, int code, int mode) {
  if (code != 0) std::memcpy(w.vendor, pqc::vendor_text(code), 16);
  for (;;) {
    pqc::ask(17, 16, w.vendor, mode);
    const int c = pqc::vendor_code(w.vendor);
    if (c == 1) {
      pqc::check(kRequired);
    } else if (c == 0) {
      pqc::check(">>> INVALID VENDOR <<<");
    } else {
      std::memcpy(w.vendor, pqc::vendor_text(c), 16);
      return c;
    }
  }
}

// Plotter type and pens.
void ask_type_and_pens(const pqc::QueueDialogue& d, pqc::Work& w, int code) {
  if (d.new_profile) w.type[0] = 'P';
  if (code != d.type_fixed_for) {
    pqc::ask(6, 1, w.type, d.mode);
    if (d.new_profile && w.type[0] != 'E') w.type[0] = 'P';
  }
  if (d.new_profile) qinfo.pens = PQ_DEFAULT_PENS;
  if (w.type[0] == 'P') {
    pqc::ask(code == kGerber ? 23 : d.pens_field, -1, &qinfo.pens, d.mode);
    if (d.new_profile && qinfo.pens == 0)
      qinfo.pens = code == kGerber ? PQ_DEFAULT_GERBER_APERTURES : PQ_DEFAULT_PENS;
  }
}

// Media control, and the distance between plots of continuous media.
void ask_media(const pqc::QueueDialogue& d, pqc::Work& w) {
  w.media[0] = qinfo.distance == PQ_NONCONTINUOUS_DISTANCE ? 'N' : 'C';
  pqc::ask(8, 1, w.media, d.mode);
  if (w.media[0] == 'N') {
    qinfo.distance = PQ_NONCONTINUOUS_DISTANCE;
    return;
  }
  w.media[0] = 'C';
  if (qinfo.distance == PQ_NONCONTINUOUS_DISTANCE) qinfo.distance = 0;
  pqc::ask(d.distance_field, -1, &qinfo.distance, d.mode);
}

// The output mode from the vendor's menu (blank: 2) until it is in range
// and not one the NT plot server refuses; stored in the profile. A GERBER
// mode is offered and answered as its menu choice.
int ask_output_mode(const pqc::QueueDialogue& d, int code, bool nt) {
  pqc::output_mode_menu(code == kGerber);
  const PqShort old = qinfo.output_mode;
  for (;;) {
    if (code == kGerber) {
      const int m = mode_of();
      if (m == PQ_MODE_TAPE) set_mode(1);
      if (m == PQ_MODE_DISK) set_mode(2);
      if (m == PQ_MODE_TAPE_DISK) set_mode(3);
    }
    pqc::ask(d.mode_field, 2, qinfo.output_mode.data(), d.mode);
    if (pqc::all_blank(qinfo.output_mode.data(), 2)) qinfo.output_mode[0] = '2';
    int v = mode_of();
    bool ok = v >= 1 && v <= (code == kGerber ? 3 : 5);
    if (ok && code == kGerber) v = PQ_GERBER_MODE_CODES[static_cast<std::size_t>(v - 1)];
    if (!ok) {
      pqc::check(kRange);
    } else if (nt && d.nt_refuses(v)) {
      pqc::check(kNoDirect);
      ok = false;
    }
    if (ok) {
      set_mode(v);
      return v;
    }
    qinfo.output_mode = old;
  }
}

// The line, density, system queue, directory and message interval the
// output mode needs, then the message line.
void ask_mode_fields(const pqc::QueueDialogue& d, pqc::Work& w, bool no_mode, int mode, bool unix_variant,
                     int line_len) {
  bool need_interval = false;
  const int line_field = pqc::line_field(no_mode, mode, need_interval);
  if (line_field != 0) ask_required(line_field, line_len, w.line, 16, d.mode);
  if (d.new_profile) qinfo.density = PQ_DEFAULT_DENSITY;
  if (w.line[0] == 'M' || mode == PQ_MODE_TAPE || mode == PQ_MODE_TAPE_DISK) pqc::ask_density(d.mode);
  if (pq_mode_needs_queue(mode)) ask_required(20, 64, w.sysq, 16, d.mode);
  if (pq_mode_needs_directory(mode)) ask_required(21, 132, qinfo.directory.data(), 16, d.mode);
  if (!unix_variant && need_interval) {
    const PqShort old = qinfo.message_interval;
    for (;;) {
      pqc::ask(19, 3, qinfo.message_interval.data(), d.mode);
      if (pqc::interval_ok(qinfo.message_interval.data(), 3)) break;
      qinfo.message_interval = old;
      pqc::check(">>> INVALID MESSAGE INTERVAL <<<");
    }
  }
  pqc::ask(12, line_len, w.mesline, d.mode);
}

// Plot area, steps per inch and, for pen plotters, the optimization level.
void ask_plotting(const pqc::QueueDialogue& d, const pqc::Work& w, int code, bool no_mode) {
  if (d.new_profile) qinfo.horizontal_max = qinfo.vertical_max = qinfo.steps_per_inch = 0;
  if ((code == kCalcomp && !no_mode) || code == kPluser) pqc::ask(13, -1, &qinfo.horizontal_max, d.mode);
  if (code == kPluser) pqc::ask(14, -1, &qinfo.vertical_max, d.mode);
  pqc::ask(15, -1, &qinfo.steps_per_inch, d.mode);
  if (w.type[0] != 'P') {
    qinfo.optimization = 0;
    return;
  }
  pqc::optimization_menu(code == kGerber);
  const int max = code == kGerber ? PQ_MAX_GERBER_OPTIMIZATION : PQ_MAX_OPTIMIZATION;
  for (;;) {
    const int old = qinfo.optimization;
    pqc::ask(d.optimization_field, -1, &qinfo.optimization, d.mode);
    if (qinfo.optimization >= 0 && qinfo.optimization <= max) break;
    qinfo.optimization = old;
    pqc::check(kRange);
  }
}

}  // namespace

// The entry asks every field empty and gives a new profile its defaults;
// the modification offers each current value. Their questions differ in
// these rows only.
const pqc::QueueDialogue pqc::kEntryDialogue{1, true, 7, 9, 18, 16, kGerber, pq_mode_needs_line};
const pqc::QueueDialogue pqc::kModifyDialogue{0, false, 25, 26, 27, 28, kPluser, direct_mode};

bool pqc::cut_queue_name(char* name16) {
  int k = 0;
  while (k < 16 && name16[k] != ' ' && name16[k] != ',') ++k;
  if (k == 0) return false;
  if (k < 16) {
    if (!pqc::all_blank(name16 + k + 1, 16 - k - 1)) {
      pqc::paged("QUEUE NAME HAS BEEN TRUNCATED TO FIRST BLANK/COMMA", 0, 0);
    }
    std::memset(name16 + k, ' ', static_cast<std::size_t>(16 - k));
  }
  return true;
}

void pqc::ask_queue_name(Work& w, int mode) {
  for (;;) {
    char old[16];
    std::memcpy(old, w.qname, 16);
    pqc::ask(1, 16, w.qname, mode);
    if (pqc::cut_queue_name(w.qname)) return;
    pqc::paged("THE QUEUE NAME MUST HAVE A NON BLANK FIRST CHARACTER", 0, 0);
    std::memcpy(w.qname, old, 16);
  }
}

int pqc::walk_queue_dialogue(const QueueDialogue& d, Work& w, int code, bool nt, bool unix_variant,
                             int line_len) {
  ask_required(2, 8, w.despooler, 8, d.mode);
  code = ask_vendor(w, code, d.mode);
  ask_type_and_pens(d, w, code);
  if (code == kPluser) pqc::ask(5, 8, w.controller, d.mode);
  pqc::ask(4, 16, w.model, d.mode);
  pqc::ask(3, 132, w.switches, d.mode);
  ask_media(d, w);
  const bool no_mode = code == kCalcomp && std::memchr(w.despooler, '5', sizeof w.despooler) != nullptr;
  const int mode = no_mode ? 0 : ask_output_mode(d, code, nt);
  ask_mode_fields(d, w, no_mode, mode, unix_variant, line_len);
  ask_plotting(d, w, code, no_mode);
  return code;
}
