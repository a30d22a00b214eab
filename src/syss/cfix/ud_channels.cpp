// The file layer's descriptor channels: open with the modes' keep and
// abandon rules, read, write, seek, close, the existence test and rename,
// and the clean-up at process exit of files never kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "syss/cfix/fm.h"
#include "syss/cfix/fmerr.h"
#include "syss/cfix/ud.h"
#include "syss/cfix/ud_detail.h"

using ud_detail::kSpecMax;

namespace {

constexpr int kBlock = 512;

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
int64_t g_seek_count = 0;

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

void ud_detail::reset_channels() {
  static const bool exit_hook = std::atexit(abandon_open_files) == 0;
  (void)exit_hook;
  for (UdChannel& c : g_channels) c = UdChannel{};
}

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
