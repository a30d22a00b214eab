// qadmin's batch mode: the runner over the command loop's turn, the error
// sink on standard error, the answers to questions and the one rule that
// judges each command.
#include "plot/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/batch_json.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "syss/start/sys.h"

namespace {

// Thrown where a command asks a question batch mode does not answer;
// caught by the runner around the turn, so nothing more of the command runs.
struct Abandoned {};

const QadBatchOptions* g_options = nullptr;
std::string g_command;  // the command being run, as given

// Error messages on standard error, one line each: the console's framing
// (empty lines, the paging layer's trailing blank, leading blanks) dropped.
// Standard output is flushed before each line, so that both streams keep
// their order when they share a file.
class StderrSink final : public qad_console::Sink {
 public:
  void write(std::string_view text) override {
    for (const char c : text) {
      if (c == '\n') {
        emit();
      } else {
        line_ += c;
      }
    }
  }
  void flush() override {
    emit();
    std::fflush(stderr);
  }

 private:
  void emit() {
    const std::size_t first = line_.find_first_not_of(' ');
    if (first != std::string::npos) {
      const std::size_t last = line_.find_last_not_of(' ');
      std::fflush(stdout);
      std::fwrite(line_.data() + first, 1, last - first + 1, stderr);
      std::fputc('\n', stderr);
    }
    line_.clear();
  }
  std::string line_;
};

// Holds standard output on a pipe while the connection is made, so that
// the announcement stays off it; take() gives back what was written (at
// most the pipe's capacity: the announcement is a few lines; a write
// beyond it fails instead of blocking).
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(pipe_[1], STDOUT_FILENO) < 0) restore();
  }
  ~StdoutCapture() { take(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string take() {
    restore();
    std::string text;
    if (pipe_[0] >= 0) {
      char buf[4096];
      for (ssize_t k; (k = read(pipe_[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(k));
      close(pipe_[0]);
      pipe_[0] = -1;
    }
    return text;
  }

 private:
  void restore() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (pipe_[1] >= 0) {
      close(pipe_[1]);
      pipe_[1] = -1;
    }
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// The transport's error registry holds the last failure; the runner empties
// it before each command and reads it afterwards.
void drain_transport_errors() {
  while (PQT_cpi_error(nullptr) != nullptr) {
  }
}

bool transport_lost() {
  bool lost = false;
  int error_class = 0;
  for (const char* text = PQT_cpi_error(&error_class); text != nullptr; text = PQT_cpi_error(&error_class)) {
    if (error_class == 3 || std::strcmp(text, "Receive error") == 0 || std::strcmp(text, "Send error") == 0 ||
        std::strcmp(text, "Cannot connect to host") == 0) {
      lost = true;
    }
  }
  return lost;
}

void error_line(std::string_view text) {
  const qad_console::ErrorText error;
  qad_console::write("qadmin: ");
  qad_console::write(text);
  qad_console::put('\n');
}

// "QDEL Q1" as the command was given, for messages.
std::string quoted_command() { return "\"" + g_command + "\""; }

// Reads one command line from standard input (a script's CR before the
// line feed dropped). false at end of input; too_long when it held more than
// 132 characters (the rest was read).
bool read_command(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int ch = qad_console::get();
  if (ch == -1) return false;
  std::size_t length = 0;
  for (; ch != -1 && ch != '\n'; ch = qad_console::get()) {
    ++length;
    if (line.size() <= static_cast<std::size_t>(kQadLineWidth)) line += static_cast<char>(ch);
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
    --length;
  }
  too_long = length > static_cast<std::size_t>(kQadLineWidth);
  if (too_long) line.resize(kQadLineWidth);
  return true;
}

struct Ran {
  QadOutcome outcome;
  QadTurnEnd end;
};

// Runs one command; returns its outcome and how its turn ended.
Ran run_one(const std::string& command, char* prompt) {
  g_command = command;
  char raw[kQadLineWidth];
  std::memset(raw, ' ', sizeof raw);
  // A blank-filled field, as the console's line reader leaves it.
  std::copy_n(command.data(), std::min(command.size(), sizeof raw), raw);

  drain_transport_errors();
  const unsigned long before = qad_console::error_count();
  QadJsonCommand json;
  QadCommandFacts facts{QadTurnEnd::kDone, 0, 0, false, false};
  try {
    const QadTurn turn = qad_turn(raw, prompt);
    facts.end = turn.end;
    facts.status = turn.status;
  } catch (const Abandoned&) {
    facts.abandoned = true;
  }
  facts.errors = qad_console::error_count() - before;
  facts.transport_lost = transport_lost();
  const QadOutcome outcome = qad_command_outcome(facts);
  // A failure the command itself left without a word (the forms whose
  // operand errors the dispatcher does not report) still gets one.
  if (outcome != QadOutcome::kSucceeded && facts.errors == 0 && !facts.abandoned) {
    error_line(quoted_command() + " failed (status " + std::to_string(facts.status) + ")");
  }
  // The command's own messages do not say why the run ends here.
  if (outcome == QadOutcome::kLost && facts.end == QadTurnEnd::kDone) {
    error_line("the connection to the plot daemon was lost");
  }
  json.finish(outcome == QadOutcome::kSucceeded);
  qad_console::flush();
  return {outcome, facts.end};
}

bool ends_run(QadTurnEnd end) {
  return end == QadTurnEnd::kEndRun || end == QadTurnEnd::kTerminated || end == QadTurnEnd::kTermFailed ||
         end == QadTurnEnd::kTermNotResponding;
}

}  // namespace

QadOutcome qad_command_outcome(const QadCommandFacts& f) {
  switch (f.end) {
    case QadTurnEnd::kBlank:
    case QadTurnEnd::kEndRun:
    case QadTurnEnd::kTerminated:
      return QadOutcome::kSucceeded;
    case QadTurnEnd::kNotResponding:
    case QadTurnEnd::kNodeFailed:
    case QadTurnEnd::kTermFailed:
    case QadTurnEnd::kTermNotResponding:
      return QadOutcome::kLost;
    case QadTurnEnd::kDone:
      break;
  }
  const bool failed = f.errors > 0 || f.abandoned || f.status == -3 || f.status == -4;
  if (!failed) return QadOutcome::kSucceeded;
  return f.transport_lost ? QadOutcome::kLost : QadOutcome::kFailed;
}

bool qad_batch_active() { return g_options != nullptr; }

bool qad_batch_json() { return g_options != nullptr && g_options->json; }

QadAnswer qad_batch_confirm() {
  if (g_options == nullptr) return QadAnswer::kAsk;
  if (g_options->confirm != QadAnswer::kAsk) return g_options->confirm;
  error_line(quoted_command() + " asks for a confirmation; give --yes or --no (nothing was deleted)");
  throw Abandoned{};
}

void qad_batch_no_dialogue() {
  if (g_options == nullptr) return;
  error_line(quoted_command() + " asks questions at the console, which batch mode does not answer");
  throw Abandoned{};
}

void qad_batch_failure(std::string_view text) {
  if (g_options != nullptr) error_line(text);
}

int qad_batch_run(const QadBatchOptions& options) {
  g_options = &options;
  sys_ftn_init_main_();
  StderrSink err;
  qad_console::set_error_sink(&err);

  char prompt[kQadLineWidth + 1] = {};
  int status = 0;
  std::string announcement;
  {
    StdoutCapture capture;
    pqi_ftn_init_dmn_(prompt, status);
    announcement = capture.take();
  }
  prompt[kQadLineWidth] = '\0';
  if (status != 0) {
    {
      const qad_console::ErrorText error;
      qad_console::write(announcement);
      qad_console::write(status == -4 ? "\n*** ERROR, Unable To Connect With Plot Daemon\n"
                                        "    Client Revision No Longer Supported\n"
                                        "    QADMIN Update required.\n"
                                      : "*** ERROR, Unable To Initialize Plot Daemon\n");
    }
    qad_console::set_error_sink(nullptr);
    g_options = nullptr;
    return kQadExitUnreachable;
  }
  pqd_ftn_qad_logout_(status);
  qad_get_env_();

  int exit_status = kQadExitOk;
  std::size_t next = 0;
  for (;;) {
    std::string command;
    bool too_long = false;
    if (!options.commands.empty()) {
      if (next == options.commands.size()) break;
      command = options.commands[next++];
    } else if (!read_command(command, too_long)) {
      break;
    }
    Ran ran{QadOutcome::kFailed, QadTurnEnd::kDone};
    if (too_long) {
      g_command = command;
      error_line(quoted_command() + "... is longer than 132 characters; not run");
    } else {
      ran = run_one(command, prompt);
    }
    const QadOutcome outcome = ran.outcome;
    if (outcome == QadOutcome::kLost) {
      exit_status = kQadExitUnreachable;
      break;
    }
    if (outcome == QadOutcome::kFailed) {
      exit_status = kQadExitFailed;
      if (options.stop_on_error) break;
    }
    // BYE, QUIT, EXIT and TERM end the run as they end the console's.
    if (ends_run(ran.end)) break;
  }
  qad_console::flush();
  qad_console::set_error_sink(nullptr);
  g_options = nullptr;
  return exit_status;
}
