// Environment module: variable translation and the environment file with its
// #if, #endif and #include directives and $NAME / ${NAME} references.
#include "syss/shar/env.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"

namespace {

constexpr int kMaxDepth = 10;
constexpr int kLineMax = 254;  // characters read per line
constexpr int kMaxCandidatePath = 131;
// Expansion bounds: a value that refers back to itself stops here.
constexpr int kMaxSubstitutions = 1000;
constexpr std::size_t kMaxExpandedLength = 65536;

const ERROR_table_entry kEnvErrors[] = {
    {ENV_ERR_NO_TRANSLATION, "No Translation exists for environment variable"},
    {ENV_ERR_BUFFER_TOO_SMALL,
     "The buffer given is too small for the translation of the environment variable"},
    {ENV_ERR_IF_WITHOUT_ENDIF, "A #if in the environment file has no #endif"},
    {ENV_ERR_EXTRA_ENDIF, "An extra #endif was found in the environment file"},
    {ENV_ERR_RECURSIVE_INCLUDE, "A recursive #include loop was found in the environment file"},
    {ENV_ERR_INCLUDE_MISSING, "A #include specified a non-existent file"},
    {ENV_ERR_NOT_INITIALISED, "The ENV module has not been initialized"},
    {ENV_ERR_SET_FAILED, "Unable to set variable due to system error"},
    {ENV_ERR_NO_FILE, "Environment file does not exist"},
    {ENV_ERR_NULL_POINTER, "Null pointer passed to ENV_set_variable"},
    {ENV_ERR_ROOT_DIR_UNSET, "VKSY_ROOT_DIR variable must be set"},
    {ENV_ERR_NO_CLOSE_BRACE, "No matching close brace found in environment file"},
    {ENV_ERR_NO_CLOSE_QUOTE, "No matching close quote found in environment file"},
    {0, nullptr},
};

bool g_module_started = false;
bool g_file_loaded = false;
int g_depth = 0;
// Name -> "NAME=value" entry (which stays for the run), one entry per name:
// an open-addressing table of hashes and entry pointers in one array, so a
// lookup costs one probe sequence whatever the number of definitions and
// touches the entry itself only when the hashes agree.
class DefinitionIndex {
 public:
  // The value of name's entry, or nullptr.
  const char* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t h = hash(name);
    for (std::size_t i = h & mask(); slots_[i].entry != nullptr; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.hash == h && slot.name_len == name.size() &&
          std::memcmp(slot.entry, name.data(), name.size()) == 0)
        return slot.entry + name.size() + 1;
    }
    return nullptr;
  }
  // Enters entry ("NAME=value", the name name_len long), replacing an entry
  // of the same name.
  void assign(const char* entry, std::size_t name_len) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(slots_.size() * 2);
    const std::string_view name(entry, name_len);
    const std::uint32_t h = hash(name);
    std::size_t i = h & mask();
    for (; slots_[i].entry != nullptr; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.hash == h && slot.name_len == name_len && std::memcmp(slot.entry, entry, name_len) == 0) {
        slot.entry = entry;
        return;
      }
    }
    slots_[i] = {h, static_cast<std::uint32_t>(name_len), entry};
    ++used_;
  }
  // Room for n names without growing.
  void reserve(std::size_t n) {
    if (n * 4 > slots_.size() * 3) grow(n * 4 / 3 + 1);
  }
  bool empty() const { return used_ == 0; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  void swap(DefinitionIndex& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(used_, other.used_);
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t name_len = 0;   // names are at most one line long
    const char* entry = nullptr;  // nullptr: free
  };
  static std::uint32_t hash(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }
  std::size_t mask() const { return slots_.size() - 1; }
  void grow(std::size_t want) {
    std::size_t size = 64;
    while (size < want) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.entry == nullptr) continue;
      std::size_t i = slot.hash & mask();
      while (slots_[i].entry != nullptr) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two long, at most three quarters used
  std::size_t used_ = 0;
};

// Definitions "NAME=value" in persistent storage, in lookup order.
std::vector<char*> g_definitions;
DefinitionIndex g_definition_index;
// Definitions read by the load in progress (outermost file and includes),
// one per name: the first one read.
std::vector<char*> g_pending;
DefinitionIndex g_pending_index;
// Files of the load in progress, outermost first: closed before an error in
// one of them is raised, so that no stream is left open behind the raise.
std::vector<FILE*> g_open_files;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

const char* find_in(const DefinitionIndex& index, std::string_view name) { return index.find(name); }

void discard_pending() {
  g_pending_index.clear();
  for (char* entry : g_pending) SM_free(entry);
  g_pending.clear();
}

char* copy_text(std::string_view s) {
  char* p = static_cast<char*>(SM_alloc(static_cast<int>(s.size()) + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// "#if" condition: the text matches the system name ignoring case, in all its
// characters or in all but the last, and is followed by white space or the
// line end.
bool condition_holds(const char* text) {
  const char* os = MACH_OS != nullptr ? MACH_OS : kMachOsName;
  const std::size_t n = std::strlen(os);
  auto holds_for = [&](std::size_t m) {
    if (strncasecmp(text, os, m) != 0) return false;
    return text[m] == '\0' || is_space(text[m]);
  };
  return n > 0 && (holds_for(n) || (n > 1 && holds_for(n - 1)));
}

const char* skip_space(const char* p) {
  while (*p != '\0' && is_space(*p)) ++p;
  return p;
}

// One line of at most kLineMax characters; a longer line comes back in
// pieces. The line end of a line of exactly kLineMax characters belongs to
// it, so that it does not count as a second, empty line.
bool read_line(FILE* f, char (&buf)[kLineMax + 1]) {
  if (std::fgets(buf, sizeof buf, f) == nullptr) return false;
  const std::size_t n = std::strlen(buf);
  if (n == kLineMax && buf[n - 1] != '\n') {
    const int c = std::getc(f);
    if (c != '\n' && c != EOF) std::ungetc(c, f);
  }
  return true;
}

// Gives up the load in progress: its files are closed, its definitions
// dropped and the depth reset, so that nothing of it survives a raise.
void abandon_load() {
  for (FILE* f : g_open_files) std::fclose(f);
  g_open_files.clear();
  g_depth = 0;
  discard_pending();
}

// Raises an error of the environment file after giving up the load.
#define ENV_RAISE_FILE_ERROR(code, ...) \
  (abandon_load(), ERROR_raise(__FILE_NAME__, __LINE__, code, __VA_ARGS__))

// One NAME=value line; lines that are not assignments are ignored.
void parse_assignment(const char* p, int line, const char* path) {
  if (!is_name_start(*p)) return;
  const char* name_begin = p;
  while (is_name_char(*p)) ++p;
  const std::size_t name_len = static_cast<std::size_t>(p - name_begin);
  p = skip_space(p);
  if (*p != '=') return;
  p = skip_space(p + 1);

  char value[kLineMax + 1];
  std::size_t n = 0;
  while (*p != '\0') {
    const char c = *p;
    if (c == '"' || c == '\'') {
      const char* close = std::strchr(p + 1, c);
      if (close == nullptr) {
        ENV_RAISE_FILE_ERROR(ENV_ERR_NO_CLOSE_QUOTE, "Line %d of file %s is missing an ending %c\n", line,
                             path, c);
      }
      for (const char* q = p + 1; q < close && n < kLineMax; ++q) value[n++] = *q;
      p = close + 1;
      continue;
    }
    if (is_space(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
    if (n < kLineMax) value[n++] = c;
    ++p;
  }
  value[n] = '\0';

  int32_t status = 0;
  char* expanded = ENV_expand_name(value, &status);
  if (expanded == nullptr) {
    ENV_RAISE_FILE_ERROR(ENV_ERR_NO_TRANSLATION,
                         "Line %d of file %s did not expand correctly\n %s expanded to NULL\n", line, path,
                         value);
  }
  const std::string_view name(name_begin, name_len);
  if (find_in(g_pending_index, name) == nullptr) {
    const std::size_t vlen = std::strlen(expanded);
    char* def = static_cast<char*>(SM_alloc_persistent(static_cast<int>(name_len + 1 + vlen + 1)));
    if (def != nullptr) {
      std::memcpy(def, name_begin, name_len);
      def[name_len] = '=';
      std::memcpy(def + name_len + 1, expanded, vlen + 1);
      g_pending.push_back(def);
      g_pending_index.assign(def, name_len);
    }
  }
  SM_free(expanded);
}

void parse_include(const char* p, int line, const char* path) {
  p = skip_space(p);
  char name[kLineMax + 1];
  std::size_t n = 0;
  while (*p != '\0' && !is_space(*p) && n < kLineMax) name[n++] = *p++;
  name[n] = '\0';

  int32_t status = 0;
  char* expanded = ENV_expand_name(name, &status);
  if (expanded == nullptr) {
    ENV_RAISE_FILE_ERROR(ENV_ERR_INCLUDE_MISSING,
                         "The #include on line %d of file %s could not be expanded\n %s expanded to NULL\n",
                         line, path, name);
  }
  const int32_t rc = ENV_load_file(expanded);
  SM_free(expanded);
  if (rc != 0) {
    discard_pending();
    g_depth = 0;
    ENV_RAISE_FILE_ERROR(ENV_ERR_INCLUDE_MISSING, "The include file %s included in file %s does not exist\n",
                         name, path);
  }
}

// Reads the lines of one file: assignments, #if/#endif and #include.
// Returns the number of #if lines still open at its end.
int read_file_lines(FILE* f, const char* path) {
  char buf[kLineMax + 1];
  int line = 0;
  int open_conditions = 0;
  while (read_line(f, buf)) {
    ++line;
    const char* p = skip_space(buf);
    if (*p != '#') {
      parse_assignment(p, line, path);
      continue;
    }
    if (std::strncmp(p, "#if", 3) == 0) {
      if (condition_holds(skip_space(p + 3))) {
        ++open_conditions;
        continue;
      }
      const int if_line = line;
      bool closed = false;
      while (read_line(f, buf)) {
        ++line;
        if (std::strncmp(buf, "#endif", 6) == 0) {
          closed = true;
          break;
        }
      }
      if (!closed) {
        ENV_RAISE_FILE_ERROR(ENV_ERR_IF_WITHOUT_ENDIF, "A #if on line %d of file %s has no #endif\n", if_line,
                             path);
      }
    } else if (std::strncmp(p, "#endif", 6) == 0) {
      if (open_conditions > 0) {
        --open_conditions;
      } else {
        ENV_RAISE_FILE_ERROR(ENV_ERR_EXTRA_ENDIF, "The #endif on line %d of file %s has no #if\n", line,
                             path);
      }
    } else if (std::strncmp(p, "#include", 8) == 0) {
      parse_include(p + 8, line, path);
    }
    // Any other line beginning with '#' is a comment.
  }
  return open_conditions;
}

// Places a finished top-level load's definitions ahead of every earlier one.
void commit_pending() {
  // This load's definitions come before every earlier one.
  if (g_definition_index.empty()) {
    g_definition_index.swap(g_pending_index);
  } else {
    for (const char* entry : g_pending)
      g_definition_index.assign(entry, static_cast<std::size_t>(std::strchr(entry, '=') - entry));
  }
  g_pending_index.clear();
  g_definitions.insert(g_definitions.begin(), g_pending.begin(), g_pending.end());
  g_pending.clear();
}

}  // namespace

void ENV_init_module() {
  if (g_module_started) return;
  g_module_started = true;
  ERROR_register_decoder_fn(1035000, 5000, ERROR_decode_in_table, kEnvErrors);
}

void ENV_vk_init() {
  if (g_file_loaded) return;
  g_file_loaded = true;
  ENV_init_module();

  // Candidate paths in a plain array: a load may raise, and a raise
  // longjmps past this frame.
  auto try_load = [](const char* folder, const char* name) {
    char path[kMaxCandidatePath + 1];
    const int n = folder != nullptr ? std::snprintf(path, sizeof path, "%s/%s", folder, name)
                                    : std::snprintf(path, sizeof path, "%s", name);
    if (n <= 0 || n > kMaxCandidatePath) return false;
    return ENV_load_file(path) == 0;
  };
  if (const char* f = std::getenv("VKSY_ENV_FILE"); f != nullptr && try_load(nullptr, f)) return;
  if (try_load(nullptr, ENV_FILE_NAME)) return;
  if (const char* home = std::getenv("HOME"); home != nullptr && try_load(home, ENV_FILE_NAME)) return;
  if (const char* root = std::getenv("VKSY_ROOT_DIR"); root != nullptr && try_load(root, ENV_FILE_NAME))
    return;
  // Not bound by the candidates' length limit: the path is the build's own.
  ENV_load_file(ENV_ask_system_file());
}

const char* ENV_ask_system_file() { return VK_SYSTEM_ENV_FILE; }

int32_t ENV_load_file(const char* path) {
  if (path == nullptr) return ENV_ERR_NO_FILE;
  if (++g_depth > kMaxDepth) {
    g_depth = 0;
    discard_pending();
    ENV_RAISE_FILE_ERROR(ENV_ERR_RECURSIVE_INCLUDE,
                         "A recursive #include was found in the environment file %s \n", path);
  }
  FILE* f = std::fopen(path, "r");
  // A directory opens as a stream on Linux but is no file to load.
  struct stat st {};
  if (f != nullptr && (::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(f);
    f = nullptr;
  }
  if (f == nullptr) {
    --g_depth;
    return ENV_ERR_NO_FILE;
  }
  g_open_files.push_back(f);
  // Room for about as many names as the file has lines of 24 characters, so
  // that a large file is indexed with little regrowth.
  if (g_depth == 1 && st.st_size > 0)
    g_pending_index.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size / 24, off_t{1} << 20)));

  const int open_conditions = read_file_lines(f, path);
  g_open_files.pop_back();
  std::fclose(f);
  --g_depth;
  if (open_conditions > 0) {
    ENV_RAISE_FILE_ERROR(ENV_ERR_IF_WITHOUT_ENDIF, "A #if in file %s has no #endif\n", path);
  }
  if (g_depth == 0) commit_pending();
  return 0;
}

const char* ENV_translate_variable(const char* name) {
  if (name == nullptr) return nullptr;
  if (const char* v = std::getenv(name)) return v;
  if (const char* v = find_in(g_definition_index, name)) return v;
  if (std::strcmp(name, "VKSY_ROOT_DIR") == 0) {
    // Also reached from the expansion of a file's line: that load is given up.
    ENV_RAISE_FILE_ERROR(ENV_ERR_ROOT_DIR_UNSET,
                         "You must set the value of VKSY_ROOT_DIR prior to running\n");
  }
  return nullptr;
}

void env_ftn_translate_variable_(const CountedString& name, const int32_t& capacity, CountedString& result,
                                 int32_t& status) {
  result.len = 0;
  result.text[0] = '\0';
  std::string_view n = name.view();
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.remove_suffix(1);
  // A plain array: the translation may raise, and a raise longjmps past
  // this frame.
  char key[CountedString::kCapacity + 1];
  const std::size_t key_len = std::min<std::size_t>(n.size(), CountedString::kCapacity);
  std::memcpy(key, n.data(), key_len);
  key[key_len] = '\0';
  const char* value = ENV_translate_variable(key);
  if (value == nullptr) {
    status = ENV_ERR_NO_TRANSLATION;
    return;
  }
  // A capacity of 0 (or less) leaves room for the terminator only.
  const std::size_t cap =
      static_cast<std::size_t>(std::clamp<int32_t>(capacity, 0, CountedString::kCapacity));
  const std::size_t len = std::strlen(value);
  if (len <= cap) {
    result.assign(std::string_view(value, len));
    status = 0;
  } else {
    result.assign(std::string_view(value, cap > 0 ? cap - 1 : 0));
    status = ENV_ERR_BUFFER_TOO_SMALL;
  }
}

namespace {

// The text an expansion builds. At namespace scope, so that a raise out of
// ENV_expand_name (which longjmps past its frame) leaves nothing behind.
std::string g_expanded;

enum class Expansion { kDone, kUnclosedBrace, kRootDirUnset };

// Expands the references of text into out without raising: a translation
// that would raise (VKSY_ROOT_DIR defined nowhere) is answered
// kRootDirUnset instead, once every object of this frame is gone.
Expansion expand_references(const char* text, int32_t& status, std::string& out) {
  out.assign(text);
  std::string name;
  for (int substitutions = 0; substitutions < kMaxSubstitutions; ++substitutions) {
    const std::size_t dollar = out.find('$');
    if (dollar == std::string::npos) break;
    std::size_t end;  // one past the reference
    if (dollar + 1 < out.size() && out[dollar + 1] == '{') {
      const std::size_t close = out.find('}', dollar + 2);
      if (close == std::string::npos) return Expansion::kUnclosedBrace;
      name.assign(out, dollar + 2, close - dollar - 2);
      end = close + 1;
    } else {
      end = dollar + 1;
      while (end < out.size() && is_name_char(out[end])) ++end;
      name.assign(out, dollar + 1, end - dollar - 1);
    }
    // ENV_translate_variable's lookup, up to its raise.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) value = find_in(g_definition_index, name);
    if (value == nullptr && name == "VKSY_ROOT_DIR") return Expansion::kRootDirUnset;
    if (value == nullptr) value = find_in(g_pending_index, name);
    if (value == nullptr) {
      status = ENV_ERR_NO_TRANSLATION;
      value = "";
    }
    if (out.size() - (end - dollar) + std::strlen(value) > kMaxExpandedLength) break;
    out.replace(dollar, end - dollar, value);
  }
  return Expansion::kDone;
}

}  // namespace

// Nothing with a destructor is alive in this frame when it raises: the
// error module's recovery longjmps past it.
char* ENV_expand_name(const char* text, int32_t* status) {
  int32_t local_status = 0;
  if (status == nullptr) status = &local_status;
  *status = 0;
  if (text == nullptr) return nullptr;
  const Expansion e = expand_references(text, *status, g_expanded);
  if (e == Expansion::kUnclosedBrace) return nullptr;
  if (e == Expansion::kRootDirUnset) {
    // Also reached from the expansion of a file's line: that load is given up.
    ENV_RAISE_FILE_ERROR(ENV_ERR_ROOT_DIR_UNSET,
                         "You must set the value of VKSY_ROOT_DIR prior to running\n");
  }
  return copy_text(g_expanded);
}

int32_t ENV_ask_definition_count() { return static_cast<int32_t>(g_definitions.size()); }
