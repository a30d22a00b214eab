// lossyfs: an in-memory FUSE file system that forgets what was not flushed,
// for the power-cut tests of the daemon.
//
// Every file keeps two copies of its bytes: what was written and what was
// last made durable by fsync/fdatasync. Every folder keeps two sets of names:
// the current ones and the ones of its last fsync. A rename is one atomic
// change: once either folder it touched is synced, the move is durable in
// both. On the command "cut" (SIGUSR1) the file system freezes (every later
// operation fails with EIO, as a machine without power answers nothing) and
// writes what would be found after the power returned, the durable names
// and bytes only, into the dump folder. SIGUSR2 makes everything durable, as
// a long quiet time would. Each command is acknowledged by one byte on the
// notify descriptor. SIGTERM, SIGINT and SIGHUP unmount it and end it.
//
// Usage: lossyfs NOTIFY_FD DUMP_DIR MOUNTPOINT
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Node {
  bool dir = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{}, ctime{};
  std::string data, synced;                                       // a file's bytes
  std::map<std::string, std::shared_ptr<Node>> entries, durable;  // a folder's names
};
using NodeP = std::shared_ptr<Node>;

// A rename not yet made durable by a sync of either folder it touched.
struct PendingRename {
  NodeP from_dir, to_dir;
  std::string from, to;
  NodeP node;
};

std::mutex mu;
NodeP root;
bool frozen = false;
std::vector<PendingRename> renames;
std::map<uint64_t, NodeP> handles;  // open files and folders, so unlinked ones live on
uint64_t next_handle = 1;
int notify_fd = -1;
std::string dump_dir, mountpoint;

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

NodeP make_node(bool dir, mode_t mode) {
  auto n = std::make_shared<Node>();
  n->dir = dir;
  n->mode = mode;
  fuse_context* c = fuse_get_context();
  if (c) {
    n->uid = c->uid;
    n->gid = c->gid;
  }
  n->mtime = n->ctime = now();
  return n;
}

// The node at path, or null.
NodeP lookup(std::string_view path) {
  NodeP n = root;
  std::size_t i = 0;
  while (n && i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i == path.size()) break;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!n->dir) return nullptr;
    auto it = n->entries.find(std::string(path.substr(i, j - i)));
    n = it == n->entries.end() ? nullptr : it->second;
    i = j;
  }
  return n;
}

// Splits path into its folder's node and the last name; null when the folder is missing.
NodeP parent_of(std::string_view path, std::string& name) {
  std::size_t slash = path.rfind('/');
  name = std::string(path.substr(slash + 1));
  NodeP p = lookup(path.substr(0, slash));
  return p && p->dir ? p : nullptr;
}

NodeP by_handle(fuse_file_info* fi, const char* path) {
  if (fi && fi->fh) {
    auto it = handles.find(fi->fh);
    if (it != handles.end()) return it->second;
  }
  return lookup(path);
}

uint64_t open_handle(const NodeP& n) {
  handles[next_handle] = n;
  return next_handle++;
}

void sync_dir(const NodeP& d) {
  d->durable = d->entries;
  // Renames that touched this folder become durable in the other one too.
  for (auto it = renames.begin(); it != renames.end();) {
    if (it->from_dir != d && it->to_dir != d) {
      ++it;
      continue;
    }
    const NodeP& other = it->from_dir == d ? it->to_dir : it->from_dir;
    if (other != d) {
      if (it->to_dir == other) {
        auto cur = other->entries.find(it->to);
        if (cur != other->entries.end() && cur->second == it->node) other->durable[it->to] = it->node;
      } else {
        auto old = other->durable.find(it->from);
        if (old != other->durable.end() && old->second == it->node) other->durable.erase(old);
      }
    }
    it = renames.erase(it);
  }
}

void sync_all(const NodeP& n) {
  if (!n->dir) {
    n->synced = n->data;
    return;
  }
  n->durable = n->entries;
  for (auto& [name, child] : n->entries) sync_all(child);
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t k = ::write(fd, s.data() + done, s.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// Writes the durable state below n into the real folder at path.
bool dump(const NodeP& n, const std::string& path) {
  for (auto& [name, child] : n->durable) {
    std::string p = path + "/" + name;
    if (child->dir) {
      if (mkdir(p.c_str(), child->mode & 07777) != 0 || !dump(child, p)) return false;
    } else {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, child->mode & 07777);
      if (fd < 0) return false;
      bool ok = write_all(fd, child->synced);
      ::close(fd);
      if (!ok) return false;
    }
    if (lchown(p.c_str(), child->uid, child->gid) != 0) return false;
  }
  return true;
}

void fill_stat(const NodeP& n, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = n->mode;
  st->st_nlink = n->dir ? 2 : 1;
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_size = n->dir ? 4096 : static_cast<off_t>(n->data.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  st->st_atim = n->mtime;
}

#define LOCKED              \
  std::lock_guard lock(mu); \
  if (frozen) return -EIO

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  fill_stat(n, st);
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& [name, child] : n->entries)
    fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int add_entry(const char* path, bool dir, mode_t mode, NodeP* made) {
  std::string name;
  NodeP p = parent_of(path, name);
  if (!p) return -ENOENT;
  if (name.empty() || name.size() > 255) return -ENAMETOOLONG;
  if (p->entries.count(name)) return -EEXIST;
  NodeP n = make_node(dir, mode);
  p->entries[name] = n;
  p->mtime = p->ctime = now();
  if (made) *made = n;
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  LOCKED;
  return add_entry(path, true, S_IFDIR | (mode & 07777), nullptr);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  LOCKED;
  NodeP n;
  int rc = add_entry(path, false, S_IFREG | (mode & 07777), &n);
  if (rc == -EEXIST && !(fi->flags & O_EXCL)) {
    n = lookup(path);
    rc = n && !n->dir ? 0 : -EISDIR;
    if (rc == 0 && (fi->flags & O_TRUNC)) n->data.clear();
  }
  if (rc != 0) return rc;
  fi->fh = open_handle(n);
  return 0;
}

int remove_entry(const char* path, bool dir) {
  std::string name;
  NodeP p = parent_of(path, name);
  if (!p) return -ENOENT;
  auto it = p->entries.find(name);
  if (it == p->entries.end()) return -ENOENT;
  if (it->second->dir != dir) return dir ? -ENOTDIR : -EISDIR;
  if (dir && !it->second->entries.empty()) return -ENOTEMPTY;
  p->entries.erase(it);
  p->mtime = p->ctime = now();
  return 0;
}

int fs_unlink(const char* path) {
  LOCKED;
  return remove_entry(path, false);
}

int fs_rmdir(const char* path) {
  LOCKED;
  return remove_entry(path, true);
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  LOCKED;
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  std::string fname, tname;
  NodeP fp = parent_of(from, fname), tp = parent_of(to, tname);
  if (!fp || !tp) return -ENOENT;
  auto it = fp->entries.find(fname);
  if (it == fp->entries.end()) return -ENOENT;
  NodeP n = it->second;
  auto target = tp->entries.find(tname);
  if (target != tp->entries.end()) {
    if (target->second == n) return 0;
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (target->second->dir != n->dir) return n->dir ? -ENOTDIR : -EISDIR;
    if (n->dir && !target->second->entries.empty()) return -ENOTEMPTY;
  }
  fp->entries.erase(fname);
  tp->entries[tname] = n;
  fp->mtime = tp->mtime = now();
  renames.push_back({fp, tp, fname, tname, n});
  return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  return 0;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (uid != static_cast<uid_t>(-1)) n->uid = uid;
  if (gid != static_cast<gid_t>(-1)) n->gid = gid;
  return 0;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (size < 0 || size > (off_t{1} << 32)) return -EFBIG;
  n->data.resize(static_cast<std::size_t>(size));
  n->mtime = now();
  return 0;
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (tv && tv[1].tv_nsec != UTIME_OMIT) n->mtime = tv[1].tv_nsec == UTIME_NOW ? now() : tv[1];
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  LOCKED;
  NodeP n = lookup(path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (fi->flags & O_TRUNC) n->data.clear();
  fi->fh = open_handle(n);
  return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  LOCKED;
  NodeP n = lookup(path);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  fi->fh = open_handle(n);
  return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
  std::lock_guard lock(mu);
  handles.erase(fi->fh);
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (off < 0) return -EINVAL;
  if (static_cast<std::size_t>(off) >= n->data.size()) return 0;
  std::size_t k = std::min(size, n->data.size() - static_cast<std::size_t>(off));
  std::memcpy(buf, n->data.data() + off, k);
  return static_cast<int>(k);
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (off < 0 || static_cast<std::size_t>(off) + size > (std::size_t{1} << 32)) return -EFBIG;
  if (fi->flags & O_APPEND) off = static_cast<off_t>(n->data.size());
  if (n->data.size() < static_cast<std::size_t>(off) + size)
    n->data.resize(static_cast<std::size_t>(off) + size);
  std::memcpy(n->data.data() + off, buf, size);
  n->mtime = now();
  return static_cast<int>(size);
}

int fs_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE) return -EOPNOTSUPP;
  if (off < 0 || len <= 0 || off + len > (off_t{1} << 32)) return -EFBIG;
  if (mode == 0 && n->data.size() < static_cast<std::size_t>(off + len))
    n->data.resize(static_cast<std::size_t>(off + len));
  return 0;
}

int fs_fsync(const char* path, int, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  n->synced = n->data;
  return 0;
}

int fs_fsyncdir(const char* path, int, fuse_file_info* fi) {
  LOCKED;
  NodeP n = by_handle(fi, path);
  if (!n) return -ENOENT;
  sync_dir(n);
  return 0;
}

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = 1u << 20;  // 4 GiB
  st->f_bfree = st->f_bavail = 1u << 19;
  st->f_files = st->f_ffree = st->f_favail = 1u << 20;
  st->f_namemax = 255;
  return 0;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  // No caching in the kernel: every lookup and attribute comes from here.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  return nullptr;
}

// Waits for the commands and acknowledges each.
void control_thread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1 && sig != SIGUSR2) {
      // An end: the mount is taken away, which ends the session's loop in
      // every thread (a signal to one thread alone may not).
      umount2(mountpoint.c_str(), MNT_DETACH);
      continue;
    }
    char ack = 'k';
    {
      std::lock_guard lock(mu);
      if (sig == SIGUSR1 && !frozen) {
        frozen = true;
        ack = dump(root, dump_dir) ? 'c' : 'e';
      } else if (sig == SIGUSR2 && !frozen) {
        sync_all(root);
        renames.clear();
        ack = 's';
      }
    }
    while (::write(notify_fd, &ack, 1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: lossyfs NOTIFY_FD DUMP_DIR MOUNTPOINT\n");
    return 2;
  }
  notify_fd = atoi(argv[1]);
  dump_dir = argv[2];
  mountpoint = argv[3];
  root = std::make_shared<Node>();
  root->dir = true;
  root->mode = S_IFDIR | 0755;
  root->mtime = root->ctime = now();
  // The commands and the signals that end it are taken by one thread; every
  // other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(control_thread, set).detach();

  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.mkdir = fs_mkdir;
  ops.create = fs_create;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.opendir = fs_opendir;
  ops.release = fs_release;
  ops.releasedir = fs_release;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.fallocate = fs_fallocate;
  ops.fsync = fs_fsync;
  ops.fsyncdir = fs_fsyncdir;
  ops.flush = fs_flush;
  ops.statfs = fs_statfs;
  ops.init = fs_init;
  std::vector<char*> args = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                             const_cast<char*>("fsname=lossyfs,subtype=lossyfs,max_threads=16"), argv[3]};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
