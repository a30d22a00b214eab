// Command routines: job submission and save (being filled in).
#include "plot/pq_commands.h"

void pq620_(const char*, const int&, const int&, int& status) { status = 0; }
void pq621_(const char*, const int&, const int&, int& status) { status = 0; }
