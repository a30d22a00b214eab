// Command history of the console at a terminal: the lines typed at the
// command prompt, bounded, kept across runs in a file only the user can read.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

class QadHistory {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxLineLength = 1024;  // longer lines are not kept
  static constexpr std::size_t kMaxFileSize = kMaxLines * (kMaxLineLength + 1);
  static constexpr const char kFileName[] = "history";

  // A history kept in folder dir (the file dir/history); an empty dir keeps
  // the history in memory only.
  explicit QadHistory(std::string dir) : dir_(std::move(dir)) {}

  // The folder of the history file: $XDG_STATE_HOME/qadmin when that is an
  // absolute path, else $HOME/.local/state/qadmin; empty when neither
  // variable gives one.
  static std::string default_dir();

  // Replaces the lines in memory by the last kMaxLines lines of the file.
  // Returns false (lines left empty) when the file is missing, unreadable,
  // larger than kMaxFileSize, not a regular file of this user, or reached
  // through a symbolic link (the file or the folder).
  bool load();

  // Appends a line; a blank line, a line longer than kMaxLineLength, a line
  // holding a newline or NUL, and a repeat of the last line are not kept.
  // The oldest line goes once kMaxLines are held. Returns true when kept.
  bool add(std::string_view line);

  // Writes the lines to the file with mode 0600 through a temporary file in
  // the same folder renamed over it; creates the folder (mode 0700, parents
  // as needed). Returns false, leaving the file as it was, when the folder
  // or the file is a symbolic link or not this user's, or a write fails.
  bool save() const;

  const std::deque<std::string>& lines() const { return lines_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::deque<std::string> lines_;
};
