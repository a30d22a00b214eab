// pqhelpc: compiles a help source into the help library read by HELP.
// Usage: pqhelpc [--sub-blocks E,T] SOURCE LIBRARY | --help | --version
// The library appears under its name only when it is complete.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "helpc.h"

namespace {

// Builds one help library from one source on the command line. The source is read whole and
// compiled in memory, and only a successful result reaches the disk, first under a temporary name
// and then renamed over the target. A source error therefore leaves an existing library as it was.
// The exit status is 0 on success, 1 when reading, compiling or writing fails, and 2 for wrong
// usage.
constexpr const char kUsage[] =
    "usage: pqhelpc [--sub-blocks E,T] SOURCE LIBRARY\n"
    "       pqhelpc -h | --help | --version\n\n"
    "Compiles the help source SOURCE into the help library LIBRARY read by qadmin's HELP.\n\n"
    "  --sub-blocks E,T  sub-blocks per entry-list and per text block (1, 2 or 4; default 1,1)\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pqhelpc %s (help compiler of qadmin)\n", VK_VERSION);
    return 0;
  }
  helpc::Options options;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--sub-blocks") == 0) {
    if (std::sscanf(argv[i + 1], "%d,%d", &options.entry_sub_blocks, &options.text_sub_blocks) != 2) {
      std::fprintf(stderr, "pqhelpc: --sub-blocks takes E,T\n");
      return 2;
    }
    i += 2;
  }
  // With "--sub-blocks 2,1 S L" argc is 5 and i is 3, leaving the two names.
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: pqhelpc [--sub-blocks E,T] SOURCE LIBRARY\n");
    return 2;
  }
  const char* src = argv[i];
  const std::string out = argv[i + 1];
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pqhelpc: cannot read %s\n", src);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  helpc::Result r = helpc::compile(text.str(), options);
  if (!r.ok) {
    std::fprintf(stderr, "%s:%d: %s\n", src, r.error_line, r.error.c_str());
    return 1;
  }
  // The temporary file sits beside the target, so the rename stays within one directory.
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(r.library.data()), static_cast<std::streamsize>(r.library.size()));
    // Flushing brings buffered write errors, such as a full disk, to light before the rename. A
    // failed open or write is caught here too.
    if (!f.flush()) {
      std::fprintf(stderr, "pqhelpc: cannot write %s\n", tmp.c_str());
      unlink(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "pqhelpc: cannot rename %s to %s\n", tmp.c_str(), out.c_str());
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
