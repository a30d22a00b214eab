// Paging layer and console primitives: line ends, the paging question and
// its answers, page length, the answer reader and the help pager, in process
// with an in-memory console.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "console_text.h"
#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/plot.h"
#include "test_support.h"

namespace {

using vktest::run_in_child;
using vktest::text::kQuestion;

// What fn writes with the console reading input; paging state fresh before
// and after.
std::string console_of(const std::function<void()>& fn, const std::string& input = "") {
  qad_paging_reset_for_test();
  std::string out;
  {
    qad_console::Buffer console(input);
    fn();
    out = console.out;
  }
  qad_paging_reset_for_test();
  return out;
}

// Zero before and zero after still writes one counted line end, so L1 comes out as "L1 \n".
void line(const std::string& s) { pq609_(static_cast<int>(s.size()), s.c_str(), 0, 0); }

// n lines "L1".."Ln" between a page start and a page end.
void listing(int n) {
  // A pointer to 0 opens a page and a pointer to -1 closes it. With paging on neither writes
  // anything, so the expected texts below hold the numbered lines alone.
  const int start = 0;
  const int end = -1;
  qad_ret_(&start);
  for (int i = 1; i <= n; ++i) line("L" + std::to_string(i));
  qad_ret_(&end);
}

// Both bounds are inclusive, and each entry ends in blank plus newline to match what line()
// produces.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "L" + std::to_string(i) + " \n";
  return s;
}

// The last two arguments of pq609_ count extra line ends before and after the text; -1 after
// suppresses even the normal one, which is how a prompt keeps the cursor on its line. The NUL
// inside "A\0B" comes out as a blank. With paging off, a page start and a null argument each write
// one line end.
TEST(ConsolePaging, PagingOffFramesTextWithCountedLineEnds) {
  const std::string out = console_of([] {
    pq609_(4, "ABCD", 1, 1);
    pq609_(3, "P> ", 0, -1);
    pq609_(3, std::string("A\0B", 3).c_str(), 0, 0);
    const int start = 0;
    qad_ret_(&start);
    qad_ret_(nullptr);
  });
  EXPECT_EQ(out, " \nABCD \n \nP> A B \n \n \n");
}

TEST(ConsolePaging, PageLengthFromText) {
  struct Case {
    const char* text;
    int lnset;
    int expected;
  };
  // The length is the leading number, capped at qad_lnset, minus 3: "999" with 50 gives 47, and
  // "20X" gives 17. A result below 1 is refused with -10, so "3" fails and "4" gives 1. "0" is no
  // error but switches paging off.
  const Case cases[] = {{"0", 24, 0},    {"3", 24, -10},  {"1", 24, -10},  {"4", 24, 1},    {"24", 24, 21},
                        {"999", 50, 47}, {"999", 24, 21}, {"999", 3, -10}, {"20X", 24, 17}, {"", 24, 0}};
  for (const Case& c : cases) {
    qad_paging_reset_for_test();
    qad_lnset = c.lnset;
    EXPECT_EQ(QAD_Page(c.text), c.expected) << c.text;
  }
  qad_paging_reset_for_test();
  EXPECT_EQ(QAD_Page("24"), 21);
  EXPECT_EQ(QAD_Page("2"), -10);
  EXPECT_EQ(qad_paging_view().page_length, 21) << "a refused value leaves the state alone";
  EXPECT_EQ(qad_paging_view().paging_on, 1);
  EXPECT_EQ(QAD_Page("0"), 0);
  EXPECT_EQ(qad_paging_view().paging_on, 0);
  qad_paging_reset_for_test();
}

TEST(ConsolePaging, LinesFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  };
  const Case cases[] = {{nullptr, 24}, {"50", 50}, {"40 rows", 40}, {"abc", 0}};
  for (const Case& c : cases) {
    // The environment and qad_lnset are process-wide, so each case runs in a child and reports
    // through its output.
    auto r = run_in_child([&] {
      if (c.value != nullptr) {
        setenv("LINES", c.value, 1);
      } else {
        unsetenv("LINES");
      }
      qad_get_env_();
      std::printf("%d", qad_lnset);
    });
    EXPECT_EQ(r.out, std::to_string(c.expected)) << (c.value ? c.value : "unset");
  }
}

// With a page of 21 line ends, the question comes while the 22nd line end
// is produced; after a Y the line end that asked is not counted, so the
// next question comes while the 22nd line end after it is produced.
TEST(ConsolePaging, ContinuePagingAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The question lands between the text of L22 and its line end, because it is the line end that
  // triggers it.
  const std::string first = lines(1, 21) + "L22" + kQuestion + " \n";
  // After a Y at L22 counting restarts with L23, so L44 asks next (22 + 22) and L66 would be
  // beyond the 50 lines. N prints the rest without asking again. Q drops the rest but still writes
  // the pending line end. Exhausted input counts as Y, which is why one "y" is enough for two
  // questions.
  const Case cases[] = {
      {"yes", "y\n", first + lines(23, 43) + "L44" + kQuestion + " \n" + lines(45, 50)},
      {"enter", "\n\n", first + lines(23, 43) + "L44" + kQuestion + " \n" + lines(45, 50)},
      {"no", "n\n", first + lines(23, 50)},
      {"quit", "Q\n", lines(1, 21) + "L22" + kQuestion + " \n"},
      {"end of input", "", first + lines(23, 43) + "L44" + kQuestion + " \n" + lines(45, 50)},
      {"long answer", "yes please\nn\n", first + lines(23, 43) + "L44" + kQuestion + " \n" + lines(45, 50)},
  };
  for (const Case& c : cases) {
    const std::string out = console_of(
        [] {
          QAD_Page("24");
          listing(50);
        },
        c.input);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Output dropped after Q includes error messages and resumes at the page end. The line "after"
// belongs to no page and does not shorten the next one, which again asks at its own L22.
TEST(ConsolePaging, QuitSuppressesUntilPageEndAndNextListingAsksAgain) {
  const std::string out = console_of(
      [] {
        QAD_Page("24");
        const int start = 0;
        const int end = -1;
        qad_ret_(&start);
        for (int i = 1; i <= 30; ++i) line("L" + std::to_string(i));
        pqerr_(21, nullptr, 0);  // suppressed as well
        qad_ret_(&end);
        line("after");
        listing(25);
      },
      "q\nn\n");
  EXPECT_EQ(out, lines(1, 21) + "L22" + kQuestion + " \n" + "after \n" + lines(1, 21) + "L22" + kQuestion +
                     " \n" + lines(23, 25));
}

TEST(ConsolePaging, PageEndStopsQuestions) {
  const std::string out = console_of([] {
    // Five lines give a page length of 2, so a third line end inside the page would ask; the five
    // lines after the page end must not.
    QAD_Page("5");
    listing(2);
    for (int i = 1; i <= 5; ++i) line("L" + std::to_string(i));
  });
  EXPECT_EQ(out, lines(1, 2) + lines(1, 5));
}

TEST(ConsolePaging, AnswerReader) {
  struct Case {
    std::string input;
    int length;
    std::string kept;
    bool ended;
  };
  const std::string hundred(100, 'x');
  // Trailing blanks are removed, leading ones kept, and 80 characters is the limit. The ended flag
  // is set when input runs out before a newline, so "tail" is both a usable answer and the end.
  const Case cases[] = {
      {"yes\nrest\n", 3, "yes", false},
      {"   \n", 0, "", false},
      {hundred + "\n", 80, std::string(80, 'x'), false},
      {"  a b  \n", 5, "  a b", false},
      {"", 0, "", true},
      {"tail", 4, "tail", true},
  };
  for (const Case& c : cases) {
    const std::string out = console_of(
        [] {
          CountedString answer;
          qad_re_(CountedString("Answer? "), answer);
          // The bars make kept blanks visible in the comparison.
          qad_console::write("|" + std::to_string(answer.len) + "|" + std::string(answer.view()) + "|" +
                             (qad_input_ended() ? "1" : "0"));
        },
        c.input);
    EXPECT_EQ(out, "Answer? |" + std::to_string(c.length) + "|" + c.kept + "|" + (c.ended ? "1" : "0"))
        << c.input;
  }
}

TEST(ConsolePaging, HelpPagerAsksEvery21Lines) {
  const std::string out = console_of(
      [] {
        pqh_reset_();
        for (int i = 1; i <= 43; ++i) pqh_out_(CountedString("H" + std::to_string(i)));
        CountedString answer;
        pqh_in_(CountedString("Topic? "), answer);
        // Reading a topic restarts the line count. Without that, H43 would still count and the
        // question would come before T21 instead of T22. The three input lines serve the two
        // earlier questions and the topic, so this last question meets the end of input.
        for (int i = 1; i <= 22; ++i) pqh_out_(CountedString("T" + std::to_string(i)));
      },
      "anything at all\n\nhelp\n");
  std::string expected;
  for (int i = 1; i <= 43; ++i) {
    if (i == 22 || i == 43) expected += "\nPress RETURN to continue... \n";
    expected += "H" + std::to_string(i) + "\n";
  }
  expected += "Topic? ";
  for (int i = 1; i <= 22; ++i) {
    if (i == 22) expected += "\nPress RETURN to continue... \n";
    expected += "T" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(out, expected);
}

TEST(ConsolePaging, HelpPagerAtEndOfInputDoesNotHang) {
  const std::string out = console_of([] {
    for (int i = 1; i <= 50; ++i) pqh_out_(CountedString("H"));
  });
  // Each "H" takes two characters, and 50 lines from a fresh count ask twice, before the 22nd and
  // the 43rd.
  EXPECT_EQ(out.size(), 50 * 2 + 2 * std::string("\nPress RETURN to continue... \n").size());
}

TEST(ConsolePaging, NulAppend) {
  struct Case {
    std::string field;
    int n;
    std::string expected;
  };
  // The count is the index of the last character examined, not a length: 7 keeps all eight letters
  // and puts the terminator at index 8. Control characters at the end are cut like blanks, while
  // inner blanks stay.
  const Case cases[] = {
      {"ABC     ", 5, "ABC"},  {"A B     ", 3, "A B"},       {"        ", 5, ""},
      {"X\x01      ", 4, "X"}, {"ABCDEFGH ", 7, "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    // The extra blanks give room past the field and make a missing terminator show up as a longer
    // string.
    std::string f = c.field + std::string(4, ' ');
    qad_nul_apn_(f.data(), c.n);
    EXPECT_EQ(std::string(f.c_str()), c.expected) << c.field;
  }
}

TEST(ConsolePaging, PromptWriterAndTitle) {
  const std::string out = console_of([] {
    qad_wrnn_("QAD_NODE-*>");
    // Zero filling ends the title even if the routine writes only its 24 characters.
    char title[133] = {};
    int length = 0;
    qad_get_hdr_ver_(length, title);
    qad_console::write("|" + std::to_string(length) + "|" + title + "|");
    qad_wrln_(CountedString("line"));
  });
  EXPECT_EQ(out, "QAD_NODE-*>|24|Plot Queue Manager V13.0|line\n");
}

}  // namespace
