// Help compiler: source parsing, block layout and the library image.
#include "helpc.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace helpc {
namespace {

// Turns help source text into one library image in three passes that share a topic tree and a
// layout record. Parsing builds the tree. Layout then fixes the entry sizes and hands out
// sub-block pointers, first for entry lists and then for texts, because the text blocks start
// where the list blocks end. Writing comes last, since each entry stores pointers that layout has
// put into the topics. A failure in parsing or layout carries a line number and a message, and
// ends the run without a library.
constexpr int kBlockWords = 256;
constexpr int kMaxLevel = 9;
constexpr int kMaxTopicLevel = kMaxLevel - 1;
constexpr int kMaxKeyBytes = 64;  // key field of an 18-word entry
constexpr int kMaxLineBytes = 132;
constexpr int kMaxDirBlocks = 3;
// The header fills words 0 to 9; words 10 to 14 stay zero.
constexpr int kFirstEntryWord = 15;

struct Topic {
  int level = 0;  // 0 for the library's own text
  int line = 0;
  std::string key;
  std::vector<std::string> text;  // compressed lines
  // Runs parallel to text, so a layout failure can still name the source line.
  std::vector<int> line_of;       // source line of each text line
  std::vector<Topic*> children;
  // Both pointers stay -1 unless layout gives the topic a chain, and are written to the library in
  // that form.
  int32_t text_ptr = -1;
  int32_t list_ptr = -1;
};

struct Fail {
  int line;
  std::string what;
};

// Sub-block allocator over blocks of one kind (entry lists or texts).
struct SubBlocks {
  int per_block;
  int next_block;  // first block handed out by this allocator
  int used = 0;
  int words() const { return kBlockWords / per_block; }
  // Returns the pointer of a fresh sub-block: block * S + k.
  int32_t take() {
    int32_t p = (next_block + used / per_block) * per_block + used % per_block;
    ++used;
    return p;
  }
  int blocks() const { return (used + per_block - 1) / per_block; }
};

// Stores the low byte first whatever the host's byte order; -1 becomes four 0xFF bytes. The caller
// must have sized the image to hold the word.
void put_word(std::vector<uint8_t>& img, size_t word, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) img[word * 4 + i] = static_cast<uint8_t>(u >> (8 * i));
}

int entry_words(size_t key_bytes) { return 2 + static_cast<int>((key_bytes + 3) / 4); }

bool valid_sub_blocks(int s) { return s == 1 || s == 2 || s == 4; }

}  // namespace

std::string compress_line(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c == ' ') {
      size_t run = 0;
      while (i + run < line.size() && line[i + run] == ' ') ++run;
      i += run;
      while (run >= 3) {
        // Stopping at 28 keeps the code between A (65, three blanks) and Z (90), clear of the
        // doubled backslash (92). A run of 31 becomes the codes Z and A; a run of 30 becomes Z and
        // two plain blanks.
        size_t n = std::min<size_t>(run, 28);
        out += '\\';
        out += static_cast<char>(62 + n);
        run -= n;
      }
      out.append(run, ' ');
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// The parsed source: topics in source order, the library's own text first.
struct Source {
  // Held through unique_ptr so that a Topic keeps its address while the vector grows; children,
  // the parser's path and the layout chains hold raw pointers to it.
  std::vector<std::unique_ptr<Topic>> topics;
  Topic* root() const { return topics.front().get(); }
};

// One sub-block of a text: its pointer and the run of text lines it holds.
struct Piece {
  int32_t ptr;
  size_t first, count;
};

// Where everything goes: directory size, entry sizes and the chains of
// entry-list and text sub-blocks.
struct Layout {
  int dir_blocks = 1;
  int e1 = 0, e2 = 0, n1 = 0;
  int per_list = 0;
  SubBlocks lists{1, 0};
  SubBlocks texts{1, 0};
  std::vector<std::pair<const Topic*, std::vector<int32_t>>> list_chains;
  std::vector<std::pair<const Topic*, std::vector<Piece>>> text_chains;
};

// Checks a topic line and adds its topic below the one at level - 1.
std::optional<Fail> add_topic(Source& src, std::string_view line, int lineno, Topic* (&path)[kMaxLevel + 1],
                              int& depth, Topic*& current) {
  int level = line[0] - '0';
  // A request holds at most eight words, so a ninth level could be
  // listed but never reached.
  if (level < 1 || level > kMaxTopicLevel) return Fail{lineno, "topic level must be 1 to 8"};
  // Also keeps path[level - 1] valid. After topics at levels 1, 2, 3 and then 1, path[2] still
  // points into the earlier branch, but depth is 1, so a level 3 line stops here.
  if (level > depth + 1)
    return Fail{lineno, "level " + std::to_string(level) + " topic without a level " +
                            std::to_string(level - 1) + " topic above it"};
  std::string_view rest = line.substr(2);
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return Fail{lineno, "topic without a key"};
  rest = rest.substr(b);
  size_t e = rest.find(' ');
  std::string key(rest.substr(0, e));
  if (e != std::string_view::npos && rest.find_first_not_of(' ', e) != std::string_view::npos)
    return Fail{lineno, "a key is one word; text goes on the lines below the topic"};
  if (key.size() > kMaxKeyBytes)
    return Fail{lineno, "key longer than " + std::to_string(kMaxKeyBytes) + " characters"};
  if (std::count(key.begin(), key.end(), '\\') > 1) return Fail{lineno, "more than one backslash in the key"};
  if (key == "\\" || key == "*" || key.front() == '"')
    return Fail{lineno, "key cannot be matched by a request"};
  Topic* parent = path[level - 1];
  // Compared without the backslash and without regard to case, so B\RIEF and brief clash. Only
  // siblings are compared: the same key may appear under different parents.
  for (const Topic* sibling : parent->children) {
    auto plain = [](std::string s) {
      std::erase(s, '\\');
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
      return s;
    };
    if (plain(sibling->key) == plain(key))
      return Fail{lineno, "topic " + key + " already defined at line " + std::to_string(sibling->line)};
  }
  src.topics.push_back(std::make_unique<Topic>());
  current = src.topics.back().get();
  current->level = level;
  current->line = lineno;
  current->key = key;
  parent->children.push_back(current);
  path[level] = current;
  depth = level;
  return std::nullopt;
}

// Splits the source into lines and builds the topic tree from them.
std::optional<Fail> parse_source(std::string_view source, Source& src) {
  src.topics.push_back(std::make_unique<Topic>());  // the library's own text
  Topic* root = src.root();
  Topic* path[kMaxLevel + 1] = {root};
  Topic* current = root;
  int depth = 0;

  int lineno = 0;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t nl = source.find('\n', pos);
    std::string_view line =
        source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? source.size() : nl + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      // The cast matters where char is signed: a byte above 127 would otherwise be negative and
      // rejected as a control character.
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) return Fail{lineno, "control character in the line"};
    }
    if (!line.empty() && line[0] == '!') continue;
    bool topic_line = line.size() >= 2 && line[0] >= '0' && line[0] <= '9' && line[1] == ' ';
    if (topic_line) {
      if (auto f = add_topic(src, line, lineno, path, depth, current)) return f;
      continue;
    }
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // Measured before compression, which can lengthen a line: 132 backslashes become 264 bytes. An
    // empty line passes and is stored, so blank lines within a text survive.
    if (line.size() > kMaxLineBytes)
      return Fail{lineno, "text line longer than " + std::to_string(kMaxLineBytes) + " characters"};
    current->text.push_back(compress_line(line));
    current->line_of.push_back(lineno);
  }
  if (root->children.empty()) return Fail{lineno, "no level 1 topic"};
  return std::nullopt;
}

// Sizes the entries and the directory, and hands out the entry-list
// sub-blocks: the sub-topics of every topic below level 1's list.
std::optional<Fail> lay_out_lists(const Source& src, const Options& options, Layout& lay) {
  const Topic* root = src.root();
  // Entry sizes: level 1 alone, levels 2 to 9 share one.
  size_t key1 = 1, key2 = 1;
  for (const auto& t : src.topics) {
    if (t->level == 1) key1 = std::max(key1, t->key.size());
    if (t->level >= 2) key2 = std::max(key2, t->key.size());
  }
  lay.e1 = entry_words(key1);
  lay.e2 = entry_words(key2);
  lay.n1 = static_cast<int>(root->children.size());
  lay.dir_blocks = 1;
  // Entries begin at word 15, and adding 16 keeps at least one word free after the last. Sixty
  // entries of 4 words need 240 + 16 = 256 and fit one block; 61 need two.
  while (lay.dir_blocks <= kMaxDirBlocks && lay.e1 * lay.n1 + 16 > lay.dir_blocks * kBlockWords)
    ++lay.dir_blocks;
  if (lay.dir_blocks > kMaxDirBlocks) return Fail{root->children.back()->line, "too many level 1 topics"};

  lay.lists = SubBlocks{options.entry_sub_blocks, lay.dir_blocks};
  // Four words of each sub-block are kept for its header. With 4 sub-blocks per block and 18-word
  // entries this gives (64 - 4) / 18 = 3. It must be at least 1, as the loop below steps by it.
  lay.per_list = (lay.lists.words() - 4) / lay.e2;
  if (lay.per_list < 1) return Fail{0, "entry sub-blocks too small for the keys"};
  for (const auto& t : src.topics) {
    // Level 1 topics go straight into the directory, so the root gets no chain.
    if (t.get() == root || t->children.empty()) continue;
    std::vector<int32_t> chain;
    for (size_t i = 0; i < t->children.size(); i += lay.per_list) chain.push_back(lay.lists.take());
    t->list_ptr = chain.front();
    lay.list_chains.emplace_back(t.get(), std::move(chain));
  }
  return std::nullopt;
}

// Hands out the text sub-blocks. Each text: lines packed into sub-blocks; a
// line never runs to the last word of its block, so the next line's
// position stays inside the block.
std::optional<Fail> lay_out_texts(const Source& src, const Options& options, Layout& lay) {
  lay.texts = SubBlocks{options.text_sub_blocks, lay.dir_blocks + lay.lists.blocks()};
  SubBlocks& texts = lay.texts;
  for (const auto& t : src.topics) {
    if (t->text.empty()) continue;
    std::vector<Piece> chain;
    size_t i = 0;
    while (i < t->text.size()) {
      Piece piece{texts.take(), i, 0};
      int k = piece.ptr % texts.per_block;
      // Only the last sub-block touches the end of its block and gives up a word: with 2 per block
      // the limits are 128 and 127.
      int limit = texts.words() - (k == texts.per_block - 1 ? 1 : 0);
      int at = 4;
      while (i < t->text.size()) {
        int need = 1 + static_cast<int>((t->text[i].size() + 3) / 4);
        if (at + need > limit) break;
        at += need;
        ++i;
        ++piece.count;
      }
      // A line is never split, so without this check one that overflows an empty sub-block would
      // make the loop take sub-blocks without end. With 4 per block, 132 backslashes need 1 + 66 =
      // 67 words and at most 60 are free.
      if (piece.count == 0) return Fail{t->line_of[i], "text line too long for the text sub-blocks"};
      chain.push_back(piece);
    }
    t->text_ptr = chain.front().ptr;
    lay.text_chains.emplace_back(t.get(), std::move(chain));
  }
  return std::nullopt;
}

// Reverses SubBlocks::take: pointer 11 at 4 per block is block 2, sub-block 3, hence word 2 * 256
// + 3 * 64 = 704.
size_t sub_block_word(int32_t ptr, int per_block) {
  return static_cast<size_t>(ptr / per_block) * kBlockWords +
         static_cast<size_t>(ptr % per_block) * (kBlockWords / per_block);
}

// Writes the header, the directory, the entry lists and the texts.
std::vector<uint8_t> write_library(const Topic* root, const Layout& lay, const Options& options) {
  const int total_blocks = lay.dir_blocks + lay.lists.blocks() + lay.texts.blocks();
  // The zero fill supplies the unused header words and the padding after text bytes, which are not
  // written below.
  std::vector<uint8_t> img(static_cast<size_t>(total_blocks) * kBlockWords * 4, 0);
  const int32_t header[10] = {1,
                              100,
                              lay.dir_blocks,
                              lay.e1,
                              lay.n1,
                              lay.e2,
                              root->text_ptr,
                              total_blocks,
                              options.entry_sub_blocks,
                              options.text_sub_blocks};
  for (int w = 0; w < 10; ++w) put_word(img, w, header[w]);

  auto put_entry = [&](size_t word, const Topic* t, int e) {
    put_word(img, word, t->text_ptr);
    put_word(img, word + 1, t->list_ptr);
    size_t field = static_cast<size_t>(e - 2) * 4;
    // Blanks pad the key to the field width, which was sized for the longest key sharing this
    // entry size, so no key is cut.
    for (size_t b = 0; b < field; ++b) img[(word + 2) * 4 + b] = b < t->key.size() ? t->key[b] : ' ';
  };

  for (int i = 0; i < lay.n1; ++i)
    put_entry(kFirstEntryWord + static_cast<size_t>(i * lay.e1), root->children[i], lay.e1);
  for (const auto& [t, chain] : lay.list_chains) {
    for (size_t c = 0; c < chain.size(); ++c) {
      size_t base = sub_block_word(chain[c], lay.lists.per_block);
      size_t first = c * lay.per_list;
      // The last sub-block takes the remainder: 7 sub-topics at 3 per list give 3, 3 and 1.
      size_t count = std::min<size_t>(lay.per_list, t->children.size() - first);
      put_word(img, base, c + 1 < chain.size() ? chain[c + 1] : -1);
      put_word(img, base + 1, static_cast<int32_t>(count));
      for (size_t j = 0; j < count; ++j) put_entry(base + 4 + j * lay.e2, t->children[first + j], lay.e2);
    }
  }
  for (const auto& [t, chain] : lay.text_chains) {
    for (size_t c = 0; c < chain.size(); ++c) {
      size_t base = sub_block_word(chain[c].ptr, lay.texts.per_block);
      put_word(img, base, c + 1 < chain.size() ? chain[c + 1].ptr : -1);
      put_word(img, base + 1, static_cast<int32_t>(chain[c].count));
      size_t at = base + 4;
      for (size_t j = 0; j < chain[c].count; ++j) {
        const std::string& s = t->text[chain[c].first + j];
        put_word(img, at, static_cast<int32_t>(s.size()));
        std::copy(s.begin(), s.end(), img.begin() + static_cast<std::ptrdiff_t>((at + 1) * 4));
        at += 1 + (s.size() + 3) / 4;
      }
    }
  }
  return img;
}

}  // namespace

Result compile(std::string_view source, const Options& options) {
  Result result;
  // Checked before layout because words() divides 256 by these values: 0 would divide by zero and
  // 3 would not split a block evenly. error_line stays 0, as no source line is at fault.
  if (!valid_sub_blocks(options.entry_sub_blocks) || !valid_sub_blocks(options.text_sub_blocks)) {
    result.error = "sub-blocks per block must be 1, 2 or 4";
    return result;
  }
  Source src;
  Layout lay;
  std::optional<Fail> fail = parse_source(source, src);
  if (!fail) fail = lay_out_lists(src, options, lay);
  if (!fail) fail = lay_out_texts(src, options, lay);
  if (fail) {
    result.error_line = fail->line;
    result.error = std::move(fail->what);
    return result;
  }
  result.ok = true;
  result.library = write_library(src.root(), lay, options);
  return result;
}

}  // namespace helpc
