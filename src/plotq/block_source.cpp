// Reading a plot file for submit in 512-byte blocks over POSIX descriptors,
// so that pipes and standard input give whole blocks too.
#include "plotq/block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

PlotqFileBlocks::~PlotqFileBlocks() { finished(); }

int PlotqFileBlocks::open(const std::string& path) {
  finished();
  ended_ = false;
  next_ = 0;
  error_ = 0;
  size_ = 0;
  regular_ = false;
  if (path == "-") {
    fd_ = STDIN_FILENO;
    owned_ = false;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return errno;
    owned_ = true;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      finished();
      return EISDIR;
    }
    if (S_ISREG(st.st_mode)) {
      size_ = static_cast<unsigned long long>(st.st_size);
      regular_ = true;
    }
  }
  return 0;
}

int PlotqFileBlocks::read(int block, unsigned char* buf) {
  std::memset(buf, 0, PQ_BLOCK_SIZE);
  if (fd_ < 0 || block != next_) {
    error_ = EINVAL;
    return -1;
  }
  ++next_;
  int got = 0;
  // A pipe hands over what has arrived: read until the block is whole or
  // the data ends.
  while (!ended_ && got < PQ_BLOCK_SIZE) {
    const ssize_t n = ::read(fd_, buf + got, static_cast<size_t>(PQ_BLOCK_SIZE - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return -1;
    }
    if (n == 0) ended_ = true;
    got += static_cast<int>(n);
  }
  return got;
}

void PlotqFileBlocks::finished() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}
