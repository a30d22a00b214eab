// qadmin, the console plot queue manager. The process entry installs the
// end-of-run signal handlers, hands the command line to the argument module
// and runs the main program pq600: it starts the runtime, connects to the
// plot daemon of the plot node and reads commands until the operator ends
// the run. From runtime start-up on the error module owns signals 2, 4, 6,
// 11 and 15; SIGFPE stays here for the whole run. Arguments that begin with
// '-' are options (--help, --version), read before anything starts; every
// other argument is left to the connection layer, the first being the node.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plot/plot.h"
#include "syss/shar/args.h"

namespace {

// Writes the signal's text and a newline on standard error and ends the run
// with status 1 (the end-of-run processing still runs).
void die(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  std::exit(1);
}

void on_fpe(int) { die("Floating Exception\n"); }
void on_iot(int) { die("IOT Trap\n"); }
void on_interrupt(int) { die("Interrupt\n"); }
void on_kill(int) { die("Killed\n"); }

constexpr char kUsage[] =
    "Usage: qadmin [NODE]\n"
    "       qadmin --help | --version\n"
    "\n"
    "The console plot queue manager. Connects to the plot daemon of NODE and\n"
    "reads commands from standard input until BYE, QUIT, EXIT or the end of the\n"
    "input; \"help\" at the prompt describes the commands.\n"
    "\n"
    "NODE is a host name, or PORT@HOST with the port string before the at sign;\n"
    "without it the node is VKSY_PLOT_NODE, else this machine (whose daemon is\n"
    "started when nobody answers).\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the program's version and exit\n"
    "\n"
    "Environment: VKSY_PLOT_NODE, VKSY_PLOT_DAEMON, VKSY_HELP_QADMIN, VKSY_PLOT_TIMEOUT,\n"
    "VKSY_TMP_DIR, LINES, and the environment file (VKSY_ENV_FILE).\n";

enum class Option { kNone, kHelp, kVersion, kUnknown };

// The first option among the arguments and, for an unknown one, its text.
Option first_option(int argc, char** argv, const char*& text) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.empty() || a[0] != '-') continue;
    text = argv[i];
    if (a == "--help" || a == "-h") return Option::kHelp;
    if (a == "--version") return Option::kVersion;
    return Option::kUnknown;
  }
  return Option::kNone;
}

// Handles the options; returns the exit status, or -1 to run the program.
int run_options(int argc, char** argv) {
  const char* text = nullptr;
  switch (first_option(argc, argv, text)) {
    case Option::kNone:
      return -1;
    case Option::kHelp:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Option::kVersion: {
      char title[kQadLineWidth] = {};
      int length = 0;
      qad_get_hdr_ver_(length, title);
      std::printf("qadmin %s (%.*s)\n", VK_VERSION, length, title);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case Option::kUnknown:
      std::fprintf(stderr, "qadmin: unknown option '%s'\nTry 'qadmin --help'.\n", text);
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = run_options(argc, argv); status >= 0) return status;
  std::signal(SIGFPE, on_fpe);
  std::signal(SIGABRT, on_iot);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_kill);
  ARG_set_command_line(argc, argv);
  pq600();
  return 0;
}
