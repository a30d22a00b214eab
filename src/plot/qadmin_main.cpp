// qadmin, the console plot queue manager. The process entry installs the
// end-of-run signal handlers, hands the command line to the argument module
// and runs the main program pq600: it starts the runtime, connects to the
// plot daemon of the plot node and reads commands until the operator ends
// the run. From runtime start-up on the error module owns signals 2, 4, 6,
// 11 and 15; SIGFPE stays here for the whole run.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGFPE, on_fpe);
  std::signal(SIGABRT, on_iot);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_kill);
  ARG_set_command_line(argc, argv);
  pq600();
  return 0;
}
