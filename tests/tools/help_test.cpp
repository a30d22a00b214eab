// Help compiler and browser round trips: sources compiled to a library file,
// browsed with scripted answers, output compared line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "helpc.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace {

// The file channels the browser reads through take their storage from the
// storage manager, which the program starts before any command.
class RuntimeStarted : public ::testing::Environment {
 public:
  void SetUp() override {
    ERROR_init_module_no_log_file();
    SM_init_module();
  }
};
const auto* const g_runtime = ::testing::AddGlobalTestEnvironment(new RuntimeStarted);

std::vector<std::string> g_out;
std::deque<std::string> g_answers;

void out_line(const CountedString& line) { g_out.push_back(line.str()); }
void in_line(const CountedString& prompt, CountedString& answer) {
  g_out.push_back("<" + prompt.str() + ">");
  std::string a;
  if (!g_answers.empty()) {
    a = g_answers.front();
    g_answers.pop_front();
  }
  while (!a.empty() && a.back() == ' ') a.pop_back();
  answer.assign(a);
}

const char* kSource =
    "The plot queue manager.\n"
    "1 BR\\IEF\n"
    "  Lists jobs briefly.\n"
    "2 OP\\TIONS\n"
    "  Options text.\n"
    "2 OU\\TPUT\n"
    "  Output text.\n"
    "1 BY\\E\n"
    "  Ends the run.\n"
    "1 PRO\\FILE\n"
    "  Shows profiles.\n";

class HelpBrowse : public ::testing::Test {
 protected:
  void compile(const std::string& source, helpc::Options options = {}) {
    helpc::Result r = helpc::compile(source, options);
    ASSERT_TRUE(r.ok) << r.error_line << ": " << r.error;
    lib_ = dir_.file("help.hlp");
    vktest::write_file(lib_, std::string(r.library.begin(), r.library.end()));
    int32_t st = 0;
    cuh100_(CountedString(lib_), st);
    ASSERT_EQ(st, 0);
  }
  void TearDown() override {
    int32_t st = 0;
    cuh110_(st);
    g_out.clear();
    g_answers.clear();
  }
  int32_t browse(const std::string& request, std::deque<std::string> answers) {
    g_out.clear();
    g_answers = std::move(answers);
    int32_t st = 0;
    cuh190_(CountedString(request), out_line, in_line, st);
    return st;
  }
  vktest::ScopedTempDir dir_;
  std::string lib_;
};

TEST_F(HelpBrowse, TopLevelTextListAndPrompt) {
  compile(kSource);
  EXPECT_EQ(browse("", {""}), 1);
  std::vector<std::string> want = {
      "The plot queue manager.",          " ", " ",        "Additional information on:", " ",
      " BRIEF       BYE         PROFILE", " ", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, UniqueTopicShowsSubTopicsAndClimbsOnEmptyAnswers) {
  compile(kSource);
  EXPECT_EQ(browse("BRIEF ", {"", ""}), 1);
  std::vector<std::string> want = {
      "  Lists jobs briefly.", " ",        " ", "Additional information on:", " ", " OPTIONS     OUTPUT", " ",
      "<BRIEF sub-topic? >",   "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, AmbiguousAbbreviationShowsEveryMatch) {
  compile(kSource);
  EXPECT_EQ(browse("B", {""}), 1);
  std::vector<std::string> want = {"  Lists jobs briefly.", " ", "  Ends the run.", " ", "<Topic? >"};
  EXPECT_EQ(g_out, want);

  EXPECT_EQ(browse("BRIEF O", {"", ""}), 1);
  want = {"  Options text.", " ", "  Output text.", " ", "<BRIEF sub-topic? >", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, LeafTopicReturnsToParentPrompt) {
  compile(kSource);
  EXPECT_EQ(browse("bri opt", {"", ""}), 1);
  std::vector<std::string> want = {"  Options text.", " ", "<BRIEF sub-topic? >", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, AnswersAtThePrompt) {
  compile(kSource);
  // "?" shows the current topic again; "*" every topic of the level; a
  // lower-case answer matches.
  EXPECT_EQ(browse("", {"?", "*", "pro", ""}), 1);
  std::vector<std::string> want = {"The plot queue manager.",
                                   " ",
                                   " ",
                                   "Additional information on:",
                                   " ",
                                   " BRIEF       BYE         PROFILE",
                                   " ",
                                   "<Topic? >",
                                   "The plot queue manager.",
                                   " ",
                                   " ",
                                   "Additional information on:",
                                   " ",
                                   " BRIEF       BYE         PROFILE",
                                   " ",
                                   "<Topic? >",
                                   "  Lists jobs briefly.",
                                   " ",
                                   "  Ends the run.",
                                   " ",
                                   "  Shows profiles.",
                                   " ",
                                   "<Topic? >",
                                   "  Shows profiles.",
                                   " ",
                                   "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HelpBrowse, NoMatchAndInvalidKeys) {
  compile(kSource);
  const std::string longword(33, 'X');
  struct Case {
    std::string request, line;
  } cases[] = {
      {"ZZZ", "No help available for ZZZ "},
      {longword, "Invalid key " + longword},
      {"\"BRIEF", "Invalid key \"BRIEF"},
      {"A B C D E F G H I", "Invalid key A B C D E F G H I"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browse(c.request, {""}), 1) << c.request;
    ASSERT_GE(g_out.size(), 3u) << c.request;
    EXPECT_EQ(g_out[0], " ") << c.request;
    EXPECT_EQ(g_out[1], c.line) << c.request;
    EXPECT_EQ(g_out[2], " ") << c.request;
    EXPECT_EQ(g_out[4], "Additional information on:") << c.request;
    EXPECT_EQ(g_out.back(), "<Topic? >") << c.request;
  }
}

TEST_F(HelpBrowse, QuotedWordsAndSubBlockLayouts) {
  for (auto [e, t] : {std::pair{1, 1}, {2, 4}, {4, 2}}) {
    compile(kSource, {e, t});
    EXPECT_EQ(browse("\"BRIEF\" \"OU\"", {"", ""}), 1);
    ASSERT_FALSE(g_out.empty());
    EXPECT_EQ(g_out[0], "  Output text.") << e << "," << t;
    int32_t st = 0;
    cuh110_(st);
  }
}

TEST_F(HelpBrowse, LongTextsAndManyTopicsSpanSubBlocks) {
  std::string src = "Root.\n";
  for (int i = 0; i < 40; ++i) {
    src += "1 T" + std::to_string(i) + "\\X\n";
    for (int j = 0; j < 30; ++j) src += "  line " + std::to_string(j) + std::string(100, '.') + "\n";
  }
  compile(src, {2, 2});
  EXPECT_EQ(browse("T39X", {""}), 1);
  ASSERT_GT(g_out.size(), 30u);
  EXPECT_EQ(g_out[29], "  line 29" + std::string(100, '.'));
}

// The product's own help source: its top-level display fits one help page,
// and each command's usual abbreviation finds that command's topic alone.
TEST_F(HelpBrowse, ProductHelpAbbreviationsAreUnique) {
  compile(vktest::read_file(std::string(VK_SOURCE_DIR) + "/tools/help/qadmin.help"));
  EXPECT_EQ(browse("", {""}), 1);
  EXPECT_LE(g_out.size() - 1, 21u);  // before "Topic? ", without "Press RETURN"
  const std::pair<const char*, const char*> words[] = {
      {"ADD", "ADD"},   {"ALL", "ALL"},    {"BRI", "BRIEF"}, {"BY", "BYE"},     {"COP", "COPY"},
      {"CP", "CP"},     {"DEL", "DELETE"}, {"DOWN", "DOWN"}, {"EOJ", "EOJ"},    {"EOP", "EOP"},
      {"EX", "EXIT"},   {"FUL", "FULL"},   {"HEL", "HELP"},  {"MOD", "MODIFY"}, {"MOV", "MOVE"},
      {"MSET", "MSET"}, {"NODE", "NODE"},  {"PAG", "PAGE"},  {"PLO", "PLOT"},   {"PRO", "PROFILE"},
      {"QADD", "QADD"}, {"QDEL", "QDEL"},  {"QMG", "QMG"},   {"QMOD", "QMOD"},  {"QU", "QUIT"},
      {"RES", "RESET"}, {"SAV", "SAVE"},   {"STA", "START"}, {"STO", "STOP"},   {"TE", "TERM"},
      {"USER", "USER"},
  };
  for (const auto& [abbr, full] : words) {
    browse(full, {"", ""});
    const std::vector<std::string> whole = g_out;
    ASSERT_GE(whole.size(), 2u) << full;
    EXPECT_NE(whole[0], " ") << full << " has no text";
    EXPECT_LE(whole.size() - 1, 21u) << full << " asks \"Press RETURN\"";
    browse(abbr, {"", ""});
    EXPECT_EQ(g_out, whole) << abbr;
  }
}

// Eight request words reach the deepest level; a word that would fall on
// level 9, from the command or from a prompt below the top, is invalid.
TEST_F(HelpBrowse, DeepestLevel) {
  compile("Root.\n1 \\A\n2 \\B\n3 \\C\n4 \\D\n5 \\E\n6 \\F\n7 \\G\nGee.\n8 \\H\nAitch.\n");
  const std::string seven = "<A B C D E F G sub-topic? >";
  struct Case {
    const char* request;
    std::deque<std::string> answers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a b c d e f g h", {"", "", "", "", "", "", "", ""}, {"Aitch.", " ", seven}},
      {"A B C D E F G H I",
       {""},
       {" ", "Invalid key A B C D E F G H I", " ", " ", "Additional information on:", " ", " A", " ",
        "<Topic? >"}},
      {"A B C D E F G",
       {"H X", ""},
       {"Gee.", " ", " ", "Additional information on:", " ", " H", " ", seven, " ", "Invalid key H X", " ",
        " ", "Additional information on:", " ", " H", " ", seven}},
  };
  for (const Case& c : cases) {
    browse(c.request, c.answers);
    std::vector<std::string> head(
        g_out.begin(), g_out.begin() + static_cast<std::ptrdiff_t>(std::min(g_out.size(), c.want.size())));
    EXPECT_EQ(head, c.want) << c.request;
  }
}

TEST(HelpExpand, BackslashesAndBlankRuns) {
  struct Case {
    std::string stored, shown;
  } cases[] = {
      {"A\\\\X\\DY", "A\\X      Y"},
      {"\\A\\Z", std::string(3 + 28, ' ')},
      {"a\\1b", "ab"},
      {"end\\", "end"},
      {std::string(140, 'x'), std::string(132, 'x')},
  };
  for (const auto& c : cases) {
    CountedString line;
    cuh320_(c.stored.data(), static_cast<int32_t>(c.stored.size()), line);
    EXPECT_EQ(line.str(), c.shown) << c.stored;
  }
  // The compiler's compression expands back to the original line.
  for (const std::string& s :
       {std::string("a  b   c"), std::string(70, ' ') + "x", std::string("back\\slash    ")}) {
    std::string packed = helpc::compress_line(s);
    CountedString line;
    cuh320_(packed.data(), static_cast<int32_t>(packed.size()), line);
    EXPECT_EQ(line.str(), s);
  }
}

TEST(HelpCompile, MalformedSourcesNameTheLine) {
  struct Case {
    std::string source;
    int line;
    std::string what;
  } cases[] = {
      {"1 A\n3 B\n", 2, "level 3 topic without a level 2 topic above it"},
      {"text\n2 A\n", 2, "level 2 topic without a level 1 topic above it"},
      {"0 A\n", 1, "topic level must be 1 to 8"},
      {"1 A\n2 B\n3 C\n4 D\n5 E\n6 F\n7 G\n8 H\n9 I\n", 9, "topic level must be 1 to 8"},
      {"1 A\n1 " + std::string(65, 'K') + "\n", 2, "key longer than 64 characters"},
      {"1 A\n  " + std::string(133, 'x') + "\n", 2, "text line longer than 132 characters"},
      {"1 A\\B\n1 AB\n", 2, "topic AB already defined at line 1"},
      {"1 A B\n", 1, "a key is one word; text goes on the lines below the topic"},
      {"1 A\\B\\C\n", 1, "more than one backslash in the key"},
      {"just text\n", 1, "no level 1 topic"},
      {"1 A\n\x01\n", 2, "control character in the line"},
  };
  for (const auto& c : cases) {
    helpc::Result r = helpc::compile(c.source);
    EXPECT_FALSE(r.ok) << c.source;
    EXPECT_EQ(r.error_line, c.line) << c.source;
    EXPECT_EQ(r.error, c.what) << c.source;
  }
  // Backslashes double when stored: 132 of them outgrow a 64-word sub-block.
  helpc::Result r = helpc::compile("1 A\n  ok\n" + std::string(132, '\\') + "\n", {1, 4});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_line, 3);
  EXPECT_EQ(r.error, "text line too long for the text sub-blocks");
}

// Every chain of a compiled library, walked word by word: pointers inside
// the file, counts above 0, entries and lines inside their blocks, and the
// word after each line still inside the block.
TEST(HelpCompile, LibrariesObeyTheReaderRules) {
  std::string src = "Root.\n";
  for (int i = 0; i < 30; ++i) {
    src += "1 TOPIC" + std::to_string(i) + "\\X\n";
    for (int j = 0; j < 5 + i; ++j)
      src += std::string(static_cast<size_t>((i * 7 + j * 13) % 120), 'x') + "\n";
    for (int k = 0; k < i % 4; ++k)
      src += "2 SUB" + std::to_string(k) + "\n  " + std::string(60, '\\') + "\n";
  }
  for (int e : {1, 2, 4}) {
    for (int t : {1, 2, 4}) {
      helpc::Result r = helpc::compile(src, {e, t});
      ASSERT_TRUE(r.ok) << r.error;
      const auto* lib = reinterpret_cast<const int32_t*>(r.library.data());
      const int32_t blocks = static_cast<int32_t>(r.library.size() / 1024);
      auto w = [&](int32_t i) { return lib[i]; };
      ASSERT_EQ(w(7), blocks);
      ASSERT_LE(w(3) * w(4) + 16, w(2) * 256);
      std::vector<int32_t> lists{}, texts{w(6)};
      for (int i = 0; i < w(4); ++i) {
        texts.push_back(w(15 + i * w(3)));
        lists.push_back(w(15 + i * w(3) + 1));
      }
      while (!lists.empty()) {
        int32_t p = lists.back();
        lists.pop_back();
        for (int hops = 0; p != -1; ++hops) {
          ASSERT_LT(hops, blocks * e);
          const int32_t b = p / e, base = b * 256 + (p % e) * (256 / e);
          ASSERT_TRUE(b > 0 && b < blocks) << p;
          ASSERT_GT(w(base + 1), 0);
          ASSERT_LE((base % 256) + 4 + w(base + 1) * w(5), 256);
          for (int k = 0; k < w(base + 1); ++k) {
            texts.push_back(w(base + 4 + k * w(5)));
            lists.push_back(w(base + 4 + k * w(5) + 1));
          }
          p = w(base);
        }
      }
      for (int32_t p : texts) {
        for (int hops = 0; p != -1; ++hops) {
          ASSERT_LT(hops, blocks * t);
          const int32_t b = p / t, base = b * 256 + (p % t) * (256 / t);
          ASSERT_TRUE(b >= 0 && b < blocks) << p;
          ASSERT_GT(w(base + 1), 0);
          int32_t at = base % 256 + 4;
          for (int k = 0; k < w(base + 1); ++k) {
            at += 1 + (w(b * 256 + at) + 3) / 4;
            ASSERT_LE(at, 255) << "line past its block, " << e << "," << t;
          }
          p = w(base);
        }
      }
    }
  }
}

class HelpDamaged : public ::testing::Test {
 protected:
  std::vector<uint8_t> library() {
    helpc::Result r = helpc::compile(kSource);
    EXPECT_TRUE(r.ok);
    return r.library;
  }
  static void set_word(std::vector<uint8_t>& lib, size_t w, int32_t v) { std::memcpy(&lib[w * 4], &v, 4); }
  int32_t open(const std::vector<uint8_t>& lib) {
    const std::string path = dir_.file("bad.hlp");
    vktest::write_file(path, std::string(lib.begin(), lib.end()));
    int32_t st = 0;
    cuh100_(CountedString(path), st);
    return st;
  }
  void TearDown() override {
    int32_t st = 0;
    cuh110_(st);
  }
  vktest::ScopedTempDir dir_;
};

TEST_F(HelpDamaged, HeaderChecksRefuseTheFile) {
  struct Case {
    size_t word;
    int32_t value;
  } cases[] = {{0, 2}, {1, 99}, {2, 0}, {2, 4}, {3, 19}, {4, 1000}, {5, 0}};
  for (const auto& c : cases) {
    auto lib = library();
    set_word(lib, c.word, c.value);
    EXPECT_EQ(open(lib), CUH_NOT_LIBRARY) << "word " << c.word;
    EXPECT_FALSE(cuh_is_open());
  }
  std::vector<uint8_t> truncated(100, 0);
  EXPECT_EQ(open(truncated), CUH_NOT_LIBRARY);
}

TEST_F(HelpDamaged, BadPointersAndEmptySubBlocksAreDamage) {
  auto run = [&](std::vector<uint8_t> lib, const std::string& request) {
    EXPECT_EQ(open(lib), 0);
    g_out.clear();
    g_answers = {"", "", ""};
    int32_t st = 0;
    cuh190_(CountedString(request), out_line, in_line, st);
    return st;
  };
  auto lib = library();
  set_word(lib, 6, 4096);  // the library's own text beyond the file
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  set_word(lib, 15 + 1, 99 * 1);  // its sub-topic list beyond the file
  EXPECT_EQ(run(lib, "BRIEF"), CUH_DAMAGED);

  lib = library();
  set_word(lib, 7, INT32_MAX);  // a file said to be far longer than it is
  set_word(lib, 6, INT32_MAX - 1);
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  int32_t brief_list = 0;
  std::memcpy(&brief_list, &lib[(15 + 1) * 4], 4);
  set_word(lib, static_cast<size_t>(brief_list) * 256 + 1, 0);  // an empty entry sub-block
  EXPECT_EQ(run(lib, "BRIEF"), CUH_DAMAGED);

  lib = library();
  int32_t root_text = 0;
  std::memcpy(&root_text, &lib[6 * 4], 4);
  set_word(lib, static_cast<size_t>(root_text) * 256 + 4, 5000);  // a line past its block
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);

  lib = library();
  set_word(lib, static_cast<size_t>(root_text) * 256, root_text);  // a chain onto itself
  EXPECT_EQ(run(lib, ""), CUH_DAMAGED);
}

TEST_F(HelpDamaged, RandomDamageEndsWithAStatus) {
  // Words of a real library overwritten at random (fixed seed): every browse
  // ends with a status, within the file's buffers (checked by the sanitizer
  // build) and without looping.
  const auto good = library();
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 400; ++round) {
    auto lib = good;
    for (int k = 0; k < 3; ++k) {
      const size_t w = next() % (lib.size() / 4);
      const int32_t values[] = {
          -1, 0, 1, 2, 255, 256, 1024, -2, INT32_MAX, INT32_MIN, static_cast<int32_t>(next())};
      set_word(lib, w, values[next() % 11]);
    }
    if (open(lib) != 0) continue;
    g_out.clear();
    g_answers = {"*", "?", "B", "BRIEF O", "", "", ""};
    int32_t st = 0;
    cuh190_(CountedString(""), out_line, in_line, st);
    EXPECT_TRUE(st == 1 || st < 0) << round;
    EXPECT_LT(g_out.size(), 5000u) << round;
  }
}

// Libraries built word by word, as any compiler of the format may lay them
// out: header, directory entries, entry-list and text sub-blocks.
class HandBuilt : public ::testing::Test {
 protected:
  explicit HandBuilt() : words_(3 * 256, 0) {
    const int32_t header[10] = {1, 100, 1, 4, 0, 4, -1, 3, 1, 1};
    for (int w = 0; w < 10; ++w) words_[static_cast<size_t>(w)] = header[w];
  }
  void set(int block, int word, int32_t v) { words_[static_cast<size_t>(block * 256 + word)] = v; }
  // A top-level entry with an 8-byte key field.
  void top_entry(int i, int32_t text, int32_t list, const std::string& key) {
    const int at = 15 + i * 4;
    set(0, at, text);
    set(0, at + 1, list);
    std::string field = key + std::string(8 - key.size(), ' ');
    std::memcpy(&words_[static_cast<size_t>(at + 2)], field.data(), 8);
    words_[4] = std::max(words_[4], i + 1);
  }
  // Lines from word `at` of a block; returns the word after the last one.
  int lines(int block, int at, const std::vector<std::string>& text) {
    for (const std::string& l : text) {
      set(block, at, static_cast<int32_t>(l.size()));
      std::memcpy(reinterpret_cast<char*>(&words_[static_cast<size_t>(block * 256 + at + 1)]), l.data(),
                  l.size());
      at += 1 + static_cast<int>((l.size() + 3) / 4);
    }
    return at;
  }
  // Writes the first `bytes` bytes of the library (all of it for 0), opens
  // it and browses.
  int32_t open_and_browse(const std::string& request, std::deque<std::string> answers, size_t bytes = 0) {
    const std::string path = dir_.file("hand.hlp");
    if (bytes == 0) bytes = words_.size() * 4;
    vktest::write_file(path, std::string(reinterpret_cast<const char*>(words_.data()), bytes));
    int32_t st = 0;
    cuh100_(CountedString(path), st);
    if (st != 0) return st;
    g_out.clear();
    g_answers = std::move(answers);
    cuh190_(CountedString(request), out_line, in_line, st);
    return st;
  }
  void TearDown() override {
    int32_t st = 0;
    cuh110_(st);
  }
  std::vector<int32_t> words_;
  vktest::ScopedTempDir dir_;
};

TEST_F(HandBuilt, TextSubBlocksAnywhereInTheirBlock) {
  // Eight text sub-blocks per block (32 words each): the root text in
  // sub-block 7 of block 2 (pointer 2 * 8 + 7), chained to sub-block 1.
  set(0, 9, 8);
  set(0, 6, 2 * 8 + 7);
  top_entry(0, 2 * 8 + 1, -1, "ONE");
  set(2, 7 * 32, 2 * 8 + 1);
  set(2, 7 * 32 + 1, 1);
  lines(2, 7 * 32 + 4, {"Root"});
  set(2, 1 * 32, -1);
  set(2, 1 * 32 + 1, 2);
  lines(2, 1 * 32 + 4, {"more", "A\\\\X\\DY"});
  EXPECT_EQ(open_and_browse("", {"one", ""}), 1);
  std::vector<std::string> want = {
      "Root",      "more", "A\\X      Y", " ", " ",        "Additional information on:", " ", " ONE", " ",
      "<Topic? >", "more", "A\\X      Y", " ", "<Topic? >"};
  EXPECT_EQ(g_out, want);
}

TEST_F(HandBuilt, FileEndingInsideItsLastBlock) {
  // Texts in sub-blocks 1 and 2 of the header block itself; the file ends
  // after the last word written, and the rest of the block reads as zeros.
  set(0, 9, 4);
  set(0, 7, 1);
  set(0, 6, 1);
  top_entry(0, 2, -1, "ONE");
  set(0, 64, -1);
  set(0, 65, 1);
  lines(0, 68, {"Root"});
  set(0, 128, -1);
  set(0, 129, 1);
  const int end = lines(0, 132, {"One's text"});
  EXPECT_EQ(open_and_browse("ONE", {""}, static_cast<size_t>(end) * 4), 1);
  EXPECT_EQ(g_out, (std::vector<std::string>{"One's text", " ", "<Topic? >"}));
}

TEST_F(HandBuilt, EveryBackslashOfAKeyIsSkipped) {
  set(0, 6, -1);
  top_entry(0, 2, -1, "A\\\\BC");
  top_entry(1, -1, -1, "ABD");
  set(2, 0, -1);
  set(2, 1, 1);
  lines(2, 4, {"text"});
  // "AB" passes both backslashes: unique, so ABD is not offered as well.
  EXPECT_EQ(open_and_browse("AB", {""}), 1);
  EXPECT_EQ(g_out, (std::vector<std::string>{"text", " ", "<Topic? >"}));
  int32_t st = 0;
  cuh110_(st);
  EXPECT_EQ(open_and_browse("", {""}), 1);
  EXPECT_EQ(g_out[4], " ABC         ABD");
}

TEST_F(HandBuilt, LineEndingAtTheLastWordOfItsBlockIsDamage) {
  // One text sub-block per block: a line filling words 251 to 255 leaves no
  // word inside the block for a next line.
  set(0, 6, 2);
  top_entry(0, -1, -1, "ONE");
  set(2, 0, -1);
  set(2, 1, 2);
  const int after = lines(2, 4, {std::string(4 * 245, 'x')});
  ASSERT_EQ(after, 250);
  lines(2, after, {std::string(16, 'y')});  // words 250 to 254: next line at 255
  EXPECT_EQ(open_and_browse("", {""}), 1);
  set(2, after, 17);  // words 250 to 255: next line would be at 256
  int32_t st = 0;
  cuh110_(st);
  EXPECT_EQ(open_and_browse("", {""}), CUH_DAMAGED);
}

TEST_F(HandBuilt, SmallEntriesAndEmptyTopLevelList) {
  // Entries of one or two words have no key field: only "*" finds them.
  words_[3] = 2;
  set(0, 6, -1);
  set(0, 15, 2);
  set(0, 16, -1);
  words_[4] = 1;
  set(2, 0, -1);
  set(2, 1, 1);
  lines(2, 4, {"text"});
  EXPECT_EQ(open_and_browse("*", {""}), 1);
  EXPECT_EQ(g_out, (std::vector<std::string>{"text", " ", "<Topic? >"}));
  int32_t st = 0;
  cuh110_(st);
  EXPECT_EQ(open_and_browse("X", {""}), 1);
  EXPECT_EQ(g_out[1], "No help available for X ");
  cuh110_(st);
  // A negative count of top-level entries passes the open and is damage
  // when the list is read.
  words_[3] = 4;
  words_[4] = -1;
  EXPECT_EQ(open_and_browse("", {""}), CUH_DAMAGED);
  cuh110_(st);
  words_[4] = 0;
  EXPECT_EQ(open_and_browse("", {""}), CUH_DAMAGED);
}

// Entry sizes of 5 words at the top (12-byte keys) and 3 words below (4-byte
// keys); four entry-list sub-blocks and two text sub-blocks per block, the
// root text in the header block.
class HandBuiltLevels : public HandBuilt {
 protected:
  HandBuiltLevels() {
    words_.assign(6 * 256, 0);
    const int32_t header[10] = {1, 100, 1, 5, 3, 3, 1, 6, 4, 2};
    for (int w = 0; w < 10; ++w) words_[static_cast<size_t>(w)] = header[w];
    entry(0, 15, 5, 4, 4, "BA\\R");
    entry(0, 20, 5, 9, 6, "BA\\Z");
    entry(0, 25, 5, 10, -1, "C\\AT");
    text(0, 128, {"Root text."});
    // BAR's list: sub-block 0 of block 1 chained to its sub-block 3.
    set(1, 0, 7);
    set(1, 1, 1);
    entry(1, 4, 3, 5, -1, "OP\\T");
    set(1, 192, -1);
    set(1, 193, 1);
    entry(1, 196, 3, 6, -1, "OU\\T");
    // BAZ's list: sub-block 2 of block 1.
    set(1, 128, -1);
    set(1, 129, 2);
    entry(1, 132, 3, 7, -1, "OP\\T");
    entry(1, 135, 3, 8, -1, "ZIP");
    text(2, 0, {"Bar text."});
    text(2, 128, {"Bar opt."});
    text(3, 0, {"Bar out."});
    text(3, 128, {"Baz opt."});
    text(4, 0, {"Zip text."});
    text(4, 128, {"Baz text."});
    text(5, 0, {"Cat text."});
  }
  void entry(int block, int at, int size, int32_t text_ptr, int32_t list, const std::string& key) {
    set(block, at, text_ptr);
    set(block, at + 1, list);
    const size_t bytes = static_cast<size_t>(4 * (size - 2));
    std::string field = key + std::string(bytes - key.size(), ' ');
    std::memcpy(&words_[static_cast<size_t>(block * 256 + at + 2)], field.data(), bytes);
  }
  // A one-sub-block text chain at word `at` of a block.
  void text(int block, int at, const std::vector<std::string>& body) {
    set(block, at, -1);
    set(block, at + 1, static_cast<int32_t>(body.size()));
    lines(block, at + 4, body);
  }
};

const std::vector<std::string> kTopList = {" ", "Additional information on:", " ",
                                           " BAR             BAZ             CAT", " "};
const std::vector<std::string> kBarList = {" ", "Additional information on:", " ", " OPT     OUT", " "};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(HandBuiltLevels, BrowsesAcrossLevels) {
  struct Case {
    const char* request;
    std::deque<std::string> answers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}, cat({{"Root text.", " "}, kTopList, {"<Topic? >"}})},
      // Unique at both levels; a leaf climbs to its parent's prompt.
      {"BAR OUT", {"", ""}, {"Bar out.", " ", "<BAR sub-topic? >", "<Topic? >"}},
      // The level-2 key field is 4 bytes: a longer word matches nothing there.
      {"BAR OUTPUT", {""}, cat({{" ", "No help available for BAR OUTPUT ", " "}, kTopList, {"<Topic? >"}})},
      // Ambiguous at level 2: both texts, no list, the prompt of level 2; "?"
      // shows BAR again with its sub-topics.
      {"BAR O",
       {"?", "", ""},
       cat({{"Bar opt.", " ", "Bar out.", " ", "<BAR sub-topic? >", "Bar text.", " "},
            kBarList,
            {"<BAR sub-topic? >", "<Topic? >"}})},
      // Ambiguous at level 1 across two lists: every combination in turn.
      {"B O",
       {"?", ""},
       cat({{"Bar opt.", " ", "Bar out.", " ", "Baz opt.", " ", "<Topic? >", "Root text.", " "},
            kTopList,
            {"<Topic? >"}})},
      // BAR has no Z: back to level 1 for BAZ, whose ZIP matches.
      {"B Z", {""}, {"Zip text.", " ", "<Topic? >"}},
      // A failed lookup below the top lists the current level's sub-topics
      // and keeps its prompt; a later answer is looked up from there.
      {"BAR",
       {"X", "OP", "", ""},
       cat({{"Bar text.", " "},
            kBarList,
            {"<BAR sub-topic? >", " ", "No help available for X ", " "},
            kBarList,
            {"<BAR sub-topic? >", "Bar opt.", " ", "<BAR sub-topic? >", "<Topic? >"}})},
      // "*" at level 2 under an ambiguous level 1: every sub-topic of both.
      {"BA *", {""}, {"Bar opt.", " ", "Bar out.", " ", "Baz opt.", " ", "Zip text.", " ", "<Topic? >"}},
      {"CAT Z", {""}, cat({{" ", "No help available for CAT Z ", " "}, kTopList, {"<Topic? >"}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_and_browse(c.request, c.answers), 1) << c.request;
    EXPECT_EQ(g_out, c.want) << c.request;
    int32_t st = 0;
    cuh110_(st);
  }
}

}  // namespace
