// The job file transfer tests' shared pieces: block request and reply texts,
// plot data, the transfer fixture, and a scripted daemon keeping one job file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "syss/cfix/fm.h"
#include "syss/error/error.h"
#include "syss/shar/counted.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"
#include "test_support.h"

namespace pqi_up_test {

using vkpeer::Connection;
using vkpeer::FakePeer;
using vkpeer::Reply;

// The text of a write request for block n: block number, count, then the
// block aligned to 4 from the start of the text.
inline std::string write_text(int n, const std::string& data) {
  std::string head = " " + std::to_string(n) + " 512 512 ";
  while (head.size() % 4 != 0) head += ' ';
  return head + data + " ";
}

inline std::string read_reply(const std::string& data) {
  return " " + std::to_string(data.size()) + " " + data + " ";
}

// A plot file of n bytes: first byte 0xF3, then a repeating pattern.
inline std::string plot_data(std::size_t n, unsigned char first = 0xF3) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  if (n > 0) s[0] = static_cast<char>(first);
  return s;
}

// The channel list of the file layer: one "Channel" line per open channel.
inline int open_channels() {
  FILE* f = std::tmpfile();
  FM_print_channel_users(f, std::fprintf);
  std::rewind(f);
  char line[512];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "Channel", 7) == 0) ++n;
  std::fclose(f);
  return n;
}

inline std::string padded(const std::string& s, std::size_t w) {
  std::string out = s.substr(0, w);
  out.resize(w, '\0');
  return out;
}

// Error module without a log, storage manager and the file interface, once.
inline void runtime_up() {
  static const bool done = [] {
    ERROR_init_module_no_log_file();
    SM_init_module();
    std::int32_t status = 0;
    fm1900_(status);
    return status == 0;
  }();
  ASSERT_TRUE(done);
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    pq_clear(jbinfo);
    std::memcpy(jbinfo.job_name.data(), "PLOT1", 5);
    jbinfo.media = 1;
    jbinfo.priority = 50;
    jbinfo.copies = 1;
    jbinfo.released = 1;
  }
  std::string local(const std::string& name, const std::string& data) {
    std::string p = dir_.file(name);
    vktest::write_file(p, data);
    return p;
  }
  vktest::ScopedTempDir dir_;
};

inline const std::string kSubmitText =
    " 2 Q2  16 " + padded("PLOT1", 16) + " 44 " + padded("", 44) + " 1 50 1 1 ";

// VKSY_PLOT_WINDOW for the life of the object (0: unset).
class ScopedWindow {
 public:
  explicit ScopedWindow(int n) {
    if (n > 0) ::setenv("VKSY_PLOT_WINDOW", std::to_string(n).c_str(), 1);
  }
  ~ScopedWindow() { ::unsetenv("VKSY_PLOT_WINDOW"); }
  ScopedWindow(const ScopedWindow&) = delete;
  ScopedWindow& operator=(const ScopedWindow&) = delete;
};

// The login reply text of a block: " <length> <bytes> ".
inline std::string login_block(const std::string& block) {
  return " " + std::to_string(block.size()) + " " + block + " ";
}

// A login to a peer on a connection of its own, with the retry pauses
// skipped; logged out on exit.
class Session {
 public:
  template <class Peer>
  explicit Session(const Peer& peer) {
    prev_delay_ = xvPQD_set_delay([](int) {});
    PQI_login login;
    rc_ = PQI__Attach(peer.node().c_str(), std::string_view("Testing."), login, 0);
  }
  ~Session() {
    xiPQI__Logout(0);
    xvPQD_set_delay(prev_delay_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return rc_ == 0; }

 private:
  int rc_ = -1;
  PQD_delay_fn prev_delay_ = nullptr;
};

// A daemon keeping one job file: writes fill it, reads hand it back (-23
// past its end); fail_block is answered fail_status. Its login reply
// block is announce.
struct JobFileDaemon {
  std::string file;
  int fail_block = -1;
  int fail_status = 0;
  std::string announce = "VIRADER WINDOW=64";
  int doubled = -1;      // the request code whose every reply is sent twice
  bool endless = false;  // reads never reach the end: every block is answered
  vkpeer::FakeDaemon daemon{[this](const vkpeer::Request& r) {
    std::optional<std::string> a = answer(r);
    return a && r.code == doubled ? vkpeer::FakeDaemon::twice(*a) : a;
  }};

  std::optional<std::string> answer(const vkpeer::Request& r) {
    std::string text = r.text();
    int block = -1;
    if (r.code == PQ_REQ_WRITE || r.code == PQ_REQ_READ) block = std::atoi(text.c_str());
    if (block >= 0 && block == fail_block) return vkpeer::reply(fail_status);
    switch (r.code) {
      case PQ_REQ_LOGIN:
        return vkpeer::reply(0, login_block(announce));
      case PQ_REQ_PROBE:
        return std::nullopt;
      case PQ_REQ_CREATE:
        return vkpeer::reply(0, " 8 REMOTE01 ");
      case PQ_REQ_WRITE: {
        std::size_t at = text.size() - 513;  // the block, then the closing blank
        if (file.size() < (block + 1) * 512u) file.resize((block + 1) * 512u, '\0');
        file.replace(static_cast<std::size_t>(block) * 512, 512, text.substr(at, 512));
        return vkpeer::reply(0);
      }
      case PQ_REQ_READ:
        if (endless) return vkpeer::reply(0, read_reply(plot_data(512)));
        if (static_cast<std::size_t>(block) * 512 >= file.size()) return vkpeer::reply(-23);
        return vkpeer::reply(0, read_reply(file.substr(static_cast<std::size_t>(block) * 512, 512)));
      case PQ_REQ_SUBMIT:
        return vkpeer::reply(42, " 42 ");
      default:
        return vkpeer::reply(0);
    }
  }
  // The requests of the transfers, without the login and logout.
  std::vector<vkpeer::Request> transfer() {
    std::vector<vkpeer::Request> out;
    for (const auto& r : daemon.requests())
      if (r.code != PQ_REQ_LOGIN && r.code != PQ_REQ_LOGOUT && r.code != PQ_REQ_PROBE) out.push_back(r);
    return out;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& r : transfer()) out.push_back(r.code);
    return out;
  }
  // The requests as "code text" lines.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : transfer()) out.push_back(std::to_string(r.code) + r.text().substr(0, 12));
    return out;
  }
};

}  // namespace pqi_up_test
