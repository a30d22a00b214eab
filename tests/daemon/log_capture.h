// The daemon log captured in a file of the test's while an object lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>

#include "log.h"
#include "test_support.h"

namespace vdtest {

// The daemon log goes to a file while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    vd::log_open(fd_, vd::LogLevel::kInfo);
  }
  ~LogCapture() {
    vd::log_open(2, vd::LogLevel::kInfo);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // What was logged so far.
  std::string text() const { return vktest::read_file(path_); }
  // Lines that contain text.
  int count(const std::string& text) const {
    std::istringstream in(vktest::read_file(path_));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace vdtest
