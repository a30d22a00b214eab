// Expected console text of qadmin, as the paging layer writes it: line ends,
// framed messages, field prompts and column-placed listing rows.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace vktest::text {

// The paging layer's line end: a blank, then a newline.
inline const std::string E = " \n";

// A paged line: the text and a line end.
inline std::string line(const std::string& text) { return text + E; }

// A catalogue message or check message: one line end before, two after.
inline std::string check(const std::string& text) { return E + text + E + E + E; }

// A field prompt of the dialogues.
inline std::string prompt(const std::string& label) { return E + "Enter " + label + E; }

// The paging question.
inline const std::string kQuestion = "\n\nCONTINUE PAGING?  (Y/N/Q)  ";

// A line written directly (not paged): empty line, the text, two empty lines.
inline std::string direct(const std::string& text) { return "\n" + text + "\n\n\n"; }

// The command prompt of a node.
inline std::string qad_prompt(const std::string& node) { return "QAD_" + node + "-*>"; }

// A line made of texts at 1-based columns, blank-padded to width, with the
// paging layer's line end.
inline std::string cols(std::initializer_list<std::pair<int, std::string>> parts, std::size_t width = 0) {
  std::string s;
  for (const auto& [col, text] : parts) {
    if (s.size() < static_cast<std::size_t>(col - 1)) s.resize(static_cast<std::size_t>(col - 1), ' ');
    s.replace(static_cast<std::size_t>(col - 1), text.size(), text);
  }
  if (s.size() < width) s.resize(width, ' ');
  return s + E;
}

// A listing row: the listings write their 78-column buffer whole.
inline std::string row(std::initializer_list<std::pair<int, std::string>> parts) { return cols(parts, 78); }

// A users display row: node, kind and activity in their columns, 78 wide.
inline std::string user_row(const std::string& node, const std::string& kind, const std::string& activity) {
  std::string row = "    " + node.substr(0, 16);
  row.resize(23, ' ');
  row += kind;
  row.resize(36, ' ');
  row += activity;
  row.resize(78, ' ');
  return row + E;
}

}  // namespace vktest::text
