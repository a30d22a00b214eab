// qadmin as the tests run it: one run split per command, an interactive
// session written step by step, the queue entry answers and plot file bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vktest {

// What qadmin writes from start-up to its first prompt for node.
inline std::string banner(const std::string& node) {
  return "\nConnecting to Plot Queuing System at Node: " + node +
         " ...  Connected.\n\nPlot Queue Manager V13.0 \nEnter Command or \"help\" \n";
}

// The loop's message when a login fails.
inline const std::string kNotResponding = "\n *** ERROR, Plot Daemon Not Responding\n\n";

// The answers of the queue entry for a HEWLETT-PACKARD pen plotter that
// writes disk files into dir (output mode 3; the daemon finds the
// upper-cased answer under its lower-case name).
inline std::string qadd_hp(const std::string& name, const std::string& dir) {
  return "qadd\n" + name + "\nDESP1\nhp\np\n\n\n\nn\n3\n" + dir + "\n\n\n\n";
}

// One qadmin run against a daemon; out[k] is what command k (1-based) wrote,
// out[0] the start-up banner, out.back() what followed the last prompt.
struct Run {
  RunResult result;
  std::vector<std::string> out;
  const std::string& operator[](std::size_t k) const {
    static const std::string none = "<missing>";
    return k < out.size() ? out[k] : none;
  }
};

inline Run run(const std::string& node, const std::string& input, const std::vector<std::string>& env = {}) {
  Run r;
  r.result = run_qadmin(node, input, env);
  const std::string prompt = "QAD_" + node + "-*>";
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = r.result.out.find(prompt, at);
    r.out.push_back(r.result.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + prompt.size();
  }
  return r;
}

// A plot file: first byte `first`, then `size - 1` bytes of a pattern.
inline std::string plot_bytes(std::size_t size, unsigned char first = 0xF3) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>((k * 7 + 3) & 0xFF);
  if (size > 0) s[0] = static_cast<char>(first);
  return s;
}

// Polls BRIEF (of one queue, or of all) until its output contains what;
// returns the last output.
inline std::string brief_until(const std::string& node, const std::string& what,
                               const std::string& queue = "") {
  std::string last;
  for (int k = 0; k < 100; ++k) {
    last = run(node, queue.empty() ? "brief\n" : "brief " + queue + "\n")[1];
    if (last.find(what) != std::string::npos) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

// A running qadmin with pipes on its standard input, output and error.
class Session {
 public:
  // options stand before the node on qadmin's command line.
  Session(const std::string& node, const std::string& tmp_dir, const std::vector<std::string>& options = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const std::string program = bin_path("qadmin");
    const std::string tmp = "VKSY_TMP_DIR=" + tmp_dir;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      unsetenv("LINES");
      putenv(const_cast<char*>(tmp.c_str()));
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& o : options) argv.push_back(const_cast<char*>(o.c_str()));
      argv.push_back(const_cast<char*>(node.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Session() {
    close_input();
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return pid_ > 0 && in_ >= 0; }
  int pid() const { return pid_; }
  void send(const std::string& text) {
    if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) close_input();
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads standard output until it ends with tail (true) or timeout_ms pass.
  bool wait_for(const std::string& tail, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ends_with(out, tail)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !drain(out_, out, static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Reads standard error until it holds text (true) or timeout_ms pass.
  bool wait_for_err(const std::string& text, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (err.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !drain(err_, err, static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Waits for the end of the process and collects the rest of its output.
  int finish(int timeout_ms = 20000) {
    close_input();
    while (drain(out_, out, timeout_ms)) {
    }
    while (drain(err_, err, timeout_ms)) {
    }
    int ws = 0;
    if (waitpid(pid_, &ws, 0) == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }

  std::string out;
  std::string err;

 private:
  static bool ends_with(const std::string& s, const std::string& t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
  }
  // One read into buffer; false at end of stream or timeout.
  static bool drain(int fd, std::string& buffer, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
};

}  // namespace vktest
