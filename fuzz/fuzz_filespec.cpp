// Fuzz target: the file specification parser of the OS file layer:
// normalising, splitting and joining. The first byte picks the type and the
// options, the rest is the file specification (and, after a NUL, the second
// input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "syss/cfix/ud.h"

namespace {

// Option sets the file layer's callers use: full path, name output, second
// input, type detection.
constexpr int32_t kOptions[] = {0, 2, 8, 16, 2 | 8, 2 | 16, 256};

void check(const CountedString& s) {
  if (s.len < 0 || s.len > CountedString::kCapacity) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vkfuzz::runtime_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 600) return 0;
  const int32_t type = data[0] & 0x0f;
  const int32_t options = kOptions[(data[0] >> 4) % std::size(kOptions)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view second;
  if (const std::size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    second = rest.substr(nul + 1);
    rest = rest.substr(0, nul);
  }
  const CountedString spec(rest);
  CountedString out, other(second), dir, name, joined;
  udSetSpec(spec, type, options, out, other);
  check(out);
  check(other);
  udSplit(spec, type, dir, name);
  check(dir);
  check(name);
  udMerge(dir, type, name, joined);
  check(joined);
  udCheck(spec, type);
  return 0;
}
