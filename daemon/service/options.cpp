// Command-line options of virader: one table of name, argument, help text
// and setter, walked by the parser and by --help.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http_server.h"

namespace vd {
namespace {

bool to_long(const char* s, long lo, long hi, long& out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Sets an int setting from a decimal value in [lo, hi].
template <int Options::*Field, long Lo, long Hi>
bool set_int(Options& o, const char* v) {
  long n = 0;
  if (!to_long(v, Lo, Hi, n)) return false;
  o.*Field = static_cast<int>(n);
  return true;
}

template <bool Options::*Field>
bool set_flag(Options& o, const char*) {
  o.*Field = true;
  return true;
}

// A queue name for the autorun lists: 1 to 16 characters, no blank or comma.
template <std::vector<std::string> Options::*Field>
bool add_queue_name(Options& o, const char* v) {
  std::string_view q = v;
  if (q.empty() || q.size() > 16 || q.find_first_of(" ,") != std::string_view::npos) return false;
  (o.*Field).emplace_back(q);
  return true;
}

struct OptionRow {
  const char* name;
  const char* arg;  // argument placeholder in the help text; nullptr: a flag
  const char* help;
  bool (*set)(Options&, const char* value);  // false: the value is bad
  ParseResult result = ParseResult::kRun;    // --help and --version end the parse
};

const OptionRow kOptions[] = {
    {"--foreground", nullptr, "stay in the foreground and log to standard error",
     set_flag<&Options::foreground>},
    {"--port", "N", "TCP port (default: services entry virizi/tcp, else 2365; 0: any free port)",
     set_int<&Options::port, 0, 65535>},
    {"--data-dir", "DIR", "keep the store (DIR/queues) and the spool (DIR/spool) in DIR",
     [](Options& o, const char* v) {
       o.data_dir = v;
       return *v != '\0';
     }},
    {"--listen", "ADDR", "listen on this address only (default: every address)",
     [](Options& o, const char* v) {
       o.listen = v;
       return true;
     }},
    {"--allow", "NET", "also admit peers from ADDR or ADDR/PREFIX (repeatable)",
     [](Options& o, const char* v) {
       o.allow.emplace_back(v);
       return true;
     }},
    {"--ready-fd", "N", "write \"READY <port>\" to fd N once listening, then close it",
     set_int<&Options::ready_fd, 0, INT_MAX>},
    {"--throttle", "BPS", "emulated plotter speed in bytes per second (0: unthrottled)",
     [](Options& o, const char* v) { return to_long(v, 0, LONG_MAX, o.throttle); }},
    {"--autorun", "QUEUE", "mark QUEUE autorun; kept in the store (repeatable)",
     add_queue_name<&Options::autorun>},
    {"--no-autorun", "QUEUE", "clear the autorun mark of QUEUE (repeatable)",
     add_queue_name<&Options::no_autorun>},
    {"--nt-server", nullptr, "answer the version request as a Windows NT plot server (14)",
     set_flag<&Options::nt_server>},
    {"--accept-version", "V", "client version admitted at login (repeatable; default VKv10.0p11a)",
     [](Options& o, const char* v) {
       if (!*v || strlen(v) > 64) return false;
       o.accept_versions.emplace_back(v);
       return true;
     }},
    {"--max-queues", "N", "most queues the node holds (default 256)", set_int<&Options::max_queues, 1, 9999>},
    {"--max-clients", "N", "most simultaneous connections (default 512)",
     set_int<&Options::max_clients, 1, 4096>},
    {"--login-timeout", "S", "close a connection not logged in after S idle seconds (default 60; 0: never)",
     set_int<&Options::login_timeout, 0, 86400>},
    {"--max-spool-bytes", "N",
     "most bytes of job files in the spool (default: a tenth of its file system, at least 1 GiB, at most its "
     "free space)",
     [](Options& o, const char* v) {
       long n = 0;
       if (!to_long(v, 1, LONG_MAX, n)) return false;
       o.max_spool_bytes = n;
       return true;
     }},
    {"--max-copies", "N", "most copies of one job (default 100)", set_int<&Options::max_copies, 1, 9999>},
    {"--log-max-bytes", "N",
     "rotate the log file (virader.log to virader.log.1) once it passes N bytes (default 10485760; 0: never)",
     [](Options& o, const char* v) {
       long n = 0;
       if (!to_long(v, 0, LONG_MAX, n) || (n > 0 && n < 4096)) return false;
       o.log_max_bytes = n;
       return true;
     }},
    {"--max-refusals", "N",
     "close a connection with more than N refused requests in 10 s (default 100; 0: never)",
     set_int<&Options::max_refusals, 0, 1000000>},
    {"--verbose", nullptr, "log every request", set_flag<&Options::verbose>},
    {"--user", "NAME", "started as root, serve as user NAME or UID:GID (default virader)",
     [](Options& o, const char* v) {
       o.user = v;
       return *v != '\0';
     }},
    {"--unsafe-keep-root", nullptr, "started as root, keep serving as root (for test rigs only)",
     set_flag<&Options::unsafe_keep_root>},
    {"--operator-group", "NAME", "local members of group NAME may change the node (default plotadm)",
     [](Options& o, const char* v) {
       o.operator_group = v;
       return *v != '\0' && strlen(v) <= 64;
     }},
    {"--allow-operator", "NET", "admit peers from ADDR or ADDR/PREFIX as operators (repeatable)",
     [](Options& o, const char* v) {
       o.allow_operator.emplace_back(v);
       return true;
     }},
    {"--output-root", "DIR", "outputs may be regular files below the absolute folder DIR (repeatable)",
     [](Options& o, const char* v) {
       o.output_roots.emplace_back(v);
       return v[0] == '/';
     }},
    {"--max-clients-per-peer", "N",
     "most connections of one local user or remote address (default a quarter of --max-clients)",
     set_int<&Options::max_clients_per_peer, 1, 4096>},
    {"--accounting-days", "N", "keep the accounting records of ended jobs N days (default 366)",
     set_int<&Options::accounting_days, 1, 36600>},
    {"--http", "ADDR:PORT",
     "serve the status page, JSON API and metrics on ADDR:PORT (default: off; port 0: any free port)",
     [](Options& o, const char* v) {
       HttpConfig probe;
       std::string why;
       o.http = v;
       return parse_http_address(v, probe, why);
     }},
    {"--help", nullptr, "show this text (also -h)", nullptr, ParseResult::kHelp},
    {"--version", nullptr, "show the version", nullptr, ParseResult::kVersion},
};

}  // namespace

std::string usage_text() {
  std::string t =
      "usage: virader [options]\n\nThe plot daemon: keeps plot queues and jobs, runs despoolers.\n\n";
  for (const auto& o : kOptions) {
    std::string left = std::string("  ") + o.name + (o.arg ? std::string(" ") + o.arg : "");
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "  ";
    t += left + o.help + "\n";
  }
  return t;
}

std::string version_text() {
  return std::string("virader ") + VK_VERSION + " (plot daemon, protocol of client VKv10.0p11a)\n";
}

ParseResult parse_options(int argc, char** argv, Options& opts, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string inline_value;
    bool has_inline = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      inline_value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
      has_inline = true;
    }
    if (a == "-h") a = "--help";  // the one short option
    const OptionRow* row = nullptr;
    for (const auto& o : kOptions)
      if (a == o.name) row = &o;
    if (!row) {
      err = "unknown option: " + std::string(argv[i]);
      return ParseResult::kError;
    }
    const char* value = "";
    if (row->arg) {
      if (has_inline) {
        value = inline_value.c_str();
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        err = std::string("option ") + row->name + " needs an argument";
        return ParseResult::kError;
      }
    } else if (has_inline) {
      err = std::string("option ") + row->name + " takes no argument";
      return ParseResult::kError;
    }
    if (row->result != ParseResult::kRun) return row->result;
    if (!row->set(opts, value)) {
      err = std::string("bad value for ") + row->name + ": " + value;
      return ParseResult::kError;
    }
  }
  if (opts.accept_versions.empty()) opts.accept_versions.emplace_back("VKv10.0p11a");
  return ParseResult::kRun;
}

}  // namespace vd
