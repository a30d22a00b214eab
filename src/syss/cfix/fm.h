// File channel interface: numbered channels onto block files (512-byte
// blocks by block number), opened by file specification and closed with a
// disposition that decides whether a newly written file survives.
//
// Only the block channel class is provided. The record, text and stream
// channel classes, print mode, and the record and text reads and writes,
// directory listing, rename, delete and data-file conversion operations are
// not part of this system; udOpen refuses those classes with -121.
#pragma once

#include <cstdint>
#include <cstdio>

#include "syss/shar/counted.h"

inline constexpr int32_t FM_CHANNELS = 20;
inline constexpr int32_t FM_BLOCK_SIZE = 512;
inline constexpr int32_t FM_SPEC_MAX = 132;  // characters of a file specification
inline constexpr int32_t FM_NAME_MAX = 30;   // characters of a file name component

// File type codes used by this system (index = code % 1000).
inline constexpr int32_t FM_TYPE_PLOT = 2080;  // job and plot files
inline constexpr int32_t FM_TYPE_HELP = 2000;  // help library

// Open modes.
enum : int32_t {
  FM_READ = 1,
  FM_NEW = 2,
  FM_REPLACE = 3,
  FM_APPEND = 4,
  FM_UPDATE = 5,
  FM_PRINT = 6,  // text and stream classes only: refused here
  FM_SCRATCH = 7,
};

// Close dispositions.
enum : int32_t { FM_KEEP = 0, FM_ABANDON = 1 };

// Interface state set by start-up (fm1905_) and read by the OS layer.
struct CfiCom {
  int32_t mode = 0;  // open mode given at start-up
  bool initialised = false;
  bool upper = false;           // UPPER: file names upper-cased
  bool lower = false;           // LOWER: file names lower-cased
  bool hiname = false;          // HINAME: last component upper-cased
  bool loname = false;          // LONAME: last component lower-cased
  bool osedit = false;          // OSEDIT
  char prefix[2] = {'$', '!'};  // prefixes of the first and second library directory
  int32_t purgekeep = 0;
};
extern CfiCom cfiCom;

// Starts the interface once (fm1905_ with mode 2 and no options, then the
// error texts). status 0, or the OS layer's negative start-up status.
void fm1900_(int32_t& status);

// The start-up proper: channels free, prefixes "$" and "!", VKSY_OPTION items
// applied, udInit. status 0 (also when already started) or udInit's error.
void fm1905_(const int32_t& mode, const int32_t& options, int32_t& status);

// Opens a block file. mode 1..7 (else -174); spec of more than 132
// characters: -172. channel receives the channel number 0..19, or the
// negative status (-22 when all 20 channels are in use; the channel list then
// goes to the system log).
void fm1020_(const CountedString& spec, const int32_t& mode, const int32_t& type, int32_t& channel);

// Reads up to count bytes from the start of block into buffer. status: bytes
// read (fewer for the last, partial block), -23 at end of file, -14 for a
// channel that is not an open block channel, or the channel's recorded error.
void fm1120_(const int32_t& channel, const int32_t& block, const int32_t& count, void* buffer,
             int32_t& status);

// Writes count bytes at the start of block. status: bytes written, or an error
// as for fm1120_ (a failed write is recorded on the channel).
void fm1220_(const int32_t& channel, const int32_t& block, const int32_t& count, const void* data,
             int32_t& status);

// Closes the channel and sets channel to -1. disposition 0 keeps the file, 1
// abandons it (a file this channel created is deleted); 100 or more is taken
// modulo 100. Closing with 0 after a recorded error abandons the file and
// reports that error. status 0, the close error, or -14 for a channel not open.
void fm1400_(int32_t& channel, const int32_t& disposition, int32_t& status);

// Tests for a file. status 0 exists, 1 does not, -42 its directory does not
// exist, -172 spec longer than 132, another negative code on other errors.
void fm1500_(const CountedString& spec, const int32_t& type, int32_t& status);

// Joins directory and name into result. status -172 directory longer than 132,
// -171 name longer than 30, else the merge status (0 or negative).
void fm1860_(const CountedString& dir, const int32_t& type, const CountedString& name, CountedString& result,
             int32_t& status);

// Splits spec into its directory part (ending in '/') and last component.
// status -172 spec longer than 132, else the split status (0 or negative).
void fm1861_(const CountedString& spec, const int32_t& type, CountedString& dir, CountedString& name,
             int32_t& status);

// printf-like printer for FM_print_channel_users (fprintf fits).
using FmPrintFn = int (*)(FILE* stream, const char* format, ...);

// Writes "VK File Channels in use:\n" and a "Channel %d '%.*s'\n" line per open
// channel (plus "          ['%.*s']\n" with the resolved specification when
// it differs) through print.
void FM_print_channel_users(FILE* stream, FmPrintFn print);
