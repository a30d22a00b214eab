// Help compiler tests: stored texts expanded, malformed sources named by
// line, every compiled library obeying the reader's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help_test_support.h"
#include "helpc.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace {

using namespace help_test;

// Tests the help compiler from three sides: its compressed lines must expand through cuh320_ to
// the original, malformed sources must be refused with a line number and message, and finished
// libraries must hold only chains that a reader can follow. The last test reads the library as
// 32-bit words, in blocks of 256 words.
TEST(HelpExpand, BackslashesAndBlankRuns) {
  // A backslash with a letter stands for a run of blanks, from 3 for A to 28 for Z, so \D gives 6.
  // A doubled backslash gives one, \1 vanishes, a backslash at the end is dropped, and the shown
  // line stops at 132 characters.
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
    // One code covers at most 28 blanks, so the run of 70 must be split and still come back whole.
    std::string packed = helpc::compress_line(s);
    CountedString line;
    cuh320_(packed.data(), static_cast<int32_t>(packed.size()), line);
    EXPECT_EQ(line.str(), s);
  }
}

TEST(HelpCompile, MalformedSourcesNameTheLine) {
  // Lines count from 1. Keys are compared without their backslash, which is why A\B and AB
  // collide.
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
  // The 132 backslashes become 264 bytes, or 66 words, before the length word is added.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_line, 3);
  EXPECT_EQ(r.error, "text line too long for the text sub-blocks");
}

// Every chain of a compiled library, walked word by word: pointers inside
// the file, counts above 0, entries and lines inside their blocks, and the
// word after each line still inside the block.
TEST(HelpCompile, LibrariesObeyTheReaderRules) {
  std::string src = "Root.\n";
  // Thirty topics with 5 to 34 lines of 0 to 119 characters, and up to three sub-topics each, give
  // empty lines as well as long chains.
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
      // The top level has w(4) entries of w(3) words, which must end within the first w(2) blocks.
      ASSERT_LE(w(3) * w(4) + 16, w(2) * 256);
      // Text and list pointers still to be checked. Each entry starts with its text pointer,
      // followed by the pointer to its sub-topic list; -1 means none.
      std::vector<int32_t> lists{}, texts{w(6)};
      for (int i = 0; i < w(4); ++i) {
        texts.push_back(w(15 + i * w(3)));
        lists.push_back(w(15 + i * w(3) + 1));
      }
      while (!lists.empty()) {
        int32_t p = lists.back();
        lists.pop_back();
        for (int hops = 0; p != -1; ++hops) {
          // A chain without a loop cannot visit more sub-blocks than the file has.
          ASSERT_LT(hops, blocks * e);
          // A pointer numbers sub-blocks through the file: with e = 2, pointer 5 is the second
          // half of block 2, at word 2 * 256 + 128 = 640. Word 0 there links to the next
          // sub-block, word 1 counts the entries, and these start at word 4.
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
            // A line is a length word and its bytes rounded up to whole words, so 5 bytes take 1 +
            // 2 = 3 words.
            at += 1 + (w(b * 256 + at) + 3) / 4;
            ASSERT_LE(at, 255) << "line past its block, " << e << "," << t;
          }
          p = w(base);
        }
      }
    }
  }
}

}  // namespace
