// Command routines: despooler start and stop (being filled in).
#include "plot/pq_commands.h"

void pq616_(const char*, const int&, const int&, int& status) { status = 0; }
void pq617_(const char*, const int&, const int&, int& status) { status = 0; }
