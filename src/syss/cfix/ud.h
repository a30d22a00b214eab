// Operating-system file layer: file specifications to paths (default
// directories, prefixes, name rules, case options) and descriptor channels
// with the open modes' keep and abandon semantics, over POSIX.
//
// On Linux the separator is '/', a leading '/' starts an absolute path and
// there are no drive letters. Only the block class (3) is opened here; record
// (1), text (2) and stream (4) classes and print mode (6) are not part of this
// system and are refused with -121.
#pragma once

#include <cstdint>

#include "syss/shar/counted.h"

inline constexpr int32_t UD_CHANNELS = 20;
inline constexpr int32_t UD_TYPES = 129;  // file type indexes 0..128
inline constexpr int32_t UD_TYPE_DIRECTORY = 100;

// Channel classes (udOpen takes class * 16 + mode).
enum : int32_t { UD_CLASS_RECORD = 1, UD_CLASS_TEXT = 2, UD_CLASS_BLOCK = 3, UD_CLASS_STREAM = 4 };

// udSetSpec options, added together.
enum : int32_t {
  UD_OPT_FULL = 1,      // resolve to a full path
  UD_OPT_ADD_EXT = 2,   // add the type's default extension
  UD_OPT_DEL_EXT = 4,   // remove the type's default extension
  UD_OPT_SPLIT = 8,     // split: directory to out, last component to second
  UD_OPT_MERGE = 16,    // merge second after the input
  UD_OPT_EMPTY = 32,    // allow an empty result
  UD_OPT_WILD = 64,     // allow wildcards in the last component
  UD_OPT_NUL = 128,     // end the output with a NUL
  UD_OPT_DETECT = 256,  // return the type index detected from the extension
  UD_OPT_NOCASE = 512,  // no case folding (also: type index + 500)
};

// Default directory slots.
enum : int32_t { UD_DEF_CWD = 1, UD_DEF_LIB1 = 2, UD_DEF_LIB2 = 3, UD_DEF_UTIL = 4, UD_DEF_PRINTER = 5 };

// Fills the default directories: cwd (variable "cwd" or the process's current
// directory), VKSY_LIB1, VKSY_LIB2, VKSY_UTIL, VKSY_PRINTER. 0, or the mapped
// error when the current directory cannot be obtained, -7 when it cannot be
// stored.
int32_t udInit();

// Resolves spec to a full path and stores it in slot 1..3 (slot 1 also
// becomes the current directory; slots 2 and 3 must name an existing
// directory). 0, a negative code, -121 for another slot.
int32_t udSetDef(int32_t slot, const CountedString& spec);

// The default directory of slot 1..5 (empty for another slot).
const CountedString& udAskDef(int32_t slot);

// Normalises a file specification. second is the second input (option 16) or
// the name output (option 8). Returns a negative code (-5 invalid name,
// component over 30 characters, output over 132, empty name; -42 a prefix
// whose library directory was left empty), 0, the detected type index
// (option 256), or 1 when wildcards were accepted.
int32_t udSetSpec(const CountedString& in, int32_t type, int32_t options, CountedString& out,
                  CountedString& second);

// udSetSpec with options 2 and 8: dir ends in '/', name is the last component.
int32_t udSplit(const CountedString& spec, int32_t type, CountedString& dir, CountedString& name);

// udSetSpec with options 2 and 16.
int32_t udMerge(const CountedString& dir, int32_t type, const CountedString& name, CountedString& result);

// Opens a file. class_mode = class * 16 + mode. attrs[0] receives the record
// length (512 for block files), attrs[1] the detected type (100 for a
// directory); resolved the full path. Returns the channel 0..19 or a negative
// code (-121 bad class or mode, -4 mode 2 on an existing file, -22 no channel).
int32_t udOpen(const CountedString& spec, int32_t class_mode, int32_t type, int32_t attrs[2],
               CountedString& resolved);

// Reads up to count bytes at the current offset: bytes read, -23 at end of
// file, -14 for a channel not open.
int32_t udRead(int32_t channel, int32_t count, void* buffer);

// Writes count bytes: the count written, or a negative code.
int32_t udWrite(int32_t channel, int32_t count, const void* data);

// Moves to offset rounded down to a multiple of 512: 0 or a negative code.
int32_t udSeek(int32_t channel, int64_t offset);

// Closes with the open mode's keep (abandon false) or abandon semantics:
// mode 2 abandoned deletes the file; mode 3 kept renames the new file over
// the old one, abandoned deletes the new file. A new file whose close fails
// is abandoned. 0 or a negative code. Files that channels still open at
// process exit created are removed then.
int32_t udClose(int32_t channel, bool abandon);

// 0 the file exists, -1 it does not and its directory does, -42 its directory
// does not exist, another negative code otherwise.
int32_t udCheck(const CountedString& spec, int32_t type);

// Renames from to to (a to without a directory goes to from's directory);
// retried with type 0 when it fails with another type. 0 or a negative code.
int32_t udRename(const CountedString& from, int32_t type, const CountedString& to);

// A unique file name: 4 characters of the user name, 4 upper-case hex digits
// of a per-process stamp, 4 base-36 digits of a counter. 0 or negative.
int32_t udUnique(CountedString& name);

// The file path the OS channel has open (empty for a free channel).
const char* udAskPath(int32_t channel);

// Number of lseek calls made by the layer (for checking that consecutive
// block transfers need no seeks).
int64_t udAskSeekCount();
