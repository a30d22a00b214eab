// The console form of daemon texts under the console's code sets.
#include "plot/safe_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "syss/mach/mach.h"

namespace {

// Runs the cases under a locale and a session code set, restoring both.
class SafeText : public ::testing::Test {
 protected:
  // The locale and the session code set belong to the process, so a value left behind would decide
  // how the next test's bytes are judged.
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    OM_set_session_codeset(-1);
  }
  // Success leaves the UTF-8 locale switched on, which the calling test relies on; a failed
  // setlocale changes nothing.
  static bool utf8_locale() {
    return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr || std::setlocale(LC_CTYPE, "C.utf8") != nullptr;
  }
};

struct Case {
  std::string in;
  std::string out;
};

// Runs both forms on the same input. The in-place form gets a fixed size, so a case's two texts
// must be equally long.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(qad_safe_text(c->in), c->out) << c->in;
    std::string in_place = c->in;
    qad_make_safe(in_place.data(), in_place.size());
    EXPECT_EQ(in_place, c->out) << c->in;
  }
}

TEST_F(SafeText, PlainCodeSetReplacesC0DelAndC1) {
  std::setlocale(LC_CTYPE, "C");
  // The literal after \x9b is split because a hex escape would also swallow the digit 1.
  const Case cases[] = {
      {"PLOTTER1 Q-2 (a/b)", "PLOTTER1 Q-2 (a/b)"},
      {"\x1b]0;title\x07", "?]0;title?"},
      {"\x1b[2J", "?[2J"},
      {"a\tb\rc\nd\x7f", "a?b?c?d?"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},  // NULs keep their own rules
      {"\x9b"
       "1m\x80\x9f\xa0\xe9",
       "?1m??\xa0\xe9"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST_F(SafeText, DosCodePageKeepsHighBytes) {
  OM_set_session_codeset(1);
  const Case cases[] = {
      {"\x81\x9b\x84", "\x81\x9b\x84"},
      {"\x1b[2J\x7f", "?[2J?"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST_F(SafeText, Utf8KeepsLettersAndReplacesEncodedC1) {
  if (!utf8_locale()) GTEST_SKIP() << "no UTF-8 locale";
  // U+009B is the two bytes C2 9B and becomes two question marks, keeping the length; a lone C2 at
  // the end stays.
  const Case cases[] = {
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // été €
      {"a\xc2\x9b"
       "2Jb",
       "a??2Jb"},  // U+009B CSI
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},
      {"\x1b]0;x\x07", "?]0;x?"},
  };
  check(std::begin(cases), std::end(cases));
}

}  // namespace
