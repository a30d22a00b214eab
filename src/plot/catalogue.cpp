// The numbered message catalogue of the command routines and the message
// line writer with its "(CALLED FROM PQnnn)" marker.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "plot/console_io.h"
#include "plot/plot.h"
#include "plot/safe_text.h"
#include "syss/shar/charfield.h"

namespace {

// Queue names are handled as 16 characters padded with blanks, with no NUL needed at the end.
constexpr int kNameWidth = 16;
constexpr int kMessageWidth = 80;
// Width of a message that begins with a queue name. The result buffer needs one character more for
// the closing NUL.
constexpr int kPrefixedWidth = 74;

// How a catalogue number is written.
enum class Kind { kPlain, kMarked, kNamed, kSilent };

// The kind decides in pqerr_ whether the text goes out as it stands, with the caller's number,
// behind a queue name, or not at all.
struct Message {
  const char* text;
  Kind kind;
};

// Numbers 1 to 41; message 99 stands apart.
constexpr Message kCatalogue[] = {
    {"There are no queues on the plot node!", Kind::kMarked},
    {"is not defined as a queue on the plot node!", Kind::kNamed},
    {"Error occurred while accessing the plot.queues file!", Kind::kPlain},
    {"No jobs were found that match the next job template!", Kind::kPlain},
    {"Job was not found!", Kind::kPlain},
    {"Error - The from and to plot queues must be different.", Kind::kPlain},
    {"An active job cannot be moved!", Kind::kPlain},
    {"Error - Job cannot be added to the queue.", Kind::kPlain},
    {"Has been deleted.", Kind::kNamed},
    {"Already exists as a queue!", Kind::kNamed},
    {"Illegal tape density selected!  Reenter - ", Kind::kPlain},
    {"Adding plot queue would exceed limit of system!", Kind::kPlain},
    {"Error accessing config.vk via logical name!", Kind::kPlain},
    {"Plot queue not down!", Kind::kPlain},
    {"Error - All plot queues must be down!", Kind::kPlain},
    {"Error opening original queue file!", Kind::kPlain},
    {"Active - Modifications not allowed!", Kind::kNamed},
    {"", Kind::kSilent},
    {"File does not exist!", Kind::kPlain},
    {"Full pathname is required!", Kind::kPlain},
    {"Command requires parameter(s)!", Kind::kPlain},
    {"Second queue name required!", Kind::kPlain},
    {"Command requires a queuename!", Kind::kPlain},
    {"File spec is greater than 132 characters!", Kind::kPlain},
    {"Could not create output file!", Kind::kPlain},
    {"Could not open output file!", Kind::kPlain},
    {"Could not write to output file!", Kind::kPlain},
    {"Cannot save active job!", Kind::kPlain},
    {"Error while raising the despooler!", Kind::kPlain},
    {"The despooler is already started!", Kind::kPlain},
    {"contains invalid queue information!", Kind::kNamed},
    {"Error while reading user file!", Kind::kPlain},
    {"User file is not a V10 generic plot file!", Kind::kPlain},
    {"Output File already exists!", Kind::kPlain},
    {"An active job cannot be deleted!", Kind::kPlain},
    {"Queue is busy!", Kind::kPlain},
    {"Queue is closed, job cannot be added to the queue!", Kind::kPlain},
    {"Error while reading generic plot file! ", Kind::kPlain},
    {"Error - Job cannot be copied to the other queue!", Kind::kPlain},
    {"Remote copy has not been implemented, use SAVE and ADD!", Kind::kPlain},
    {"", Kind::kSilent},
};
// Taken from the table, so the range check in pqerr_ follows when an entry is added at the end.
// Entries must not be reordered, since callers pass their numbers.
constexpr int kCatalogueSize = static_cast<int>(std::size(kCatalogue));
constexpr const char* kNotRecognized = "Command not recognized!";

// Four leading NULs stand for no name, as does nullptr. A name of blanks counts as given, and at
// least four characters must be readable.
bool name_given(const char* name) {
  return name != nullptr && (name[0] != 0 || name[1] != 0 || name[2] != 0 || name[3] != 0);
}

}  // namespace

int pqerr_(const int& number, const char* queue_name, const int& caller) {
  // The catalogue holds the commands' user errors.
  const qad_console::ErrorText error;
  const int none = 0;
  // Number 99 is handled before the range check, which would otherwise turn it into message 1.
  if (number == 99) return pqer1_(CountedString(kNotRecognized), none);
  // A number outside 1 to 41 is written as message 1 and so gets the marker with the caller's
  // number as well.
  const int index = number >= 1 && number <= kCatalogueSize ? number : 1;
  const Message& m = kCatalogue[index - 1];
  switch (m.kind) {
    case Kind::kMarked:
      return pqer1_(CountedString(m.text), caller);
    case Kind::kNamed:
      // These texts are only half a sentence, such as "Has been deleted.", so without a name
      // nothing is written at all.
      if (name_given(queue_name)) {
        CountedString text;
        pq695_(queue_name, CountedString(m.text), text);
        pqer1_(text, none);
      }
      return 0;
    case Kind::kSilent:
      return 0;
    case Kind::kPlain:
      break;
  }
  return pqer1_(CountedString(m.text), none);
}

int pqer1_(const CountedString& message, const int& caller) {
  char line[kMessageWidth];
  std::memset(line, ' ', sizeof line);
  const auto text = message.view();
  int length = static_cast<int>(std::min<std::size_t>(text.size(), kMessageWidth));
  std::memcpy(line, text.data(), static_cast<std::size_t>(length));
  // Caller 0 means no marker; pqerr_ passes it for every message except those of kind kMarked.
  if (caller != 0) {
    char digits[8];
    xlis_(caller, digits);
    char marker[] = "(CALLED FROM PQ   ) ";
    // The three blanks after "PQ" start at offset 15 and take the last three of the eight
    // characters from xlis_, so 616 gives "PQ616".
    std::memcpy(marker + 15, digits + 5, 3);
    // The marker follows the text after one blank and is cut at column 80. A text of 37 characters
    // leaves room for all 20; one of 70 leaves 9, and one of 80 none.
    const int room = std::max(0, std::min(20, kMessageWidth - (length + 1)));
    std::memcpy(line + std::min(length + 1, kMessageWidth), marker, static_cast<std::size_t>(room));
    // The 20 added are the separating blank and the 19 characters up to the closing parenthesis;
    // the marker's own last blank is not counted. For 37 characters the length becomes 57.
    length = std::min(length + 20, kMessageWidth);
  }
  pq609_(length, line, 1, 2);
  return 0;
}

// Joins name and message with one blank between them: "PLOTA" and "Has been deleted." give 5 + 1 +
// 17 = 23 characters.
void pq695_(const char* queue_name, const CountedString& message, CountedString& result) {
  std::memset(result.text, ' ', kPrefixedWidth);
  int n = 0;
  pq697_(queue_name, n);
  std::memcpy(result.text, queue_name, static_cast<std::size_t>(n));
  qad_make_safe(result.text, static_cast<std::size_t>(n));  // the name may be one the daemon listed
  const auto text = message.view();
  // A name has at most 16 characters, so at least 57 remain for the message; a longer one is cut,
  // and the length never exceeds 74.
  const int room = kPrefixedWidth - n - 1;
  const int copied = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(room)));
  std::memcpy(result.text + n + 1, text.data(), static_cast<std::size_t>(copied));
  result.len = n + 1 + copied;
  result.text[result.len] = '\0';
}

// Counts back from the last of the 16 characters over trailing blanks, so blanks inside a name
// stay part of it. A name of blanks gives 0.
void pq697_(const char* queue_name, int& length) {
  int n = kNameWidth;
  while (n >= 1 && queue_name[n - 1] == ' ') --n;
  length = n;
}
