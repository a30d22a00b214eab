// QADD: leads the operator through a new queue profile field by field,
// sends it to the daemon and shows the stored profile.
#include <array>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {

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

}  // namespace

void pq650_(int& status) {
  qad_batch_no_dialogue();
  const bool unix_variant = pqc::is_unix();
  const int line_len = unix_variant ? 64 : 16;

  pqc::Work w;
  preset_profile();

  pqc::ask_queue_name(w, pqc::kEntryDialogue.mode);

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
  pqc::walk_queue_dialogue(pqc::kEntryDialogue, w, 0, nt, unix_variant, line_len);
  pqc::store_work(w, line_len);

  pqd_ftn_add_queue_(status);

  pqc::show_queue(w.qname);
}
