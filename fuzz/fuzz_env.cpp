// Fuzz target: the environment file parser. The input is loaded as an
// environment file; an error it raises is recovered, as the module allows.
// Includes may name only files of the scratch folder (relative names, no
// references), so a fuzzed file reads nothing else of the machine.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "syss/error/error.h"
#include "syss/shar/env.h"

namespace {

// True when every #include names a plain file name: no '/', no "..", no
// reference.
bool includes_stay_inside(std::string_view text) {
  for (std::size_t at = 0; (at = text.find("#include", at)) != std::string_view::npos; at += 8) {
    const std::size_t end = text.find('\n', at);
    const std::string_view rest = text.substr(at + 8, end == std::string_view::npos ? end : end - at - 8);
    if (rest.find_first_of("/$~\\") != std::string_view::npos || rest.find("..") != std::string_view::npos)
      return false;
  }
  return true;
}

std::jmp_buf g_recovery;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vkfuzz::runtime_up();
  ENV_init_module();
  // Raised file errors are expected by the thousand: not logged.
  ERROR_set_error_suppressor([](int) { return true; });
  // A second file for includes to reach.
  const std::string other = vkfuzz::scratch() + "other.dat";
  if (FILE* f = std::fopen(other.c_str(), "w")) {
    std::fputs("VKF_OTHER=1\n#include input.dat\n", f);
    std::fclose(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 65536 || !includes_stay_inside(text)) return 0;
  const std::string path = vkfuzz::scratch() + "input.dat";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  // Includes are found from the scratch folder; the fuzzer's own paths may
  // be relative to where it was started, so the folder is left afterwards.
  static int g_home = -1;
  g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0 || chdir(vkfuzz::scratch().c_str()) != 0) std::abort();
  // No object with a destructor lives between here and a raise.
  if (setjmp(g_recovery) == 0) {
    const int h = ERROR_set_handler(ERROR_longjump_handler, reinterpret_cast<std::intptr_t>(g_recovery));
    ENV_load_file(path.c_str());
    ERROR_cancel_handler(h);
  }
  if (fchdir(g_home) != 0) std::abort();
  close(g_home);
  return 0;
}
