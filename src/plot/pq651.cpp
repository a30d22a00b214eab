// Command routines: queue deletion (being filled in).
#include "plot/pq_commands.h"

void pq651_(const char*, const int&, const int&, int& status) { status = 0; }
