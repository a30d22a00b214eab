// The HTTP view tests' shared pieces: raw requests to a loopback port, their
// replies parsed, JSON fetched, and a real daemon started with --http.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support.h"

namespace http_e2e {

using nlohmann::json;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

inline Reply send_raw(int port, const std::string& request) {
  int fd = vktest::connect_loopback(port);
  if (fd < 0) return {};
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    off += static_cast<std::size_t>(n);
  }
  Reply r = parse(vktest::read_until_closed(fd, 10000));
  close(fd);
  return r;
}

inline Reply get(int port, const std::string& target, const std::string& method = "GET") {
  return send_raw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

inline json get_json(int port, const std::string& target) {
  Reply r = get(port, target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json") << target;
  return json::parse(r.body, nullptr, false);
}

class HttpDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_GT(d.http_port(), 0) << d.log();
    hp = d.http_port();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }
  vktest::Daemon d{{"--http", "127.0.0.1:0", "--throttle", "4000"}};
  vktest::ScopedTempDir work;
  int hp = 0;
};

}  // namespace http_e2e
