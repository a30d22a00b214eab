// The process-wide shared records of the plot queue client.
#include "shar/pq_records.h"

#include <cstring>

QueueProfile qinfo{};
QueueStatus qustat{};
JobRecord jbinfo{};
JobTemplate cmdtem{};

void pq_clear(QueueProfile& q) { std::memset(&q, 0, sizeof q); }
void pq_clear(QueueStatus& s) { std::memset(&s, 0, sizeof s); }
void pq_clear(JobRecord& j) { std::memset(&j, 0, sizeof j); }
void pq_clear(JobTemplate& t) { std::memset(&t, 0, sizeof t); }
