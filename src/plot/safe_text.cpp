// Replacement of control bytes in daemon texts before they reach the console.
#include "plot/safe_text.h"

#include <langinfo.h>
#include <strings.h>

#include "syss/mach/mach.h"

namespace {

enum class HighBytes { kControl, kLetters, kUtf8 };

// How the console's code set reads 0x80-0x9F: the session's code set is set
// at start-up for the DOS/Windows code pages; UTF-8 is told by the locale.
HighBytes high_bytes() {
  if (OM_ask_session_codeset() >= 0) return HighBytes::kLetters;
  const char* name = nl_langinfo(CODESET);
  if (name != nullptr && (strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0)) {
    return HighBytes::kUtf8;
  }
  return HighBytes::kControl;
}

bool is_c1(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

}  // namespace

void qad_make_safe(char* text, std::size_t n) {
  const HighBytes high = high_bytes();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x01 && c <= 0x1F) || c == 0x7F || (high == HighBytes::kControl && is_c1(c))) {
      text[i] = '?';
    } else if (high == HighBytes::kUtf8 && c == 0xC2 && i + 1 < n &&
               is_c1(static_cast<unsigned char>(text[i + 1]))) {
      text[i] = '?';
      text[++i] = '?';
    }
  }
}

std::string qad_safe_text(std::string_view text) {
  std::string s(text);
  qad_make_safe(s.data(), s.size());
  return s;
}
