// Helpers of the command routines' end-to-end tests: a real daemon, qadmin
// runs split per command, plot files and queues made through the dialogues.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "shar/pqi_upd.h"
#include "test_support.h"

namespace cmdtest {

// run_in_child with the child's inherited descriptors beyond the standard
// three closed, so that its standard input ends after the given text.
inline vktest::RunResult child(const std::function<void()>& fn, const std::string& in = "") {
  return vktest::run_in_child(
      [&] {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        fn();
      },
      in);
}

// The answers of the queue entry for a HEWLETT-PACKARD pen plotter that
// writes disk files into dir (output mode 3; the daemon finds the
// upper-cased answer under its lower-case name).
inline std::string qadd_hp(const std::string& name, const std::string& dir) {
  return "qadd\n" + name + "\nDESP1\nhp\np\n\n\n\nn\n3\n" + dir + "\n\n\n\n";
}

// One qadmin run against a daemon; out[k] is what command k (1-based) wrote,
// out[0] the start-up banner, out.back() what followed the last prompt.
struct Run {
  vktest::RunResult result;
  std::vector<std::string> out;
  const std::string& operator[](std::size_t k) const {
    static const std::string none = "<missing>";
    return k < out.size() ? out[k] : none;
  }
};

inline Run run(const std::string& node, const std::string& input, const std::vector<std::string>& env = {}) {
  Run r;
  r.result = vktest::run_qadmin(node, input, env);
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

// In a child: connects to node and logs in, as the command loop does before
// a command. The connection banner goes to the standard output.
inline bool connect_to(const std::string& node) {
  setenv("VKSY_PLOT_NODE", node.c_str(), 1);
  char prompt[kPqiPromptSize];
  int st = 0;
  pqi_ftn_init_dmn_(prompt, st);
  if (st != 0) return false;
  pqd_ftn_qad_login_(st, std::string_view("test"));
  return st >= 0;
}

using vktest::CmdLine;
static_assert(vktest::CmdLine::kWidth == kQadLineWidth);

// A daemon that must have started.
#define CMD_DAEMON(name, ...)       \
  vktest::Daemon name{__VA_ARGS__}; \
  ASSERT_TRUE(name.ok()) << "virader did not start: " << name.log()

}  // namespace cmdtest
