// Line editing at the terminal with libedit: the key bindings, the history
// offered to the arrows and Ctrl-R, Tab completion, Ctrl-C at the prompt,
// and the terminal put back as it was on every way out of the program.
//
// libedit's own signal handling is off. While a line is read, SIGINT,
// SIGWINCH and SIGTSTP only set a flag and wake the wait for the next key,
// which acts on it outside the handler. Ctrl-C at the
// command prompt drops the line; at a dialogue's question the terminal is
// restored and the signal goes on to the handler that was there before (the
// error module's), which ends the run as it does while a command runs.
#include "plot/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "plot/completion.h"
#include "plot/queue_names.h"
#include "shar/pqi_upd.h"
#include "syss/shar/env.h"

namespace {

volatile sig_atomic_t g_interrupt = 0;
volatile sig_atomic_t g_resize = 0;
volatile sig_atomic_t g_suspend = 0;

// Written by the handlers and watched beside standard input, so that a
// signal arriving just before the key read still ends the wait.
int g_wake[2] = {-1, -1};

void wake() {
  const int saved = errno;
  const char byte = 1;
  if (g_wake[1] >= 0) {
    const ssize_t ignored = ::write(g_wake[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void on_interrupt(int) {
  g_interrupt = 1;
  wake();
}
void on_resize(int) {
  g_resize = 1;
  wake();
}
void on_suspend(int) {
  g_suspend = 1;
  wake();
}

// The terminal's modes before the first line was read, put back at exit
// when the program ends in the middle of a read.
termios g_saved_modes{};
volatile sig_atomic_t g_reading = 0;

void restore_terminal() {
  if (g_reading) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
}

constexpr wchar_t kInterruptKey = 3;  // Ctrl-C

std::wstring widen(std::string_view s) {
  std::wstring w;
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

std::string narrow(const wchar_t* from, const wchar_t* to) {
  std::string s;
  for (const wchar_t* p = from; p < to; ++p) s += static_cast<char>(*p & 0xFF);
  return s;
}

int terminal_columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The signal actions of one line read: set on construction, the previous
// ones back on destruction.
class ReadSignals {
 public:
  ReadSignals() {
    set(SIGINT, on_interrupt, saved_[0]);
    set(SIGWINCH, on_resize, saved_[1]);
    set(SIGTSTP, on_suspend, saved_[2]);
  }
  ~ReadSignals() {
    sigaction(SIGINT, &saved_[0], nullptr);
    sigaction(SIGWINCH, &saved_[1], nullptr);
    sigaction(SIGTSTP, &saved_[2], nullptr);
  }
  ReadSignals(const ReadSignals&) = delete;
  ReadSignals& operator=(const ReadSignals&) = delete;
  const struct sigaction& interrupt_before() const { return saved_[0]; }

  // Without SA_RESTART: the wait for a key returns and sees the flag.
  static void set(int number, void (*handler)(int), struct sigaction& saved) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(number, &sa, &saved);
  }

 private:
  struct sigaction saved_[3]{};
};

class EditLineReader final : public QadLineReader {
 public:
  static std::unique_ptr<EditLineReader> open() {
    auto reader = std::unique_ptr<EditLineReader>(new EditLineReader());
    const bool made = reader->el_ != nullptr && reader->history_ != nullptr && reader->no_history_ != nullptr;
    return made ? std::move(reader) : nullptr;
  }

  ~EditLineReader() override {
    if (el_ != nullptr) el_end(el_);
    if (history_ != nullptr) history_wend(history_);
    if (no_history_ != nullptr) history_wend(no_history_);
    if (quiet_ != nullptr) std::fclose(quiet_);
  }

  QadReadEnd read(std::string_view prompt, QadLineKind kind, std::string& line) override {
    // The console has written the prompt already; libedit writes it again
    // from the start of the terminal's row so that it knows where the cursor
    // is. Of a prompt longer than the row, only its part on the last row.
    const auto columns = static_cast<std::size_t>(terminal_columns());
    std::size_t shown = prompt.size() % columns;
    if (shown == 0 && !prompt.empty()) shown = columns;
    prompt_ = widen(prompt.substr(prompt.size() - shown));
    std::fputs("\r", stdout);
    std::fflush(stdout);
    interrupted_ = false;
    names_.reset();
    // The command lines are offered at the command prompt only.
    el_wset(el_, EL_HIST, history_w, kind == QadLineKind::kCommand ? history_ : no_history_);
    el_resize(el_);

    int count = 0;
    const wchar_t* got = nullptr;
    bool pass_interrupt = false;
    struct sigaction before {};
    {
      ReadSignals signals;
      before = signals.interrupt_before();
      g_interrupt = 0;
      g_resize = 0;
      g_suspend = 0;
      g_reading = 1;
      got = el_wgets(el_, &count);
      g_reading = 0;
      pass_interrupt = interrupted_ && kind == QadLineKind::kDialogue;
    }
    if (pass_interrupt) {
      // The handler in place before the read gets the signal, with the
      // terminal as it was.
      sigaction(SIGINT, &before, nullptr);
      std::raise(SIGINT);
    }
    if (interrupted_) return QadReadEnd::kInterrupted;
    if (got == nullptr || count <= 0) {
      std::fputs("\n", stdout);  // the program ends on a line of its own
      return QadReadEnd::kEndOfInput;
    }
    const wchar_t* end = got + count;
    if (end > got && end[-1] == L'\n') --end;
    line = narrow(got, end);
    return QadReadEnd::kLine;
  }

  void remembered(std::string_view line) override { enter(line); }

  void enter(std::string_view line) {
    HistEventW ev;
    history_w(history_, &ev, H_ENTER, widen(line).c_str());
  }

 private:
  EditLineReader() {
    history_ = history_winit();
    no_history_ = history_winit();
    if (history_ != nullptr) {
      HistEventW ev;
      history_w(history_, &ev, H_SETSIZE, static_cast<int>(QadHistory::kMaxLines));
    }
    // libedit's own messages go nowhere: nothing new reaches standard error.
    quiet_ = std::fopen("/dev/null", "w");
    el_ = el_init("qadmin", stdin, stdout, quiet_ != nullptr ? quiet_ : stderr);
    if (el_ == nullptr) return;
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_SIGNAL, 0);
    el_wset(el_, EL_PROMPT, &EditLineReader::prompt_of);
    el_set(el_, EL_GETCFN, &EditLineReader::next_key);

    // The wide form keeps the static names; the narrow one copies them and
    // never frees the copies.
    el_wset(el_, EL_ADDFN, L"qad-complete", L"Complete a command word or a queue name",
            &EditLineReader::complete);
    el_wset(el_, EL_ADDFN, L"qad-interrupt", L"Drop the line", &EditLineReader::interrupt);
    struct Binding {
      const char* key;
      const char* function;
    };
    static constexpr Binding kBindings[] = {
        {"^I", "qad-complete"},        {"^C", "qad-interrupt"},           {"^R", "em-inc-search-prev"},
        {"^W", "ed-delete-prev-word"}, {"^U", "vi-kill-line-prev"},       {"\\e[H", "ed-move-to-beg"},
        {"\\e[F", "ed-move-to-end"},   {"\\eOH", "ed-move-to-beg"},       {"\\eOF", "ed-move-to-end"},
        {"\\e[1~", "ed-move-to-beg"},  {"\\e[4~", "ed-move-to-end"},      {"\\e[7~", "ed-move-to-beg"},
        {"\\e[8~", "ed-move-to-end"},  {"\\e[3~", "ed-delete-next-char"},
    };
    for (const Binding& b : kBindings) el_set(el_, EL_BIND, b.key, b.function, nullptr);
  }

  static EditLineReader* self(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<EditLineReader*>(data);
  }

  static wchar_t* prompt_of(EditLine* el) { return self(el)->prompt_.data(); }

  // The next key from standard input, one byte at a time so that nothing
  // typed ahead is held back in a buffer; signal flags are acted on here,
  // before any key that came with them.
  static int next_key(EditLine* el, wchar_t* key) {
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
      if ((fds[1].revents & POLLIN) != 0) {
        char drained[16];
        while (::read(g_wake[0], drained, sizeof drained) > 0) {
        }
      }
      if (!g_interrupt && !g_resize && !g_suspend && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
          *key = byte;
          return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR && errno != EAGAIN) return -1;
      }
      if (g_interrupt) {
        g_interrupt = 0;
        *key = kInterruptKey;
        return 1;
      }
      if (g_resize) {
        g_resize = 0;
        el_resize(el);
        el_set(el, EL_REFRESH);
      }
      if (g_suspend) {
        g_suspend = 0;
        suspend(el);
      }
    }
  }

  // Ctrl-Z: the terminal as it was while stopped, editing again after.
  static void suspend(EditLine* el) {
    el_set(el, EL_PREP_TERM, 0);
    struct sigaction mine {};
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGTSTP, &plain, &mine);
    std::raise(SIGTSTP);
    sigaction(SIGTSTP, &mine, nullptr);
    el_set(el, EL_PREP_TERM, 1);
    el_set(el, EL_REFRESH);
  }

  static unsigned char interrupt(EditLine* el, int) {
    EditLineReader* me = self(el);
    me->interrupted_ = true;
    // "^C" where the cursor is, as shells show it, and the next line.
    std::fputs("^C\r\n", stdout);
    return CC_NEWLINE;
  }

  static unsigned char complete(EditLine* el, int) {
    EditLineReader* me = self(el);
    const LineInfoW* li = el_wline(el);
    const std::string before = narrow(li->buffer, li->cursor);
    const QadCompletion c = qad_complete(before, qad_completion_words(), [me] { return me->queue_names(); });
    if (!c.insert.empty()) {
      el_winsertstr(el, widen(c.insert).c_str());
      return CC_REFRESH;
    }
    if (c.matches.size() < 2) return CC_REFRESH_BEEP;
    me->list(c.matches);
    return CC_REDISPLAY;
  }

  // One queue walk per line read, whatever it gave.
  std::optional<std::vector<std::string>> queue_names() {
    if (!names_) {
      const char* node = pqi_configured_node();
      names_ = qad_queue_names(node != nullptr ? node : "");
    }
    return *names_;
  }

  // The matches below the line, in columns; libedit then draws the prompt
  // and the line again.
  void list(const std::vector<std::string>& matches) {
    std::size_t width = 0;
    for (const std::string& m : matches) width = std::max(width, m.size());
    width += 2;
    const std::size_t columns =
        std::max<std::size_t>(1, static_cast<std::size_t>(terminal_columns()) / width);
    std::string out = "\r\n";
    for (std::size_t k = 0; k < matches.size(); ++k) {
      out += matches[k];
      if ((k + 1) % columns == 0 || k + 1 == matches.size()) {
        out += "\r\n";
      } else {
        out.append(width - matches[k].size(), ' ');
      }
    }
    std::fputs(out.c_str(), stdout);
  }

  EditLine* el_ = nullptr;
  HistoryW* history_ = nullptr;
  HistoryW* no_history_ = nullptr;  // what the arrows offer at a dialogue's question
  FILE* quiet_ = nullptr;
  std::wstring prompt_;
  bool interrupted_ = false;
  std::optional<std::optional<std::vector<std::string>>> names_;
};

// A person at a terminal: both standard streams terminals, a terminal type
// other than "dumb", editing not switched off.
bool at_terminal() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return false;
  const char* edit = ENV_translate_variable("VKSY_QADMIN_EDIT");
  return edit == nullptr || std::strcmp(edit, "0") != 0;
}

}  // namespace

struct QadTerminal::Parts {
  explicit Parts(std::unique_ptr<EditLineReader> r)
      : history(QadHistory::default_dir()), reader(std::move(r)), source(*reader, history) {}
  QadHistory history;
  std::unique_ptr<EditLineReader> reader;
  QadLineSource source;
  std::optional<qad_console::Redirect> redirect;
};

std::unique_ptr<QadTerminal> QadTerminal::open() {
  if (!at_terminal() || tcgetattr(STDIN_FILENO, &g_saved_modes) != 0) return nullptr;
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<EditLineReader> reader = EditLineReader::open();
  if (reader == nullptr) return nullptr;
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(restore_terminal);
  }
  auto parts = std::make_unique<Parts>(std::move(reader));
  parts->history.load();  // a history that cannot be read is skipped without a word
  for (const std::string& line : parts->history.lines()) parts->reader->enter(line);
  parts->redirect.emplace(&parts->source, &parts->source);
  return std::unique_ptr<QadTerminal>(new QadTerminal(std::move(parts)));
}

QadTerminal::QadTerminal(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

QadTerminal::~QadTerminal() = default;
