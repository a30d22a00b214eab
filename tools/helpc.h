// Help compiler: turns a plain-text help source into the help library that
// the HELP command browses (1024-byte blocks of 32-bit little-endian words).
//
// Source format, one line at a time:
//   - a line whose column 1 is a digit and column 2 a blank opens a topic
//     at that level (1 to 8: the browser's levels below its own top); the
//     next word is its key, in which a backslash marks the point after
//     which an abbreviation is unique ("B\RIEF": "BR" finds BRIEF alone,
//     "B" finds every topic starting with B); a topic may go at most one
//     level below the one before;
//   - every other line is a text line of the topic opened last (at most 132
//     characters; trailing blanks are dropped); lines before the first topic
//     are the library's own text, shown by HELP without a topic;
//   - a line starting with "!" is a comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helpc {

struct Options {
  int entry_sub_blocks = 1;  // sub-blocks per entry-list block: 1, 2 or 4
  int text_sub_blocks = 1;   // sub-blocks per text block: 1, 2 or 4
};

struct Result {
  bool ok = false;
  std::vector<uint8_t> library;  // the whole file, a multiple of 1024 bytes
  int error_line = 0;            // 1-based source line of the fault (0: none)
  std::string error;             // what is wrong with it
};

// Compiles source text into a help library. On a malformed source ok is false
// and error_line/error say where and why; library is then empty.
Result compile(std::string_view source, const Options& options = {});

// The compressed form of one text line: a backslash doubled, runs of 3 to 28
// blanks as a backslash and the letter whose code is 62 + run length.
std::string compress_line(std::string_view line);

}  // namespace helpc
