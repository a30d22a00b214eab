// Command-line options of virader, as one table that also writes --help.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vd {
namespace {

// Turns the daemon's argument list into an Options record and builds the help and version texts.
// One constant table serves both sides: usage_text() prints its rows, and parse_options() looks
// arguments up in it to learn whether a value must follow. The range and the target field of a
// value are decided in the chain of name comparisons in parse_options(), so table and chain have
// to agree. Nothing is printed here: the caller gets a ParseResult and, on an error, a message in
// err.
enum class Kind { kFlag, kInt, kLong, kText, kList };

struct OptionRow {
  const char* name;
  const char* arg;  // argument placeholder in the help text, or nullptr
  // The parser only asks whether this is kFlag; the other kinds take one argument and are told
  // apart by option name.
  Kind kind;
  const char* help;
};

// Rows appear in --help in this order. A new row also needs its branch in parse_options(); without
// one the option would be accepted, its value consumed and nothing stored.
constexpr OptionRow kOptions[] = {
    {"--foreground", nullptr, Kind::kFlag, "stay in the foreground and log to standard error"},
    {"--port", "N", Kind::kInt, "TCP port (default: services entry virizi/tcp, else 2365; 0: any free port)"},
    {"--data-dir", "DIR", Kind::kText, "keep the store (DIR/queues) and the spool (DIR/spool) in DIR"},
    {"--listen", "ADDR", Kind::kText, "listen on this address only (default: every address)"},
    {"--allow", "NET", Kind::kList, "also admit peers from ADDR or ADDR/PREFIX (repeatable)"},
    {"--ready-fd", "N", Kind::kInt, "write \"READY <port>\" to fd N once listening, then close it"},
    {"--throttle", "BPS", Kind::kLong, "emulated plotter speed in bytes per second (0: unthrottled)"},
    {"--autorun", "QUEUE", Kind::kList, "mark QUEUE autorun; kept in the store (repeatable)"},
    {"--no-autorun", "QUEUE", Kind::kList, "clear the autorun mark of QUEUE (repeatable)"},
    {"--nt-server", nullptr, Kind::kFlag, "answer the version request as a Windows NT plot server (14)"},
    {"--accept-version", "V", Kind::kList,
     "client version admitted at login (repeatable; default VKv10.0p11a)"},
    {"--max-queues", "N", Kind::kInt, "most queues the node holds (default 256)"},
    {"--max-clients", "N", Kind::kInt, "most simultaneous connections (default 512)"},
    {"--login-timeout", "S", Kind::kInt,
     "close a connection not logged in after S idle seconds (default 60; 0: never)"},
    {"--verbose", nullptr, Kind::kFlag, "log every request"},
    {"--user", "NAME", Kind::kText, "started as root, serve as user NAME or UID:GID (default virader)"},
    {"--unsafe-keep-root", nullptr, Kind::kFlag,
     "started as root, keep serving as root (for test rigs only)"},
    {"--operator-group", "NAME", Kind::kText,
     "local members of group NAME may change the node (default plotadm)"},
    {"--allow-operator", "NET", Kind::kList,
     "admit peers from ADDR or ADDR/PREFIX as operators (repeatable)"},
    {"--output-root", "DIR", Kind::kList, "outputs may be regular files below DIR (repeatable)"},
    {"--max-clients-per-peer", "N", Kind::kInt,
     "most connections of one local user or remote address (default a quarter of --max-clients)"},
    {"--help", nullptr, Kind::kFlag, "show this text"},
    {"--version", nullptr, Kind::kFlag, "show the version"},
};

// Accepts a whole decimal number within lo..hi, both included, and leaves out untouched on
// failure. "80x" fails because strtol stops at the x, so *end is not NUL; an overflow fails
// through errno.
bool to_long(const char* s, long lo, long hi, long& out) {
  if (!s || !*s) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string usage_text() {
  std::string t =
      "usage: virader [options]\n\nThe plot daemon: keeps plot queues and jobs, runs despoolers.\n\n";
  for (const auto& o : kOptions) {
    std::string left = std::string("  ") + o.name + (o.arg ? std::string(" ") + o.arg : "");
    // Help texts line up at column 24: "  --port N" has 10 characters and is padded, while "
    // --max-clients-per-peer N" has 26 and just gets two blanks.
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "  ";
    t += left + o.help + "\n";
  }
  return t;
}

std::string version_text() { return "virader 1.0 (plot daemon, protocol of client VKv10.0p11a)\n"; }

// A repeated option overwrites a single value and extends a list. opts is filled as the loop goes,
// so after kError it still holds what came before the bad argument.
ParseResult parse_options(int argc, char** argv, Options& opts, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string inline_value;
    bool has_inline = false;
    // "--port=80" becomes the name "--port" and the value "80". The split is at the first '=', so
    // a value may itself contain one.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      inline_value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
      has_inline = true;
    }
    const OptionRow* row = nullptr;
    for (const auto& o : kOptions)
      if (a == o.name) row = &o;
    if (!row) {
      err = "unknown option: " + std::string(argv[i]);
      return ParseResult::kError;
    }
    const char* value = nullptr;
    if (row->kind != Kind::kFlag) {
      if (has_inline) {
        value = inline_value.c_str();
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like: "--user --verbose" sets the user to
        // "--verbose". The increment keeps the loop from reading it again as an option.
        value = argv[++i];
      } else {
        err = std::string("option ") + row->name + " needs an argument";
        return ParseResult::kError;
      }
    } else if (has_inline) {
      err = std::string("option ") + row->name + " takes no argument";
      return ParseResult::kError;
    }
    std::string_view n = row->name;
    long v = 0;
    auto bad = [&] {
      err = std::string("bad value for ") + row->name + ": " + value;
      return ParseResult::kError;
    };
    // Acts as soon as it is reached: arguments further right are not looked at, but a bad one
    // further left has already ended the parse.
    if (n == "--help") return ParseResult::kHelp;
    if (n == "--version") return ParseResult::kVersion;
    if (n == "--foreground")
      opts.foreground = true;
    else if (n == "--nt-server")
      opts.nt_server = true;
    else if (n == "--verbose")
      opts.verbose = true;
    else if (n == "--unsafe-keep-root")
      opts.unsafe_keep_root = true;
    else if (n == "--user") {
      if (!*value) return bad();
      opts.user = value;
    } else if (n == "--operator-group") {
      if (!*value || strlen(value) > 64) return bad();
      opts.operator_group = value;
    } else if (n == "--allow-operator") {
      opts.allow_operator.emplace_back(value);
    } else if (n == "--output-root") {
      if (value[0] != '/') return bad();
      opts.output_roots.emplace_back(value);
    } else if (n == "--max-clients-per-peer") {
      if (!to_long(value, 1, 4096, v)) return bad();
      opts.max_clients_per_peer = static_cast<int>(v);
    } else if (n == "--port") {
      if (!to_long(value, 0, 65535, v)) return bad();
      opts.port = static_cast<int>(v);
    } else if (n == "--ready-fd") {
      if (!to_long(value, 0, INT_MAX, v)) return bad();
      opts.ready_fd = static_cast<int>(v);
    } else if (n == "--throttle") {
      if (!to_long(value, 0, LONG_MAX, v)) return bad();
      opts.throttle = v;
    } else if (n == "--max-queues") {
      if (!to_long(value, 1, 9999, v)) return bad();
      opts.max_queues = static_cast<int>(v);
    } else if (n == "--login-timeout") {
      if (!to_long(value, 0, 86400, v)) return bad();
      opts.login_timeout = static_cast<int>(v);
    } else if (n == "--max-clients") {
      if (!to_long(value, 1, 4096, v)) return bad();
      opts.max_clients = static_cast<int>(v);
    } else if (n == "--data-dir") {
      if (!*value) return bad();
      opts.data_dir = value;
    } else if (n == "--listen") {
      opts.listen = value;
    } else if (n == "--allow") {
      opts.allow.emplace_back(value);
    } else if (n == "--autorun" || n == "--no-autorun") {
      std::string_view q = value;
      if (q.empty() || q.size() > 16 || q.find_first_of(" ,") != std::string_view::npos) return bad();
      (n == "--autorun" ? opts.autorun : opts.no_autorun).emplace_back(q);
    } else if (n == "--accept-version") {
      // 64 characters is also the longest version on_login() in the server can hold, so a longer
      // entry could not match a client.
      if (!*value || strlen(value) > 64) return bad();
      opts.accept_versions.emplace_back(value);
    }
  }
  // Added after the loop, so versions given on the command line replace the default instead of
  // joining it.
  if (opts.accept_versions.empty()) opts.accept_versions.emplace_back("VKv10.0p11a");
  return ParseResult::kRun;
}

}  // namespace vd
