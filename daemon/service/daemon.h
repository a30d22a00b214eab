// Start-up and shutdown of the plot daemon: folders, lock file, store,
// listener, readiness report, signals.
#pragma once

#include "options.h"

namespace vd {

// Runs the daemon with the parsed options until SIGTERM or an accepted
// terminate request. Returns the process exit status: 0 after a clean
// shutdown, 1 when it could not start (the reason is logged).
int run_daemon(const Options& opts);

}  // namespace vd
