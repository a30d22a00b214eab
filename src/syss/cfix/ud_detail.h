// What the file layer's two source files (ud_spec.cpp, ud_channels.cpp)
// share; the module's interface is ud.h.
#pragma once

namespace ud_detail {

inline constexpr int kSpecMax = 132;  // a file specification is shorter

// Frees every channel (udInit's first step) and, on the first call,
// arranges that files open channels created and never kept are removed at
// process exit.
void reset_channels();

}  // namespace ud_detail
