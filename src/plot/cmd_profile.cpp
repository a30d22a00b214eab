// PROFILE: the profile block of one queue or of every queue, one line per
// field with coded values in words.
#include <string>

#include "plot/batch_json.h"
#include "plot/cmd_support.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"

namespace {

constexpr int kCaller = 615;

// The prompt routine takes a non-const pointer, hence the cast. The length goes along because
// fields are not all terminated.
void show_text(int field, int width, const std::string& value) {
  pqc_field_prompt_(field, static_cast<int>(value.size()), const_cast<char*>(value.data()), width);
}

// A length of -1 marks the value as an integer. The prompt gets the address of this function's own
// copy, not of the profile field.
void show_int(int field, int width, int32_t value) { pqc_field_prompt_(field, -1, &value, width); }

// The field up to its first character that is not printable non-blank,
// then one blank. The stored field is cut there.
template <std::size_t W>
std::string word(std::array<char, W>& f) {
  const int n = pqc::word_len(f.data(), static_cast<int>(W));
  std::string s(f.data(), static_cast<std::size_t>(n));
  // A word that fills the whole field leaves no room for the terminator, so the field stays uncut.
  if (static_cast<std::size_t>(n) < W) f[static_cast<std::size_t>(n)] = '\0';
  return s + ' ';
}

// Codes outside 2 to 7, including 0 from an unset mode, are shown as direct output.
const char* output_mode_words(int code) {
  switch (code) {
    case 2:
      return "Queue";
    case 3:
      return "Disk File";
    case 4:
      return "Both Direct And File";
    case 5:
      return "Both Queue And File";
    case 6:
      return "Magnetic Tape";
    case 7:
      return "Magnetic Tape And File";
    default:
      return "Direct";
  }
}

// Level 0 and levels outside 1 to 3 read as no optimization.
const char* optimization_words(int level) {
  switch (level) {
    case 1:
      return "Vector Position";
    case 2:
      return "Sort by Pen";
    case 3:
      return "Both";
    default:
      return "None";
  }
}

void block(bool unix_variant) {
  qad_json_profile();
  pqc::paged(qad_safe_text(std::string_view(qinfo.queue_name.data(), PQ_NAME_WIDTH)), unix_variant ? 2 : 1,
             0);
  show_text(2, 2, std::string(qinfo.despooler_name.data(), PQ_NAME_WIDTH));
  show_text(17, 2, word(qinfo.vendor));
  show_text(6, 13, qinfo.plotter_type[0] == 'P' ? "Pen" : "Electrostatic");
  show_int(25, 2, qinfo.pens);
  show_text(5, 2, word(qinfo.controller_id));
  show_text(4, 2, word(qinfo.plotter_model));
  show_text(3, 17, word(qinfo.plotter_switches));
  show_text(8, 14, qinfo.media_control[0] == 'C' ? "Continuous Form" : "Non-Continuous Form");
  show_int(26, 2, qinfo.distance);
  const int mode = pqc::read_int8(std::string_view(qinfo.output_mode.data(), PQ_SHORT_WIDTH));
  show_text(18, 11, output_mode_words(mode));
  show_text(10, 17, word(qinfo.plotter_line));
  std::size_t q = 0;
  while (q < PQ_FIELD_WIDTH && qinfo.system_queue[q] != '\0') ++q;
  show_text(20, 17, q == 0 ? std::string(" ") : std::string(qinfo.system_queue.data(), q));
  show_text(21, 19, word(qinfo.directory));
  show_int(11, 13, qinfo.density);
  if (!unix_variant) show_text(19, 2, word(qinfo.message_interval));
  show_text(12, 17, word(qinfo.message_line));
  show_int(13, 2, qinfo.horizontal_max);
  show_int(14, 2, qinfo.vertical_max);
  show_int(15, 2, qinfo.steps_per_inch);
  show_text(16, 18, optimization_words(qinfo.optimization));
}

}  // namespace

void pq615_(const char* line, const int& n, const int& pos, int& status) {
  // Two or fewer columns after pos select the listing of every queue. With n 12 and pos 5 the
  // difference is 7, and one named queue is shown.
  const bool all = n - pos <= 2;
  if (!all) {
    int p = pos;
    char qname[PQ_NAME_WIDTH];
    int second = 0;
    pqc_get_qname_(line, n, p, qname, second, status);
    if (status < 0) {
      pqc::queue_failed(status, qname, kCaller);
      return;
    }
  } else {
    pqd_ftn_get_firstq_(status);
    if (status != 0) {
      pqc::msg(3, nullptr, kCaller);
      return;
    }
    const int start = 0;
    qad_ret_(&start);
  }
  const bool unix_variant = pqc::is_unix();
  pqc::WalkGuard walk;
  // The first pass shows the queue fetched above, and later passes show the one the walk moved to.
  // Status 0 goes on, -1 is the normal end, and other values are reported as errors.
  for (;;) {
    block(unix_variant);
    if (!all) break;
    walk.next_queue(status);
    if (status == 0) continue;
    if (status == -1) break;
    pqc::msg(3, nullptr, kCaller);
    return;
  }
  // These closing calls follow a single queue as well as a completed walk.
  const int end = -1;
  qad_ret_(&end);
  qad_ret_(nullptr);
}
