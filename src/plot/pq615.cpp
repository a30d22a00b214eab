// Command routines: profile display (being filled in).
#include "plot/pq_commands.h"

void pq615_(const char*, const int&, const int&, int& status) { status = 0; }
