// Stack-debug settings: a shredding flag and fixed limits.
#include "syss/mach/stkdbg.h"

#include "syss/mach/mach.h"

// Keeps one global settings record whose shredding flag is taken from the checking level once, so
// that level must be set before STKDBG_init_module runs.
STKDBG_state STKDBG__global_state = {false, 512, 20, 0};

namespace {
bool g_stkdbg_initialised = false;
}

void STKDBG_init_module() {
  if (g_stkdbg_initialised) return;
  g_stkdbg_initialised = true;
  STKDBG__global_state.shredding = MACH_ask_checking_level() > 0;
  STKDBG__global_state.frame_limit = 512;
  STKDBG__global_state.depth_limit = 20;
  STKDBG__global_state.counter = 0;
}

// The first STKDBG_init_module call overwrites a flag set earlier.
bool STKDBG_set_shredding_state(bool on) {
  bool old = STKDBG__global_state.shredding;
  STKDBG__global_state.shredding = on;
  return old;
}
