// Replacement of control bytes in client texts.
#include "client_text.h"

namespace vd {

std::size_t scrub_client_text(std::span<char> text) {
  std::size_t n = 0;
  for (char& c : text) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; tabs and newlines are replaced
    // like other control bytes.
    if (is_client_control(static_cast<unsigned char>(c))) {
      c = kControlReplacement;
      ++n;
    }
  }
  return n;
}

std::string scrubbed(std::string_view text) {
  // Works on a copy, since the view's bytes are read-only; the length stays the same.
  std::string out(text);
  scrub_client_text(out);
  return out;
}

}  // namespace vd
