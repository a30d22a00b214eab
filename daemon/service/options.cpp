// Command-line options of virader: one table of name, argument, help text
// and the setting each one sets, walked by the parser and by --help. The
// defaults are the settings' initial values (settings.h, options.h), which
// --help shows where a help text has "{}".
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>

#include "http_server.h"
#include "privilege.h"

namespace vd {
namespace {

// Decimal text to a number, all or nothing: out is written only on success. The errno test catches
// values too big for a long, and *end must be the closing NUL, so "80x" fails while "80" passes.
// The bounds are inclusive.
bool to_long(const char* s, long lo, long hi, long& out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The setting an option sets, with its type. A flag sets a bool; a number is
// decimal within the row's bounds; a text is taken as it is; a list gets
// one more item each time the option is given.
using Setting =
    std::variant<std::monostate, bool Options::*, int Options::*, long Options::*, long long Options::*,
                 std::string Options::*, std::vector<std::string> Options::*>;

// Rows are filled by position, so a new field belongs at the end with a default, or every row of
// kOptions shifts. lo and hi are read for number settings alone; a row with another type of
// setting passes 0, 0 just to reach check.
struct OptionRow {
  const char* name;
  const char* arg;   // argument placeholder in the help text; nullptr: a flag
  const char* help;  // "{}" stands for the default
  Setting setting;
  long lo = 0;  // bounds of a number
  long hi = 0;
  bool (*check)(std::string_view value) = nullptr;  // the value's own rule; nullptr: any
  std::string (*shown)() = nullptr;                 // the default as --help shows it; nullptr: the field's
  ParseResult result = ParseResult::kRun;           // --help and --version end the parse
};

bool not_empty(std::string_view v) { return !v.empty(); }
bool short_name(std::string_view v) { return !v.empty() && v.size() <= 64; }
bool absolute(std::string_view v) { return !v.empty() && v[0] == '/'; }
// A queue name for the autorun lists: 1 to 16 characters, no blank or comma.
bool queue_name(std::string_view q) {
  return !q.empty() && q.size() <= 16 && q.find_first_of(" ,") == std::string_view::npos;
}
// A log size: 0 (never rotated) or at least 4096 bytes.
bool log_size(std::string_view v) {
  // set() runs this before its own bounds test and then parses the text a second time. Of the
  // values within the row's bounds, "0" and "4096" pass and "4095" is refused.
  long n = 0;
  return to_long(std::string(v).c_str(), 0, LONG_MAX, n) && (n == 0 || n >= 4096);
}
bool http_address(std::string_view v) {
  // Borrows the HTTP side's own parser as a yes or no test, so both agree on what an address is.
  // The parsed result and the reason are dropped: the option keeps the text, and the user sees the
  // general "bad value" message.
  HttpConfig probe;
  std::string why;
  return parse_http_address(std::string(v), probe, why);
}

// The order of the rows is the order of --help and of option_names(). Names must be unique,
// because the parser's search runs to the end and a later duplicate would win.
const OptionRow kOptions[] = {
    {"--foreground", nullptr, "stay in the foreground and log to standard error", &Options::foreground},
    {"--port", "N", "TCP port (default: services entry virizi/tcp, else {}; 0: any free port)",
     &Options::port, 0, 65535, nullptr, [] { return std::to_string(kDefaultPort); }},
    {"--data-dir", "DIR", "keep the store (DIR/queues) and the spool (DIR/spool) in DIR", &Options::data_dir,
     0, 0, not_empty},
    {"--listen", "ADDR", "listen on this address only (default: every address)", &Options::listen},
    {"--allow", "NET", "also admit peers from ADDR or ADDR/PREFIX (repeatable)", &Options::allow},
    {"--ready-fd", "N", "write \"READY <port>\" to fd N once listening, then close it", &Options::ready_fd, 0,
     INT_MAX},
    {"--throttle", "BPS", "emulated plotter speed in bytes per second (0: unthrottled)", &Options::throttle,
     0, LONG_MAX},
    {"--autorun", "QUEUE", "mark QUEUE autorun; kept in the store (repeatable)", &Options::autorun, 0, 0,
     queue_name},
    {"--no-autorun", "QUEUE", "clear the autorun mark of QUEUE (repeatable)", &Options::no_autorun, 0, 0,
     queue_name},
    {"--nt-server", nullptr, "answer the version request as a Windows NT plot server (14)",
     &Options::nt_server},
    {"--accept-version", "V", "client version admitted at login (repeatable; default {})",
     &Options::accept_versions, 0, 0, short_name, [] { return std::string(kDefaultClientVersion); }},
    {"--max-queues", "N", "most queues the node holds (default {})", &Options::max_queues, 1, 9999},
    {"--max-clients", "N", "most simultaneous connections (default {})", &Options::max_clients, 1, 4096},
    {"--login-timeout", "S", "close a connection not logged in after S idle seconds (default {}; 0: never)",
     &Options::login_timeout_s, 0, 86400},
    {"--max-spool-bytes", "N",
     "most bytes of job files in the spool (default: a tenth of its file system, at least 1 GiB, at most its "
     "free space)",
     &Options::max_spool_bytes, 1, LONG_MAX},
    {"--max-copies", "N", "most copies of one job (default {})", &Options::max_copies, 1, 9999},
    {"--log-max-bytes", "N",
     "rotate the log file (virader.log to virader.log.1) once it passes N bytes (default {}; 0: never)",
     &Options::log_max_bytes, 0, LONG_MAX, log_size},
    {"--max-refusals", "N",
     "close a connection with more than N refused requests in 10 s (default {}; 0: never)",
     &Options::max_refusals, 0, 1000000},
    {"--verbose", nullptr, "log every request", &Options::verbose},
    {"--user", "NAME", "started as root, serve as user NAME or UID:GID (default {})", &Options::user, 0, 0,
     not_empty, [] { return std::string(kDaemonUser); }},
    {"--unsafe-keep-root", nullptr, "started as root, keep serving as root (for test rigs only)",
     &Options::unsafe_keep_root},
    {"--operator-group", "NAME", "local members of group NAME may change the node (default {})",
     &Options::operator_group, 0, 0, short_name},
    {"--allow-operator", "NET", "admit peers from ADDR or ADDR/PREFIX as operators (repeatable)",
     &Options::allow_operator},
    {"--output-root", "DIR", "outputs may be regular files below the absolute folder DIR (repeatable)",
     &Options::output_roots, 0, 0, absolute},
    {"--max-clients-per-peer", "N",
     "most connections of one local user or remote address (default a quarter of --max-clients)",
     &Options::max_clients_per_peer, 1, 4096},
    {"--accounting-days", "N", "keep the accounting records of ended jobs N days (default {})",
     &Options::accounting_days, 1, 36600},
    {"--http", "ADDR:PORT",
     "serve the status page, JSON API and metrics on ADDR:PORT (default: off; port 0: any free port)",
     &Options::http, 0, 0, http_address},
    {"--help", nullptr, "show this text (also -h)", {}, 0, 0, nullptr, nullptr, ParseResult::kHelp},
    {"--version", nullptr, "show the version", {}, 0, 0, nullptr, nullptr, ParseResult::kVersion},
};

// Sets the row's setting from value; false when the value is bad.
bool set(const OptionRow& row, Options& o, const char* value) {
  // The row's own rule comes before anything is stored, so a refused value leaves the setting as
  // it was.
  if (row.check != nullptr && !row.check(value)) return false;
  // The type of the member pointer picks the branch at compile time. A new type in Setting that is
  // not a number needs a branch of its own, or it falls into the last one and is parsed as a
  // decimal.
  return std::visit(
      [&](auto field) {
        using F = decltype(field);
        long n = 0;
        if constexpr (std::is_same_v<F, std::monostate>) {
          // Rows without a setting are --help and --version, and parse_options returns for those
          // before it calls set().
          return false;
        } else if constexpr (std::is_same_v<F, bool Options::*>) {
          // A flag can only be switched on; its value is the empty text the parser passes and is
          // not looked at.
          o.*field = true;
        } else if constexpr (std::is_same_v<F, std::string Options::*>) {
          // A text given twice keeps the last value, whereas the list branch below collects them
          // all.
          o.*field = value;
        } else if constexpr (std::is_same_v<F, std::vector<std::string> Options::*>) {
          (o.*field).emplace_back(value);
        } else {
          if (!to_long(value, row.lo, row.hi, n)) return false;
          // The cast does not check the range, so a row's hi has to fit the type of its field:
          // --ready-fd stops at INT_MAX for that reason.
          o.*field = static_cast<std::remove_reference_t<decltype(o.*field)>>(n);
        }
        return true;
      },
      row.setting);
}

// The default of a row as --help shows it.
std::string shown_default(const OptionRow& row) {
  // For rows whose field starts with a marker rather than the real default: port starts at -1 and
  // user empty, which would say nothing useful in the help text.
  if (row.shown != nullptr) return row.shown();
  // One untouched Options serves all rows, so a changed initial value in the headers shows up in
  // --help with no edit here.
  static const Options defaults;
  return std::visit(
      [](auto field) -> std::string {
        using F = decltype(field);
        if constexpr (std::is_same_v<F, std::string Options::*>) {
          return defaults.*field;
        } else if constexpr (std::is_same_v<F, int Options::*> || std::is_same_v<F, long Options::*> ||
                             std::is_same_v<F, long long Options::*>) {
          return std::to_string(defaults.*field);
        } else {
          // Flags and lists have no default text of their own. A "{}" in the help of such a row
          // would vanish unless the row has a shown function, as --accept-version does.
          return "";
        }
      },
      row.setting);
}

}  // namespace

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const auto& o : kOptions) names.emplace_back(o.name);
  return names;
}

std::string usage_text() {
  std::string t =
      "usage: virader [options]\n\nThe plot daemon: keeps plot queues and jobs, runs despoolers.\n\n";
  for (const auto& o : kOptions) {
    // The left column is 24 characters wide. "  --port N" has 10 and is padded to 24; "
    // --max-clients-per-peer N" has 26, so it gets two spaces instead and its help text starts
    // further right.
    std::string left = std::string("  ") + o.name + (o.arg ? std::string(" ") + o.arg : "");
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "  ";
    std::string help = o.help;
    // Only the first "{}" of a help text is replaced.
    if (auto at = help.find("{}"); at != std::string::npos) help.replace(at, 2, shown_default(o));
    t += left + help + "\n";
  }
  return t;
}

std::string version_text() {
  return std::string("virader ") + VK_VERSION + " (plot daemon, protocol of client " + kDefaultClientVersion +
         ")\n";
}

// Works from left to right and stops at the first fault, so after kError, kHelp or kVersion opts
// may already hold the settings of earlier arguments.
ParseResult parse_options(int argc, char** argv, Options& opts, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Lives for the whole turn of the loop because value may point into it until set() and the
    // error message are done.
    std::string inline_value;
    bool has_inline = false;
    // Both "--port=80" and "--port 80" are accepted. The split is at the first '=', so a value may
    // contain more of them: "--data-dir=/a=b" gives "/a=b". Arguments without the leading "--" are
    // not split.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      inline_value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
      has_inline = true;
    }
    if (a == "-h") a = "--help";  // the one short option
    const OptionRow* row = nullptr;
    for (const auto& o : kOptions)
      if (a == o.name) row = &o;
    // Words that are not options end here as well, since the daemon takes no positional arguments.
    // The message quotes the argument whole, with any "=value" part.
    if (!row) {
      err = "unknown option: " + std::string(argv[i]);
      return ParseResult::kError;
    }
    const char* value = "";
    if (row->arg) {
      if (has_inline) {
        // An inline value may be empty ("--listen="); it counts as given, and the row's check or
        // the number parser decides whether empty is allowed.
        value = inline_value.c_str();
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, and ++i keeps it from being read as
        // an option: "--port --verbose" reports a bad value for --port.
        value = argv[++i];
      } else {
        err = std::string("option ") + row->name + " needs an argument";
        return ParseResult::kError;
      }
    } else if (has_inline) {
      err = std::string("option ") + row->name + " takes no argument";
      return ParseResult::kError;
    }
    // Comes after the argument checks, so "--help=x" is still an error, but before set(), which
    // cannot handle these rows. Arguments after --help are not read.
    if (row->result != ParseResult::kRun) return row->result;
    if (!set(*row, opts, value)) {
      err = std::string("bad value for ") + row->name + ": " + value;
      return ParseResult::kError;
    }
  }
  // Added after the loop and only to an empty list, so versions given by the user replace the
  // default instead of joining it.
  if (opts.accept_versions.empty()) opts.accept_versions.emplace_back(kDefaultClientVersion);
  return ParseResult::kRun;
}

}  // namespace vd
