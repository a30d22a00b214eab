// Help library browser: topics and sub-topics (up to nine levels) read from
// a help library file of 1024-byte blocks, shown through caller-given output
// and input routines.
//
// Result codes: 0 and 1 success; -401 no help available (a key matched
// nothing); -402 end of a list or text (normal); -403 invalid key; -404 the
// file is not a help library; -406 the library is damaged (pointer out of
// range, empty sub-block, line past the end of its block); other negative
// values are file errors of the file channel interface.
#pragma once

#include <cstdint>

#include "syss/shar/counted.h"

inline constexpr int32_t CUH_NO_HELP = -401;
inline constexpr int32_t CUH_END = -402;
inline constexpr int32_t CUH_INVALID_KEY = -403;
inline constexpr int32_t CUH_NOT_LIBRARY = -404;
inline constexpr int32_t CUH_DAMAGED = -406;

// Writes one line of help output.
using cuh_output_fn = void (*)(const CountedString& line);
// Writes the prompt and reads one answer (at most 80 characters, length up
// to its last non-blank).
using cuh_input_fn = void (*)(const CountedString& prompt, CountedString& answer);

// Opens the help library named by file (closing any open one), reads and
// checks its header and directory area. status 0, -404 when the header
// fails its checks, or the file error; on failure nothing stays open.
void cuh100_(const CountedString& file, int32_t& status);

// Closes the library if it is open. status 0 or the close error.
void cuh110_(int32_t& status);

// True while a library is open.
bool cuh_is_open();

// Browses from the request text (topic words; empty: the library's own
// text) through the prompts until the operator leaves the top level with an
// empty answer. status 1 on that normal end, or the negative code that
// ended the browse (the library is damaged or unreadable).
void cuh190_(const CountedString& request, cuh_output_fn output, cuh_input_fn input, int32_t& status);

// Expands one stored text line: a doubled backslash is one backslash, a
// backslash and a letter A to Z stand for 3 to 28 blanks (code - 62), a
// backslash and any other character stand for nothing. The result is cut at
// 132 characters.
void cuh320_(const char* stored, int32_t length, CountedString& line);
