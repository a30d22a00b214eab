// The console's byte streams: every console write of the plot modules goes
// to the current sink and every console read comes from the current source.
// The program's sink and source are standard output and standard input;
// tests install buffers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qad_console {

// Where console output goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() = 0;
};

// Where console input comes from.
class Source {
 public:
  virtual ~Source() = default;
  // The next byte (0..255), or -1 at end of input or on a read error.
  virtual int get() = 0;
  // The next line read answers the command prompt, not a dialogue's
  // question (a terminal keeps only those lines in its history).
  virtual void command_prompt() {}
};

void write(std::string_view text);
void put(char c);
void flush();
int get();
void command_prompt();

// Marks what is written during its lifetime as an error message. It goes
// to the error sink while one is installed (batch mode), else to the sink
// like any other text, so the interactive console is unchanged. Scopes
// nest; an outermost scope that wrote a byte counts one error message.
class ErrorText {
 public:
  ErrorText();
  ~ErrorText();
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;
};

// Installs the error sink (nullptr: none); returns the previous one.
Sink* set_error_sink(Sink* sink);

// Error messages written since the start of the run (see ErrorText).
unsigned long error_count();

// Installs a sink and a source (nullptr: keep the current one) for its
// lifetime; the previous ones come back on destruction.
class Redirect {
 public:
  Redirect(Sink* sink, Source* source);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  Sink* saved_sink_;
  Source* saved_source_;
};

// A console in memory: output collected in `out`, input read from `in`.
class Buffer final : public Sink, public Source {
 public:
  explicit Buffer(std::string input = "") : in(std::move(input)), redirect_(this, this) {}
  void write(std::string_view text) override { out.append(text); }
  void flush() override {}
  int get() override { return at_ < in.size() ? static_cast<unsigned char>(in[at_++]) : -1; }
  // What was written since the last take, and the buffer emptied.
  std::string take() { return std::exchange(out, std::string()); }

  std::string out;
  std::string in;

 private:
  std::size_t at_ = 0;
  Redirect redirect_;
};

}  // namespace qad_console
