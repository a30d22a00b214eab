// The daemon's command line and settings.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace vd {

// Every setting of the command line: the network side's and the node's
// (settings.h), then those the start-up uses itself.
struct Options : ServerSettings, NodeSettings {
  bool foreground = false;
  int port = -1;         // -1: services entry "virizi"/"tcp", else kDefaultPort
  std::string data_dir;  // overrides both plot directories
  int ready_fd = -1;
  std::vector<std::string> autorun;       // queues to mark autorun (persistent)
  std::vector<std::string> no_autorun;    // queues to clear autorun on (persistent)
  std::string user;                       // the user to serve as when started by root ("": virader)
  bool unsafe_keep_root = false;          // serve as root (test fixtures only)
  std::vector<std::string> output_roots;  // folders where outputs may be regular files
  long long max_spool_bytes = 0;          // spool quota; 0: the default (see daemon.cpp)
  long long log_max_bytes = 10LL << 20;   // the log file is rotated past this size; 0: never
  std::string http;                       // ADDR:PORT of the status page, JSON API and metrics; empty: none
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Parses argv into opts. kError leaves a one-line reason in err.
ParseResult parse_options(int argc, char** argv, Options& opts, std::string& err);

// The --help text and the --version line.
std::string usage_text();

// The long names of every option of the table ("--port", ...), in table order.
std::vector<std::string> option_names();
std::string version_text();

}  // namespace vd
