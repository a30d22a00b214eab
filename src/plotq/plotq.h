// plotq, the submission command: its exit statuses, command line, node
// names and job designations, and the entry that runs one command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of every plotq command.
enum class PlotqExit : int {
  kOk = 0,           // every job, queue or file named was handled
  kFailed = 1,       // one of them failed (the rest were still tried)
  kUsage = 2,        // the command line is wrong; nothing was sent
  kUnreachable = 3,  // the plot node could not be reached, or the connection was lost
};

enum class PlotqCommand { kSubmit, kJobs, kQueues, kCancel, kHold, kRelease, kStatus, kHelp, kVersion };

// The command line, read whole before anything is sent.
struct PlotqArgs {
  PlotqCommand command = PlotqCommand::kHelp;
  std::optional<std::string> node;   // -d, --node
  std::optional<std::string> queue;  // -q, --queue
  std::optional<std::string> name;   // --name
  std::optional<std::string> comment;
  int copies = 1;
  int priority = 50;
  int media = 1;
  bool hold = false;
  bool mine = false;
  bool json = false;
  std::optional<std::string> http;    // --http ADDR:PORT of the node's status server
  std::vector<std::string> operands;  // files (submit) or job designations
};

// Limits of what submit sends: the job record's field widths and the
// largest number each integer option takes.
inline constexpr std::size_t kPlotqNameMax = 16;
inline constexpr std::size_t kPlotqCommentMax = 44;
inline constexpr int kPlotqNumberMax = 9999;

// Reads argv (argv[0] is the program). Returns true with args filled, or
// false with why saying what is wrong (a usage error).
bool plotq_parse_args(int argc, const char* const* argv, PlotqArgs& args, std::string& why);

// The --help text and the --version line.
std::string plotq_usage();
std::string plotq_version();

// A plot node as plotq names it.
struct PlotqNode {
  std::string host;       // host name or address (an IPv6 address without brackets)
  int port = 0;           // TCP port; 0: the default (the services entry, else 2365)
  std::string transport;  // the transport's form: host, or "<port string>@host"
  std::string shown;      // as messages name it
};

// Reads HOST, HOST:PORT (an ordinary TCP port number 1 to 65535), [IPv6]
// or [IPv6]:PORT, a bare IPv6 address, or the console's PORTSTRING@HOST
// (as VKSY_PLOT_NODE may hold it). Returns the node, or nullopt with why.
std::optional<PlotqNode> plotq_parse_node(std::string_view text, std::string& why);

// The client's port string of a TCP port: its two bytes swapped, in decimal
// (2365 gives "15625").
std::string plotq_port_string(int tcp_port);

// A job as the commands name it: QUEUE-ID, or ID alone (any queue).
struct PlotqJobRef {
  std::string queue;  // empty: look in every queue
  int id = 0;         // 1 to 9999
};

// Reads a job designation. Returns it, or nullopt when text is neither.
std::optional<PlotqJobRef> plotq_parse_job(std::string_view text);

// An HTTP address ADDR:PORT, [IPv6]:PORT or :PORT (host empty: the node's).
struct PlotqHttpAddress {
  std::string host;
  int port = 0;
};
std::optional<PlotqHttpAddress> plotq_parse_http(std::string_view text);

// Runs the command line: parses it, runs the command against the plot node
// and writes its output on standard output, its messages on standard
// error. Returns the exit status.
int plotq_main(int argc, const char* const* argv);
