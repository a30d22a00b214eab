// The console's sink and source at a terminal: the current output line as
// the next prompt, whole lines from the reader handed out byte by byte, and
// the command lines kept in the history.
#include <cstdio>

#include "plot/line_editor.h"

QadLineSource::QadLineSource(QadLineReader& reader, QadHistory& history)
    : reader_(reader), history_(history) {}

void QadLineSource::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  const std::size_t end = text.find_last_of("\n\r");
  if (end != std::string_view::npos) {
    prompt_.assign(text.substr(end + 1));
  } else {
    prompt_.append(text);
  }
  if (prompt_.size() > kMaxPrompt) prompt_.erase(0, prompt_.size() - kMaxPrompt);
}

void QadLineSource::flush() { std::fflush(stdout); }

int QadLineSource::get() {
  if (at_ < line_.size()) return static_cast<unsigned char>(line_[at_++]);
  if (ended_) return -1;
  std::fflush(stdout);
  const QadLineKind kind = command_next_ ? QadLineKind::kCommand : QadLineKind::kDialogue;
  command_next_ = false;
  std::string line;
  QadReadEnd end;
  // Ctrl-C at the command prompt drops the line and asks again.
  while ((end = reader_.read(prompt_, kind, line)) == QadReadEnd::kInterrupted) line.clear();
  if (end == QadReadEnd::kEndOfInput) {
    ended_ = true;
    return -1;
  }
  if (kind == QadLineKind::kCommand && history_.add(line)) {
    history_.save();  // a history that cannot be written is skipped without a word
    reader_.remembered(line);
  }
  // The reader ended the line on the terminal.
  prompt_.clear();
  line_ = std::move(line);
  line_ += '\n';
  at_ = 0;
  return static_cast<unsigned char>(line_[at_++]);
}
