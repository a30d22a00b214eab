// The plotq end-to-end tests' shared pieces: plotq run with a clean
// environment, plot bytes, the status server's API, and a real virader with
// its status server on loopback ports.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plot_client.h"
#include "test_support.h"

namespace plotq_e2e {

using nlohmann::json;
using vktest::RunResult;
using vktest::wait_for;

// A generic plot file of n bytes: the first byte marks it, the rest counts.
inline std::string plot_bytes(std::size_t n, unsigned char seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  if (n > 0) s[0] = static_cast<char>(0xF3);
  return s;
}

// The node as plotq names it: HOST:PORT.
inline std::string node_of(const vktest::Daemon& d) { return "127.0.0.1:" + std::to_string(d.port()); }

inline RunResult plotq(const std::vector<std::string>& args, const std::string& stdin_text = "",
                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{vktest::bin_path("plotq")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e{"VKSY_PLOT_NODE", "VKSY_HTTP", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"};
  e.insert(e.end(), env.begin(), env.end());
  return vktest::run_program(argv, e, stdin_text, 60);
}

// plotq run as the numeric user uid (group uid, no others) with a clean
// environment and env's settings.
inline RunResult plotq_as(int uid, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--clear-groups",
                                vktest::bin_path("plotq")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e{"VKSY_PLOT_NODE", "VKSY_ENV_FILE=/nonexistent/vksy_env.dat"};
  e.insert(e.end(), env.begin(), env.end());
  return vktest::run_program(argv, e);
}

// The "QUEUE-ID" lines of a submit.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

inline int id_of(const std::string& job) { return std::stoi(job.substr(job.rfind('-') + 1)); }

inline json api(const vktest::Daemon& d, const std::string& path) {
  httplib::Client c("127.0.0.1", d.http_port());
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

// Closes or opens a queue through the client's own request (in a child).
inline bool set_closed(const vktest::Daemon& d, const std::string& queue, int closed) {
  auto r = vktest::run_in_child([&] {
    PQI_login login;
    if (PQI__Attach(d.node().c_str(), "Testing.", login, 2) != 0) std::_Exit(2);
    int st = 0;
    pqd_ftn_get_queue_(queue.c_str(), st);
    if (st != 0) std::_Exit(3);
    qustat.closed = closed;
    pqd_ftn_set_qustat_(queue.c_str(), st);
    if (st != 0) std::_Exit(4);
    xiPQI__Logout(0);
  });
  return r.status == 0;
}

class PlotqE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.ok()) << daemon_.log(); }
  vktest::Daemon daemon_{{"--verbose", "--http", "127.0.0.1:0"}};
  vktest::ScopedTempDir dir_;
};

}  // namespace plotq_e2e
