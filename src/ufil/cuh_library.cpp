// The help library of the browser: open and header check, entry and text
// scans over cached blocks, key matching with backtracking, the lookup of a
// request and the current level's text, sub-topics and prompt.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "syss/cfix/fm.h"
#include "ufil/cuh.h"
#include "ufil/cuh_detail.h"

using cuh_detail::kLineWidth;

namespace {

constexpr int kBlockWords = 256;
constexpr int kBlockBytes = 1024;
constexpr int kMaxDirBlocks = 3;
constexpr int kMaxLevel = 9;
constexpr int kMaxEntryWords = 18;
constexpr int kMaxKeyBytes = 4 * (kMaxEntryWords - 2);
constexpr int kMaxRequestKey = 32;
constexpr int kFirstEntryWord = 15;
constexpr int32_t kHelpFileType = 2000;
// A chain pointer that went round too often: read as damaged next time.
constexpr int32_t kLooped = INT32_MIN;
// The file layer reads in 512-byte blocks: library block b is file block 2b.
constexpr int32_t kFileBlocksPerBlock = kBlockBytes / 512;

using Block = std::array<int32_t, kBlockWords>;

struct LevelRecord {
  int32_t text_ptr = -1;
  int32_t list_ptr = -1;
  std::array<char, kMaxKeyBytes> key{};  // blank-padded key field
  int key_bytes = 0;                     // width of the key field
};

// A position in a chain of sub-blocks (entry list or text).
struct Scan {
  int32_t ptr = -1;   // current sub-block, -1 at the end of the chain
  int32_t left = 0;   // items left in the sub-block; 0 = count not yet taken
  int32_t pos = 0;    // word of the next item within its block
  int32_t hops = 0;   // sub-blocks followed: a damaged chain must not loop
  int32_t mark = -1;  // a sub-block passed, for finding a chain that comes back to it
  int64_t power = 1;  // the hop count at which mark moves on
};

// The browser's state, one per program.
struct Cuhcom {
  int32_t channel = -1;
  bool open = false;
  std::array<int32_t, static_cast<std::size_t>(kMaxDirBlocks) * kBlockWords>
      dir{};  // header and directory area
  Block entry_buf{};
  int32_t entry_block = -1;
  Block text_buf{};
  int32_t text_block = -1;
  std::array<LevelRecord, kMaxLevel + 2> level{};  // 1..9, and one past for the last match
  std::array<int32_t, kMaxLevel + 2> entry_size{};
  std::array<Scan, kMaxLevel + 2> saved{};
  int cur = 1;
  int first_key = 1;
  int last_key1 = 1;  // last key level + 1
  int first_amb = 0;  // 0: no ambiguous level
  std::array<std::string, kMaxLevel + 2> keys;
  Scan entries;  // the current level's entry scan
  Scan text;     // the current topic's text scan
};

Cuhcom cuhcom;

int32_t hdr(int w) { return cuhcom.dir[static_cast<size_t>(w)]; }

// First word of sub-block k of a block divided into per sub-blocks, or -1
// when its four header words would not lie inside the block.
int32_t subblock_base(int32_t per, int32_t k) {
  const int64_t base = static_cast<int64_t>(k) * (kBlockWords / per);
  return base + 4 > kBlockWords ? -1 : static_cast<int32_t>(base);
}

// A chain visits each sub-block of the file at most once.
int64_t chain_limit(int32_t per) { return static_cast<int64_t>(hdr(7)) * per; }

// Moves s on to next, the following sub-block of its chain. A chain that
// comes back to a sub-block it passed, or runs longer than the file's
// sub-blocks allow, reads as damaged from there (the mark is the sub-block
// reached at the last power of two hops, so a loop is found within twice
// its length, however large the header says the file is).
void follow(Scan& s, int32_t next, int32_t per) {
  if (++s.hops == s.power) {
    s.mark = s.ptr;
    s.power *= 2;
  }
  s.ptr = next;
  if (next >= 0 && (next == s.mark || s.hops > chain_limit(per))) s.ptr = kLooped;
}

// Reads count bytes from library block b into buf through the help channel.
// A file that ends inside the block reads as zeros past its end. 0 or the
// file error.
int32_t read_bytes(int32_t b, int32_t count, void* buf) {
  if (b > INT32_MAX / kFileBlocksPerBlock) return CUH_DAMAGED;  // no file is that long
  int32_t status = 0;
  fm1120_(cuhcom.channel, b * kFileBlocksPerBlock, count, buf, status);
  if (status < 0) return status;
  if (status < count) std::memset(static_cast<char*>(buf) + status, 0, static_cast<size_t>(count - status));
  return 0;
}

int32_t read_block(int32_t b, Block& buf) { return read_bytes(b, kBlockBytes, buf.data()); }

// Brings the sub-block of scan s into buf (cached by block number in
// cached): per sub-blocks per block, blocks from min_block to header word 7
// - 1 allowed. At the start of a sub-block takes its item count. Returns the
// sub-block's first word, -406 when the library is damaged, or a file error.
int32_t enter_subblock(Scan& s, int32_t per, int32_t min_block, Block& buf, int32_t& cached) {
  if (per < 1 || s.ptr < 0) return CUH_DAMAGED;
  const int32_t block = s.ptr / per;
  const int32_t base = subblock_base(per, s.ptr % per);
  if (block < min_block || block >= hdr(7) || base < 0) return CUH_DAMAGED;
  if (cached != block) {
    cached = -1;
    int32_t rc = read_block(block, buf);
    if (rc < 0) return rc;
    cached = block;
  }
  if (s.left == 0) {
    s.left = buf[static_cast<size_t>(base) + 1];
    if (s.left <= 0) return CUH_DAMAGED;
    s.pos = base + 4;
  }
  return base;
}

// Header check: the rules a library must pass at open.
int32_t cuh270_() {
  if (hdr(0) != 1 || hdr(1) != 100) return CUH_NOT_LIBRARY;
  if (hdr(2) < 1 || hdr(2) > kMaxDirBlocks) return CUH_NOT_LIBRARY;
  if (hdr(3) < 1 || hdr(3) > kMaxEntryWords || hdr(5) < 1 || hdr(5) > kMaxEntryWords) return CUH_NOT_LIBRARY;
  if (static_cast<int64_t>(hdr(3)) * hdr(4) + 16 > static_cast<int64_t>(hdr(2)) * kBlockWords)
    return CUH_NOT_LIBRARY;
  return 0;
}

// Copies one entry of size words (1 to 18) into level record l; words an
// entry that small does not have read as no sub-topics and an empty key.
void fill_level(int l, const int32_t* entry, int size) {
  LevelRecord& r = cuhcom.level[static_cast<size_t>(l)];
  r.text_ptr = entry[0];
  r.list_ptr = size >= 2 ? entry[1] : -1;
  r.key_bytes = size > 2 ? 4 * (size - 2) : 0;
  r.key.fill(' ');
  std::memcpy(r.key.data(), entry + 2, static_cast<size_t>(r.key_bytes));
}

}  // namespace

// Reset to level 1: the library's own text and the top-level list.
void cuh120_() {
  LevelRecord& r = cuhcom.level[1];
  r.text_ptr = hdr(6);
  r.list_ptr = 0;
  r.key.fill(' ');
  r.key_bytes = 0;
  cuhcom.cur = 1;
  cuhcom.first_amb = 0;
}

// Set up the current level: its entry scan and its text scan from the start.
void cuh180_() {
  const LevelRecord& r = cuhcom.level[static_cast<size_t>(cuhcom.cur)];
  cuhcom.entries = Scan{r.list_ptr, 0, 0, 0};
  cuhcom.text = Scan{r.text_ptr, 0, 0, 0};
}

// Up one level (not above level 1).
void cuh140_() {
  if (cuhcom.cur > 1) --cuhcom.cur;
}

namespace {

// Next entry of the current level's list, copied into the level record
// below. 0, -402 at the end of the list, -406 when the library is damaged.
int32_t cuh230_() {
  Scan& s = cuhcom.entries;
  const int l = cuhcom.cur;
  if (s.ptr == -1 || l >= kMaxLevel + 1) return CUH_END;
  const int size = cuhcom.entry_size[static_cast<size_t>(l)];
  const int32_t* words;
  int limit;
  if (l == 1) {
    if (s.left == 0) {
      if (hdr(4) <= 0) return CUH_DAMAGED;
      s.left = hdr(4);
      s.pos = kFirstEntryWord;
    }
    words = cuhcom.dir.data();
    limit = hdr(2) * kBlockWords;
  } else {
    int32_t rc = enter_subblock(s, hdr(8), 1, cuhcom.entry_buf, cuhcom.entry_block);
    if (rc < 0) return rc;
    words = cuhcom.entry_buf.data();
    limit = kBlockWords;
  }
  if (s.pos + size > limit) return CUH_DAMAGED;
  fill_level(l + 1, words + s.pos, size);
  s.pos += size;
  if (--s.left == 0) {
    if (l == 1) {
      s.ptr = -1;
    } else {
      const int32_t per = hdr(8);
      follow(s, cuhcom.entry_buf[static_cast<size_t>(subblock_base(per, s.ptr % per))], per);
    }
  }
  return 0;
}

// Compares request word k with an entry key: 0 unique match, 1 ambiguous
// match, -1 no match.
int cuh300_(std::string_view k, const LevelRecord& entry) {
  if (k == "*") return 1;
  if (static_cast<int>(k.size()) > entry.key_bytes) return -1;
  bool unique = false;
  int j = 0;
  for (char c : k) {
    while (j < entry.key_bytes && entry.key[static_cast<size_t>(j)] == '\\') {
      unique = true;
      ++j;
    }
    if (j >= entry.key_bytes) return -1;
    auto up = [](char x) { return (x >= 'a' && x <= 'z') ? static_cast<char>(x - 32) : x; };
    if (up(c) != up(entry.key[static_cast<size_t>(j)])) return -1;
    ++j;
  }
  return unique ? 0 : 1;
}

// The displayed key of a level record: backslashes and trailing blanks gone.
std::string cuh310_(const LevelRecord& r) {
  std::string out;
  for (int i = 0; i < r.key_bytes; ++i)
    if (r.key[static_cast<size_t>(i)] != '\\') out += r.key[static_cast<size_t>(i)];
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Next entry of the current level matching its request key: 0 unique, 1
// ambiguous, or a negative code. A unique match ends the level's scan.
int32_t cuh220_() {
  const std::string& k = cuhcom.keys[static_cast<size_t>(cuhcom.cur)];
  for (;;) {
    int32_t rc = cuh230_();
    if (rc < 0) return rc;
    int m = cuh300_(k, cuhcom.level[static_cast<size_t>(cuhcom.cur) + 1]);
    if (m == 0) {
      cuhcom.entries.ptr = -1;
      return 0;
    }
    if (m == 1) return 1;
  }
}

// Matches the keys level by level from the current level to the last key
// level, backtracking within the first key level and the first ambiguous
// level. 0 when every key matched, or a negative code.
int32_t cuh210_() {
  while (cuhcom.cur < cuhcom.last_key1) {
    int32_t rc = cuh220_();
    if (rc == CUH_END) {
      const int up = cuhcom.cur - 1;
      if (up < cuhcom.first_key || (cuhcom.first_amb != 0 && up < cuhcom.first_amb)) return CUH_END;
      cuhcom.cur = up;
      cuhcom.entries = cuhcom.saved[static_cast<size_t>(up)];
      continue;
    }
    if (rc < 0) return rc;
    if (rc == 1 && cuhcom.first_amb == 0) cuhcom.first_amb = cuhcom.cur;
    cuhcom.saved[static_cast<size_t>(cuhcom.cur)] = cuhcom.entries;
    ++cuhcom.cur;
    cuh180_();
  }
  return 0;
}

// Skips blanks from pos.
size_t cuh410_(std::string_view r, size_t pos) {
  while (pos < r.size() && r[pos] == ' ') ++pos;
  return pos;
}

// Next word of a request from pos: a quoted word runs to the next double
// quote. Returns false on a missing closing quote.
bool cuh400_(std::string_view r, size_t& pos, std::string& word) {
  word.clear();
  if (r[pos] == '"') {
    size_t close = r.find('"', pos + 1);
    if (close == std::string_view::npos) return false;
    word = std::string(r.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return true;
  }
  size_t end = r.find(' ', pos);
  if (end == std::string_view::npos) end = r.size();
  word = std::string(r.substr(pos, end - pos));
  pos = end;
  return true;
}

// Splits a request into the keys of the current level and those below.
// 0, or -403 for no word, a word over 32 characters, a missing closing
// quote, or a word that would fall on level 9.
int32_t cuh200_(std::string_view r) {
  int l = cuhcom.cur;
  size_t pos = cuh410_(r, 0);
  if (pos >= r.size()) return CUH_INVALID_KEY;
  while (pos < r.size()) {
    std::string word;
    if (!cuh400_(r, pos, word)) return CUH_INVALID_KEY;
    if (word.size() > kMaxRequestKey || l >= kMaxLevel) return CUH_INVALID_KEY;
    cuhcom.keys[static_cast<size_t>(l++)] = std::move(word);
    pos = cuh410_(r, pos);
  }
  cuhcom.last_key1 = l;
  return 0;
}

}  // namespace

// Looks up a request from the current level: 0 found uniquely, 1 found with
// an ambiguous level, -401 no match, -403 invalid key, other negative codes.
int32_t cuh130_(std::string_view r) {
  const int start = cuhcom.cur;
  cuhcom.first_key = start;
  cuhcom.first_amb = 0;
  int32_t rc = cuh200_(r);
  if (rc < 0) return rc;
  cuh180_();
  rc = cuh210_();
  if (rc < 0) {
    cuhcom.cur = start;
    cuh180_();
    return rc == CUH_END ? CUH_NO_HELP : rc;
  }
  return cuhcom.first_amb != 0 ? 1 : 0;
}

// Next text line of the current topic, expanded into line: 0 a line, 1 a
// further topic of an ambiguous display begins, -402 the text is done, or a
// negative code.
int32_t cuh150_(CountedString& line) {
  Scan& s = cuhcom.text;
  if (s.ptr == -1) {
    if (cuhcom.first_amb != 0 && cuhcom.first_amb < cuhcom.cur) {
      cuhcom.cur -= 1;
      cuhcom.entries = cuhcom.saved[static_cast<size_t>(cuhcom.cur)];
      int32_t rc = cuh210_();
      if (rc < 0) return rc;
      return 1;
    }
    return CUH_END;
  }
  const int32_t per = hdr(9);
  const int32_t base = enter_subblock(s, per, 0, cuhcom.text_buf, cuhcom.text_block);
  if (base < 0) return base;
  // The line, and the word after it where the next line would start, must
  // both lie inside the block.
  if (s.pos >= kBlockWords) return CUH_DAMAGED;
  const int32_t len = cuhcom.text_buf[static_cast<size_t>(s.pos)];
  if (len < 0 || s.pos + 1 + (static_cast<int64_t>(len) + 3) / 4 > kBlockWords - 1) return CUH_DAMAGED;
  cuh320_(reinterpret_cast<const char*>(cuhcom.text_buf.data() + s.pos + 1), len, line);
  s.pos += 1 + (len + 3) / 4;
  if (--s.left == 0) {
    follow(s, cuhcom.text_buf[static_cast<size_t>(base)], per);
  }
  return 0;
}

// Next sub-topic of the current level: its displayed key and field width.
int32_t cuh160_(std::string& key, int& width) {
  int32_t rc = cuh230_();
  if (rc < 0) return rc;
  const LevelRecord& r = cuhcom.level[static_cast<size_t>(cuhcom.cur) + 1];
  key = cuh310_(r);
  width = r.key_bytes;
  return 0;
}

// The prompt of the current level.
std::string cuh170_() {
  if (cuhcom.cur <= 1) return "Topic? ";
  std::string p;
  for (int l = 2; l <= cuhcom.cur; ++l) {
    if (l > 2) p += ' ';
    p += cuh310_(cuhcom.level[static_cast<size_t>(l)]);
  }
  return p + " sub-topic? ";
}

void cuh320_(const char* stored, int32_t length, CountedString& line) {
  std::string out;
  for (int32_t i = 0; i < length && out.size() < kLineWidth; ++i) {
    char c = stored[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= length) break;
    char d = stored[i];
    int blanks = static_cast<unsigned char>(d) - 62;
    if (d == '\\')
      out += '\\';
    else if (blanks >= 3 && blanks <= 28)
      out.append(static_cast<size_t>(blanks), ' ');
  }
  if (out.size() > kLineWidth) out.resize(kLineWidth);
  line.assign(out);
}

bool cuh_is_open() { return cuhcom.open; }

void cuh110_(int32_t& status) {
  status = 0;
  if (!cuhcom.open) return;
  fm1400_(cuhcom.channel, 0, status);
  cuhcom.open = false;
  cuhcom.channel = -1;
  cuhcom.entry_block = -1;
  cuhcom.text_block = -1;
}

void cuh100_(const CountedString& file, int32_t& status) {
  cuh110_(status);
  int32_t channel = -1;
  fm1020_(file, 1, kHelpFileType, channel);
  if (channel < 0) {
    status = channel;
    return;
  }
  cuhcom.channel = channel;
  auto fail = [&](int32_t rc) {
    int32_t ignored = 0;
    fm1400_(cuhcom.channel, 0, ignored);
    cuhcom.channel = -1;
    status = rc;
  };
  int32_t rc = read_bytes(0, kBlockBytes, cuhcom.dir.data());
  if (rc < 0) return fail(rc);
  rc = cuh270_();
  if (rc < 0) return fail(rc);
  if (hdr(2) > 1) {
    rc = read_bytes(1, (hdr(2) - 1) * kBlockBytes, cuhcom.dir.data() + kBlockWords);
    if (rc < 0) return fail(rc);
  }
  cuhcom.entry_size[1] = hdr(3);
  for (int l = 2; l <= kMaxLevel; ++l) cuhcom.entry_size[static_cast<size_t>(l)] = hdr(5);
  cuhcom.entry_block = -1;
  cuhcom.text_block = -1;
  cuhcom.open = true;
  cuh120_();
  status = 0;
}

int cuh_level() { return cuhcom.cur; }
