// Help library reader against damaged libraries that fuzzing found: each
// browse must end, with the damage reported, after a bounded number of
// lines.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace {

constexpr int kMaxLines = 1000;  // far more than any of these libraries holds
int g_lines = 0;
int g_prompts = 0;

struct Endless {};
// Stops a browse that goes on past kMaxLines instead of letting it run on.
void count_line(const CountedString&) {
  if (++g_lines > kMaxLines) throw Endless{};
}
// The answers the fuzz target gives, then empty ones, which climb out.
void answer(const CountedString&, CountedString& answer) {
  constexpr const char* kAnswers[] = {"BRIEF", "?", "*", "OPTIONS", "", "A", "", ""};
  const auto k = static_cast<std::size_t>(g_prompts++);
  answer.assign(k < std::size(kAnswers) ? kAnswers[k] : "");
}

struct Damaged {
  const char* what;
  const char* request;
  std::vector<std::uint8_t> library;
  int32_t status;  // of the browse
};

TEST(HelpDamage, BrowsesEnd) {
  ERROR_init_module_no_log_file();
  SM_init(nullptr);
  const Damaged cases[] = {
      // One 1024-byte block whose header claims 16 million blocks; the
      // root topic's text chain points back at its own sub-block.
      {"text chain looping on itself",
       "BRIEF OPT.RIEF OPTIONS",
       {0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0a, 0x01, 0x00, 0x00},
       CUH_DAMAGED},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.what);
    vktest::ScopedTempDir dir;
    const std::string path = dir.file("damaged.hlp");
    vktest::write_file(path, std::string(c.library.begin(), c.library.end()));
    int32_t status = 0;
    cuh100_(CountedString(path), status);
    ASSERT_EQ(status, 0);
    g_lines = g_prompts = 0;
    EXPECT_NO_THROW(cuh190_(CountedString(c.request), count_line, answer, status));
    EXPECT_EQ(status, c.status) << g_lines << " lines";
    EXPECT_LT(g_prompts, 20);
    cuh110_(status);
  }
}

}  // namespace
