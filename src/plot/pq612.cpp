// Command routines: listings (being filled in).
#include "plot/pq_commands.h"

void pq612_(const char*, const int&, const int&, const int&, int& status) { status = 0; }
