// qadmin, the console plot queue manager. The process entry installs the
// end-of-run signal handlers, hands the command line to the argument module
// and runs the main program pq600: it starts the runtime, connects to the
// plot daemon of the plot node and reads commands until the operator ends
// the run. From runtime start-up on the error module owns signals 2, 4, 6,
// 11 and 15; SIGFPE stays here for the whole run. Arguments that begin with
// '-' are options (--help, --version, and -c, --batch and the batch options,
// which run batch mode instead of the console), read before anything
// starts; every other argument is left to the connection layer, the first
// being the node.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plot/batch.h"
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
    "       qadmin [BATCH OPTIONS] -c COMMAND [-c COMMAND]... [NODE]\n"
    "       qadmin [BATCH OPTIONS] --batch [NODE] < SCRIPT\n"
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
    "  -h, --help               print this text and exit\n"
    "      --version            print the program's version and exit\n"
    "  -c, --command COMMAND    batch mode: run COMMAND (repeatable, in order), then exit\n"
    "      --batch              batch mode: run the commands of standard input, one a line\n"
    "\n"
    "Batch options (batch mode writes no banner, prompts or pager questions and\n"
    "every error message on standard error):\n"
    "  -y, --yes                answer yes to every confirmation (DELETE, QDEL)\n"
    "  -n, --no                 answer no to every confirmation\n"
    "      --json               BRIEF, FULL, PROFILE, USER, ADD, DELETE, MOVE and COPY\n"
    "                           write one JSON document each\n"
    "      --stop-on-error      run no command after the first that failed\n"
    "\n"
    "Exit status in batch mode: 0 every command succeeded, 1 a command failed,\n"
    "2 a usage error, 3 the node could not be reached or the connection was lost.\n"
    "\n"
    "Environment: VKSY_PLOT_NODE, VKSY_PLOT_DAEMON, VKSY_HELP_QADMIN, VKSY_PLOT_TIMEOUT,\n"
    "VKSY_TMP_DIR, LINES, and the environment file (VKSY_ENV_FILE).\n";

// What the command line asks for.
enum class Action { kConsole, kBatch, kHelp, kVersion, kUsageError };

struct Parsed {
  Action action = Action::kConsole;
  QadBatchOptions batch;
  std::vector<char*> rest;  // the program name and the arguments left to the connection layer
  std::string error;        // for kUsageError
};

// Reads the options. Every argument that does not begin with '-' (and is
// not the command of -c) is left to the connection layer, the first being
// the node; "--" makes the rest such arguments. --help and --version win
// over everything after them, as before.
Parsed parse(int argc, char** argv) {
  Parsed p;
  p.rest.push_back(argv[0]);
  bool batch = false;
  bool yes = false;
  bool no = false;
  bool batch_only = false;  // an option that needs batch mode
  const char* batch_only_name = nullptr;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options_end || a.empty() || a[0] != '-') {
      p.rest.push_back(argv[i]);
      continue;
    }
    if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      p.action = Action::kHelp;
      return p;
    } else if (a == "--version") {
      p.action = Action::kVersion;
      return p;
    } else if (a == "-c" || a == "--command") {
      if (i + 1 >= argc) {
        p.action = Action::kUsageError;
        p.error = "option '" + std::string(a) + "' needs a command";
        return p;
      }
      const std::string_view command = argv[++i];
      if (command.size() > static_cast<std::size_t>(kQadLineWidth)) {
        p.action = Action::kUsageError;
        p.error = "a command is at most " + std::to_string(kQadLineWidth) + " characters long";
        return p;
      }
      p.batch.commands.emplace_back(command);
      batch = true;
    } else if (a == "--batch") {
      batch = true;
    } else if (a == "--yes" || a == "-y" || a == "--no" || a == "-n" || a == "--json" ||
               a == "--stop-on-error") {
      if (a == "--yes" || a == "-y") yes = true;
      if (a == "--no" || a == "-n") no = true;
      if (a == "--json") p.batch.json = true;
      if (a == "--stop-on-error") p.batch.stop_on_error = true;
      batch_only = true;
      if (batch_only_name == nullptr) batch_only_name = argv[i];
    } else {
      p.action = Action::kUsageError;
      p.error = "unknown option '" + std::string(a) + "'";
      return p;
    }
  }
  if (yes && no) {
    p.action = Action::kUsageError;
    p.error = "--yes and --no exclude each other";
    return p;
  }
  if (batch_only && !batch) {
    p.action = Action::kUsageError;
    p.error = "option '" + std::string(batch_only_name) + "' needs batch mode (-c or --batch)";
    return p;
  }
  p.batch.confirm = yes ? QadAnswer::kYes : no ? QadAnswer::kNo : QadAnswer::kAsk;
  if (batch) p.action = Action::kBatch;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Parsed p = parse(argc, argv);
  switch (p.action) {
    case Action::kHelp:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Action::kVersion: {
      char title[kQadLineWidth] = {};
      int length = 0;
      qad_get_hdr_ver_(length, title);
      std::printf("qadmin %s (%.*s)\n", VK_VERSION, length, title);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case Action::kUsageError:
      std::fprintf(stderr, "qadmin: %s\nTry 'qadmin --help'.\n", p.error.c_str());
      return kQadExitUsage;
    case Action::kConsole:
    case Action::kBatch:
      break;
  }
  std::signal(SIGFPE, on_fpe);
  std::signal(SIGABRT, on_iot);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_kill);
  p.rest.push_back(nullptr);
  ARG_set_command_line(static_cast<int>(p.rest.size()) - 1, p.rest.data());
  if (p.action == Action::kBatch) return qad_batch_run(p.batch);
  pq600();
  return 0;
}
