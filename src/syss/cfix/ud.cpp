// Operating-system file layer over POSIX: file specification normalisation,
// default directories, unique names and block-file descriptor channels.
#include "syss/cfix/ud.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "syss/cfix/fm.h"
#include "syss/cfix/fmerr.h"
#include "syss/shar/env.h"

namespace {

constexpr int kComponentMax = 30;
constexpr int kSpecMax = 132;
constexpr int kExtCut = 26;
constexpr int kBlock = 512;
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

struct UdChannel {
  bool used = false;
  int cls = 0;
  int mode = 0;
  int fd = -1;
  int reclen = 0;
  bool created = false;  // the file at path was created by this channel
  std::string path;      // the file as the caller named it (resolved)
  std::string temp;      // replace mode: the new file written under a unique name
};

std::array<UdChannel, UD_CHANNELS> g_channels;
std::array<CountedString, 6> g_defaults;  // slots 1..5
std::string g_user;
int64_t g_seek_count = 0;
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

// The directory part of a path, ending in '/' ("" for a bare name).
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file type index a type argument stands for (plus 500: no case folding).
int32_t type_index(int32_t type) {
  if (type >= 500 && type <= 500 + 128) type -= 500;
  return type < 0 || type > 128 ? 0 : type;
}

bool valid_channel(int32_t ch) { return ch >= 0 && ch < UD_CHANNELS && g_channels[ch].used; }

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Normalised path for the open and test operations (prefix characters pick
// their library directory; other relative names stay relative).
int32_t os_path(const CountedString& spec, int32_t type, int32_t extra, std::string& path) {
  CountedString out, second;
  const int32_t rc = udSetSpec(spec, type, UD_OPT_ADD_EXT | UD_OPT_NUL | extra, out, second);
  if (rc < 0) return rc;
  path = out.str();
  return rc;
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

// At process exit, files that open channels created and never kept are
// removed, so that a run ended in the middle of writing leaves none behind.
void abandon_open_files() {
  for (UdChannel& c : g_channels) {
    if (!c.used) continue;
    ::close(c.fd);
    if (!c.temp.empty()) {
      ::unlink(c.temp.c_str());
    } else if (c.created && (c.mode == FM_NEW || c.mode == FM_REPLACE)) {
      ::unlink(c.path.c_str());
    }
    c = UdChannel{};
  }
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
  static const bool exit_hook = std::atexit(abandon_open_files) == 0;
  (void)exit_hook;
  for (UdChannel& c : g_channels) c = UdChannel{};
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

namespace {

// The open(2) flags of an open mode; a negative status when the mode
// refuses the file as it stands.
int32_t open_flags(int mode, bool exists, const std::string& path, int& flags) {
  switch (mode) {
    case FM_READ:
      flags = O_RDONLY;
      return 0;
    case FM_NEW:
      if (exists) return CFI_EXISTS;
      flags = O_RDWR | O_CREAT | O_EXCL;
      return 0;
    case FM_REPLACE:
      flags = O_RDWR | O_CREAT | O_EXCL;
      if (exists && ::access(path.c_str(), W_OK) != 0) return udSysErr(-1);
      return 0;
    case FM_APPEND:
      flags = O_RDWR | O_APPEND;
      return 0;
    case FM_UPDATE:
      flags = O_RDWR;
      return 0;
    case FM_SCRATCH:
      flags = O_RDWR | O_CREAT | O_EXCL;
      return 0;
    default:
      return CFI_BAD_PARAMETER;
  }
}

// Opens the channel's file into fd (-1 with errno set when it cannot be
// opened): a replacement under a unique name beside the old file, and a
// file read by its plain name when the one with its type's extension is
// missing. Returns 0 or a negative status.
int32_t open_channel_file(const CountedString& spec, int32_t type, int mode, bool exists, int flags,
                          const std::string& path, UdChannel& c, int& fd) {
  int32_t rc = 0;
  if (mode == FM_REPLACE && exists) {
    // The new file is written under a unique name in the same directory and
    // takes the old one's name when the channel is closed keeping it.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      CountedString unique;
      if ((rc = udUnique(unique)) < 0) return rc;
      const std::string candidate = dir_of(path) + unique.str();
      if (candidate.size() > static_cast<std::size_t>(kSpecMax)) return CFI_BAD_NAME;
      fd = open_retrying(candidate.c_str(), flags);
      if (fd >= 0)
        c.temp = candidate;
      else if (errno != EEXIST)
        break;
    }
  } else {
    fd = open_retrying(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && mode == FM_READ && type_index(type) != 0) {
      std::string plain;
      if (os_path(spec, 0, 0, plain) >= 0 && plain != path) {
        fd = open_retrying(plain.c_str(), flags);
        if (fd >= 0) c.path = plain;
      }
    }
  }
  return 0;
}

}  // namespace

int32_t udOpen(const CountedString& spec, int32_t class_mode, int32_t type, int32_t attrs[2],
               CountedString& resolved) {
  const int cls = class_mode / 16;
  const int mode = class_mode % 16;
  if (cls < UD_CLASS_RECORD || cls > UD_CLASS_STREAM || mode < 1 || mode > 7) return CFI_BAD_PARAMETER;
  if (mode == 6 && (cls == UD_CLASS_RECORD || cls == UD_CLASS_BLOCK)) return CFI_BAD_PARAMETER;
  // Record, text and stream channels (and with them print mode and the
  // standard streams "<0", "<1", "<2") are not part of this system.
  if (cls != UD_CLASS_BLOCK) return CFI_BAD_PARAMETER;

  int ch = -1;
  for (int k = 0; k < UD_CHANNELS; ++k) {
    if (!g_channels[k].used) {
      ch = k;
      break;
    }
  }
  if (ch < 0) return CFI_TOO_MANY;

  std::string path;
  int32_t rc = os_path(spec, type, UD_OPT_DETECT, path);
  if (rc < 0) return rc;
  int32_t detected = rc;

  UdChannel c;
  c.cls = cls;
  c.mode = mode;
  c.reclen = kBlock;
  c.path = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  int flags = 0;
  if ((rc = open_flags(mode, exists, path, flags)) < 0) return rc;

  int fd = -1;
  if ((rc = open_channel_file(spec, type, mode, exists, flags, path, c, fd)) < 0) return rc;
  if (fd < 0) {
    rc = udSysErr(-1);
    if (mode == FM_READ && rc == CFI_NO_WRITE) rc = CFI_NO_READ;
    return rc;
  }
  c.fd = fd;
  c.created = (flags & O_CREAT) != 0;
  c.used = true;
  g_channels[ch] = c;

  if (mode == FM_SCRATCH) {
    ::unlink(c.path.c_str());
    g_channels[ch].created = false;
  }
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) detected = UD_TYPE_DIRECTORY;
  attrs[0] = kBlock;
  attrs[1] = detected;

  CountedString full, second;
  if (udSetSpec(spec, type, UD_OPT_FULL | UD_OPT_ADD_EXT | UD_OPT_NUL, full, second) >= 0 &&
      g_channels[ch].path == path) {
    resolved = full;
  } else {
    resolved.assign(g_channels[ch].path);
  }
  return ch;
}

int32_t udRead(int32_t channel, int32_t count, void* buffer) {
  if (!valid_channel(channel)) return CFI_NOT_OPEN;
  if (count < 0) return CFI_BAD_PARAMETER;
  if (count == 0) return 0;
  UdChannel& c = g_channels[channel];
  auto* p = static_cast<char*>(buffer);
  int32_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(c.fd, p + got, static_cast<std::size_t>(count - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return udSysErr(-1);
    }
    if (n == 0) break;
    got += static_cast<int32_t>(n);
  }
  return got == 0 ? CFI_EOF : got;
}

int32_t udWrite(int32_t channel, int32_t count, const void* data) {
  if (!valid_channel(channel)) return CFI_NOT_OPEN;
  if (count < 0) return CFI_BAD_PARAMETER;
  UdChannel& c = g_channels[channel];
  const auto* p = static_cast<const char*>(data);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(c.fd, p + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return udSysErr(-1);
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t udSeek(int32_t channel, int64_t offset) {
  if (!valid_channel(channel)) return CFI_NOT_OPEN;
  if (offset < 0) return CFI_BAD_PARAMETER;
  ++g_seek_count;
  if (::lseek(g_channels[channel].fd, static_cast<off_t>(offset - offset % kBlock), SEEK_SET) < 0) {
    return udSysErr(-1);
  }
  return 0;
}

int32_t udClose(int32_t channel, bool abandon) {
  if (!valid_channel(channel)) return CFI_NOT_OPEN;
  UdChannel c = g_channels[channel];
  g_channels[channel] = UdChannel{};

  int32_t status = 0;
  if (!abandon && c.mode == FM_REPLACE && !c.temp.empty() && ::fsync(c.fd) != 0 && errno != EINVAL) {
    status = udSysErr(-1);
  }
  // Linux releases the descriptor even when close reports EINTR: no retry.
  if (::close(c.fd) != 0 && errno != EINTR && !(abandon && errno == ENOSPC) && status == 0) {
    status = udSysErr(-1);
  }
  // A new file whose writing could not be completed is not kept.
  if (status < 0 && (c.mode == FM_NEW || c.mode == FM_REPLACE)) abandon = true;

  auto remove = [&](const std::string& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && status == 0) status = udSysErr(-1);
  };
  if (c.mode == FM_REPLACE && !c.temp.empty()) {
    if (abandon) {
      remove(c.temp);
    } else if (::rename(c.temp.c_str(), c.path.c_str()) != 0) {
      status = udSysErr(-1);
      ::unlink(c.temp.c_str());
    }
  } else if ((c.mode == FM_NEW || c.mode == FM_REPLACE) && abandon && c.created) {
    remove(c.path);
  }
  return status;
}

int32_t udCheck(const CountedString& spec, int32_t type) {
  std::string path;
  const int32_t rc = os_path(spec, type, 0, path);
  if (rc < 0) return rc;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 0;
  if (errno == ENOENT) {
    std::string dir = dir_of(path);
    if (dir.empty()) dir.push_back('.');
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? CFI_NOT_FOUND : CFI_DIR_NOT_FOUND;
  }
  if (errno == ENOTDIR) return CFI_DIR_NOT_FOUND;
  return udSysErr(-1);
}

int32_t udRename(const CountedString& from, int32_t type, const CountedString& to) {
  std::string src, dst;
  int32_t rc = os_path(from, type, 0, src);
  if (rc < 0) return rc;
  rc = os_path(to, type, 0, dst);
  if (rc < 0) return rc;
  if (dst.find('/') == std::string::npos) dst = dir_of(src) + dst;
  if (dst.size() > static_cast<std::size_t>(kSpecMax)) return CFI_BAD_NAME;
  if (::rename(src.c_str(), dst.c_str()) == 0) return 0;
  if (type_index(type) != 0) return udRename(from, 0, to);
  return udSysErr(-1);
}

const char* udAskPath(int32_t channel) {
  return valid_channel(channel) ? g_channels[channel].path.c_str() : "";
}

int64_t udAskSeekCount() { return g_seek_count; }
