// Command routines: queue modification (being filled in).
#include "plot/pq_commands.h"

void pq652_(const char*, const int&, const int&, int& status) { status = 0; }
