// Tests of the request arguments' clean-up and of the request catalogue's
// format table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shar/pqi_p.h"

namespace {

// ---- Argument clean-up ----

TEST(RequestCleanup, StringHelpers) {
  // gcln ends at the first blank, control character or zero byte, while trm ends only at a zero
  // byte and then drops trailing blanks. "A B " of width 4 therefore gives "A" from the first and
  // "A B" from the second.
  struct Case {
    std::string in;
    int width;
    const char* gcln;
    const char* trm;
  };
  std::vector<Case> cases = {
      {"Q1  ", 4, "Q1", "Q1"},
      {"A B ", 4, "A", "A B"},
      {std::string("AB\0CD", 5), 5, "AB", "AB"},
      {"ABCDEF", 3, "ABC", "ABC"},
      {"  X", 3, "", "  X"},
      {"X\tY", 3, "X", "X\tY"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[133];
    EXPECT_STREQ(xpcPQD__StrGCln(out, c.in.data(), c.width), c.gcln);
    EXPECT_STREQ(xpcPQD__StrTrm(out, c.in.data(), c.width), c.trm);
  }
  // Room for 132 characters and the terminator, so a width of 1000 must still be cut to 132.
  char out[133];
  EXPECT_STREQ(xpcPQD__StrGCln(out, nullptr, 10), "");
  std::string big(300, 'Q');
  EXPECT_EQ(std::strlen(xpcPQD__StrGCln(out, big.data(), 1000)), 132u);
}

// Both calls work in place and keep the field's width: what follows the cut is zeroed, and
// comparing whole strings checks those zeros too. The literals with \x01 are split so that B and C
// are not read as further hex digits.
TEST(RequestCleanup, WordAndTextFields) {
  struct Case {
    std::string in;
    std::string word;
    std::string text;
  };
  std::vector<Case> cases = {
      {"AB  ", std::string("AB\0\0", 4), "AB  "},
      {std::string("A\0B ", 4), std::string("A\0\0\0", 4), std::string("A\0\0\0", 4)},
      {"ABCD", "ABCD", "ABCD"},
      {" ABC", std::string(4, '\0'), " ABC"},
      {"A\x01"
       "BC",
       std::string("A\0\0\0", 4),
       "A\x01"
       "BC"},
  };
  for (const auto& c : cases) {
    std::string w = c.in, t = c.in;
    xvPQD__WordCln(w.data(), w.size());
    xvPQD__TextCln(t.data(), t.size());
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(t, c.text);
  }
}

TEST(RequestCatalogue, FormatTable) {
  EXPECT_STREQ(psCmd[35].encode, " %S ");
  EXPECT_STREQ(psCmd[35].decode, " %17b %18d ");
  EXPECT_STREQ(psCmd[36].encode, "");
  EXPECT_STREQ(psCmd[42].encode, " %S %2b, %2d ");
  EXPECT_STREQ(psCmd[57].decode, "%2d");
  EXPECT_STREQ(psCmd[55].encode, "");
  EXPECT_STREQ(psCmd[4].decode, "");
  int with_format = 0;
  // An entry with both formats counts once.
  for (const auto& e : psCmd) with_format += (*e.encode != '\0' || *e.decode != '\0');
  EXPECT_EQ(with_format, 36);
  EXPECT_EQ(pq_stop_word(2, 2), 68);
  EXPECT_EQ(pq_stop_word(0, 0), 17);
}

}  // namespace
