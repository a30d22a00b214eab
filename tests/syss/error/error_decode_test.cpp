// Decoder registry tests: the built-in table, registered ranges, overlap,
// growth and the base query.
#include <gtest/gtest.h>

#include <string>

#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

// A code without a text decodes to null. The base is 0 for each code here, even for those the
// built-in table knows.
TEST(ErrorDecode, BuiltInTable) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {11, "Internal error: memory access violation"},
      {2, "Interrupt"},
      {8, "Floating point error"},
      {4, "Internal error: illegal instruction"},
      {6, "Internal error: abort signal"},
      {65, "Internal error"},
      {66, "User abort"},
      {22, nullptr},
      {1, nullptr},
      {0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const char* t = ERROR_decode(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(t, nullptr);
    } else {
      EXPECT_STREQ(t, c.text);
    }
    EXPECT_EQ(ERROR_ask_base(c.code), 0);
  }
}

TEST(ErrorDecode, DecodeInTable) {
  // The first of two entries with the same code wins, so 5 gives "five". An entry with code 0 ends
  // the table, so its text is not returned even when 0 itself is looked up.
  static const ERROR_table_entry table[] = {{5, "five"}, {7, "seven"}, {5, "again"}, {0, "end"}};
  EXPECT_STREQ(ERROR_decode_in_table(5, table), "five");
  EXPECT_STREQ(ERROR_decode_in_table(7, table), "seven");
  EXPECT_EQ(ERROR_decode_in_table(0, table), nullptr);
  EXPECT_EQ(ERROR_decode_in_table(6, table), nullptr);
  EXPECT_EQ(ERROR_decode_in_table(5, nullptr), nullptr);
}

// The entry 2000003 lies outside the three codes that kFirst is registered for below, so its text
// must not show up there.
const ERROR_table_entry kFirst[] = {{2000001, "first one"}, {2000003, "shadowed"}, {0, nullptr}};
const ERROR_table_entry kSecond[] = {{2000003, "second three"}, {2000004, "second four"}, {0, nullptr}};

TEST(ErrorDecode, RegisteredRanges) {
  // Registrations are process-wide, so they are made in a child and cannot affect other tests. The
  // ranges are 2000000 to 2000002 and 2000002 to 2000011, sharing one code.
  vktest::RunResult r = vktest::run_in_child([] {
    SM_init(nullptr);
    ERROR_register_decoder_fn(2000000, 3, ERROR_decode_in_table, kFirst);
    ERROR_register_decoder_fn(2000002, 10, ERROR_decode_in_table, kSecond);  // overlaps
    auto show = [](int code) {
      const char* t = ERROR_decode(code);
      printf("%d:%s:%d\n", code, t != nullptr ? t : "(null)", ERROR_ask_base(code));
    };
    show(2000001);
    show(2000003);  // outside the first range: the second answers
    // The range registered first owns the shared code: the base is 2000000, and the text is null
    // because kFirst has no entry for it.
    show(2000002);  // in both, neither knows it
    show(2000004);
    show(2000012);  // just past the second range
    show(1999999);
    show(67);
    // Growth past the first 20 entries keeps every range.
    for (int i = 0; i < 45; ++i)
      ERROR_register_decoder_fn(3000000 + 10 * i, 10, ERROR_decode_in_table, kFirst);
    // The last of the 45 ranges starts at 3000440 and ends at 3000449, the code asked here. The
    // second query checks that an entry made before the growth is still found.
    printf("%d %d\n", ERROR_ask_base(3000000 + 10 * 44 + 9), ERROR_ask_base(2000001));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2000001:first one:2000000\n"
            "2000003:second three:2000002\n"
            "2000002:(null):2000000\n"
            "2000004:second four:2000002\n"
            "2000012:(null):0\n"
            "1999999:(null):0\n"
            "67:(null):0\n"
            "3000440 2000000\n");
}

TEST(ErrorDecode, WideRangeIsNotedAndKept) {
  vktest::ScopedTempDir dir;
  std::string log = dir.file("d.syslog");
  vktest::RunResult r = vktest::run_in_child([&] {
    SM_init(nullptr);
    // The log must be open before the registration, because the note about the wide range is
    // written to it at that moment.
    ERROR_set_system_log(log.c_str());
    ERROR_init_module();
    ERROR_register_decoder_fn(4000000, 6000, ERROR_decode_in_table, kFirst);
    // The range holds 6000 codes, so 4005999 is its last one and must still map to the base: the
    // note is a remark and not a refusal.
    printf("%d\n", ERROR_ask_base(4005999));
    exit(0);
  });
  EXPECT_EQ(r.out, "4000000\n");
  EXPECT_NE(
      vktest::read_file(log).find("+++ Module has registered 6000 error numbers, starting at 4000000\n"),
      std::string::npos);
}

}  // namespace
