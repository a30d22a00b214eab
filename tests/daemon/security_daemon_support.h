// The shared-machine tests' pieces: users nobody on the machine has, a child
// serving as one of them, and a real daemon with an operator's client.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_client.h"
#include "test_support.h"

namespace security_daemon {

using vdtest::Client;
using vktest::contains;

constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;
constexpr uid_t kOtherUser = 54323;

// Runs fn in a child serving as user uid (group kGroup, no others), with its
// output.
inline vktest::RunResult as_user(uid_t uid, const std::function<void()>& fn) {
  return vktest::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 || setresuid(uid, uid, uid) != 0)
      std::_Exit(3);
    fn();
    std::fflush(stdout);
  });
}

inline vktest::RunResult as_other_user(const std::function<void()>& fn) { return as_user(kUser, fn); }

inline bool held(Client& c, const std::string& queue, int id) {
  for (const auto& j : list_jobs(c, queue))
    if (j.id == id) return j.released == 0 && j.active == 0;
  return false;
}

class SecurityDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && d) std::cerr << "daemon log:\n" << d->log();
  }
  void start_daemon(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    d = std::make_unique<vktest::Daemon>(std::move(args), std::move(env));
    ASSERT_TRUE(d->ok()) << d->log();
    c = std::make_unique<Client>(d->port());
    ASSERT_EQ(c->login(), 0);
  }
  std::unique_ptr<vktest::Daemon> d;
  std::unique_ptr<Client> c;
};

}  // namespace security_daemon
