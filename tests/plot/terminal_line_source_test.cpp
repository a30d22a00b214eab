// The console's sink and source at a terminal, with a scripted reader: the
// prompt handed to the reader, whose question each line answers, Ctrl-C at
// the prompt, end of input, and which lines become history.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "plot/console.h"
#include "plot/console_io.h"
#include "plot/line_editor.h"
#include "test_support.h"

namespace {

struct Read {
  std::string prompt;
  QadLineKind kind;
};

class ScriptedReader final : public QadLineReader {
 public:
  struct Step {
    QadReadEnd end;
    std::string line;
  };
  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  QadReadEnd read(std::string_view prompt, QadLineKind kind, std::string& line) override {
    reads.push_back({std::string(prompt), kind});
    if (steps_.empty()) return QadReadEnd::kEndOfInput;
    Step s = steps_.front();
    steps_.pop_front();
    line = s.line;
    return s.end;
  }
  void remembered(std::string_view line) override { offered.emplace_back(line); }

  std::vector<Read> reads;
  std::vector<std::string> offered;

 private:
  std::deque<Step> steps_;
};

// Reads one line through the console's own record reader or answer reader.
std::string command_line() {
  char raw[kQadLineWidth];
  if (!qad_read_record_(raw)) return "<end>";
  std::string s(raw, kQadLineWidth);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::string answer() {
  std::string s;
  for (int c = qad_console::get(); c != -1 && c != '\n'; c = qad_console::get()) s += static_cast<char>(c);
  return s;
}

TEST(TerminalLineSource, PromptsKindsInterruptsAndHistory) {
  vktest::ScopedTempDir tmp;
  const auto r = vktest::run_in_child([&] {
    using K = QadLineKind;
    ScriptedReader reader({{QadReadEnd::kLine, "qadd"},
                           {QadReadEnd::kLine, "SECRETQ"},
                           {QadReadEnd::kInterrupted, "dropped"},
                           {QadReadEnd::kLine, "BRIEF"},
                           {QadReadEnd::kLine, "BRIEF"}});
    QadHistory history(tmp.file("qadmin"));
    QadLineSource source(reader, history);
    qad_console::Redirect redirect(&source, &source);

    qad_console::write("banner\nQAD_X-*>");
    const std::string first = command_line();
    qad_console::write(" \nEnter Queue Name ");
    qad_console::write("(16 Char. Max.) ");
    const std::string second = answer();
    qad_console::write("QAD_X-*>");
    const std::string third = command_line();  // Ctrl-C first: asked again with the same prompt
    qad_console::write("out\rQAD_X-*>");
    const std::string fourth = command_line();
    qad_console::write("QAD_X-*>");
    const std::string fifth = command_line();  // end of input, and it stays ended
    const int after = qad_console::get();
    qad_console::flush();

    EXPECT_EQ(first, "qadd");
    EXPECT_EQ(second, "SECRETQ");
    EXPECT_EQ(third, "BRIEF");
    EXPECT_EQ(fourth, "BRIEF");
    EXPECT_EQ(fifth, "<end>");
    EXPECT_EQ(after, -1);
    const std::vector<std::pair<std::string, K>> expected = {
        {"QAD_X-*>", K::kCommand}, {"Enter Queue Name (16 Char. Max.) ", K::kDialogue},
        {"QAD_X-*>", K::kCommand}, {"QAD_X-*>", K::kCommand},
        {"QAD_X-*>", K::kCommand}, {"QAD_X-*>", K::kCommand},
    };
    ASSERT_EQ(reader.reads.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(reader.reads[k].prompt, expected[k].first) << k;
      EXPECT_EQ(reader.reads[k].kind, expected[k].second) << k;
    }
    // The answer and the dropped line are not history; the repeat not twice.
    EXPECT_EQ(reader.offered, (std::vector<std::string>{"qadd", "BRIEF"}));
    EXPECT_EQ(vktest::read_file(tmp.file("qadmin/history")), "qadd\nBRIEF\n");
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Failure"), std::string::npos) << r.out;
  // What the console wrote reaches standard output unchanged.
  EXPECT_EQ(r.out.substr(0, 17), "banner\nQAD_X-*> \n");
}

TEST(TerminalLineSource, PromptKeepsOnlyTheLastBytesOfALongLine) {
  ScriptedReader reader({});
  QadHistory history("");
  QadLineSource source(reader, history);
  const auto r = vktest::run_in_child([&] {
    source.write(std::string(QadLineSource::kMaxPrompt + 10, 'a') + "XY");
    std::fflush(stdout);
    EXPECT_EQ(source.pending_prompt().size(), QadLineSource::kMaxPrompt);
    EXPECT_EQ(source.pending_prompt().substr(QadLineSource::kMaxPrompt - 2), "XY");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Failure"), std::string::npos) << r.out;
}

}  // namespace
