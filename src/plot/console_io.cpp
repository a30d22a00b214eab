// Standard output and standard input as the console's default streams,
// through stdio so that the runtime's own writes to stdout stay in order.
#include "plot/console_io.h"

#include <cstdio>
#include <utility>

namespace qad_console {
namespace {

class StdoutSink final : public Sink {
 public:
  void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void flush() override { std::fflush(stdout); }
};

class StdinSource final : public Source {
 public:
  int get() override {
    const int ch = std::getc(stdin);
    return ch == EOF ? -1 : ch;
  }
};

StdoutSink g_stdout;
StdinSource g_stdin;
Sink* g_sink = &g_stdout;
Source* g_source = &g_stdin;
Sink* g_error_sink = nullptr;
int g_error_depth = 0;
bool g_error_written = false;
unsigned long g_errors = 0;

// Inside an ErrorText scope this also records that something was written, even with no error sink
// installed, so call it only with bytes to write.
Sink& current() {
  if (g_error_depth == 0) return *g_sink;
  g_error_written = true;
  return g_error_sink != nullptr ? *g_error_sink : *g_sink;
}

}  // namespace

void write(std::string_view text) {
  // Empty text must not reach current(), or a scope that wrote nothing would count as an error.
  if (!text.empty()) current().write(text);
}
void put(char c) { current().write(std::string_view(&c, 1)); }
void flush() {
  g_sink->flush();
  if (g_error_sink != nullptr) g_error_sink->flush();
}

ErrorText::ErrorText() {
  // A nested scope leaves the flag alone, so what the outer one already wrote still counts.
  if (g_error_depth++ == 0) g_error_written = false;
}

ErrorText::~ErrorText() {
  // With two nested scopes the depth goes 2, 1, 0, and only the last step can add to the count.
  if (--g_error_depth > 0) return;
  if (g_error_written) ++g_errors;
  if (g_error_sink != nullptr) g_error_sink->flush();
}

Sink* set_error_sink(Sink* sink) { return std::exchange(g_error_sink, sink); }

unsigned long error_count() { return g_errors; }
int get() { return g_source->get(); }
void command_prompt() { g_source->command_prompt(); }

// Both pointers are saved before the body replaces them; nested redirections must end in reverse
// order to restore correctly.
Redirect::Redirect(Sink* sink, Source* source) : saved_sink_(g_sink), saved_source_(g_source) {
  if (sink != nullptr) g_sink = sink;
  if (source != nullptr) g_source = source;
}

Redirect::~Redirect() {
  g_sink = saved_sink_;
  g_source = saved_source_;
}

}  // namespace qad_console
