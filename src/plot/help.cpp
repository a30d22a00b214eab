// The HELP command: request text from the command line, the library opened
// once per run through VKSY_HELP_QADMIN, the browse through the help pager.
#include "plot/help.h"

#include <string>

#include "plot/console_io.h"
#include "plot/plot.h"
#include "syss/shar/env.h"
#include "ufil/cuh.h"

namespace {

constexpr int kLineWidth = 132;
constexpr int kHelpFailed = -999;

// A line of the help command's failure messages.
void say_error(const char* text) {
  const qad_console::ErrorText error;
  pqh_out_(CountedString(text));
}

}  // namespace

void pq618_(const char* line, const int* n, const int* pos, int* status) {
  const int len = *n < 0 ? 0 : (*n > kLineWidth ? kLineWidth : *n);
  // The command word ends at the first comma at or after the scan position.
  int i = *pos < 1 ? 0 : *pos - 1;
  while (i < len && line[i] != ',') ++i;
  ++i;
  while (i < len && line[i] == ' ') ++i;
  std::string request;
  for (; i < len; ++i) request += line[i] == ',' ? ' ' : line[i];

  pqh_reset_();
  if (!cuh_is_open()) {
    CountedString name;
    int32_t st = -1;
    env_ftn_translate_variable_(CountedString("VKSY_HELP_QADMIN"), kLineWidth, name, st);
    if (st == 0) {
      if (name.len > 0)
        cuh100_(name, st);
      else
        st = -1;  // an empty value names no file
    }
    if (st != 0) {
      say_error("Sorry, Help text not found.");
      say_error("Check VKSY_HELP_QADMIN environment variable.");
      say_error("It should point to the pqhelp.hlp file.");
      *status = kHelpFailed;
      return;
    }
  }
  int32_t st = 0;
  cuh190_(CountedString(request), pqh_out_, pqh_in_, st);
  if (st < 0) {
    say_error("Error reading help text");
    *status = kHelpFailed;
    return;
  }
  *status = st;
}
