// Tests of the fixed-field text rules both sides share: where a field's text
// and word end, cleaning in place, padding, and reading and writing job ids.
#include "wire/field_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "wire/protocol.h"

namespace {

// A field of N bytes holding text (which may hold NULs), NUL-padded.
template <std::size_t N>
std::array<char, N> field(std::string_view text) {
  std::array<char, N> f{};
  std::memcpy(f.data(), text.data(), std::min(text.size(), N));
  return f;
}

TEST(FieldText, CutAtNulBlankAndWord) {
  struct Case {
    std::string_view bytes;  // the 8-byte field's contents
    const char* until_nul;
    const char* text;  // trailing blanks dropped
    const char* word;
  } cases[] = {
      {"", "", "", ""},
      {"Q1", "Q1", "Q1", "Q1"},
      {"Q1  ", "Q1  ", "Q1", "Q1"},
      {"  Q1", "  Q1", "  Q1", ""},
      {"A B", "A B", "A B", "A"},
      {std::string_view("AB\0CD", 5), "AB", "AB", "AB"},
      {"AB\tC", "AB\tC", "AB\tC", "AB"},
      {"AB\x7F", "AB\x7F", "AB\x7F", "AB"},
      {"AB\xC3\xA9", "AB\xC3\xA9", "AB\xC3\xA9", "AB"},
      {"12345678", "12345678", "12345678", "12345678"},  // full field: cut at its width
  };
  for (const auto& c : cases) {
    auto f = field<8>(c.bytes);
    EXPECT_EQ(pqw::until_nul(f.data(), f.size()), c.until_nul) << c.bytes;
    EXPECT_EQ(pqw::field_text(f.data(), f.size()), c.text) << c.bytes;
    EXPECT_EQ(pqw::field_word(f.data(), f.size()), c.word) << c.bytes;
  }
  EXPECT_EQ(pqw::until_nul(nullptr, 8), "");
  EXPECT_EQ(pqw::field_text(nullptr, 8), "");
  EXPECT_EQ(pqw::field_word(nullptr, 8), "");
}

TEST(FieldText, CleanAndPadInPlace) {
  auto w = field<8>(std::string_view("AB CD\0EF", 8));
  pqw::clean_word(w.data(), w.size());
  EXPECT_EQ(w, field<8>("AB"));
  auto t = field<8>(std::string_view("AB CD\0EF", 8));
  pqw::clean_text(t);
  EXPECT_EQ(t, field<8>("AB CD"));
  auto full = field<8>("ABCDEFGH");
  pqw::clean_text(full);
  EXPECT_EQ(full, field<8>("ABCDEFGH"));

  std::array<char, 4> p{'x', 'x', 'x', 'x'};
  pqw::put_text(p, "AB");
  EXPECT_EQ(p, field<4>("AB"));
  pqw::put_text(p, "ABCDEF");
  EXPECT_EQ(p, field<4>("ABCD"));

  // The daemon's rule over a whole profile: every block cut at its first NUL.
  QueueProfile q{};
  std::memcpy(q.queue_name.data(), "Q1\0junk", 7);
  std::memcpy(q.njt_id.data(), "7\0x", 3);
  q.pens = 8;
  pqw::clean_blocks(pqw::kQueueRecord, &q);
  EXPECT_EQ(q.queue_name, field<PQ_FIELD_WIDTH>("Q1"));
  EXPECT_EQ(q.njt_id, field<PQ_SHORT_WIDTH>("7"));
  EXPECT_EQ(q.pens, 8);
}

TEST(FieldText, DecimalsAsTheClientReadsThem) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"42", 42},   {"  42", 42},
      {"\t-1", -1}, {"+7x", 7},
      {"-", 0},     {"", 0},
      {"x1", 0},    {"12 34", 12},
      {"0042", 42}, {"-1000000000000000", -100000000000L},  // stops taking digits past 10^11
  };
  for (const auto& c : cases) EXPECT_EQ(pqw::read_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(FieldText, IdFieldsAsTheDaemonReadsThem) {
  struct Case {
    const char* field;  // 4 bytes, NUL-padded when shorter
    int id;
  } cases[] = {
      {"   7", 7},  {"0042", 42}, {"9999", 9999}, {"", 0},      {"    ", 0},
      {"12  ", 12}, {"1 2 ", -1}, {"AB  ", -1},   {"-1  ", -1},
  };
  for (const auto& k : cases) {
    auto f = field<4>(k.field);
    EXPECT_EQ(pqw::field_id(f.data(), f.size()), k.id) << '"' << k.field << '"';
  }
  EXPECT_EQ(pqw::field_id("12345678", 8), -1) << "past the largest id text";
}

TEST(FieldText, JobIdTextReadBack) {
  for (int id : {1, 42, 999, 9999}) {
    char t[4];
    pqw::job_id_text(id, t);
    EXPECT_EQ(pqw::field_id(t, sizeof t), id);
    EXPECT_EQ(pqw::read_decimal(std::string(t, 4)), id);
  }
}

}  // namespace
