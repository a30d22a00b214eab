// Fuzz target: the help library reader. The input's first line is the
// request (topic words), the rest the library file; the browse is answered
// from a fixed list of answers, then with empty answers, which climb to the
// top and end it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ufil/cuh.h"

namespace {

constexpr const char* kAnswers[] = {"BRIEF", "?", "*", "OPTIONS", "", "A", "", ""};
constexpr int kMaxPrompts = 200;  // the browse must end long before

int g_prompts = 0;

void output(const CountedString& line) {
  if (line.len < 0 || line.len > CountedString::kCapacity) std::abort();
}

void input(const CountedString&, CountedString& answer) {
  if (++g_prompts > kMaxPrompts) std::abort();  // a browse that never ends
  const std::size_t k = static_cast<std::size_t>(g_prompts - 1);
  answer.assign(k < std::size(kAnswers) ? kAnswers[k] : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vkfuzz::runtime_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > std::size_t{256} * 1024) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = all.find('\n');
  if (nl == std::string_view::npos || nl > 80) return 0;
  const std::string path = vkfuzz::scratch() + "help.hlp";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  const std::string_view library = all.substr(nl + 1);
  if (!library.empty() && std::fwrite(library.data(), 1, library.size(), f) != library.size()) std::abort();
  std::fclose(f);
  int32_t status = 0;
  cuh100_(CountedString(path), status);
  if (status != 0) {
    if (cuh_is_open()) std::abort();  // a failed open leaves nothing open
    return 0;
  }
  g_prompts = 0;
  cuh190_(CountedString(all.substr(0, nl)), output, input, status);
  cuh110_(status);
  return 0;
}
