// Argument module: words of the command line, program name, non-switch
// arguments. The module starts once per process, so each case runs in a child.
#include "syss/shar/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

// "<program>|<arg1>|<arg2>|<word count>" for a command line given as argv.
std::string describe(const std::vector<std::string>& argv) {
  // The module keeps its words for the life of a process, so the whole sequence from start to
  // printing runs in the child and comes back as text in r.out.
  auto r = vktest::run_in_child([&] {
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    std::vector<const char*> p;
    for (const std::string& a : argv) p.push_back(a.c_str());
    ARG_set_command_line(static_cast<int>(p.size()), p.data());
    arg_ftn_init_module_();
    // The second start must add nothing: the word counts in the table hold after both calls.
    arg_ftn_init_module_();
    const char* a1 = ARG_get_argument(1);
    const char* a2 = ARG_get_argument(2);
    std::printf("%s|%s|%s|%d", ARG_get_program_name(), a1 != nullptr ? a1 : "(none)",
                a2 != nullptr ? a2 : "(none)", ARG_ask_word_count());
  });
  return r.out;
}

TEST(Args, CommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  // "qadmin" and a blank take 7 characters and this word the next 250, ending at 257. That passes
  // the 255 limit, so "second" is never counted, while the long word itself still comes back
  // whole.
  const std::string long_word(250, 'w');
  // The switch -x counts as a word but not as an argument, so three words give one argument.
  // Quotes do not hold a text together: "two words" becomes two arguments that keep their quote
  // marks. A backslash does not end the folder part, and a path ending in a slash gives an empty
  // program name.
  const Case cases[] = {
      {{"/usr/local/bin/qadmin", "PLOTSRV"}, "qadmin|PLOTSRV|(none)|2"},
      {{"qadmin", "-x", "PLOTSRV"}, "qadmin|PLOTSRV|(none)|3"},
      {{"qadmin"}, "qadmin|(none)|(none)|1"},
      {{"./bin/qadmin.exe", "a", "b"}, "qadmin.exe|a|b|3"},
      {{"C:\\BIN\\QADMIN.EXE", "PLOTSRV"}, "C:\\BIN\\QADMIN.EXE|PLOTSRV|(none)|2"},
      {{"qadmin", "\"two words\""}, "qadmin|\"two|words\"|3"},
      {{"qadmin", "a\tb"}, "qadmin|a|b|3"},
      {{"bin/", "x"}, "|x|(none)|2"},
      // Words are counted within the first 255 characters only.
      {{"qadmin", long_word, "second", "third"}, "qadmin|" + long_word + "|(none)|2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(describe(c.argv), c.expected);
  }
}

TEST(Args, BeforeInitialisation) {
  auto r = vktest::run_in_child(
      [] { std::printf("%s %d", ARG_get_program_name(), ARG_get_argument(0) == nullptr ? 1 : 0); });
  EXPECT_EQ(r.out, "unknown 1");
}

TEST(Args, ProcessCommandLine) {
  auto r = vktest::run_in_child([] {
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    // No ARG_set_command_line comes first here, so the name has to come from the running process,
    // the test program itself.
    arg_ftn_init_module_();
    std::printf("%s", ARG_get_program_name());
  });
  EXPECT_EQ(r.out, "test_syss_shar");
}

TEST(Args, DecodedTexts) {
  auto r = vktest::run_in_child([] {
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    const char* words[] = {"p"};
    ARG_init_module(1, words);
    std::printf("%s|%s", ERROR_decode(ARG_ERR_SWITCH_NOT_FOUND), ERROR_decode(ARG_ERR_ARGUMENT_NOT_FOUND));
  });
  EXPECT_EQ(r.out, "Switch not found on command line|Argument not found on command line");
}

}  // namespace
