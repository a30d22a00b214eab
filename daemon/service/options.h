// The daemon's command line and settings.
#pragma once

#include <string>
#include <vector>

namespace vd {

struct Options {
  bool foreground = false;
  int port = -1;                   // -1: services entry "virizi"/"tcp", else 2365
  std::string data_dir;            // overrides both plot directories
  std::string listen;              // empty: every address
  std::vector<std::string> allow;  // remote workstations or networks admitted
  int ready_fd = -1;
  long throttle = 0;                         // emulated plotter speed, bytes per second; 0 unthrottled
  std::vector<std::string> autorun;          // queues to mark autorun (persistent)
  std::vector<std::string> no_autorun;       // queues to clear autorun on (persistent)
  bool nt_server = false;                    // answer the version request as a Windows NT plot server
  std::vector<std::string> accept_versions;  // client version strings admitted at login
  int max_queues = 256;
  int max_clients = 512;                    // simultaneous connections
  int login_timeout = 60;                   // seconds a connection may wait without a login; 0: no limit
  bool verbose = false;                     // log every request
  std::string user;                         // the user to serve as when started by root ("": virader)
  bool unsafe_keep_root = false;            // serve as root (test fixtures only)
  std::string operator_group = "plotadm";   // local users in it may change the node
  std::vector<std::string> allow_operator;  // remote networks whose peers may change the node
  std::vector<std::string> output_roots;    // folders where outputs may be regular files
  int max_clients_per_peer = 0;             // 0: a quarter of max_clients
  long long max_spool_bytes = 0;            // spool quota; 0: the default (see daemon.cpp)
  int max_copies = 100;                     // most copies of one job
  long long log_max_bytes = 10LL << 20;     // the log file is rotated past this size; 0: never
  int max_refusals = 100;     // refused requests of a connection in 10 s before it is closed; 0: no limit
  std::string http;           // ADDR:PORT of the status page, JSON API and metrics; empty: none
  int accounting_days = 366;  // days the accounting records of ended jobs are kept
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Parses argv into opts. kError leaves a one-line reason in err.
ParseResult parse_options(int argc, char** argv, Options& opts, std::string& err);

// The --help text and the --version line.
std::string usage_text();
std::string version_text();

}  // namespace vd
