// What the help browser's two source files (cuh_library.cpp, cuh_browse.cpp)
// share: the routines over the open library that the browse loop calls. The
// module's interface is cuh.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "syss/shar/counted.h"

namespace cuh_detail {
inline constexpr int kLineWidth = 132;  // longest line shown
}  // namespace cuh_detail

// Reset to level 1: the library's own text and the top-level list.
void cuh120_();
// Looks up a request from the current level: 0 found uniquely, 1 found with
// an ambiguous level, -401 no match, -403 invalid key, other negative codes.
int32_t cuh130_(std::string_view r);
// Up one level (not above level 1).
void cuh140_();
// Next text line of the current topic, expanded into line: 0 a line, 1 a
// further topic of an ambiguous display begins, -402 the text is done, or a
// negative code.
int32_t cuh150_(CountedString& line);
// Next sub-topic of the current level: its displayed key and field width;
// 0, -402 at the end, or a negative code.
int32_t cuh160_(std::string& key, int& width);
// The prompt of the current level.
std::string cuh170_();
// Sets up the current level: its entry scan and its text scan from the start.
void cuh180_();
// The current level, 1 at the top.
int cuh_level();
