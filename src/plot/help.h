// The HELP command: browses the help library named by VKSY_HELP_QADMIN, or
// by default the one beside the program or in the install's share folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// HELP, QHEL, PLOT HELP, QMG HELP. The request is the rest of the line after
// the first comma at or after pos, commas read as blanks. status: the
// browser's final status (1 for a normal end), or -999 when the library
// cannot be opened or read (message written).
void pq618_(const char* line, const int* n, const int* pos, int* status);

// The help libraries looked for, in order, when VKSY_HELP_QADMIN is set
// nowhere: pqhelp.hlp beside the program exe_path, then
// share/plotq/pqhelp.hlp of the prefix the program lies in (exe_path's
// folder's parent), then installed_path (the configured install's library;
// empty: none). Paths are normalised lexically; duplicates are left out.
std::vector<std::string> help_library_candidates(std::string_view exe_path, std::string_view installed_path);
