// Stream message codec: the directive-driven ASCII encoding of every message
// body exchanged between the plot queue clients and the plot daemon.
//
// A format is literal characters and directives "%[count]letter". A literal
// is copied by the encoder and skips exactly one byte in the decoder. A count
// N (missing, 0 or 1 mean once) applies the directive N times, each
// application taking its own arguments; the encoder writes one blank between
// applications and the decoder skips one byte. Unknown letters ("%%"
// included) are written as the letter by the encoder and skip one byte in the
// decoder, consuming no argument and counting nothing.
//
// Variadic arguments, in format order (encoder | decoder):
//   d i   int                          | int*
//   u     unsigned int                 | unsigned int*
//   l     int32_t                      | int32_t*
//   U     uint32_t                     | uint32_t*
//   h     int (low 16 bits, signed)    | int16_t*
//   t     int (low 16 bits, unsigned)  | uint16_t*
//   f     double                       | double*
//   s     const char* (NUL-terminated) | char* buffer, int capacity (NUL included)
//   S     const char* (NUL-terminated) | char** (points into the input)
//   b     int n, const void* bytes     | void* buffer, int capacity
//   B     int n, const void* bytes     | int* n, void* buffer, int capacity
//   P     int n, const void* bytes     | int* n, char** (points into the input)
//   w W   int n, const void* bytes     | int* n, char** (points into the input)
// Encoded forms: numbers in decimal ("f" fixed with six decimals); "s" is
// "<len> <chars>", "S" is "<len> <chars> ", "b" "B" "P" are "<n> <bytes>",
// "w"/"W" are "<n> " then blanks until the output offset is a multiple of
// 4/8, then the bytes. Alignment is measured from the start of the buffer
// handed to the call.
//
// The codec keeps no state; every call may run on any thread.
#pragma once

#include <cstdarg>
#include <cstdint>

// Decoder fault flags, reported through the "faults" cell of the checked
// decoders. A well-formed message yields 0.
enum : int {
  STREAM_FAULT_SHORT = 1,   // the text ended before the format did
  STREAM_FAULT_NUMBER = 2,  // a number or a length could not be converted
  STREAM_FAULT_CUT = 4,     // a string or block was longer than its destination
                            // or than the rest of the text, and was cut
};

// Encodes the values under format into out, which must hold the whole result
// (daemon message bodies are at most 4,069 bytes). Returns the number of
// bytes written; the output is not terminated. Never fails.
int xiEnStream(char* out, const char* format, ...);
int xiEnStreamV(char* out, const char* format, va_list args);

// As xiEnStream, but writes at most capacity bytes. Returns the number of
// bytes written, or -1 when the result does not fit (the bytes up to the
// capacity may then have been written).
int xiEnStreamN(char* out, int capacity, const char* format, ...);
int xiEnStreamNV(char* out, int capacity, const char* format, va_list args);

// Decodes the first length bytes of in under format into the destinations.
// Never reads past in[length - 1] and never writes past a destination's
// capacity. "S" overwrites the byte after the string with NUL (when the
// string ends at the end of the text its last byte is overwritten instead and
// the string is cut). A number that cannot be converted leaves its
// destination unchanged and consumes nothing; a missing or unconvertible
// length decodes as an empty string or block ("S" then yields "", "P"/"w"/"W"
// an empty block). A string or block longer than its destination or than
// the rest of the text is cut, and the cursor moves past the bytes that are
// there ("B" and "P" store the count actually handed back).
// Returns the number of directive applications performed (a count N counts N;
// unknown letters count nothing); the result does not say whether the
// conversions succeeded.
int xiDeStream(char* in, int length, const char* format, ...);
int xiDeStreamV(char* in, int length, const char* format, va_list args);

// As xiDeStream, and stores in *faults (if not null) the STREAM_FAULT_* flags
// of what did not match the format; 0 for a well-formed message.
int xiDeStreamChecked(char* in, int length, int* faults, const char* format, ...);
int xiDeStreamCheckedV(char* in, int length, int* faults, const char* format, va_list args);

// As xiDeStreamChecked, starting at in[*offset] instead of in[0] (alignment
// is still measured from in) and leaving in *offset where decoding ended, so
// that a text can be decoded piece by piece. The faults of this call are
// or-ed into *faults.
int xiDeStreamFrom(char* in, int length, int* offset, int* faults, const char* format, ...);
