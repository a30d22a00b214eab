// The console at a terminal: lines are read with line editing, history and
// completion, and handed to the console byte by byte as a typed line would
// be. Only when standard input and output are both terminals, TERM names a
// terminal other than "dumb" and VKSY_QADMIN_EDIT is not 0; otherwise the
// console's streams stay standard input and output untouched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plot/console_io.h"
#include "plot/history.h"

// Whose question a line answers.
enum class QadLineKind { kCommand, kDialogue };

// How a line read ended.
enum class QadReadEnd { kLine, kEndOfInput, kInterrupted };

// Reads one line at a terminal.
class QadLineReader {
 public:
  virtual ~QadLineReader() = default;
  // Shows prompt (what the console wrote on the current line) and reads one
  // line into line, without its newline. kInterrupted only for a command
  // line the operator abandoned with Ctrl-C. The command lines remembered
  // are offered as history at later command prompts.
  virtual QadReadEnd read(std::string_view prompt, QadLineKind kind, std::string& line) = 0;
  // A command line was kept in the history.
  virtual void remembered(std::string_view line) = 0;
};

// The console's sink and source at a terminal: output goes to standard
// output and its current line is remembered as the next read's prompt;
// input comes line by line from the reader. Command lines go into the
// history (saved after each); answers to the dialogues' questions do not.
class QadLineSource final : public qad_console::Sink, public qad_console::Source {
 public:
  QadLineSource(QadLineReader& reader, QadHistory& history);

  void write(std::string_view text) override;
  void flush() override;
  int get() override;
  void command_prompt() override { command_next_ = true; }

  // What was written after the last line end (at most kMaxPrompt bytes,
  // the last ones kept).
  const std::string& pending_prompt() const { return prompt_; }
  static constexpr std::size_t kMaxPrompt = 512;

 private:
  QadLineReader& reader_;
  QadHistory& history_;
  std::string prompt_;
  std::string line_;  // the line being handed out, newline included
  std::size_t at_ = 0;
  bool command_next_ = false;
  bool ended_ = false;
};

// The console at a terminal for the life of the object: libedit reads the
// lines, the history is loaded from and saved to its file, and the terminal
// is restored on every way out of the program.
class QadTerminal {
 public:
  // The terminal console when a person is at a terminal (see above), else
  // nothing. While it lives it is the console's sink and source.
  static std::unique_ptr<QadTerminal> open();
  ~QadTerminal();
  QadTerminal(const QadTerminal&) = delete;
  QadTerminal& operator=(const QadTerminal&) = delete;

  struct Parts;

 private:
  explicit QadTerminal(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};
