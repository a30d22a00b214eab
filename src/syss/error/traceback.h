// Stack traceback: one line per active call with routine, source, line and
// module, from the unwinder and the program's own debug information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One loaded image (the main program or a shared object), discovered once.
struct ERROR_module_record {
  ERROR_module_record* next;
  char path[256];       // full file name of the image
  char base_name[256];  // part of the path after the last '/'
  std::uintptr_t base;  // lowest mapped address
  std::size_t size;     // extent of the mapped segments
};

// Writes the trace of the calling thread to stream: "[%2d] %08lx  %-50s (%s)\n"
// per frame (frame 0, this routine, not printed; at most 1000 frames). A null
// stream means the default output stream; nothing is written when that is
// null too.
void ERROR_trace_back(FILE* stream);
// Sets the default output stream of ERROR_trace_back.
void ERROR_trace_set_output(FILE* stream);
FILE* ERROR_trace_ask_output();
// The image holding address, or null.
const ERROR_module_record* GetModuleForPC(std::uintptr_t address);
// Fills the names (module and source reduced to their base, cut at the first
// dot), the line and the offset for address; empty names and zeros when
// nothing is known. Each name buffer holds name_size bytes.
void GetSymbolInfo(std::uintptr_t address, char* module_name, char* source_name, char* routine_name,
                   std::size_t name_size, int* line, unsigned* offset);
// The location text of one trace line: "source\routine Line n +0xoff", parts
// left out when unknown. Returns the length written (at most size - 1).
std::size_t ERROR__trace_location(char* out, std::size_t size, const char* source, const char* routine,
                                  int line, unsigned offset);
