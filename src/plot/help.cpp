// The HELP command: request text from the command line, the library opened
// once per run through VKSY_HELP_QADMIN (or, set nowhere, the program's own
// library), the browse through the help pager.
#include "plot/help.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

#ifdef VK_INSTALL_HELP_LIBRARY
constexpr std::string_view kInstalledLibrary = VK_INSTALL_HELP_LIBRARY;
#else
constexpr std::string_view kInstalledLibrary;
#endif

// Opens the first default library that opens; the status of the last try
// (-1 when there was none to try).
int32_t open_default_library() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string_view exe_path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  int32_t st = -1;
  for (const std::string& candidate : help_library_candidates(exe_path, kInstalledLibrary)) {
    if (candidate.size() > static_cast<size_t>(kLineWidth) || ::access(candidate.c_str(), R_OK) != 0)
      continue;
    cuh100_(CountedString(candidate), st);
    if (st == 0) break;
  }
  return st;
}

}  // namespace

std::vector<std::string> help_library_candidates(std::string_view exe_path, std::string_view installed_path) {
  std::vector<std::string> out;
  auto add = [&out](const std::filesystem::path& p) {
    const std::string s = p.lexically_normal().string();
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  const std::filesystem::path exe(exe_path);
  if (exe.is_absolute() && exe.has_parent_path()) {
    const std::filesystem::path folder = exe.parent_path();
    add(folder / "pqhelp.hlp");
    if (folder.has_parent_path() && folder != folder.root_path())
      add(folder.parent_path() / "share" / "plotq" / "pqhelp.hlp");
  }
  if (!installed_path.empty()) add(std::filesystem::path(installed_path));
  return out;
}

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
    } else if (st == ENV_ERR_NO_TRANSLATION) {
      st = open_default_library();  // set nowhere: the program's own library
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
