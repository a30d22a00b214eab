// qadmin's batch mode: commands from -c options or standard input, run one
// after another without banner, prompts or pager, error messages on
// standard error, confirmations answered by an option, and an exit status
// that says how the commands went.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plot/console.h"

// Exit statuses of a batch run (and 2 for a usage error of the options).
inline constexpr int kQadExitOk = 0;
inline constexpr int kQadExitFailed = 1;
inline constexpr int kQadExitUsage = 2;
inline constexpr int kQadExitUnreachable = 3;

// How batch mode answers a confirmation: kAsk when neither --yes nor --no
// was given (the command then fails instead of asking).
enum class QadAnswer { kAsk, kYes, kNo };

struct QadBatchOptions {
  std::vector<std::string> commands;  // -c, in order; empty: standard input
  QadAnswer confirm = QadAnswer::kAsk;
  bool json = false;           // --json: results as JSON documents
  bool stop_on_error = false;  // --stop-on-error
};

// Runs the batch: starts the runtime, connects without the announcement
// (written on standard error when the connection fails), runs every
// command and returns the exit status: kQadExitOk when every command
// succeeded, kQadExitFailed when one failed, kQadExitUnreachable when the
// node could not be reached or the connection was lost (no command runs
// after that).
int qad_batch_run(const QadBatchOptions& options);

// True while a batch run is in progress.
bool qad_batch_active();

// True while a batch run with --json is in progress.
bool qad_batch_json();

// The answer to a confirmation the current command is about to ask:
// kAsk outside batch mode (ask as usual), else kYes or kNo as the options
// say. Without either option it writes the error that the command asks
// for a confirmation and abandons the command (does not return).
QadAnswer qad_batch_confirm();

// Called where a command is about to ask a question that is not a
// confirmation (a dialogue, a menu, a file specification). Outside batch
// mode it returns; in batch mode it writes the error that the command
// asks questions and abandons the command (does not return).
void qad_batch_no_dialogue();

// A failure the console leaves silent (a request the daemon refused without
// a message of the catalogue). In batch mode an error message naming it
// ("qadmin: " and the text); nothing outside batch mode.
void qad_batch_failure(std::string_view text);

// What one command's run tells about it, and the rule that judges it.
enum class QadOutcome { kSucceeded, kFailed, kLost };
struct QadCommandFacts {
  QadTurnEnd end;
  int status;            // the turn's status (the dispatcher's for a command)
  unsigned long errors;  // error messages written while it ran
  bool abandoned;        // stopped at a question batch mode does not answer
  bool transport_lost;   // the transport recorded a lost connection meanwhile
};

// The one rule: a command failed when it wrote an error message, was
// abandoned at a question, or the dispatcher left -3 (prefix without
// sub-command) or -4 (not recognised, operand missing); a failed command
// whose connection was lost, a failed login before it and a failed node
// change mean the node is out of reach.
QadOutcome qad_command_outcome(const QadCommandFacts& facts);
