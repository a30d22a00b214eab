// QADD: leads the operator through a new queue profile field by field,
// sends it to the daemon and shows the stored profile.
#include <array>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {

using pqc::kCalcomp;
using pqc::kGerber;
using pqc::kNoDirect;
using pqc::kPluser;
using pqc::kRange;
using pqc::kRequired;

constexpr int kCaller = 650;

// Profile text fields to blanks, integers to 0, with the entry's presets.
void preset_profile() {
  for (PqField* f :
       {&qinfo.queue_name, &qinfo.reserved, &qinfo.despooler_name, &qinfo.vendor, &qinfo.plotter_type,
        &qinfo.controller_id, &qinfo.plotter_model, &qinfo.plotter_switches, &qinfo.media_control,
        &qinfo.plotter_line, &qinfo.system_queue, &qinfo.directory, &qinfo.message_line}) {
    f->fill(' ');
  }
  qinfo.output_mode.fill(' ');
  qinfo.message_interval.fill(' ');
  qinfo.njt_name.fill(' ');
  qinfo.njt_id.fill(' ');
  qinfo.pens = 0;
  qinfo.optimization = 0;
  qinfo.distance = PQ_NONCONTINUOUS_DISTANCE;
  qinfo.density = 0;
  qinfo.horizontal_max = qinfo.vertical_max = qinfo.steps_per_inch = 0;
  qinfo.njt_media = qinfo.njt_priority = qinfo.spare = 0;
}

// Asks a required text field until its first blank_width characters are
// not all blank.
void ask_required(int field, int length, char* value, int blank_width) {
  for (;;) {
    pqc::ask(field, length, value, 1);
    if (!pqc::all_blank(value, blank_width)) break;
    pqc::check(kRequired);
  }
}

// Asks the output mode from the vendor's menu (blank: 2) until it is in
// range and, on an NT plot server, not a direct one; stored in the profile.
int ask_output_mode(int code, bool nt) {
  pqc::output_mode_menu(code == kGerber);
  for (;;) {
    pqc::ask(18, 2, qinfo.output_mode.data(), 1);
    if (pqc::all_blank(qinfo.output_mode.data(), 2)) qinfo.output_mode[0] = '2';
    int v = pqc::read_int8(std::string_view(qinfo.output_mode.data(), 2));
    if (v < 1 || v > (code == kGerber ? 3 : 5)) {
      pqc::check(kRange);
      continue;
    }
    if (code == kGerber) v = PQ_GERBER_MODE_CODES[static_cast<std::size_t>(v - 1)];
    if (nt && pq_mode_needs_line(v)) {
      pqc::check(kNoDirect);
      continue;
    }
    qinfo.output_mode.fill(' ');
    qinfo.output_mode[0] = static_cast<char>('0' + v);
    return v;
  }
}

}  // namespace

// Shared with the modification dialogue: the queue name answer cut at its
// first blank or comma. Returns false when the first character is one.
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

void pq650_(int& status) {
  qad_batch_no_dialogue();
  const bool unix_variant = pqc::is_unix();
  const int line_len = unix_variant ? 64 : 16;

  pqc::Work w;
  preset_profile();

  for (;;) {
    pqc::ask(1, 16, w.qname, 1);
    if (pqc::cut_queue_name(w.qname)) break;
    pqc::paged("THE QUEUE NAME MUST HAVE A NON BLANK FIRST CHARACTER", 0, 0);
  }

  {
    const PqField f = pqc::qfield(w.qname);
    pqd_ftn_get_queue_(f.data(), status);
    if (status == 0) {
      pqc::msg(10, w.qname, kCaller);
      return;
    }
  }
  // The fetch cleared the profile; the entry starts again from its presets.
  preset_profile();

  const bool nt = pqc::nt_server();

  ask_required(2, 8, w.despooler, 8);

  int code = 0;
  for (;;) {
    pqc::ask(17, 16, w.vendor, 1);
    code = pqc::vendor_code(w.vendor);
    if (code == 1) {
      pqc::check(kRequired);
    } else if (code == 0) {
      pqc::check(">>> INVALID VENDOR <<<");
    } else {
      break;
    }
  }

  w.type[0] = 'P';
  if (code != kGerber) {
    pqc::ask(6, 1, w.type, 1);
    if (w.type[0] != 'E') w.type[0] = 'P';
  }

  qinfo.pens = PQ_DEFAULT_PENS;
  if (w.type[0] == 'P') {
    pqc::ask(code == kGerber ? 23 : 7, -1, &qinfo.pens, 1);
    if (qinfo.pens == 0) qinfo.pens = code == kGerber ? PQ_DEFAULT_GERBER_APERTURES : PQ_DEFAULT_PENS;
  }

  if (code == kPluser) pqc::ask(5, 8, w.controller, 1);
  pqc::ask(4, 16, w.model, 1);
  pqc::ask(3, 132, w.switches, 1);

  pqc::ask(8, 1, w.media, 1);
  if (w.media[0] == 'N') {
    qinfo.distance = PQ_NONCONTINUOUS_DISTANCE;
  } else {
    w.media[0] = 'C';
    pqc::ask(9, -1, &qinfo.distance, 1);
  }

  const bool no_mode = code == kCalcomp && std::memchr(w.despooler, '5', sizeof w.despooler) != nullptr;
  const int mode = no_mode ? 0 : ask_output_mode(code, nt);

  bool need_interval = false;
  const int line_field = pqc::line_field(no_mode, mode, need_interval);
  if (line_field != 0) {
    ask_required(line_field, line_len, w.line, 16);
  }

  qinfo.density = PQ_DEFAULT_DENSITY;
  if (w.line[0] == 'M' || mode == PQ_MODE_TAPE || mode == PQ_MODE_TAPE_DISK) {
    pqc::ask_density(1);
  }

  if (pq_mode_needs_queue(mode)) ask_required(20, 64, w.sysq, 16);
  if (pq_mode_needs_directory(mode)) ask_required(21, 132, qinfo.directory.data(), 16);
  if (!unix_variant && need_interval) {
    for (;;) {
      pqc::ask(19, 3, qinfo.message_interval.data(), 1);
      if (pqc::interval_ok(qinfo.message_interval.data(), 3)) break;
      qinfo.message_interval.fill(' ');
      pqc::check(">>> INVALID MESSAGE INTERVAL <<<");
    }
  }
  pqc::ask(12, line_len, w.mesline, 1);

  qinfo.horizontal_max = qinfo.vertical_max = qinfo.steps_per_inch = 0;
  if ((code == kCalcomp && !no_mode) || code == kPluser) pqc::ask(13, -1, &qinfo.horizontal_max, 1);
  if (code == kPluser) pqc::ask(14, -1, &qinfo.vertical_max, 1);
  pqc::ask(15, -1, &qinfo.steps_per_inch, 1);

  qinfo.optimization = 0;
  if (w.type[0] == 'P') {
    pqc::optimization_menu(code == kGerber);
    const int max = code == kGerber ? PQ_MAX_GERBER_OPTIMIZATION : PQ_MAX_OPTIMIZATION;
    for (;;) {
      pqc::ask(16, -1, &qinfo.optimization, 1);
      if (qinfo.optimization >= 0 && qinfo.optimization <= max) break;
      pqc::check(kRange);
    }
  }

  std::memcpy(w.vendor, pqc::vendor_text(code), 16);
  pqc::store_work(w, line_len);

  pqd_ftn_add_queue_(status);

  pqc::show_queue(w.qname);
}
