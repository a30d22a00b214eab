// Command routines: queue entry (being filled in).
#include "plot/pq_commands.h"

void pq650_(int& status) { status = 0; }
