// The local file channel of job file transfers: blocks read ahead for an
// upload, blocks held and written in chunks for a download.
#include <algorithm>
#include <cstring>

#include "shar/pqi_up_detail.h"
#include "syss/cfix/fmerr.h"
#include "syss/shar/counted.h"

namespace pqi_up_detail {

int LocalFile::open(std::string_view spec, int mode) {
  const CountedString s(spec);  // a longer text is cut and refused by length
  std::int32_t ch = -1;
  fm1020_(s, mode, FM_TYPE_PLOT, ch);
  if (ch < 0) return ch;
  channel_ = ch;
  mode_ = mode;
  return 0;
}

int LocalFile::read(int block, unsigned char* buf) {
  std::memset(buf, 0, PQ_BLOCK_SIZE);
  if (block < ahead_first_ || block >= ahead_first_ + ahead_blocks()) {
    ahead_.resize(kChunk);
    std::int32_t st = 0;
    fm1120_(channel_, block, kChunk, ahead_.data(), st);
    if (st < 0 || st > kChunk) {
      ahead_.clear();
      return st < 0 ? st : -1;
    }
    ahead_.resize(static_cast<std::size_t>(st));
    ahead_first_ = block;
    if (st == 0) return 0;
  }
  const std::size_t at = static_cast<std::size_t>(block - ahead_first_) * PQ_BLOCK_SIZE;
  const std::size_t n = std::min<std::size_t>(PQ_BLOCK_SIZE, ahead_.size() - at);
  std::memcpy(buf, ahead_.data() + at, n);
  return static_cast<int>(n);
}

int LocalFile::write(int block, const unsigned char* buf) {
  if (!hold_) {
    std::int32_t st = 0;
    fm1220_(channel_, block, PQ_BLOCK_SIZE, buf, st);
    return st;
  }
  if (!held_.empty() && block != held_first_ + static_cast<int>(held_.size() / PQ_BLOCK_SIZE)) {
    if (const int st = flush(); st < 0) return st;
  }
  if (held_.empty()) held_first_ = block;
  held_.insert(held_.end(), buf, buf + PQ_BLOCK_SIZE);
  if (held_.size() >= static_cast<std::size_t>(kChunk)) {
    if (const int st = flush(); st < 0) return st;
  }
  return PQ_BLOCK_SIZE;
}

int LocalFile::close(int disposition) {
  if (channel_ < 0) return 0;
  int written = 0;
  if (disposition == FM_KEEP) written = flush();
  held_.clear();
  std::int32_t st = 0;
  fm1400_(channel_, written < 0 ? FM_ABANDON : disposition, st);
  channel_ = -1;
  return written < 0 ? written : st;
}

int LocalFile::flush() {
  if (held_.empty()) return 0;
  std::int32_t st = 0;
  fm1220_(channel_, held_first_, static_cast<std::int32_t>(held_.size()), held_.data(), st);
  const bool whole = st == static_cast<std::int32_t>(held_.size());
  held_.clear();
  return whole ? 0 : (st < 0 ? st : -1);
}

}  // namespace pqi_up_detail
