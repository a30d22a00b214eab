// Tests of the stream message codec: byte-exact encodings, round trips and
// the bounded decoder's behaviour on malformed text.
#include "wire/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// These tests drive the codec from both ends: the encoders turn arguments into text under a
// format, and the decoders read such text back through pointers given in the format's order.
// Encode tests compare exact bytes, while decode tests check the values, the number of directives
// applied and the fault bits. Decoding can write into its input, because %S puts its terminator
// there, so inputs are mutable arrays or vectors and not string literals. Lengths are passed
// explicitly, and results are compared over that length rather than up to a NUL.
std::string bytes(const char* p, int n) { return std::string(p, static_cast<size_t>(n)); }

TEST(StreamEncode, WorkedExamples) {
  char out[128];
  // %S writes the length, a blank, the characters and one trailing blank. The format's own blank
  // follows, hence two blanks before the 5 and 10 bytes in all.
  int n = xiEnStream(out, " %S %d ", "LP1", 5);
  EXPECT_EQ(bytes(out, n), " 3 LP1  5 ");
  EXPECT_EQ(n, 10);

  // The count text "5 " ends on offset 7, so %w adds one blank to start the block at 8, a multiple
  // of 4.
  n = xiEnStream(out, " %2d %w ", 7, 5, 5, "ABCDE");
  EXPECT_EQ(bytes(out, n), " 7 5 5  ABCDE ");
  EXPECT_EQ(n, 14);
  EXPECT_EQ(std::string(out + 8, 5), "ABCDE");

  n = xiEnStream(out, " %3d ", 1, 2, 3);
  EXPECT_EQ(bytes(out, n), " 1 2 3 ");

  // Each %b takes a length and then a pointer. Repeats are separated by one blank, but unlike %S
  // nothing trails the last, so the comma follows "CD  " directly.
  n = xiEnStream(out, " %S %2b, %2d ", "Q1", 4, "AB  ", 4, "CD  ", 1, 2);
  EXPECT_EQ(n, 26);
  EXPECT_EQ(bytes(out, n), " 2 Q1  4 AB   4 CD  , 1 2 ");
}

TEST(StreamEncode, Directives) {
  struct Case {
    std::string got;
    std::string want;
  };
  char out[256];
  std::vector<Case> cases;
  auto enc = [&](int n) { return bytes(out, n); };
  cases.push_back({enc(xiEnStream(out, "%d|%i|%u", -12, 34, 4000000000u)), "-12|34|4000000000"});
  cases.push_back(
      {enc(xiEnStream(out, "%l|%U", static_cast<int32_t>(-7), static_cast<uint32_t>(4294967295u))),
       "-7|4294967295"});
  // Only the low 16 bits survive: 0x18000 becomes 0x8000, read as signed -32768, and 0x1FFFF
  // becomes 0xFFFF, which is 65535 unsigned.
  cases.push_back({enc(xiEnStream(out, "%h|%t", 0x18000, 0x1FFFF)), "-32768|65535"});
  cases.push_back({enc(xiEnStream(out, "%f|%f|%f", 1.5, -0.25, 100.0)), "1.500000|-0.250000|100.000000"});
  cases.push_back({enc(xiEnStream(out, "%S", "")), "0  "});
  cases.push_back({enc(xiEnStream(out, "%s", "")), "0 "});
  cases.push_back({enc(xiEnStream(out, "%s", "AB C")), "4 AB C"});
  cases.push_back({enc(xiEnStream(out, "%%")), "%"});
  // A repeat count has no effect on a percent sign: "%3%" yields one "%", and the following %d
  // still takes the 8.
  cases.push_back({enc(xiEnStream(out, "%3%%d", 8)), "%8"});
  cases.push_back({enc(xiEnStream(out, "a%qb")), "aqb"});
  cases.push_back({enc(xiEnStream(out, "%0d,%1d", 4, 5)), "4,5"});
  cases.push_back({enc(xiEnStream(out, "%B|%P", 2, "xy", 1, "z")), "2 xy|1 z"});
  // The count text "12 " ends on offset 3; the block starts at 4.
  cases.push_back({enc(xiEnStream(out, "%w", 1, "Q")), "1   Q"});
  // Literals count towards the offset. "12" and "1 " fill four bytes, so the block needs no
  // padding.
  cases.push_back({enc(xiEnStream(out, "12%w", 1, "Q")), "121 Q"});
  cases.push_back({enc(xiEnStream(out, "%W", 2, "QR")), "2       QR"});
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  int n = xiEnStream(out, "%17d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
  EXPECT_EQ(bytes(out, n), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17");
}

TEST(StreamEncode, BoundedEncoderRefusesOverflow) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // The text would need 11 bytes. The limit of 5 is smaller than the array, so the sixth byte can
  // show whether the encoder wrote past its limit.
  EXPECT_EQ(xiEnStreamN(out, 5, " %S ", "LONGER"), -1);
  EXPECT_EQ(out[5], '#');
  EXPECT_EQ(xiEnStreamN(out, 8, " %d ", 42), 4);
}

TEST(StreamDecode, WorkedExampleRoundTrip) {
  char buf[16];
  int n = xiEnStream(buf, " %S %d ", "LP1", 5);
  char* s = nullptr;
  int v = 0;
  EXPECT_EQ(xiDeStream(buf, n, " %S %d ", &s, &v), 2);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "LP1");
  // %S copies nothing: s points into buf just after " 3 ", and the trailing blank at offset 6
  // becomes the terminator. The string is therefore valid only as long as buf is.
  EXPECT_EQ(s, buf + 3);
  EXPECT_EQ(buf[6], '\0');
  EXPECT_EQ(v, 5);
}

TEST(StreamDecode, OtherWorkedExamplesDecodeBack) {
  // " %2d %w ": the block is handed back in place at offset 8.
  char a[] = " 7 5 5  ABCDE ";
  // Starting faults at -1 shows that the decoder itself sets it to 0 on good text.
  int x = 0, y = 0, n = 0, faults = -1;
  char* block = nullptr;
  // The result counts directive applications, not pointers: two for %2d and one for %w, although
  // %w fills both n and block.
  EXPECT_EQ(xiDeStreamChecked(a, 14, &faults, " %2d %w ", &x, &y, &n, &block), 3);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 5);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(block, a + 8);
  EXPECT_EQ(std::string(block, 5), "ABCDE");

  char b[] = " 1 2 3 ";
  int v[3] = {};
  EXPECT_EQ(xiDeStreamChecked(b, 7, &faults, " %3d ", &v[0], &v[1], &v[2]), 3);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(v[0] * 100 + v[1] * 10 + v[2], 123);

  // " %S %2b, %2d ": the comma and the blank after the second block are
  // literals, skipped one byte each.
  char c[] = " 2 Q1  4 AB   4 CD  , 1 2 ";
  char* name = nullptr;
  char b1[4], b2[4];
  int i1 = 0, i2 = 0;
  // Each %b takes a destination and its capacity. Four bytes fill b1 and b2 completely with no
  // terminator, so they are compared by length below.
  EXPECT_EQ(xiDeStreamChecked(c, 26, &faults, " %S %2b, %2d ", &name, b1, 4, b2, 4, &i1, &i2), 5);
  EXPECT_EQ(faults, 0);
  EXPECT_STREQ(name, "Q1");
  EXPECT_EQ(std::string(b1, 4), "AB  ");
  EXPECT_EQ(std::string(b2, 4), "CD  ");
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(i2, 2);
}

TEST(StreamDecode, RepeatCounts) {
  struct Case {
    const char* format;
    const char* text;
    int applied;
    int last;  // value of the last application
  };
  const Case cases[] = {
      {"%0d", "4", 1, 4},    {"%1d", "4", 1, 4},
      {"%d", "4", 1, 4},     {"%17d", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", 17, 17},
      {"%3%%d", "x9", 1, 9},  // an unknown letter is skipped once, whatever its count
  };
  for (const Case& c : cases) {
    std::vector<char> in(c.text, c.text + std::strlen(c.text));
    int v[17] = {};
    int* p[17];
    for (int i = 0; i < 17; ++i) p[i] = &v[i];
    // All 17 pointers are passed for every format. Those a format doesn't use are ignored, which
    // lets one call serve all the cases.
    int got = xiDeStream(in.data(), static_cast<int>(in.size()), c.format, p[0], p[1], p[2], p[3], p[4], p[5],
                         p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16]);
    EXPECT_EQ(got, c.applied) << c.format;
    EXPECT_EQ(v[c.applied - 1], c.last) << c.format;
  }
}

TEST(StreamDecode, EveryDirectiveRoundTrips) {
  // The blank and the NULs inside the block make sure that its length comes from the count and not
  // from a terminator or separator.
  const char block[6] = {'a', ' ', '\0', 'b', '\0', 'c'};
  char buf[512];
  int n = xiEnStream(buf, " %d %u %l %U %h %t %f %s %S %b %B %P %w %W %3d ", -5, 7u, -9, 11u, -300, 65000,
                     2.75, "str", "Str", 6, block, 6, block, 6, block, 6, block, 6, block, 1, 2, 3);
  int d = 0, t3[3] = {};
  unsigned u = 0;
  int32_t l = 0;
  uint32_t U = 0;
  int16_t h = 0;
  uint16_t t = 0;
  double f = 0;
  char s[8];
  char* S = nullptr;
  char b[6], B[6];
  int Bn = 0, Pn = 0, wn = 0, Wn = 0;
  char *P = nullptr, *w = nullptr, *W = nullptr;
  int faults = -1;
  // Copying directives (%s, %b, %B) need a capacity after the destination, cast to int because a
  // variadic call doesn't convert size_t. %S, %P, %w and %W take the address of a pointer into buf
  // instead. Fourteen single directives and three repeats of %3d make 17.
  int applied = xiDeStreamChecked(buf, n, &faults, " %d %u %l %U %h %t %f %s %S %b %B %P %w %W %3d ", &d, &u,
                                  &l, &U, &h, &t, &f, s, int(sizeof s), &S, b, int(sizeof b), &Bn, B,
                                  int(sizeof B), &Pn, &P, &wn, &w, &Wn, &W, &t3[0], &t3[1], &t3[2]);
  EXPECT_EQ(applied, 17);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(d, -5);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(l, -9);
  EXPECT_EQ(U, 11u);
  EXPECT_EQ(h, -300);
  EXPECT_EQ(t, 65000);
  EXPECT_DOUBLE_EQ(f, 2.75);
  EXPECT_STREQ(s, "str");
  EXPECT_STREQ(S, "Str");
  EXPECT_EQ(std::memcmp(b, block, 6), 0);
  EXPECT_EQ(Bn, 6);
  EXPECT_EQ(std::memcmp(B, block, 6), 0);
  EXPECT_EQ(Pn, 6);
  EXPECT_EQ(std::memcmp(P, block, 6), 0);
  EXPECT_EQ(wn, 6);
  EXPECT_EQ((w - buf) % 4, 0);
  EXPECT_EQ(std::memcmp(w, block, 6), 0);
  EXPECT_EQ(Wn, 6);
  EXPECT_EQ((W - buf) % 8, 0);
  EXPECT_EQ(std::memcmp(W, block, 6), 0);
  EXPECT_EQ(t3[0], 1);
  EXPECT_EQ(t3[2], 3);
}

TEST(StreamDecode, EmptyStringAndPercent) {
  char buf[] = "0 ";
  char s[4] = "xyz";
  EXPECT_EQ(xiDeStream(buf, 2, "%s", s, 4), 1);
  EXPECT_STREQ(s, "");

  // "%%" skips one byte and counts nothing.
  char t[] = "x5";
  int v = 0;
  EXPECT_EQ(xiDeStream(t, 2, "%%%d", &v), 1);
  EXPECT_EQ(v, 5);
}

TEST(StreamDecode, LiteralsSkipOneByteEach) {
  // Two literal blanks against text with one separator: the second literal
  // eats the first digit.
  char buf[] = " 12";
  int v = 0;
  xiDeStream(buf, 3, "  %d", &v);
  EXPECT_EQ(v, 2);
}

TEST(StreamDecode, MalformedTextIsCutSafely) {
  struct Case {
    const char* text;
    int cap;
    const char* want;
    int faults;
  };
  // "s" into a 4-byte destination.
  const Case cases[] = {
      {"3 abc", 4, "abc", 0},
      {"5 abcde", 4, "abc", STREAM_FAULT_CUT},
      {"9 ab", 4, "ab", STREAM_FAULT_CUT | STREAM_FAULT_SHORT},
      {"x ab", 4, "", STREAM_FAULT_NUMBER},
      {"", 4, "", STREAM_FAULT_NUMBER | STREAM_FAULT_SHORT},
      {"-3 ab", 4, "", STREAM_FAULT_NUMBER},
      {"99999999999999999999 ab", 4, "ab", STREAM_FAULT_CUT | STREAM_FAULT_SHORT},
  };
  for (const Case& c : cases) {
    std::vector<char> in(c.text, c.text + std::strlen(c.text));
    // The four extra bytes are guards. A capacity of 4 holds three characters and the terminator,
    // so "5 abcde" is stored as "abc" with the cut reported. A count beyond the received text,
    // such as 9 for "ab", also reports it as short.
    std::vector<char> guard(c.cap + 4, '#');
    int faults = 0;
    xiDeStreamChecked(in.data(), static_cast<int>(in.size()), &faults, "%s", guard.data(), c.cap);
    EXPECT_STREQ(guard.data(), c.want) << c.text;
    EXPECT_EQ(guard[c.cap], '#') << c.text;
    EXPECT_EQ(faults, c.faults) << c.text;
  }
}

TEST(StreamDecode, BlocksNeverOverrunTheirFields) {
  char in[] = "6 abcdef 2";
  char buf[5] = {'#', '#', '#', '#', '#'};
  int n = -1, after = 0, faults = 0;
  xiDeStreamChecked(in, 10, &faults, "%B %d", &n, buf, 4, &after);
  // n reports the bytes stored, 4, and not the 6 that the text announces, so a caller can use it
  // directly as the length of buf.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(buf[4], '#');
  EXPECT_EQ(after, 2);  // the cursor moved past the whole block
  EXPECT_EQ(faults, STREAM_FAULT_CUT);

  // A block announcing more than the text holds hands back what is there.
  char in2[] = "40 xyz";
  char* p = nullptr;
  xiDeStreamChecked(in2, 6, &faults, "%P", &n, &p);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(p, in2 + 3);
  EXPECT_NE(faults & STREAM_FAULT_CUT, 0);
}

TEST(StreamDecode, StringAtEndOfTextIsTerminatedInside) {
  // The received length stops right after the characters: the byte beyond
  // is not touched.
  char in[] = "3 LP1Z";
  char* s = nullptr;
  int faults = 0;
  // The five received bytes are "3 LP1", with no trailing blank to turn into a terminator. The
  // last character is given up for it, leaving "LP" and a fault.
  xiDeStreamChecked(in, 5, &faults, "%S", &s);
  EXPECT_STREQ(s, "LP");
  EXPECT_EQ(in[5], 'Z');
  EXPECT_NE(faults, 0);

  char none[] = "Z";
  s = nullptr;
  // With length 0 there is no byte that may be overwritten, yet s must still come back as a usable
  // empty string.
  xiDeStreamChecked(none, 0, &faults, "%S", &s);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(none[0], 'Z');
}

TEST(StreamDecode, NumbersThatDoNotConvertLeaveDestinations) {
  char in[] = " x 7";
  int a = 11, b = 0;
  int faults = 0;
  // A failed conversion still counts as applied, so the return value alone doesn't reveal it. The
  // caller must look at faults or give the destination a default beforehand.
  EXPECT_EQ(xiDeStreamChecked(in, 4, &faults, " %d", &a), 1);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(faults, STREAM_FAULT_NUMBER);
  // White space before a number is skipped; nothing after it is.
  char in2[] = "\t  -42 9";
  EXPECT_EQ(xiDeStream(in2, 8, "%d %d", &a, &b), 2);
  EXPECT_EQ(a, -42);
  EXPECT_EQ(b, 9);
  // Short integers keep the low 16 bits.
  char in3[] = "70000";
  int16_t h = 0;
  xiDeStream(in3, 5, "%h", &h);
  // 70000 - 65536 = 4464, which fits a signed 16-bit value.
  EXPECT_EQ(h, static_cast<int16_t>(70000 & 0xFFFF));
}

TEST(StreamDecode, AlignmentDirectivesMeasureFromBufferStart) {
  char out[64];
  int n = xiEnStream(out, "%2W", 3, "abc", 1, "d");
  // "3 " then 6 blanks, "abc", a blank, "1 " (14), then 2 blanks, "d".
  EXPECT_EQ(bytes(out, n), std::string("3       abc 1   d"));
  int n1 = 0, n2 = 0;
  char *p1 = nullptr, *p2 = nullptr;
  // The decoder works out the padding from its own offsets, so it must be given the text from the
  // same start that the encoder used.
  EXPECT_EQ(xiDeStream(out, n, "%2W", &n1, &p1, &n2, &p2), 2);
  EXPECT_EQ(p1, out + 8);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(p2, out + 16);
}

TEST(StreamDecode, AlignedCountTextAndEmptyStrings) {
  // The count text ends on offset 4: no alignment byte is skipped.
  char a[] = "121 Q";
  int n = 0;
  char* p = nullptr;
  EXPECT_EQ(xiDeStream(a, 5, "12%w", &n, &p), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p, a + 4);

  // "S" of an empty string: the trailing blank becomes the terminator.
  char b[] = "0  7";
  char* s = nullptr;
  int v = 0;
  EXPECT_EQ(xiDeStream(b, 4, "%S%d", &s, &v), 2);
  EXPECT_EQ(s, b + 2);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(v, 7);
}

TEST(StreamDecode, ArbitraryTextStaysInsideItsBuffers) {
  // Inputs of exact size on the heap, so that a read past the received
  // length is caught by the address checker; destinations with guards.
  std::mt19937 rng(12345);
  // The embedded NUL is one of the characters drawn. The -1 in the index below leaves out only the
  // literal's own terminator.
  const char alphabet[] = "0123456789 -+.e\t\nabc\0%";
  for (int round = 0; round < 3000; ++round) {
    size_t len = rng() % 48;
    std::vector<char> in(len);
    for (char& c : in) c = alphabet[rng() % (sizeof alphabet - 1)];
    char s[6];
    char b[4];
    std::memset(s, '#', sizeof s);
    std::memset(b, '#', sizeof b);
    char* S = nullptr;
    char *P = nullptr, *w = nullptr;
    int Bn = -1, Pn = -1, wn = -1, d[3] = {};
    double f = 0;
    int16_t h = 0;
    int faults = 0;
    // The capacities 4 and 3 are smaller than the arrays s and b, so the remaining '#' bytes act
    // as guards. Which faults arise depends on the random text, so they aren't checked.
    xiDeStreamChecked(in.data(), static_cast<int>(len), &faults, " %s %S %B %P %w %3d %f %h ", s, 4, &S, &Bn,
                      b, 3, &Pn, &P, &wn, &w, &d[0], &d[1], &d[2], &f, &h);
    EXPECT_EQ(s[4], '#');
    EXPECT_EQ(s[5], '#');
    EXPECT_EQ(b[3], '#');
    ASSERT_NE(S, nullptr);
    EXPECT_LE(std::strlen(S), len);
    // Bn started at -1, so this also shows that the count is written even when the text is
    // malformed.
    EXPECT_GE(Bn, 0);
    EXPECT_LE(Bn, 3);
    if (P != nullptr) {
      EXPECT_GE(P, in.data());
      // The pointer and count must describe a range inside the received text, since a caller would
      // read Pn bytes from P.
      EXPECT_LE(P + Pn, in.data() + len);
    }
    if (w != nullptr) {
      EXPECT_LE(w + wn, in.data() + len);
    }
  }
}

}  // namespace
