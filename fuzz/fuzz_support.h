// Shared pieces of the fuzz targets: the runtime brought up without taking
// over the fuzzer's signal handling, a private scratch folder, and a decoder
// that takes any format of the request catalogue.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vkfuzz {

// Machine description, error module (no log), storage manager and file
// layer, once. The error module's signal handlers are put back to what was
// installed before, so that a crash reaches the sanitizer instead of being
// turned into a recoverable error.
void runtime_up();

// A folder of this process under /tmp with a name the file layer accepts,
// removed with its files at exit. Ends with '/'.
const std::string& scratch();

// Decodes length bytes of text under format with the stream codec, one
// directive at a time, each with destinations of the types it takes
// (buffers of exact sizes, so that an overrun is seen). Returns the fault
// flags.
int decode_any(char* text, int length, std::string_view format);

}  // namespace vkfuzz
