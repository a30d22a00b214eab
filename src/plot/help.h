// The HELP command: browses the help library named by VKSY_HELP_QADMIN.
#pragma once

// HELP, QHEL, PLOT HELP, QMG HELP. The request is the rest of the line after
// the first comma at or after pos, commas read as blanks. status: the
// browser's final status (1 for a normal end), or -999 when the library
// cannot be opened or read (message written).
void pq618_(const char* line, const int* n, const int* pos, int* status);
