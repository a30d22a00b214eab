// The blocks of a plot file that submit reads: any path the system opens,
// or standard input, read in order in 512-byte blocks.
#pragma once

#include <string>

#include "shar/pqi_up.h"

class PlotqFileBlocks final : public PqBlockSource {
 public:
  PlotqFileBlocks() = default;
  ~PlotqFileBlocks() override;
  PlotqFileBlocks(const PlotqFileBlocks&) = delete;
  PlotqFileBlocks& operator=(const PlotqFileBlocks&) = delete;

  // Opens path for reading ("-": standard input, which is not closed).
  // Returns 0, or the errno of the failure (a directory gives EISDIR).
  int open(const std::string& path);

  // Block n, in order from 0: the bytes read (a short block only at the
  // end), 0 at the end, -1 on a read error (error() then holds its errno)
  // or when asked for a block out of order.
  int read(int block, unsigned char* buf) override;
  void finished() override;

  int error() const { return error_; }
  // The file's size when it is a regular file (0 when not known).
  unsigned long long size() const { return size_; }
  // True when it is a regular file (whose reads do not wait for a writer).
  bool regular() const { return regular_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool ended_ = false;
  int next_ = 0;
  int error_ = 0;
  unsigned long long size_ = 0;
  bool regular_ = false;
};
