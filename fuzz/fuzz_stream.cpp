// Fuzz target: the stream codec's decoder under every format of the request
// catalogue (both directions) and formats of the remaining directives. The
// first byte picks the format, the rest is the message text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "wire/protocol.h"

namespace {

// Directives the catalogue does not use, and counts, literals and letters
// the decoder must skip.
constexpr std::string_view kExtraFormats[] = {
    " %u %l %U ", " %h %t %f ", " %i %P ", " %W %w %W ", "%3s%2S", " %4B, %2P ", "%% %q %0d %1d ",
};

std::vector<std::string_view> formats() {
  std::vector<std::string_view> all;
  for (const pqw::RequestRow& r : pqw::kRequests) {
    all.push_back(r.encode);
    all.push_back(r.decode);
  }
  for (std::string_view f : kExtraFormats) all.push_back(f);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::vector<std::string_view> kFormats = formats();
  if (size < 1 || size > 8192) return 0;
  const std::string_view format = kFormats[data[0] % kFormats.size()];
  // The text in a block of its exact size, so that reading past it is seen.
  const int length = static_cast<int>(size - 1);
  auto text = std::make_unique<char[]>(size - 1);
  std::memcpy(text.get(), data + 1, size - 1);
  vkfuzz::decode_any(text.get(), length, format);
  return 0;
}
