// Command routines: job deletion, modification, move and copy (being filled in).
#include "plot/pq_commands.h"

void pq611_(const char*, const int&, const int&, int& status) { status = 0; }
void pq613_(const char*, const int&, const int&, int& status) { status = 0; }
void pq614_(const char*, const int&, const int&, const int&, int& status) { status = 0; }
