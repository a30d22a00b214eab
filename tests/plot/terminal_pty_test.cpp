// The real qadmin under a pseudo-terminal against a real virader: line
// editing, history across runs, completion, Ctrl-C and Ctrl-D, the terminal
// left as it was; and the same keys through a pipe give today's bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qadmin_session.h"
#include "test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);  // a bound, not a measure: nothing here waits on time

const std::string kUp = "\x1b[A";
const std::string kLeft = "\x1b[D";
const std::string kHome = "\x1b[H";
const std::string kBackspace = "\x7f";
const std::string kCtrlC = "\x03";
const std::string kCtrlD = "\x04";

// qadmin on the slave side of a pseudo-terminal of 80 x 24; the test holds
// the master side. The child is killed and reaped on destruction.
class PtySession {
 public:
  PtySession(const std::string& node, const std::string& state_dir, const std::string& tmp_dir,
             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    const std::vector<std::string> drop = {"LINES",          "COLUMNS",          "TERM",
                                           "XDG_STATE_HOME", "VKSY_QADMIN_EDIT", "VKSY_TMP_DIR"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s = *e;
      const std::string name = s.substr(0, s.find('='));
      if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(s);
    }
    env.push_back("TERM=xterm");
    env.push_back("XDG_STATE_HOME=" + state_dir);
    env.push_back("VKSY_TMP_DIR=" + tmp_dir);
    for (const std::string& x : extra_env) {
      const std::string name = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
      env.push_back(x);
    }
    const std::string program = vktest::bin_path("qadmin");
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    std::fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(node.c_str()),
                                 nullptr};
      std::vector<char*> envp;
      for (std::string& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) tcgetattr(master_, &modes_at_start_);
  }

  ~PtySession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }

  void send(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until text appears after the last match; true when it did.
  bool expect(const std::string& text) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      const std::size_t at = out_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (Clock::now() >= deadline || !read_some(deadline)) return false;
    }
  }

  // Waits until the line editor reads (the terminal out of canonical
  // mode): keys sent before would be taken by the terminal's own line
  // discipline (Ctrl-D as its end of file, Ctrl-C as a signal).
  bool editing() {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      termios now{};
      if (tcgetattr(master_, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
      if (Clock::now() >= deadline) return false;
      read_some(Clock::now() + std::chrono::milliseconds(10));
    }
  }

  // Once the editor reads, sends keys and waits for what they echo; the
  // next keys (Ctrl-C in particular, which flushes unread input) then
  // follow what was read.
  bool type(const std::string& keys, const std::string& echo) {
    if (!editing()) return false;
    send(keys);
    return expect(echo);
  }

  // Once the editor reads, sends keys.
  bool press(const std::string& keys) {
    if (!editing()) return false;
    send(keys);
    return true;
  }

  // Waits for the program to end; its exit status (128 + signal), or -1.
  int wait_exit() {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      int ws = 0;
      const pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (read_some(Clock::now() + std::chrono::milliseconds(50))) {
        }
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      read_some(Clock::now() + std::chrono::milliseconds(50));
    }
    return -1;
  }

  // The terminal's local and input modes are what they were at start.
  bool modes_restored() const {
    termios now{};
    if (tcgetattr(master_, &now) != 0) return false;
    return now.c_lflag == modes_at_start_.c_lflag && now.c_iflag == modes_at_start_.c_iflag;
  }

  void signal(int number) const { kill(pid_, number); }
  const std::string& output() const { return out_; }
  // What was read after the last match.
  std::string rest() const { return out_.substr(mark_); }

 private:
  bool read_some(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  termios modes_at_start_{};
  std::string out_;
  std::size_t mark_ = 0;
};

class TerminalPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.ok()) << daemon_.log(); }

  std::string prompt() const { return "QAD_" + daemon_.node() + "-*>"; }
  std::string state_dir() const { return state_.path(); }
  std::string history_file() const { return state_.file("qadmin/history"); }

  PtySession start(const std::vector<std::string>& env = {}) {
    return PtySession(daemon_.node(), state_.path(), tmp_.path(), env);
  }

  // Nothing left behind in the run's temporary folder (no system log).
  bool tmp_empty() const { return std::filesystem::is_empty(tmp_.path()); }

  vktest::Daemon daemon_;
  vktest::ScopedTempDir state_;
  vktest::ScopedTempDir tmp_;
};

const std::string kNoQueues = "There are no queues on the plot node!";

TEST_F(TerminalPty, EditsALineAndRecallsItWithTheUpArrow) {
  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));  // written again by the editor
  // "BIEX", backspace, then "F" at the end and "R" after the first letter.
  ASSERT_TRUE(s.type("BIEX", "BIEX"));
  s.send(kBackspace + "F" + kHome + "\x1b[C" + "R");
  s.send("\r");
  ASSERT_TRUE(s.expect(kNoQueues)) << s.output();
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  s.send(kUp);
  ASSERT_TRUE(s.expect("BRIEF")) << s.rest();
  s.send("\r");
  ASSERT_TRUE(s.expect(kNoQueues)) << s.output();
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.press(kCtrlD));
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_TRUE(s.modes_restored());
  EXPECT_EQ(s.output().find("Not Recognized"), std::string::npos) << s.output();
  EXPECT_TRUE(tmp_empty());
}

TEST_F(TerminalPty, CtrlCAtThePromptDropsTheLine) {
  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.type("BRIEF", "BRIEF"));
  ASSERT_TRUE(s.press(kCtrlC));
  ASSERT_TRUE(s.expect("^C")) << s.output();
  ASSERT_TRUE(s.expect(prompt())) << s.output();
  s.send("USERS\r");
  ASSERT_TRUE(s.expect("Displaying USERS.")) << s.output();
  EXPECT_EQ(s.output().find(kNoQueues), std::string::npos) << "the dropped line ran";
  ASSERT_TRUE(s.expect(prompt()));
  s.send("BYE\r");
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_TRUE(s.modes_restored());
  EXPECT_EQ(s.output().find("Failed to handle"), std::string::npos) << s.output();
  EXPECT_TRUE(tmp_empty());
  // The dropped line is not history.
  EXPECT_EQ(vktest::read_file(history_file()), "USERS\nBYE\n");
}

TEST_F(TerminalPty, CtrlCAtADialogueQuestionEndsTheRunAsBefore) {
  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  s.send("qadd\r");
  ASSERT_TRUE(s.expect("Enter Queue Name (16 Char. Max.)"));
  ASSERT_TRUE(s.type("Q1", "Q1"));
  ASSERT_TRUE(s.press(kCtrlC));
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_TRUE(s.modes_restored());
}

TEST_F(TerminalPty, SignalWhileReadingLeavesTheTerminalAsItWas) {
  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.type("BRI", "BRI"));
  s.signal(SIGTERM);
  EXPECT_NE(s.wait_exit(), -1);
  EXPECT_TRUE(s.modes_restored());
}

TEST_F(TerminalPty, CompletesCommandWordsAndQueueNames) {
  vktest::ScopedTempDir out;
  const auto made =
      vktest::run(daemon_.node(), vktest::qadd_hp("LASER", out.path()) + vktest::qadd_hp("PEN1", out.path()) +
                                      vktest::qadd_hp("PEN2", out.path()));
  ASSERT_EQ(made.result.status, 0);

  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.type("BRI\t", "EF ")) << s.rest();
  ASSERT_TRUE(s.type("L\t", "ASER ")) << s.rest();
  s.send("\r");
  ASSERT_TRUE(s.expect("LASER (Stopped) (Down)")) << s.output();
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  // Two queues fit: what they share, then both listed.
  ASSERT_TRUE(s.type("brief p\t", "en")) << s.rest();
  s.send("\t");
  ASSERT_TRUE(s.expect("pen1  pen2")) << s.rest();
  ASSERT_TRUE(s.type("2\r", "PEN2 (Stopped) (Down)")) << s.output();
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.type("QMG \t", "ADD     DELETE")) << s.rest();
  s.send("\x15");  // Ctrl-U: the line is empty again
  s.send("BYE\r");
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(vktest::read_file(history_file()), "BRIEF LASER \nbrief pen2\nBYE\n");
}

TEST_F(TerminalPty, HistoryKeptAcrossRunsWithoutDialogueAnswers) {
  {
    PtySession s = start();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.expect(prompt()));
    s.send("USERS\r");
    ASSERT_TRUE(s.expect("Displaying USERS."));
    ASSERT_TRUE(s.expect(prompt()));
    s.send("qadd\r");
    ASSERT_TRUE(s.expect("Enter Queue Name (16 Char. Max.)"));
    ASSERT_TRUE(s.type(kUp, "\a"));  // no command lines at a question
    s.send("SECRETQ\r");
    ASSERT_TRUE(s.expect("Enter Despooler Name"));
    ASSERT_TRUE(s.press(kCtrlD));  // end of input at a question ends the run
    EXPECT_EQ(s.wait_exit(), 0);
  }
  EXPECT_EQ(vktest::read_file(history_file()), "USERS\nqadd\n");
  struct stat st {};
  ASSERT_EQ(stat(history_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  PtySession again = start();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.expect(prompt()));
  ASSERT_TRUE(again.expect(prompt()));
  ASSERT_TRUE(again.type(kUp, "qadd"));
  ASSERT_TRUE(again.type(kUp, "USERS"));
  again.send("\r");
  ASSERT_TRUE(again.expect("Displaying USERS."));
  ASSERT_TRUE(again.expect(prompt()));
  // Ctrl-R finds a line by what it holds; Ctrl-L clears the screen and
  // draws the prompt and the line again.
  ASSERT_TRUE(
      again.type("\x12"
                 "SE",
                 "USERS"))
      << again.rest();
  again.send("\r");
  ASSERT_TRUE(again.expect("Displaying USERS."));
  ASSERT_TRUE(again.expect(prompt()));
  ASSERT_TRUE(again.type("BR\x0c", "\x1b[2J" + prompt() + "BR")) << again.rest();
  again.send("\x15");  // Ctrl-U: the line is empty again
  again.send("BYE\r");
  EXPECT_EQ(again.wait_exit(), 0);
}

// Everything typed at once, a dialogue in the middle: each line reaches the
// command or the question it was typed for, in order, and only the command
// lines become history.
TEST_F(TerminalPty, TypedAheadAcrossADialogue) {
  vktest::ScopedTempDir files;
  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  std::string keys = vktest::qadd_hp("PEN1", files.path()) + "USERS\nBRIEF\nBYE\n";
  std::replace(keys.begin(), keys.end(), '\n', '\r');
  s.send(keys);
  ASSERT_TRUE(s.expect("Optimization Level      = None")) << s.output();
  ASSERT_TRUE(s.expect("Displaying USERS.")) << s.output();
  ASSERT_TRUE(s.expect("PEN1 (Stopped) (Down)")) << s.output();
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(vktest::read_file(history_file()), "qadd\nUSERS\nBRIEF\nBYE\n");
}

// A 20 MiB ADD: a progress line on the terminal from the start of the
// transfer, erased before the result; through pipes nothing of it.
TEST_F(TerminalPty, ProgressLineDuringALongAdd) {
  vktest::ScopedTempDir files;
  const auto made = vktest::run(daemon_.node(), vktest::qadd_hp("LASER", files.path()));
  ASSERT_EQ(made.result.status, 0);
  const std::string plot = files.file("big.plt");
  vktest::write_file(plot, vktest::plot_bytes(20u << 20));

  PtySession s = start();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.expect(prompt()));
  ASSERT_TRUE(s.type("ADD LASER " + plot + "\r", "\n"));
  ASSERT_TRUE(s.expect("\r0 B of 20.0 MiB    0%")) << s.output();
  // Erased: blanks over the whole line.
  ASSERT_TRUE(s.expect("\r" + std::string(21, ' '))) << s.rest();
  ASSERT_TRUE(s.expect("JOB HAS BEEN ADDED - UNIQUE ID =")) << s.output();
  ASSERT_TRUE(s.expect(prompt()));
  EXPECT_EQ(s.rest().find("MiB"), std::string::npos);
  ASSERT_TRUE(s.press("BYE\r"));
  EXPECT_EQ(s.wait_exit(), 0);

  const auto piped = vktest::run(daemon_.node(), "ADD LASER " + plot + "\n");
  EXPECT_NE(piped[1].find("JOB HAS BEEN ADDED"), std::string::npos) << piped[1];
  EXPECT_EQ(piped.result.err, "");
}

// Without a person at the terminal (TERM=dumb, editing switched off) the
// terminal echoes as it always did and the keys reach the console as bytes.
TEST_F(TerminalPty, NoEditingWhenSwitchedOff) {
  for (const std::string setting : {"TERM=dumb", "VKSY_QADMIN_EDIT=0"}) {
    PtySession s = start({setting});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.expect(prompt()));
    s.send(kUp + "\r");
    ASSERT_TRUE(s.expect("Command Not Recognized: " + kUp)) << setting << s.output();
    s.send("BYE\r");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output().find(prompt() + "\r" + prompt()), std::string::npos) << setting;
    EXPECT_FALSE(vktest::file_exists(history_file())) << setting;
  }
}

// The keys of the sessions above through a pipe: every byte reaches the
// console as it is today, no completion, no history, no terminal output.
TEST_F(TerminalPty, PipedKeysGiveTodaysBytes) {
  const std::string keys = "XQ\t\n" + kUp + "\n" + "XYZ" + kCtrlC + "\nBYE\n";
  const auto r = vktest::run(daemon_.node(), keys, {"TERM=xterm", "XDG_STATE_HOME=" + state_dir()});
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.err, "");
  auto not_recognized = [](const std::string& word) {
    return "\n Command Not Recognized: " + word + std::string(8 - word.size(), ' ') + "\n\n\n";
  };
  ASSERT_EQ(r.out.size(), 5u) << r.result.out;
  EXPECT_EQ(r[1], not_recognized("XQ\t"));
  EXPECT_EQ(r[2], not_recognized(kUp));
  EXPECT_EQ(r[3], not_recognized("XYZ" + kCtrlC));
  EXPECT_EQ(r[4], "");
  EXPECT_FALSE(vktest::file_exists(history_file()));
}

}  // namespace
