// plotq's command line: the option table, the node, job and HTTP address
// forms, and the help and version texts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "plotq/plotq.h"

#ifndef VK_PROJECT_VERSION
#error "VK_PROJECT_VERSION (the project's version from CMake) must be defined"
#endif

namespace {

using Cmd = PlotqCommand;

// Turns argv into a PlotqArgs in two passes. plotq_parse_args first sorts the words into command,
// operands and options, keeping each option with its value in a list; once the command is known,
// apply_options runs the setters of the kOptions table and check_operands tests what is left.
// Waiting like this lets options stand before the command. The node, job and HTTP address parsers
// return nothing for malformed text and also serve as the validity checks of setters and operands.
// Argument failures come back as false with a message in why.
struct CommandName {
  std::string_view word;
  Cmd command;
};
// Read in both directions: plotq_parse_args looks up the word, command_word finds the word again
// for messages. Help and version are reached by options, so they have no entry here.
constexpr std::array<CommandName, 7> kCommands{{
    {"submit", Cmd::kSubmit},
    {"jobs", Cmd::kJobs},
    {"queues", Cmd::kQueues},
    {"cancel", Cmd::kCancel},
    {"hold", Cmd::kHold},
    {"release", Cmd::kRelease},
    {"status", Cmd::kStatus},
}};

// Which commands an option belongs to.
constexpr unsigned bit(Cmd c) { return 1U << static_cast<unsigned>(c); }
constexpr unsigned kAll = bit(Cmd::kSubmit) | bit(Cmd::kJobs) | bit(Cmd::kQueues) | bit(Cmd::kCancel) |
                          bit(Cmd::kHold) | bit(Cmd::kRelease) | bit(Cmd::kStatus);

// The whole text has to be a number: from_chars skips no blanks and takes no plus sign, so "12x",
// " 5" and "+5" fail, as do empty and overflowing texts. On failure out keeps its value, so a
// default already in it survives.
bool to_number(std::string_view v, int low, int high, int& out) {
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) return false;
  out = n;
  return true;
}

// Sets one option from its value; false with why when the value is wrong.
using Setter = bool (*)(PlotqArgs&, std::string_view, std::string&);

// max counts bytes, and a text of exactly max bytes passes. An empty text is accepted and leaves
// field set, which differs from an option that was not given.
bool set_text(std::optional<std::string>& field, std::string_view v, std::size_t max, const char* what,
              std::string& why) {
  if (v.size() > max) {
    why = std::string(what) + " is longer than " + std::to_string(max) + " characters";
    return false;
  }
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
  // taken for control characters where char is signed.
  if (std::any_of(v.begin(), v.end(),
                  [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; })) {
    why = std::string(what) + " holds a control character";
    return false;
  }
  field = std::string(v);
  return true;
}

bool set_number(int& field, std::string_view v, const char* what, std::string& why) {
  if (!to_number(v, 1, kPlotqNumberMax, field)) {
    why = std::string(what) + " must be a whole number from 1 to " + std::to_string(kPlotqNumberMax);
    return false;
  }
  return true;
}

// commands is a mask of bit() values, one for each command that accepts the option. The setter
// gets an empty value when takes_value is false.
struct Option {
  std::string_view long_name;  // without the leading "--"
  char short_name;             // 0: none
  bool takes_value;
  unsigned commands;
  Setter set;
};

// A new option needs its entry here, with the mask of its commands, and its lines in plotq_usage.
// Setters of plain flags return the assignment itself, which yields true and so reports success.
constexpr std::array<Option, 12> kOptions{{
    {"node", 'd', true, kAll,
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       // The parse only tests the text here; args keeps the node as it was written, and its parsed
       // form is dropped.
       if (!plotq_parse_node(v, why)) return false;
       a.node = std::string(v);
       return true;
     }},
    {"queue", 'q', true, bit(Cmd::kSubmit) | bit(Cmd::kJobs),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       // The same limits apply to the queue part in plotq_parse_job, so the two have to change
       // together. A comma or blank is refused anywhere in the name.
       if (v.empty() || v.size() > 131 ||
           std::any_of(v.begin(), v.end(), [](char c) { return c <= ' ' || c == ',' || c == 0x7F; })) {
         why = "'" + std::string(v) + "' is not a queue name";
         return false;
       }
       a.queue = std::string(v);
       return true;
     }},
    {"name", 0, true, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       return set_text(a.name, v, kPlotqNameMax, "the job name", why);
     }},
    {"comment", 0, true, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       return set_text(a.comment, v, kPlotqCommentMax, "the comment", why);
     }},
    {"copies", 0, true, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       return set_number(a.copies, v, "--copies", why);
     }},
    {"priority", 0, true, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       return set_number(a.priority, v, "--priority", why);
     }},
    {"media", 0, true, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       return set_number(a.media, v, "--media", why);
     }},
    {"hold", 0, false, bit(Cmd::kSubmit),
     [](PlotqArgs& a, std::string_view, std::string&) { return a.hold = true; }},
    {"mine", 0, false, bit(Cmd::kJobs),
     [](PlotqArgs& a, std::string_view, std::string&) { return a.mine = true; }},
    {"json", 0, false, bit(Cmd::kJobs) | bit(Cmd::kQueues),
     [](PlotqArgs& a, std::string_view, std::string&) { return a.json = true; }},
    {"http", 0, true, bit(Cmd::kJobs),
     [](PlotqArgs& a, std::string_view v, std::string& why) {
       // As with the node, only the validity of the address is used and the text itself is stored.
       if (!plotq_parse_http(v)) {
         why = "--http takes ADDR:PORT, [IPv6]:PORT or :PORT, not '" + std::string(v) + "'";
         return false;
       }
       a.http = std::string(v);
       return true;
     }},
    {"help", 'h', false, kAll,
     [](PlotqArgs& a, std::string_view, std::string&) {
       a.command = Cmd::kHelp;
       return true;
     }},
}};

// Names must match in full; a shortened form such as "--prio" is not found. The pointer returned
// leads into the constant table and stays valid.
const Option* find_long(std::string_view name) {
  for (const Option& o : kOptions)
    if (o.long_name == name) return &o;
  return nullptr;
}
const Option* find_short(char c) {
  for (const Option& o : kOptions)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

// Gives an empty word for a command without a table entry, such as kHelp.
std::string_view command_word(Cmd c) {
  for (const CommandName& n : kCommands)
    if (n.command == c) return n.word;
  return "";
}

// The host part: printable, no blanks, within the transport's 255 characters.
bool good_host(std::string_view h) {
  return !h.empty() && h.size() <= 255 &&
         std::all_of(h.begin(), h.end(), [](char c) { return c > ' ' && c < 0x7F && c != '@'; });
}

bool read_port(std::string_view v, int& port) {
  // The test for a leading zero refuses "080", which to_number alone would read as 80.
  return !v.empty() && v[0] != '0' && to_number(v, 1, 65535, port);
}

}  // namespace

// The transport puts a numeric port text into the socket address without converting its byte
// order, so the two bytes are exchanged beforehand. Port 80 is 0x0050 and becomes 0x5000, giving
// "20480"; stored on a little-endian machine, that is port 80 in network order.
std::string plotq_port_string(int tcp_port) {
  const int swapped = ((tcp_port & 0xFF) << 8) | ((tcp_port >> 8) & 0xFF);
  return std::to_string(swapped);
}

std::optional<PlotqNode> plotq_parse_node(std::string_view text, std::string& why) {
  PlotqNode n;
  // Set in advance for the plain failure returns below, so why holds this text after a success
  // too. Callers should read it only when nothing is returned.
  why = "'" + std::string(text) + "' is not a node (HOST, HOST:PORT or [IPv6]:PORT)";
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    // The console's form: the port string before the at sign, kept as it is.
    const std::string_view port = text.substr(0, at);
    n.host = std::string(text.substr(at + 1));
    // The port part may be a service name as well as a number, so it is checked only for length
    // and printable characters. It is not byte-swapped: a number given in this form must already
    // be as the transport expects it. A second at sign fails in good_host.
    if (port.empty() || port.size() > 16 || !good_host(n.host) ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c > ' ' && c < 0x7F; }))
      return std::nullopt;
    n.transport = std::string(text);
    n.shown = n.transport;
    return n;
  }
  std::string_view port;
  // "[::1]:5000" gives host "::1" and port "5000"; "[::1]" alone leaves port empty, which further
  // down means that none was given.
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    n.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Only a colon may follow the closing bracket, so "[::1]5000" is refused.
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (n.host.find(':') == std::string::npos) return std::nullopt;  // brackets hold an IPv6 address
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon separates host from port. Two or more, as in "fe80::1", mean an IPv6
    // address without a port and go to the next branch.
    const auto colon = text.find(':');
    n.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // "host:" has to be refused here, since an empty port would later pass for no port at all.
    if (port.empty()) return std::nullopt;
  } else {
    n.host = std::string(text);  // a host name, or an IPv6 address without a port
  }
  // Applies to the host from each of the three branches; the bracket test catches strays such as
  // "a]b".
  if (!good_host(n.host) || n.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (!port.empty() && !read_port(port, n.port)) {
    // Replaces the general message, because the form was right and only the port is wrong.
    why = "'" + std::string(port) + "' is not a TCP port number (1 to 65535)";
    return std::nullopt;
  }
  // "plot1:80" becomes "20480@plot1" for the transport, while shown keeps "plot1:80". Without a
  // port the host goes alone and the transport's default port applies.
  n.transport = n.port != 0 ? plotq_port_string(n.port) + "@" + n.host : n.host;
  const bool v6 = n.host.find(':') != std::string::npos;
  // An IPv6 host gets its brackets back only when a port follows, as in "[::1]:80"; otherwise its
  // colons and the port's could not be told apart.
  n.shown = n.port == 0 ? n.host : (v6 ? "[" + n.host + "]" : n.host) + ":" + std::to_string(n.port);
  return n;
}

std::optional<PlotqJobRef> plotq_parse_job(std::string_view text) {
  PlotqJobRef r;
  std::string_view id = text;
  // Splits at the last dash because a queue name may hold dashes itself: "LAB-A-12" is job 12 of
  // queue "LAB-A". Without a dash the whole text is the id and queue stays empty; "-12" is refused
  // for its empty queue part.
  if (const auto dash = text.rfind('-'); dash != std::string_view::npos) {
    r.queue = std::string(text.substr(0, dash));
    id = text.substr(dash + 1);
    if (r.queue.empty() || r.queue.size() > 131 ||
        std::any_of(r.queue.begin(), r.queue.end(), [](char c) { return c <= ' ' || c == ',' || c == 0x7F; }))
      return std::nullopt;
  }
  if (id.empty() || !to_number(id, 1, kPlotqNumberMax, r.id)) return std::nullopt;
  return r;
}

// Unlike a node, this address must have a port, but the host may be empty: ":8080" parses with
// host "" and port 8080. Empty brackets, "[]:8080", are refused.
std::optional<PlotqHttpAddress> plotq_parse_http(std::string_view text) {
  PlotqHttpAddress a;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    if (a.host.empty()) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets, where the last group could
    // not be told from a port.
    if (a.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (!a.host.empty() && !good_host(a.host)) return std::nullopt;
  if (!read_port(port, a.port)) return std::nullopt;
  return a;
}

namespace {

// One option word as given, kept until the command is known.
struct Given {
  // Points into kOptions, so it needs no ownership and outlives the list of given options.
  const Option* option = nullptr;
  std::string text;  // as written, for messages
  std::string value;
};

// Reads the option word argv[i] with its value ("--name=V", "-qV" or the
// next word, i then moving on to it); false with why for an unknown option,
// a missing value or a value given to a flag.
bool read_option(int argc, const char* const* argv, int& i, Given& out, std::string& why) {
  const std::string_view a = argv[i] != nullptr ? argv[i] : "";
  const Option* o = nullptr;
  std::string value;
  bool has_value = false;
  if (a.size() > 2 && a[1] == '-') {
    std::string_view name = a.substr(2);
    // Only the first equals sign separates, so "--comment=a=b" has the value "a=b". "--comment="
    // counts as having a value, an empty one, and does not take the next word.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }
    o = find_long(name);
  } else {
    // Reading a[1] relies on the caller: plotq_parse_args handles "-" and empty words itself, so
    // at least two characters are present.
    o = find_short(a[1]);
    if (o != nullptr && a.size() > 2) {
      // "-qA4" carries the value "A4", but "-hx" is reported as an unknown option. An equals sign
      // is not special after a short name: "-q=A4" gives "=A4".
      if (!o->takes_value) o = nullptr;  // no bundled flags
      value = std::string(a.substr(2));
      has_value = true;
    }
  }
  if (o == nullptr) {
    why = "unknown option '" + std::string(a) + "'";
    return false;
  }
  if (o->takes_value && !has_value) {
    if (i + 1 >= argc || argv[i + 1] == nullptr) {
      why = "option '" + std::string(a) + "' needs a value";
      return false;
    }
    // The next word is taken whatever it looks like, even with a leading dash. Advancing i keeps
    // the caller's loop from reading it a second time.
    value = argv[++i];
  } else if (!o->takes_value && has_value) {
    // Only long options get here, as a short flag with text attached was turned away above. The
    // table's name is shown because the word as written includes the value.
    why = "option '--" + std::string(o->long_name) + "' takes no value";
    return false;
  }
  out = {o, std::string(a), std::move(value)};
  return true;
}

// Sets the options given, each checked against the command; false with why.
bool apply_options(const std::vector<Given>& given, PlotqArgs& args, std::string& why) {
  // Options are set in the order given, so a repeated one ends with its last value. The command's
  // mask is tested before the value, so a misplaced option is reported as such even if its value
  // is wrong too.
  for (const Given& g : given) {
    if ((g.option->commands & bit(args.command)) == 0) {
      why = "option '" + g.text + "' does not go with '" + std::string(command_word(args.command)) + "'";
      return false;
    }
    if (!g.option->set(args, g.value, why)) return false;
  }
  return true;
}

// Checks the operands the command takes; false with why.
bool check_operands(const PlotqArgs& args, std::string& why) {
  switch (args.command) {
    case Cmd::kSubmit:
      if (!args.queue) {
        why = "submit needs a queue (-q QUEUE)";
        return false;
      }
      if (args.operands.empty()) {
        why = "submit needs a file (or '-' for standard input)";
        return false;
      }
      // Reading standard input to its end for one job would leave nothing for a second.
      if (std::count(args.operands.begin(), args.operands.end(), "-") > 1) {
        why = "standard input ('-') can be submitted once";
        return false;
      }
      break;
    case Cmd::kCancel:
    case Cmd::kHold:
    case Cmd::kRelease:
      if (args.operands.empty()) {
        why = std::string(command_word(args.command)) + " needs a job (QUEUE-ID or ID)";
        return false;
      }
      // Each reference is only tested here and its parsed form dropped. One malformed job refuses
      // the whole command line, including the well-formed ones beside it.
      for (const std::string& o : args.operands) {
        if (!plotq_parse_job(o)) {
          why = "'" + o + "' is not a job (QUEUE-ID or ID)";
          return false;
        }
      }
      break;
    default:
      if (!args.operands.empty()) {
        why = "'" + args.operands.front() + "': " + std::string(command_word(args.command)) +
              " takes no operands";
        return false;
      }
      break;
  }
  return true;
}

}  // namespace

bool plotq_parse_args(int argc, const char* const* argv, PlotqArgs& args, std::string& why) {
  // Clears what an earlier call may have left, so that defaults hold for whatever is not given.
  args = PlotqArgs{};
  bool have_command = false;
  bool help = false;
  bool version = false;
  bool operands_only = false;
  std::vector<Given> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i] != nullptr ? argv[i] : "";
    // A lone "-" stands for standard input and counts as an operand, not an option. The first word
    // to arrive here is the command and later ones are operands, so "-d host jobs" works as well
    // as "jobs -d host".
    if (operands_only || a == "-" || a.empty() || a[0] != '-') {
      if (!have_command && !operands_only) {
        const auto c = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const CommandName& n) { return n.word == a; });
        if (c == kCommands.end()) {
          why = "'" + std::string(a) + "' is not a command";
          return false;
        }
        args.command = c->command;
        have_command = true;
      } else {
        args.operands.emplace_back(a);
      }
      continue;
    }
    if (a == "--") {
      // From here on, words with a leading dash are operands, which lets "submit -q A -- -plot"
      // name a file "-plot". A second "--" is an operand as well.
      operands_only = have_command;
      if (!have_command) {
        why = "a command must come before '--'";
        return false;
      }
      continue;
    }
    if (a == "--version") {
      // The loop goes on after this, so an unknown option or command later on the line still
      // fails.
      version = true;
      continue;
    }
    Given g;
    if (!read_option(argc, argv, i, g, why)) return false;
    // Kept out of the given list so that help needs no command and is not checked against one.
    if (g.option->long_name == "help") {
      help = true;
      continue;
    }
    given.push_back(std::move(g));
  }
  // Help wins when both were asked for. Returning before apply_options means that a missing
  // command, a misplaced option or a bad value does not stand in the way of either text.
  if (help || version) {
    args.command = help ? Cmd::kHelp : Cmd::kVersion;
    return true;
  }
  if (!have_command) {
    why = "no command given";
    return false;
  }
  // The order matters: the setters fill args.queue, which check_operands requires for submit. The
  // first failure ends the chain, so why describes that one.
  return apply_options(given, args, why) && check_operands(args, why);
}

std::string plotq_version() { return std::string("plotq ") + VK_PROJECT_VERSION + "\n"; }

// The limits and defaults in this text are literals, not built from kOptions or the constants, so
// a change there has to be repeated here by hand.
std::string plotq_usage() {
  return "Usage: plotq submit [-d NODE] -q QUEUE [--name N] [--comment T] [--copies N]\n"
         "                    [--priority N] [--media M] [--hold] FILE... | -\n"
         "       plotq jobs [-d NODE] [-q QUEUE] [--mine [--http ADDR:PORT]] [--json]\n"
         "       plotq queues [-d NODE] [--json]\n"
         "       plotq cancel|hold|release [-d NODE] JOB...\n"
         "       plotq status [-d NODE]\n"
         "       plotq --help | --version\n"
         "\n"
         "Submits plot files as jobs to the queues of a plot node and follows them.\n"
         "\n"
         "Commands:\n"
         "  submit   copy each generic plot file (- is standard input) as a new job of\n"
         "           QUEUE, all on one connection; prints QUEUE-ID for each job\n"
         "  jobs     list the jobs (of QUEUE; --mine: only yours, as the node's status\n"
         "           server reports owners)\n"
         "  queues   list the queues\n"
         "  cancel   delete jobs; hold, release: hold jobs back or release them\n"
         "  status   the queues with their despoolers' states and reasons\n"
         "\n"
         "Options:\n"
         "  -d, --node NODE      HOST, HOST:PORT or [IPv6]:PORT (default: VKSY_PLOT_NODE,\n"
         "                       else this machine); no daemon is ever started\n"
         "  -q, --queue QUEUE    the queue\n"
         "      --name N         job name (at most 16 characters; default: the file's name)\n"
         "      --comment T      job comment (at most 44 characters)\n"
         "      --copies N       copies (default 1)\n"
         "      --priority N     priority (default 50)\n"
         "      --media M        media number (default 1)\n"
         "      --hold           submit held (default: released)\n"
         "      --mine           only the jobs the node says are yours\n"
         "      --http ADDR:PORT the node's status server (default: VKSY_HTTP)\n"
         "      --json           JSON in the shapes of the status server's API\n"
         "  -h, --help           print this text and exit\n"
         "      --version        print the version and exit\n"
         "\n"
         "JOB is QUEUE-ID as submit prints it, or ID alone.\n"
         "Exit status: 0 all succeeded, 1 one failed, 2 usage error, 3 node unreachable\n"
         "or connection lost.\n";
}
