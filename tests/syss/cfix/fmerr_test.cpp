// File error codes: decoded texts and the mapping of system errors.
#include "syss/cfix/fmerr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cfix_fixture.h"
#include "syss/error/error.h"
#include "test_support.h"

namespace {

// Checks the two halves of error reporting: texts looked up by code, and errno values turned into
// file error codes by udSysErr. A status such as -23 corresponds to decoder code 1020023, and
// ERROR_decode and CFI_error_text must agree on its text. The mapping test runs in a child because
// it starts the error module with its own log.
TEST(FmErr, DecodedTexts) {
  cfixtest::runtime_up();
  CFI__init_error_decoder();
  struct Case {
    int code;
    const char* text;
  };
  // Numbers without a text of their own, such as 8 or 24, still decode to a generic line. Past 183
  // the answer is a null pointer, as it is for 0.
  const Case cases[] = {
      {1020001, "File not found"},
      {1020005, "Invalid file name"},
      {1020008, "CFI error: -8"},
      {1020010, "No write access"},
      {1020023, "End of file on read"},
      {1020024, "CFI error: -24"},
      {1020059, "CFI error: -59"},
      {1020151, "No write access"},
      {1020153, "Editor file not initialized."},
      {1020172, "Filespec out of range"},
      {1020183, "Part file is a pre-V9 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_NE(ERROR_decode(c.code), nullptr);
    EXPECT_STREQ(ERROR_decode(c.code), c.text);
    EXPECT_STREQ(CFI_error_text(1020000 - c.code), c.text);
  }
  EXPECT_EQ(ERROR_decode(1020000), nullptr);
  EXPECT_EQ(ERROR_decode(1020184), nullptr);
  EXPECT_EQ(ERROR_decode(1024999), nullptr);
  EXPECT_EQ(ERROR_ask_base(1020023), 1020000);
  EXPECT_EQ(CFI_error_text(0), nullptr);
  EXPECT_EQ(CFI_error_text(-184), nullptr);
}

TEST(FmErr, SystemErrorMapping) {
  vktest::ScopedTempDir tmp;
  const std::string log = tmp.file("err.log");
  auto r = vktest::run_in_child([&] {
    ERROR_set_system_log(log.c_str());
    ERROR_init_module();
    struct Case {
      int err;
      int32_t code;
    };
    // EBADF has to stay last, since the checks below expect it to be the last system error.
    const Case cases[] = {{ENOENT, -1},   {ENOMEM, -122}, {EEXIST, -4}, {ENOTDIR, -21}, {EFBIG, -120},
                          {ENOSPC, -120}, {EACCES, -10},  {EROFS, -10}, {EBADF, -59}};
    for (const Case& c : cases) {
      // udSysErr(-1) takes the cause from errno, so nothing may come between this line and the
      // call.
      errno = c.err;
      std::printf("%d ", udSysErr(-1) == c.code ? 1 : 0);
    }
    // Zero and positive results pass through unchanged. The note count of 1 shows that just one of
    // the nine errors was logged.
    std::printf("| %d %d %d %d", udSysErr(0), udSysErr(512), CFI_ask_last_system_error() == EBADF ? 1 : 0,
                [] {
                  int notes = 0, errors = 0, internal = 0;
                  ERROR_ask_statistics(&notes, &errors, &internal);
                  return notes;
                }());
  });
  EXPECT_EQ(r.out, "1 1 1 1 1 1 1 1 1 | 0 512 1 1");
  const std::string text = vktest::read_file(log);
  // The expected text contains a line number of uderr, so moving the reporting statement there
  // changes this string.
  const std::string note =
      "*** NOTE:: in line 121 of uderr\n+++ CFI -59 - system error " + std::to_string(EBADF) + "\n";
  EXPECT_NE(text.find(note), std::string::npos) << text;
}

}  // namespace
