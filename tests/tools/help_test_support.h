// The help tests' shared pieces: the runtime the browser's file channels
// need, scripted console lines, a small help source and the browse fixture.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "helpc.h"
#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"
#include "ufil/cuh.h"

namespace help_test {

// The file channels the browser reads through take their storage from the
// storage manager, which the program starts before any command.
class RuntimeStarted : public ::testing::Environment {
 public:
  void SetUp() override {
    ERROR_init_module_no_log_file();
    SM_init_module();
  }
};
// An inline variable: registered once however many test files include this.
inline const auto* const g_runtime = ::testing::AddGlobalTestEnvironment(new RuntimeStarted);

inline std::vector<std::string> g_out;
inline std::deque<std::string> g_answers;

inline void out_line(const CountedString& line) { g_out.push_back(line.str()); }
inline void in_line(const CountedString& prompt, CountedString& answer) {
  g_out.push_back("<" + prompt.str() + ">");
  std::string a;
  if (!g_answers.empty()) {
    a = g_answers.front();
    g_answers.pop_front();
  }
  while (!a.empty() && a.back() == ' ') a.pop_back();
  answer.assign(a);
}

inline const char* kSource =
    "The plot queue manager.\n"
    "1 BR\\IEF\n"
    "  Lists jobs briefly.\n"
    "2 OP\\TIONS\n"
    "  Options text.\n"
    "2 OU\\TPUT\n"
    "  Output text.\n"
    "1 BY\\E\n"
    "  Ends the run.\n"
    "1 PRO\\FILE\n"
    "  Shows profiles.\n";

class HelpBrowse : public ::testing::Test {
 protected:
  void compile(const std::string& source, helpc::Options options = {}) {
    helpc::Result r = helpc::compile(source, options);
    ASSERT_TRUE(r.ok) << r.error_line << ": " << r.error;
    lib_ = dir_.file("help.hlp");
    vktest::write_file(lib_, std::string(r.library.begin(), r.library.end()));
    int32_t st = 0;
    cuh100_(CountedString(lib_), st);
    ASSERT_EQ(st, 0);
  }
  void TearDown() override {
    int32_t st = 0;
    cuh110_(st);
    g_out.clear();
    g_answers.clear();
  }
  int32_t browse(const std::string& request, std::deque<std::string> answers) {
    g_out.clear();
    g_answers = std::move(answers);
    int32_t st = 0;
    cuh190_(CountedString(request), out_line, in_line, st);
    return st;
  }
  vktest::ScopedTempDir dir_;
  std::string lib_;
};

}  // namespace help_test
