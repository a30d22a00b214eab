// Stack-debug settings kept beside the machine description: a shredding flag
// and fixed limits, initialised once by the storage manager.
#pragma once

struct STKDBG_state {
  bool shredding;   // on when the checking level is above 0
  int frame_limit;  // 512
  int depth_limit;  // 20
  int counter;      // 0
};

extern STKDBG_state STKDBG__global_state;

// Once only: shredding from the checking level, the constants 512 and 20 and
// a zero counter.
void STKDBG_init_module();

// Sets the shredding flag; returns the previous setting.
bool STKDBG_set_shredding_state(bool on);
