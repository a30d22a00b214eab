// Argument module: the command line split into words at start-up, the
// program name and the non-switch arguments.
#include "syss/shar/args.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "syss/error/error.h"
#include "syss/sm/sm.h"

namespace {

// The limit applies to the joined text, program name and blanks included, not to a single word.
constexpr std::size_t kCountLimit = 255;  // words are counted within this many characters
constexpr char kSwitch = '-';

const ERROR_table_entry kArgErrors[] = {
    {ARG_ERR_SWITCH_NOT_FOUND, "Switch not found on command line"},
    {ARG_ERR_BUFFER_TOO_SMALL, "The buffer given is too small for the value on the command line"},
    {ARG_ERR_ARGUMENT_NOT_FOUND, "Argument not found on command line"},
    {0, nullptr},
};

// Kept apart from the text so that a command line set to nothing is still used instead of
// /proc/self/cmdline.
bool g_have_command_line = false;
std::string g_command_line;
bool g_ftn_started = false;
bool g_started = false;
// The words live in persistent storage and are not freed here, so pointers handed out,
// g_program_name among them, stay valid.
std::vector<const char*> g_words;
const char* g_program_name = "unknown";

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// The words of text, at most limit of them (all when limit < 0).
std::vector<std::string_view> split_words(std::string_view text, long limit) {
  std::vector<std::string_view> words;
  std::size_t k = 0;
  while (k < text.size() && (limit < 0 || static_cast<long>(words.size()) < limit)) {
    while (k < text.size() && is_separator(text[k])) ++k;
    // Trailing separators end here; without this exit they would add an empty word.
    if (k >= text.size()) break;
    const std::size_t begin = k;
    while (k < text.size() && !is_separator(text[k])) ++k;
    words.push_back(text.substr(begin, k - begin));
  }
  return words;
}

// /proc/self/cmdline with its NUL separators turned into blanks.
std::string read_proc_cmdline() {
  std::string text;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Only NULs between arguments are left by now, and as blanks they separate words in split_words.
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace

// Argument boundaries are lost in the join: "prog" and "a b" become "prog a b", which later splits
// into three words. A null argv or element ends the join.
void ARG_set_command_line(int argc, const char* const* argv) {
  g_command_line.clear();
  for (int k = 0; k < argc && argv != nullptr && argv[k] != nullptr; ++k) {
    if (k > 0) g_command_line += ' ';
    g_command_line += argv[k];
  }
  g_have_command_line = true;
}

void arg_ftn_init_module_() {
  if (g_ftn_started) return;
  g_ftn_started = true;
  const std::string text = g_have_command_line ? g_command_line : read_proc_cmdline();
  const std::string_view all(text);
  // Only the count comes from the first 255 characters. A word cut by that limit still counts, and
  // the second split runs over the full text, so it is kept whole; words starting later are
  // dropped.
  const long count = static_cast<long>(split_words(all.substr(0, kCountLimit), -1).size());
  const std::vector<std::string_view> words = split_words(all, count);

  // The views have no terminator of their own, so each word becomes a string first. The pointers
  // need to last only through the call, as ARG_init_module makes its own copies.
  std::vector<std::string> copies(words.begin(), words.end());
  std::vector<const char*> pointers;
  pointers.reserve(copies.size());
  for (const std::string& w : copies) pointers.push_back(w.c_str());
  ARG_init_module(static_cast<int32_t>(pointers.size()), pointers.data());
}

void ARG_init_module(int32_t count, const char* const* words) {
  // The first caller wins: words from a later call are ignored.
  if (g_started) return;
  g_started = true;
  ERROR_register_decoder_fn(1045000, 5000, ERROR_decode_in_table, kArgErrors);
  for (int32_t k = 0; k < count && words != nullptr; ++k) {
    const char* w = words[k] != nullptr ? words[k] : "";
    const std::size_t n = std::strlen(w);
    char* copy = static_cast<char*>(SM_alloc_persistent(static_cast<int>(n + 1)));
    // Stopping keeps the words already stored in sequence; skipping one would renumber those after
    // it.
    if (copy == nullptr) break;
    std::memcpy(copy, w, n + 1);
    g_words.push_back(copy);
  }
  if (!g_words.empty()) {
    const char* slash = std::strrchr(g_words[0], '/');
    g_program_name = slash != nullptr ? slash + 1 : g_words[0];
  }
}

const char* ARG_get_argument(int32_t n) {
  if (n < 0) return nullptr;
  int32_t seen = 0;
  for (const char* w : g_words) {
    if (w[0] == kSwitch) continue;
    // Switches do not advance the count: with "prog -v in out", n = 1 gives "in". An empty word
    // does count.
    if (seen++ == n) return w;
  }
  return nullptr;
}

const char* ARG_get_program_name() { return g_program_name; }

int32_t ARG_ask_word_count() { return static_cast<int32_t>(g_words.size()); }
