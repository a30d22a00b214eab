// Shared records of the plot queue client: the process-wide queue profile,
// queue status words, job record and job selection template that the
// request catalogue fills and the command routines read.
#pragma once

#include "wire/records.h"

// The process-wide records of the client. Each daemon fetch overwrites the
// record it fills; a failed queue fetch leaves qinfo and qustat all zero, a
// failed job fetch leaves jbinfo as it was. Zero-initialised at start.
extern QueueProfile qinfo;
extern QueueStatus qustat;
extern JobRecord jbinfo;
extern JobTemplate cmdtem;
