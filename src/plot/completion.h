// Completion at the command prompt: command words of the three forms and
// queue names after a command that takes one. A completed line is a line
// the operator could have typed with the same meaning.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a command word is followed by on the line.
enum class QadOperand { kNone, kQueueName, kJobCommand, kQueueCommand };

// A command word written out, the number of its leading characters the
// console compares, and what follows it.
struct QadWord {
  std::string spelled;
  int compared;
  QadOperand operand;
};

// The words of the three places a command word can stand: first on the
// line (the unprefixed form, the loop's own words and the two prefixes),
// after PLOT, after QMG.
struct QadWordTables {
  std::vector<QadWord> first;
  std::vector<QadWord> job;
  std::vector<QadWord> queue;
};

// The tables built from the dispatcher's and the command loop's own words,
// each written out in full.
const QadWordTables& qad_completion_words();

// The queue names of the node, or nothing when they could not be had.
using QadQueueNames = std::function<std::optional<std::vector<std::string>>()>;

// The completion of the word that ends at the cursor.
struct QadCompletion {
  std::size_t start = 0;             // where that word begins in the text before the cursor
  std::vector<std::string> matches;  // the words that fit, in the case the word was typed in
  std::string insert;                // what to add at the cursor (may be empty)
};

// Completes the last word of before_cursor (the line up to the cursor).
// A single match is inserted whole with a blank after it; several insert
// what they have in common. queue_names is called only where a queue name
// stands (the first operand of a command that takes one); when it gives
// nothing, nothing is completed.
QadCompletion qad_complete(std::string_view before_cursor, const QadWordTables& words,
                           const QadQueueNames& queue_names);
