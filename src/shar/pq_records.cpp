// The process-wide shared records of the plot queue client.
#include "shar/pq_records.h"

// Defines the shared records and converts queue and job records to and from wire text, leaving the
// syntax to the field tables in pqw. Each decoder fills a zeroed local first and copies it out
// only after the whole text matched, so a malformed reply leaves the caller's data untouched. Null
// destinations are skipped.
QueueProfile qinfo{};
QueueStatus qustat{};
JobRecord jbinfo{};
JobTemplate cmdtem{};
