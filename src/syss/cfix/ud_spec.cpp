// The file layer's file specifications: the file type table, the name
// rules, the normaliser udSetSpec with udSplit and udMerge, the default
// directories and unique names.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "syss/cfix/fm.h"
#include "syss/cfix/fmerr.h"
#include "syss/cfix/ud.h"
#include "syss/cfix/ud_detail.h"
#include "syss/shar/env.h"

using ud_detail::kSpecMax;

namespace {

constexpr int kComponentMax = 30;
constexpr int kExtCut = 26;
constexpr const char* kUtilDefault = "/usr/local/lib/vksy";

// File type table fmtTbl: a 4-character name, the default extension and the
// class of each index. Only the rows without a name are kept (this system
// uses indexes 0 and 80); none has a default extension; 100 is the
// directory type.
enum class FileClass { Data, Text, Directory };
struct FileType {
  const char* name;
  const char* ext;  // default extension, "" for none
  FileClass cls;
};
constexpr std::array<FileType, UD_TYPES> fmtTbl = [] {
  std::array<FileType, UD_TYPES> t{};
  for (FileType& row : t) row = {"    ", "", FileClass::Data};
  t[UD_TYPE_DIRECTORY].cls = FileClass::Directory;
  return t;
}();
const FileType& file_type(int32_t index) { return fmtTbl[static_cast<std::size_t>(index)]; }

std::array<CountedString, 6> g_defaults;  // slots 1..5
std::string g_user;
uint32_t g_stamp = 0;
bool g_stamp_taken = false;
int32_t g_counter = 0;

// Letters and digits are the ASCII ones: every byte of 0x80 and above is
// invalid whatever the locale.
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '%' ||
         c == '-' || c == '.' || c == ':' || c == '_';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
  if (tail.size() > s.size()) return false;
  return strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

void fold(std::string& s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string current_directory() {
  char buf[kSpecMax + 2];
  if (getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

int32_t user_unique_prefix(std::string& out) {
  if (g_user.empty()) {
    const passwd* pw = getpwuid(geteuid());
    g_user = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "user";
  }
  out.clear();
  for (char c : g_user.substr(0, 4)) out += is_name_char(static_cast<unsigned char>(c)) ? c : '_';
  return 0;
}

}  // namespace

const CountedString& udAskDef(int32_t slot) {
  static const CountedString empty;
  return slot >= 1 && slot <= 5 ? g_defaults[slot] : empty;
}

// Kept whole: one pass over the file specification that the options steer
// at each step (case, version, default directory and extension, full
// form); split, each piece would need the whole pass's state.
int32_t udSetSpec(const CountedString& in, int32_t type, int32_t options, CountedString& out,
                  CountedString& second) {
  bool nocase = (options & UD_OPT_NOCASE) != 0;
  if (type >= 500 && type <= 500 + 128) {
    type -= 500;
    nocase = true;
  }
  if (type < 0 || type > 128) type = 0;
  const bool merge = (options & UD_OPT_MERGE) != 0;
  const bool split = (options & UD_OPT_SPLIT) != 0;
  const bool allow_empty = (options & UD_OPT_EMPTY) != 0 || type == UD_TYPE_DIRECTORY;
  const bool wild_ok = (options & UD_OPT_WILD) != 0;
  const bool mb_chars = ENV_translate_variable("MB_CHARS") != nullptr;
  if (mb_chars) nocase = true;

  const std::string src(trim_blanks(in.view()));
  const std::string second_in(merge ? trim_blanks(second.view()) : std::string_view());

  // Start of the path: leading slashes, or a default directory.
  std::string o;
  std::size_t k = 0;
  const bool has_prefix = !src.empty() && (src[0] == cfiCom.prefix[0] || src[0] == cfiCom.prefix[1]);
  const bool resolve = (options & UD_OPT_FULL) != 0 || ((options & UD_OPT_NUL) != 0 && has_prefix);
  if (!src.empty() && src[0] == '/') {
    k = src.size() > 1 && src[1] == '/' ? 2 : 1;
    o.assign(k, '/');
  } else if (resolve) {
    int slot = UD_DEF_CWD;
    if (has_prefix) {
      slot = src[0] == cfiCom.prefix[0] ? UD_DEF_LIB1 : UD_DEF_LIB2;
      k = 1;
    }
    std::string dir = g_defaults[slot].str();
    if (dir.empty()) {
      // A library directory that does not exist was left empty: refuse
      // rather than resolve the name against the root.
      if (slot != UD_DEF_CWD) return CFI_DIR_NOT_FOUND;
      dir = current_directory();
      if (dir.empty()) return CFI_NO_CWD;
    }
    o = dir;
    if (o.back() != '/') o += '/';
  }
  // ".." never climbs above the leading slashes.
  const std::size_t root_min =
      o.find_first_not_of('/') == std::string::npos ? o.size() : o.find_first_not_of('/');

  std::string rest = src.substr(k);
  if (merge && !second_in.empty()) {
    const bool ends_in_slash = rest.empty() ? (o.empty() || o.back() == '/') : rest.back() == '/';
    if (!ends_in_slash) rest += '/';
    rest += second_in;
  }
  if (rest.empty()) {
    if (!allow_empty && !merge) return CFI_BAD_NAME;
    if (static_cast<int>(o.size()) > kSpecMax) return CFI_BAD_NAME;
    if (split) {
      out.assign(o);
      second.assign("");
    } else {
      out.assign(o);
    }
    return 0;
  }

  // Components.
  bool wild = false;
  std::string last;
  bool last_dropped = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = rest.find('/', pos);
    const bool is_last = slash == std::string::npos;
    std::string comp = rest.substr(pos, is_last ? std::string::npos : slash - pos);
    if (comp.empty()) {
      if (!is_last) return CFI_BAD_NAME;
      if (!merge && !allow_empty) return CFI_BAD_NAME;
    }
    for (char c : comp) {
      const auto u = static_cast<unsigned char>(c);
      // A NUL would cut the path handed to the system short: never valid.
      if (u == 0) return CFI_BAD_NAME;
      if (mb_chars || is_name_char(u)) continue;
      if ((c == '*' || c == '?') && wild_ok && is_last) {
        wild = true;
        continue;
      }
      return CFI_BAD_NAME;
    }
    if (static_cast<int>(comp.size()) > kComponentMax) return CFI_BAD_NAME;
    if (!nocase) {
      if (cfiCom.upper) {
        fold(comp, true);
      } else if (cfiCom.lower) {
        fold(comp, false);
      } else if (is_last && !merge && (options & UD_OPT_EMPTY) == 0) {
        if (cfiCom.hiname)
          fold(comp, true);
        else if (cfiCom.loname)
          fold(comp, false);
      }
    }
    last_dropped = false;
    if ((options & UD_OPT_FULL) != 0 && (comp == "." || comp == "..")) {
      if (comp == ".." && o.size() > root_min) {
        o.pop_back();
        o.erase(o.rfind('/') + 1);
      }
      last_dropped = true;
    } else if (!is_last) {
      o += comp;
      o += '/';
    } else {
      last = comp;
    }
    if (static_cast<int>(o.size() + last.size()) > kSpecMax) return CFI_BAD_NAME;
    if (is_last) break;
    pos = slash + 1;
  }
  if (last_dropped && o.size() > 1) o.pop_back();  // "dir/.." names the directory itself

  // Default extension.
  const FileType& ft = file_type(type);
  const std::string_view ext(ft.ext);
  int32_t result = 0;
  if (!ext.empty() && !last.empty()) {
    const std::string dotted = "." + std::string(ext);
    if ((options & UD_OPT_ADD_EXT) != 0 && !ends_with_ci(last, dotted)) {
      if (last.size() > kExtCut) last.resize(kExtCut);
      std::string e = dotted;
      fold(e, cfiCom.upper || cfiCom.hiname);
      last += e;
    } else if ((options & UD_OPT_DEL_EXT) != 0 && ends_with_ci(last, dotted)) {
      last.resize(last.size() - dotted.size());
    }
  }
  if (static_cast<int>(o.size() + last.size()) > kSpecMax) return CFI_BAD_NAME;
  if ((options & UD_OPT_DETECT) != 0) {
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos && last.size() - dot - 1 == 3) {
      const std::string_view e(last.c_str() + dot + 1, 3);
      for (int32_t t = 0; t < UD_TYPES; ++t) {
        const FileType& row = file_type(t);
        if (std::strlen(row.ext) == 3 && strncasecmp(row.ext, e.data(), 3) == 0) {
          result = t;
          break;
        }
      }
    }
  } else if (wild) {
    result = 1;
  }

  if (split) {
    if (static_cast<int>(last.size()) > kComponentMax) return CFI_BAD_NAME;
    out.assign(o);
    second.assign(last);
  } else {
    out.assign(o + last);
  }
  return result;
}

int32_t udSplit(const CountedString& spec, int32_t type, CountedString& dir, CountedString& name) {
  return udSetSpec(spec, type, UD_OPT_ADD_EXT | UD_OPT_SPLIT, dir, name);
}

int32_t udMerge(const CountedString& dir, int32_t type, const CountedString& name, CountedString& result) {
  CountedString second = name;
  return udSetSpec(dir, type, UD_OPT_ADD_EXT | UD_OPT_MERGE, result, second);
}

int32_t udSetDef(int32_t slot, const CountedString& spec) {
  if (slot < UD_DEF_CWD || slot > UD_DEF_LIB2) return CFI_BAD_PARAMETER;
  CountedString full, second;
  const int32_t rc =
      udSetSpec(spec, UD_TYPE_DIRECTORY, UD_OPT_FULL | UD_OPT_EMPTY | UD_OPT_NOCASE, full, second);
  if (rc < 0) return rc;
  std::string path = full.str();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (slot == UD_DEF_CWD) {
    if (::chdir(path.c_str()) != 0) return udSysErr(-1);
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return errno == ENOENT || errno == ENOTDIR ? CFI_DIR_NOT_FOUND : udSysErr(-1);
    if (!S_ISDIR(st.st_mode)) return CFI_NOT_DIRECTORY;
  }
  g_defaults[slot].assign(path);
  return 0;
}

int32_t udInit() {
  ud_detail::reset_channels();
  for (CountedString& d : g_defaults) d.assign("");

  if (const char* cwd = ENV_translate_variable("cwd")) {
    if (udSetDef(UD_DEF_CWD, CountedString(cwd)) < 0) return CFI_NO_CWD;
  } else {
    char buf[kSpecMax + 1];
    if (getcwd(buf, sizeof buf) == nullptr) return udSysErr(-1);
    if (udSetDef(UD_DEF_CWD, CountedString(buf)) < 0) return CFI_NO_CWD;
  }
  const char* libs[] = {"VKSY_LIB1", "VKSY_LIB2"};
  for (int s = 0; s < 2; ++s) {
    if (const char* v = ENV_translate_variable(libs[s])) {
      if (udSetDef(UD_DEF_LIB1 + s, CountedString(v)) < 0) g_defaults[UD_DEF_LIB1 + s].assign("");
    } else {
      g_defaults[UD_DEF_LIB1 + s] = g_defaults[UD_DEF_CWD];
    }
  }
  const char* util = ENV_translate_variable("VKSY_UTIL");
  g_defaults[UD_DEF_UTIL].assign(util != nullptr ? util : kUtilDefault);
  const char* printer = ENV_translate_variable("VKSY_PRINTER");
  g_defaults[UD_DEF_PRINTER].assign(printer != nullptr ? printer : "");
  std::string user;
  user_unique_prefix(user);
  return 0;
}

int32_t udUnique(CountedString& name) {
  if (!g_stamp_taken) {
    g_stamp = static_cast<uint32_t>(getpid()) & 0xffffu;
    g_stamp_taken = true;
  }
  constexpr int32_t kWrap = 36 * 36 * 36 * 36 - 1;
  g_counter = g_counter >= kWrap ? 1 : g_counter + 1;
  std::string text;
  user_unique_prefix(text);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(g_stamp));
  text += hex;
  char digits[5] = {};
  int32_t v = g_counter;
  for (int d = 3; d >= 0; --d) {
    const int r = v % 36;
    digits[d] = static_cast<char>(r < 10 ? '0' + r : 'a' + r - 10);
    v /= 36;
  }
  text += digits;
  CountedString out, second;
  const int32_t rc = udSetSpec(CountedString(text), 0, UD_OPT_DEL_EXT | UD_OPT_NOCASE, out, second);
  if (rc < 0) return rc;
  name.assign(out.view().substr(0, kComponentMax));
  return 0;
}
