// Help browser tests against libraries built word by word, as any compiler
// of the format may lay them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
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
