// plotq's commands: the entry that runs one command line on one connection,
// submit, cancel, hold and release, and the messages all commands share.
#include "plotq/commands.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

#include "plot/progress.h"
#include "plotq/block_source.h"
#include "plotq/plotq.h"
#include "plotq/session.h"
#include "shar/pqi_upd.h"
#include "syss/shar/env.h"
#include "syss/start/sys.h"

// Takes one command line from parsing to exit status. plotq_main answers help and version without
// a connection; otherwise it picks the node, opens one session and hands it to the function that
// runs the command. Cancel, hold and release look up each operand with find_job before changing
// it, while submit gives the session a feed that it pulls files from and reports answers to. After
// a session call, s.lost() is tested before the status is trusted, so a dropped connection is
// reported as such and not as a refusal. Results go to standard output and diagnostics to standard
// error.
void plotq_message(const std::string& text) { std::fprintf(stderr, "plotq: %s\n", text.c_str()); }

// The ranking is the numeric order of PlotqExit, so renumbering the enum changes which outcome
// wins. On a tie a is returned, which is the same value.
PlotqExit plotq_worse(PlotqExit a, PlotqExit b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// Each byte is replaced in place, so the length stays the same and "a\nb" becomes "a?b", which
// keeps a message on one line. The cast to unsigned matters where char is signed: without it,
// bytes from 0x80 up would compare below ' ' and UTF-8 text would turn into question marks.
std::string plotq_clean(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) c = '?';
  return out;
}

std::string plotq_dump(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Uses the same stdio buffer as the printf calls, so output keeps its order and the final fflush
// in plotq_main sees a failed write. The explicit size lets a NUL byte through.
void plotq_write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

PlotqExit plotq_lost(const PlotqNode& node, const PlotqSession& s) {
  plotq_message("connection to the plot node " + node.shown + " lost: " + s.why());
  return PlotqExit::kUnreachable;
}

namespace {

using Exit = PlotqExit;

int code(Exit e) { return static_cast<int>(e); }

// ---- The node ----

// The node of the command line, else VKSY_PLOT_NODE (process environment,
// then the environment file), else this machine.
std::optional<PlotqNode> node_of(const PlotqArgs& args) {
  // Each source is tried only if the one before it is absent; a variable set to the empty string
  // counts as absent. Whatever text results goes through the same plotq_parse_node check.
  std::string text;
  if (args.node) {
    text = *args.node;
  } else if (const char* v = ENV_translate_variable("VKSY_PLOT_NODE"); v != nullptr && *v != '\0') {
    text = v;
  } else {
    char name[65];
    udnode_(name);
    // Terminates the buffer whatever udnode_ wrote. The loop below then keeps the leading run of
    // printing, non-blank bytes, so a name padded as "ABC   " gives n = 3 and the text "ABC".
    name[64] = '\0';
    std::size_t n = 0;
    while (n < 64 && name[n] > ' ' && name[n] < 0x7F) ++n;
    text.assign(name, n);
  }
  std::string why;
  auto node = plotq_parse_node(text, why);
  if (!node) plotq_message("VKSY_PLOT_NODE: " + why);
  return node;
}

// ---- Job changes ----

// Finds the job named: in its queue, or the first queue holding its id.
// Exit::kOk with job set, else the outcome already reported.
Exit find_job(PlotqSession& s, const PlotqNode& node, const PlotqJobRef& ref, const std::string& text,
              PlotqJob& job) {
  std::vector<std::string> names;
  // With a queue given, only that one is searched and the queue list is not fetched. Without one,
  // the queues are searched in the order the node lists them.
  if (!ref.queue.empty()) {
    names.push_back(ref.queue);
  } else {
    std::vector<PlotqQueue> queues;
    const int st = s.queues(queues);
    if (s.lost()) return plotq_lost(node, s);
    if (st != 0) {
      plotq_message(text + ": the queues could not be read (status " + std::to_string(st) + ")");
      return Exit::kFailed;
    }
    for (const PlotqQueue& q : queues) names.push_back(q.name);
  }
  for (const std::string& name : names) {
    std::vector<PlotqJob> found;
    const int st = s.jobs(name, ref.id, found);
    if (s.lost()) return plotq_lost(node, s);
    // Status -1 is an error only for a queue the user named. In a search over all queues it just
    // moves the search on to the next name.
    if (st == -1 && !ref.queue.empty()) {
      plotq_message(plotq_clean(text) + ": no queue " + plotq_clean(name) + " on the plot node " +
                    node.shown);
      return Exit::kFailed;
    }
    // The id is compared here even though it was passed to the call, so the first exact match
    // decides, whatever else the list holds.
    for (const PlotqJob& j : found) {
      if (j.record.job_id == ref.id) {
        job = j;
        return Exit::kOk;
      }
    }
  }
  plotq_message(plotq_clean(text) + ": no such job");
  return Exit::kFailed;
}

// A job that is not found or is refused does not stop the rest: the loop goes on and result keeps
// the worst outcome. With three operands of which the second is missing, the first and third are
// still changed and the exit status is kFailed. A lost connection returns at once, since the
// remaining operands need the same session.
Exit run_change(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  Exit result = Exit::kOk;
  for (const std::string& text : args.operands) {
    // The optional is dereferenced without a check, so each operand must already be a text
    // plotq_parse_job accepts.
    const PlotqJobRef ref = *plotq_parse_job(text);
    PlotqJob job;
    if (Exit e = find_job(s, node, ref, text, job); e != Exit::kOk) {
      if (e == Exit::kUnreachable) return e;
      result = plotq_worse(result, e);
      continue;
    }
    // Built from the job that was found, so messages show its queue even when the user typed only
    // an id.
    const std::string name = plotq_clean(job.queue) + "-" + std::to_string(job.record.job_id);
    int st = 0;
    std::string refused;
    if (args.command == PlotqCommand::kCancel) {
      st = s.cancel(job);
      // The refusal text is prepared before the status is judged and is printed only when st is
      // negative. Status -2 has its own text because there the job is already being plotted.
      refused = st == -2 ? "the job is being plotted; only an operator can stop it"
                         : "the plot node refused to delete it (only the job's owner may cancel it)";
    } else {
      st = s.set_released(job, args.command == PlotqCommand::kRelease);
      refused = std::string("the plot node refused to ") +
                (args.command == PlotqCommand::kRelease ? "release" : "hold") +
                " it (only the job's owner may change it)";
    }
    if (s.lost()) return plotq_lost(node, s);
    if (st < 0) {
      plotq_message(name + ": " + refused);
      result = plotq_worse(result, Exit::kFailed);
    }
  }
  return result;
}

// ---- Submit ----

// The job name a file gets by default: its last path component, cut to the
// field at a character boundary, control bytes as '?'.
std::string default_name(const std::string& path) {
  if (path == "-") return "stdin";
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (const auto slash = base.rfind('/'); slash != std::string::npos && base.size() > 1)
    base.erase(0, slash + 1);
  // base is longer than the limit here, so base[n] is a valid index. Bytes of the form 10xxxxxx
  // continue a UTF-8 character; while the first byte to be cut off is one of them, n steps back,
  // so a two-byte character straddling the limit is dropped whole.
  if (base.size() > kPlotqNameMax) {
    std::size_t n = kPlotqNameMax;
    while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
    base.resize(n);
  }
  return plotq_clean(base);
}

// Fills a fixed-width record field: with N = 4, "ab" becomes a, b and two NULs, and "abcdef"
// becomes "abcd". A text of N bytes or more leaves no terminating NUL, so the field must be read
// by its width.
template <std::size_t N>
void put(std::array<char, N>& field, const std::string& text) {
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

// fault says at which step the transfer failed, and st is read in the light of it: -1 with a saved
// errno is a read error under PQ_XFER_LOCAL_READ, while -2 to -4 have their meanings only under
// PQ_XFER_SUBMIT.
std::string submit_failure(PqTransferFault fault, int st, const PlotqFileBlocks& source,
                           const std::string& queue) {
  switch (fault) {
    case PQ_XFER_LOCAL_READ:
      return st == -1 && source.error() != 0 ? std::strerror(source.error())
                                             : "the file is empty; nothing was submitted";
    case PQ_XFER_NOT_PLOT:
      return "not a generic plot file (its first byte is none of F3, 01, E2 hexadecimal)";
    case PQ_XFER_CREATE:
      return "the plot node could not create a job file in queue " + plotq_clean(queue);
    case PQ_XFER_REMOTE_WRITE:
      return "the plot node refused the file's data: its spool is full (the spool quota or its disk)";
    case PQ_XFER_REMOTE_CLOSE:
      return "the plot node could not keep the job file: its spool is full";
    case PQ_XFER_SUBMIT:
      switch (st) {
        case -2:
          return "queue " + plotq_clean(queue) + " is closed: it takes no new jobs";
        case -3:
          return "the plot node holds 9999 jobs, the most it takes";
        case -4:
          return "the plot node could not store the job: its spool is full (disk full)";
        default:
          return "the plot node refused the job (status " + std::to_string(st) + ")";
      }
    default:
      return "the job could not be submitted (status " + std::to_string(st) + ")";
  }
}

// The console's progress line while standard error is a terminal, told the
// size of the file being sent through size; uninstalled when it goes.
class SubmitProgress {
 public:
  // The observer is a global hook holding a raw pointer to line_. The destructor clears the hook
  // before the member is destroyed, and neither step happens when there is no progress line.
  explicit SubmitProgress(const unsigned long long* size) : line_(open(size)) {
    if (line_) xvPQI_set_transfer_observer(line_.get());
  }
  ~SubmitProgress() {
    if (line_) xvPQI_set_transfer_observer(nullptr);
  }
  SubmitProgress(const SubmitProgress&) = delete;
  SubmitProgress& operator=(const SubmitProgress&) = delete;

 private:
  static std::unique_ptr<QadTransferProgress> open(const unsigned long long* size);
  std::unique_ptr<QadTransferProgress> line_;
};

std::unique_ptr<QadTransferProgress> SubmitProgress::open(const unsigned long long* size) {
  if (!::isatty(STDERR_FILENO)) return nullptr;
  winsize ws{};
  // Falls back to 80 columns when the terminal does not tell its width or reports 0.
  const int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // The size callback reads *size at each call instead of capturing its value, so the line follows
  // the changes that SubmitFeed::answering makes from file to file.
  auto progress = std::make_unique<QadTransferProgress>(
      [](std::string_view t) {
        std::fwrite(t.data(), 1, t.size(), stderr);
        std::fflush(stderr);
      },
      [] { return std::chrono::steady_clock::now(); }, [size](std::string_view) { return *size; }, columns);
  return progress;
}

// The files of a submit as the jobs of one pipelined upload, each reported
// in its turn: its QUEUE-ID, or why it was not submitted.
class SubmitFeed final : public PqUploadFeed {
 public:
  // Keeps references only, so all four arguments must outlive the feed. size is the variable the
  // progress line reads.
  SubmitFeed(const PlotqArgs& args, PlotqSession& s, const std::string& queue, unsigned long long& size)
      : args_(args), session_(s), queue_(queue), size_(size) {}

  bool next(PqUploadJob& job) override {
    if (next_ == args_.operands.size()) return false;
    const std::string& path = args_.operands[next_++];
    // Held on the heap because job.source points into it: the File keeps its address when the
    // pointer moves into the deque and when earlier files are popped.
    auto f = std::make_unique<File>();
    f->shown = path == "-" ? "standard input" : plotq_clean(path);
    f->open_error = f->source.open(path);
    // A file that fails to open is still returned as a job, with no source. That keeps the job
    // numbers in step with files_, and done reports the saved open_error in the file's turn.
    job.source = f->open_error == 0 ? &f->source : nullptr;
    job.name = f->shown;
    job.queue = queue_;
    put(job.job.job_name, args_.name ? *args_.name : default_name(path));
    put(job.job.comment, args_.comment ? *args_.comment : std::string());
    job.job.media = args_.media;
    job.job.priority = args_.priority;
    job.job.copies = args_.copies;
    job.job.released = args_.hold ? 0 : 1;
    job.check_plot = true;
    // Standard input or a pipe may keep the reader waiting: the jobs before
    // it are answered (and reported) first.
    job.alone = f->open_error == 0 && !f->source.regular();
    files_.push_back(std::move(f));
    return true;
  }
  void answering(int n) override { size_ = file(n).source.size(); }
  bool done(int n, int status, PqTransferFault fault) override {
    // Refers to the front of the deque when jobs are told on in order, so f must not be used after
    // the pop_front below.
    const File& f = file(n);
    bool go_on = true;
    if (fault == PQ_XFER_LOCAL_OPEN && f.open_error != 0) {
      plotq_message(f.shown + ": " + std::strerror(f.open_error));
      result_ = plotq_worse(result_, Exit::kFailed);
    } else if (status >= 0) {
      std::printf("%s-%d\n", plotq_clean(queue_).c_str(), status);
      // Flushed per job, so a reader of a pipe gets each id as soon as it is known, not when the
      // whole upload ends.
      std::fflush(stdout);
    } else if (session_.outcome(status, fault); session_.lost()) {
      plotq_message(f.shown + ": not submitted");
      lost_ = true;
      // False tells the session to stop. The loss itself is reported once, by run_submit, which
      // checks lost().
      go_on = false;
    } else {
      plotq_message(f.shown + ": " + submit_failure(fault, status, f.source, queue_));
      result_ = plotq_worse(result_, Exit::kFailed);
    }
    // The pop and the count belong together: file(n) finds job n at index n - told_. With told_ =
    // 2, job 3 is files_[1]; skipping either step would match answers to the wrong file.
    files_.pop_front();
    ++told_;
    return go_on;
  }

  bool lost() const { return lost_; }
  Exit result() const { return result_; }

 private:
  struct File {
    std::string shown;
    PlotqFileBlocks source;
    int open_error = 0;
  };
  // Job n: the files from the first not yet told on are held.
  File& file(int n) { return *files_[static_cast<std::size_t>(n - told_)]; }

  const PlotqArgs& args_;
  PlotqSession& session_;
  const std::string& queue_;
  unsigned long long& size_;
  std::deque<std::unique_ptr<File>> files_;
  std::size_t next_ = 0;
  int told_ = 0;
  bool lost_ = false;
  Exit result_ = Exit::kOk;
};

Exit run_submit(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node) {
  PlotqQueue q;
  // The queue is checked before any file is opened, so a wrong or closed queue gives one message
  // instead of one per file.
  const int st = s.queue(*args.queue, q);
  if (s.lost()) return plotq_lost(node, s);
  if (st == -1 || st == -2) {
    plotq_message("no queue " + plotq_clean(*args.queue) + " on the plot node " + node.shown +
                  "; nothing was submitted");
    return Exit::kFailed;
  }
  if (st != 0) {
    plotq_message("queue " + plotq_clean(*args.queue) + " could not be read (status " + std::to_string(st) +
                  ")");
    return Exit::kFailed;
  }
  const std::string& queue = q.name;
  if (q.status.closed != 0) {
    plotq_message("queue " + plotq_clean(queue) + " is closed: it takes no new jobs; nothing was submitted");
    return Exit::kFailed;
  }
  // Declared before progress and feed, which both point to it. Destruction runs in reverse, so the
  // observer is uninstalled while size still exists.
  unsigned long long size = 0;
  const SubmitProgress progress(&size);
  SubmitFeed feed(args, s, queue, size);
  s.submit(feed);
  if (feed.lost()) return plotq_lost(node, s);
  return feed.result();
}

std::string_view activity(PlotqCommand c) {
  switch (c) {
    case PlotqCommand::kSubmit:
      return "plotq: Submitting Jobs.";
    case PlotqCommand::kCancel:
      return "plotq: Cancelling Jobs.";
    case PlotqCommand::kHold:
    case PlotqCommand::kRelease:
      return "plotq: Changing Jobs.";
    default:
      return "plotq: Listing Queues.";
  }
}

}  // namespace

int plotq_main(int argc, const char* const* argv) {
  PlotqArgs args;
  std::string why;
  if (!plotq_parse_args(argc, argv, args, why)) {
    plotq_message(why);
    std::fputs("Try 'plotq --help'.\n", stderr);
    return code(Exit::kUsage);
  }
  if (args.command == PlotqCommand::kHelp) {
    std::fputs(plotq_usage().c_str(), stdout);
    // Output is buffered, so a full disk or a closed pipe may show only at the flush; it then
    // gives exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.command == PlotqCommand::kVersion) {
    std::fputs(plotq_version().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The runtime's environment file is read here (VKSY_PLOT_NODE, VKSY_HTTP);
  // no system log is opened.
  SYS_init_basics();
  const auto node = node_of(args);
  if (!node) return code(Exit::kUsage);
  Exit result = Exit::kOk;
  {
    // The inner block ends the session before the final flush and the return.
    PlotqSession session;
    if (session.open(*node, activity(args.command)) != 0) {
      plotq_message("cannot reach the plot node " + node->shown + ": " + session.why());
      return code(Exit::kUnreachable);
    }
    switch (args.command) {
      case PlotqCommand::kSubmit:
        result = run_submit(args, session, *node);
        break;
      case PlotqCommand::kJobs:
        result = plotq_run_jobs(args, session, *node);
        break;
      case PlotqCommand::kQueues:
        result = plotq_run_queues(args, session, *node);
        break;
      case PlotqCommand::kStatus:
        result = plotq_run_status(session, *node);
        break;
      default:
        // Cancel, hold and release arrive here; run_change tells them apart by args.command.
        result = run_change(args, session, *node);
        break;
    }
  }
  // A failed flush means the listing or the job ids may not have reached the reader, so success
  // becomes kFailed. A result that is already worse is kept.
  if (std::fflush(stdout) != 0 && result == Exit::kOk) result = Exit::kFailed;
  return code(result);
}
