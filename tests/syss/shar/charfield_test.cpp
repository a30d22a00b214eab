// Character-field primitives: comparisons, copies, integer fields, the small
// formatter.
#include "syss/shar/charfield.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(CharField, Cmbyt) {
  struct Case {
    int32_t n;
    const char* a;
    int32_t i;
    const char* b;
    int32_t j;
    int32_t result;
  };
  // Positions count from 1, and the result is the difference of the first unequal bytes taken as
  // unsigned: 0xff against 0x01 gives 255 - 1 = 254, and 'B' against 'b' gives 66 - 98 = -32. A
  // length of 0 compares equal.
  const Case cases[] = {
      {3, "PLOT", 1, "PLO ", 1, 0},  {4, "PLOT", 1, "PLO ", 1, 'T' - ' '}, {1, "B", 1, "b", 1, -32},
      {0, "A", 1, "B", 1, 0},        {2, "xxAB", 3, "AB", 1, 0},           {1, "\xff", 1, "\x01", 1, 254},
      {3, "QUEUE", 2, "XUEU", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(cmbyt_(c.n, c.a, c.i, c.b, c.j), c.result);
  }
}

TEST(CharField, MovesAndBytes) {
  char f[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  movbl_(3, f);
  EXPECT_EQ(std::string(f, 8), "   defgh");
  movch_(0, "XYZ", 0, f, 0);
  EXPECT_EQ(std::string(f, 8), "   defgh");
  // Offsets count from 0 here, unlike the positions of cmbyt_: bytes 1 and 2 of the source land in
  // f[5] and f[6], and f[7] keeps its h.
  movch_(2, "XYZ", 1, f, 5);
  EXPECT_EQ(std::string(f, 8), "   deYZh");
  char o[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  movch_(4, o, 0, o, 2);  // front to back: the leading bytes repeat
  EXPECT_EQ(std::string(o, 6), "ababab");

  const int32_t src[3] = {1, -2, 3};
  int32_t dst[3] = {};
  movi_(3, src, dst);
  EXPECT_EQ(dst[1], -2);

  char g[4] = {};
  // A single byte is stored, so 0x1C1 loses its high part, and both readers give it back unsigned
  // as 193 rather than -63.
  xlas_(g, 2, 0x1C1);
  int32_t v = 0;
  xlsa_(g, 2, v);
  EXPECT_EQ(v, 0xC1);
  bytld_(g, 2, v);
  EXPECT_EQ(v, 0xC1);

  char h[4];
  xlsc_(10, "ABCDEFGHIJ", h, 4);
  EXPECT_EQ(std::string(h, 4), "ABCD");
  xlsc_(2, "XY", h, 4);
  EXPECT_EQ(std::string(h, 4), "XY  ");
}

TEST(CharField, Xlis) {
  struct Case {
    int32_t v;
    const char* field;
  };
  // The sign takes one of the eight places: -9999999 just fills the field, while -10000000 needs
  // nine and turns into stars.
  const Case cases[] = {{0, "       0"},         {-5, "      -5"},        {42, "      42"},
                        {99999999, "99999999"},  {100000000, "********"}, {-9999999, "-9999999"},
                        {-10000000, "********"}, {INT_MIN, "********"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    char f[8];
    xlis_(c.v, f);
    EXPECT_EQ(std::string(f, 8), c.field);
  }
}

TEST(CharField, Xlsi) {
  struct Case {
    const char* field;
    int32_t v;
  };
  // Blanks are skipped wherever they stand and a minus may follow the digits, so "  12 3 -" reads
  // as -123. A field of letters or blanks gives 0.
  const Case cases[] = {
      {"00000042", 42}, {"ABC     ", 0}, {"  12 3 -", -123}, {"      -5", -5}, {"        ", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The 99 shows up in the result if the call leaves v unset.
    int32_t v = 99;
    xlsi_(c.field, v);
    EXPECT_EQ(v, c.v);
  }
}

TEST(CharField, XlislAndPq698) {
  struct Case {
    int32_t v, width, start;
    const char* field;  // the 10-character field after the call, from dots
    int32_t count, overflow;
  };
  // On overflow the low-order digits stay and the sign goes: 123456789 in 8 places gives 23456789,
  // and -42 in 2 places gives 42. INT_MIN has ten digits, which leaves no place for its minus in a
  // width of 10. Width 0 writes nothing but still reports the overflow.
  const Case cases[] = {
      {42, 8, 0, "42........", 2, 0},        {-7, 8, 0, "-7........", 2, 0},
      {123456789, 8, 0, "23456789..", 8, 1}, {0, 8, 2, "..0.......", 1, 0},
      {-42, 2, 0, "42........", 2, 1},       {-123, 4, 3, "...-123...", 4, 0},
      {INT_MIN, 10, 0, "2147483648", 10, 1}, {5, 0, 0, "..........", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    char f[10];
    std::fill(f, f + 10, '.');
    int32_t count = -1, overflow = -1;
    xlisl_(c.v, c.width, c.start, f, count, overflow);
    EXPECT_EQ(std::string(f, 10), c.field);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(overflow, c.overflow);
  }
  char f[8];
  std::fill(f, f + 8, ' ');
  int32_t count = 0;
  pq698_(1234, count, f);
  EXPECT_EQ(std::string(f, 8), "1234    ");
  EXPECT_EQ(count, 4);
}

TEST(CharField, Idiv0AndFoldwn) {
  int32_t q = 0, r = 0;
  idiv0_(17, 5, q, r);
  EXPECT_EQ(q, 3);
  EXPECT_EQ(r, 2);
  // 4294967295 = 16 * 268435455 + 15.
  idiv0_(-1, 16, q, r);  // unsigned: 0xffffffff / 16
  EXPECT_EQ(q, 0x0fffffff);
  EXPECT_EQ(r, 15);
  // A zero divisor gives quotient 0 and hands the dividend back as the remainder.
  idiv0_(7, 0, q, r);
  EXPECT_EQ(q, 0);
  EXPECT_EQ(r, 7);

  char text[] = "QUEUE Q1-ABC";
  foldwn_(text);
  EXPECT_STREQ(text, "queue q1-abc");
}

TEST(CharField, Xledit) {
  const CountedString a("PLOT"), b(" QUEUE");
  struct Case {
    const char* initial;
    const char* format;
    std::string out;
  };
  // Each %C or %c takes the next text argument. The old content of the output is replaced unless
  // the format begins with %Z, which appends to it. An unknown code such as %d and a percent sign
  // at the end are copied as they stand.
  const Case cases[] = {
      {"", "Job %C", "Job PLOT"}, {"", "%C%c!", "PLOT QUEUE!"}, {"START", "%Z%C", "STARTPLOT"},
      {"OLD TEXT", "%C", "PLOT"}, {"", "100%", "100%"},         {"", "%d", "%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    CountedString out(c.initial);
    xledit_(out, CountedString(c.format), a, b);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(out.len, static_cast<int32_t>(c.out.size()));
  }
  CountedString out;
  // Two texts of 100 make 200 characters, which are cut at the 132 a counted string holds.
  const CountedString big(std::string(100, 'x'));
  xledit_(out, CountedString("%C%C"), big, big);
  EXPECT_EQ(out.len, 132);
  CountedString none;
  // With no text argument given, %C expands to nothing.
  xledit_(none, CountedString("a%Cb"));
  EXPECT_EQ(none.str(), "ab");
}

}  // namespace
