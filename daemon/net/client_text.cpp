// Replacement of control bytes in client texts.
#include "client_text.h"

namespace vd {

// Works on the whole span and never changes its length, so fixed-width fields keep their layout.
// The bytes ESC, "[2J" become "?[2J" and the result is 1; bytes from 0x80 up pass unchanged, which
// leaves UTF-8 text intact.
std::size_t scrub_client_text(std::span<char> text) {
  std::size_t n = 0;
  for (char& c : text) {
    if (is_client_control(static_cast<unsigned char>(c))) {
      c = kControlReplacement;
      ++n;
    }
  }
  return n;
}

std::string scrubbed(std::string_view text) {
  std::string out(text);
  scrub_client_text(out);
  return out;
}

// The spans point into p itself, so the bytes are replaced there. A text field added to
// QueueProfile is covered only once it is listed here.
void scrub_profile(QueueProfile& p) {
  for (std::span<char> f :
       {std::span<char>(p.reserved), std::span<char>(p.despooler_name), std::span<char>(p.vendor),
        std::span<char>(p.plotter_type), std::span<char>(p.controller_id), std::span<char>(p.plotter_model),
        std::span<char>(p.plotter_switches), std::span<char>(p.media_control), std::span<char>(p.output_mode),
        std::span<char>(p.plotter_line), std::span<char>(p.system_queue), std::span<char>(p.directory),
        std::span<char>(p.message_interval), std::span<char>(p.message_line), std::span<char>(p.njt_name),
        std::span<char>(p.njt_id)})
    scrub_client_text(f);
}

}  // namespace vd
