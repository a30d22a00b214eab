// virader, the plot daemon: keeps the plot queues and jobs of a plot node in
// a SQLite store with a spool folder of job files, runs one despooler per
// queue and answers the plot queue clients over TCP (framed stream
// messages, each connection served by a pooled worker thread). See daemon/README.md.
#include <cstdio>

#include "daemon.h"
#include "options.h"

int main(int argc, char** argv) {
  vd::Options opts;
  std::string err;
  switch (vd::parse_options(argc, argv, opts, err)) {
    case vd::ParseResult::kHelp:
      fputs(vd::usage_text().c_str(), stdout);
      return 0;
    case vd::ParseResult::kVersion:
      fputs(vd::version_text().c_str(), stdout);
      return 0;
    case vd::ParseResult::kError:
      fprintf(stderr, "virader: %s\n%s", err.c_str(), "Try 'virader --help'.\n");
      return 2;
    case vd::ParseResult::kRun:
      break;
  }
  return vd::run_daemon(opts);
}
