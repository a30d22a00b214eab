// The daemon's life: settings, folders, the one-daemon-per-folder lock, the
// store and the listener, the readiness line, signal flags, clean shutdown.
#include "daemon.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "http_server.h"
#include "http_source.h"
#include "log.h"
#include "node.h"
#include "notify.h"
#include "output_rules.h"
#include "privilege.h"
#include "server.h"
#include "spool.h"
#include "syss/mach/mach.h"
#include "syss/shar/env.h"
#include "syss/sm/sm.h"
#include "syss/start/sm_module.h"

namespace vd {
namespace {

volatile int g_stop = 0;

void on_signal(int) { g_stop = 1; }

// A configuration value: the runtime's environment lookup (process
// environment first, then the environment file).
std::string setting(const char* name) {
  const char* v = ENV_translate_variable(name);
  return v ? v : "";
}

std::string default_base() {
  if (geteuid() == 0) return "/var/lib/virader";
  std::string state = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
  if (!state.empty() && state[0] == '/') return state + "/virader";
  const char* home = getenv("HOME");
  if (!home || !*home) {
    if (passwd* pw = getpwuid(geteuid())) home = pw->pw_dir;
  }
  return std::string(home ? home : "/tmp") + "/.local/state/virader";
}

int default_port() {
  // The services entry the client also consults, else kDefaultPort.
  if (servent* s = getservbyname("virizi", "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
  return kDefaultPort;
}

// The spool quota: the one given, else a tenth of the spool file system,
// at least 1 GiB, but never more than its free space. Logged.
std::int64_t spool_quota(const std::string& spool_dir, std::int64_t given) {
  struct statvfs fs {};
  const bool known = statvfs(spool_dir.c_str(), &fs) == 0;
  const std::int64_t size =
      known ? static_cast<std::int64_t>(fs.f_blocks) * static_cast<std::int64_t>(fs.f_frsize) : 0;
  const std::int64_t free =
      known ? static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) : 0;
  std::int64_t quota = given;
  if (quota <= 0)
    quota = known ? std::min(std::max(size / 10, std::int64_t{1} << 30), free) : std::int64_t{1} << 30;
  VD_INFO("start", "spool quota %lld bytes (%s; spool file system %lld bytes, %lld free)",
          static_cast<long long>(quota), given > 0 ? "--max-spool-bytes" : "default",
          static_cast<long long>(size), static_cast<long long>(free));
  return quota;
}

bool detach(const std::string& log_path, std::string& err) {
  pid_t p = fork();
  if (p < 0) {
    err = std::string("fork failed: ") + strerror(errno);
    return false;
  }
  if (p > 0) _exit(0);
  setsid();
  p = fork();
  if (p < 0) _exit(1);
  if (p > 0) _exit(0);
  if (chdir("/") != 0) {
  }
  int nul = open("/dev/null", O_RDWR);
  if (nul >= 0) dup2(nul, 0);
  if (nul > 2) close(nul);
  // Without its file the log stays on the standard error it was given.
  std::string why;
  if (!log_to_file(log_path, why)) VD_WARN("start", "%s", why.c_str());
  return true;
}

// The store, spool and upload folders: from --data-dir, else the
// environment lookup, else the default base; checked and created. false
// (with the reason on standard error) when they cannot be used.
bool prepare_folders(const Options& opts, std::string& store_dir, std::string& spool_dir,
                     std::string& upload_dir) {
  if (!opts.data_dir.empty()) {
    store_dir = opts.data_dir + "/queues";
    spool_dir = opts.data_dir + "/spool";
  } else {
    store_dir = setting("VKSY_PLOTQ_DIR");
    spool_dir = setting("VKSY_PLOT_DIR");
    std::string base = default_base();
    if (store_dir.empty()) store_dir = base + "/queues";
    if (spool_dir.empty()) spool_dir = base + "/spool";
  }
  while (store_dir.size() > 1 && store_dir.back() == '/') store_dir.pop_back();
  while (spool_dir.size() > 1 && spool_dir.back() == '/') spool_dir.pop_back();
  std::string why;
  if (!spool_path_ok(spool_dir, why) || spool_dir.size() + kLongestSpoolTail > kMaxSpecLength) {
    if (why.empty())
      why = "the spool folder path is too long for job file specifications (at most " +
            std::to_string(kMaxSpecLength - kLongestSpoolTail) + " characters)";
    fprintf(stderr, "virader: cannot use spool folder %s: %s\n", spool_dir.c_str(), why.c_str());
    return false;
  }
  upload_dir = spool_dir + "/upload";
  for (const auto& d : {store_dir, spool_dir, upload_dir}) {
    if (!make_dirs(d)) {
      fprintf(stderr, "virader: cannot create folder %s: %s\n", d.c_str(), strerror(errno));
      return false;
    }
  }
  chmod(spool_dir.c_str(), 0755);
  return true;
}

// One daemon per data folder: an exclusive lock on a file holding the pid.
// The open lock file, or -1 (reason on standard error).
int take_lock(const std::string& lock_path, const std::string& store_dir) {
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    fprintf(stderr, "virader: cannot open lock file %s: %s\n", lock_path.c_str(), strerror(errno));
    return -1;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    ssize_t k = pread(lock_fd, buf, sizeof buf - 1, 0);
    (void)k;
    fprintf(stderr, "virader: another virader (pid %d) already uses %s\n", atoi(buf), store_dir.c_str());
    close(lock_fd);
    return -1;
  }
  return lock_fd;
}

// True when standard error goes nowhere (closed, or /dev/null, as a service
// start gives it): the log then goes to the store folder's log file.
bool stderr_discarded() {
  struct stat err {
  }, nul{};
  if (fstat(2, &err) != 0) return true;
  return S_ISCHR(err.st_mode) && stat("/dev/null", &nul) == 0 && err.st_rdev == nul.st_rdev;
}

// The output roots: --output-root, else the environment lookup's
// VKSY_PLOT_OUTPUT_ROOT (folders separated by ':').
std::vector<std::string> output_roots(const Options& opts) {
  if (!opts.output_roots.empty()) return opts.output_roots;
  std::vector<std::string> roots;
  const char* v = ENV_translate_variable("VKSY_PLOT_OUTPUT_ROOT");
  std::string all = v ? v : "";
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = all.find(':', i);
    if (j == std::string::npos) j = all.size();
    if (j > i && all[i] == '/') roots.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return roots;
}

// Started as root, the daemon hands its folders to its own user and becomes
// that user before it serves anything. First its user is found; the account
// (and the operator group) are created when missing, then the bounding set
// is emptied and no_new_privs set. false (logged) when that cannot be done.
// The account is created only for the system's own folders: a daemon
// started by root on a data folder of its own (a test rig, a second node)
// never adds accounts to the machine.
bool find_daemon_user(const Options& opts, bool system_folders, TargetUser& user) {
  bool created = false;
  std::string err;
  if (!find_user(opts.user, opts.operator_group, system_folders, AccountTools{}, user, created, err)) {
    VD_ERROR("start",
             "%s; started as root, virader serves as its own user: create it (useradd --system virader), "
             "name another with --user NAME or UID:GID, or keep root with --unsafe-keep-root",
             err.c_str());
    return false;
  }
  if (created)
    VD_INFO("start", "created the system user %s and the group %s", user.name.c_str(),
            opts.operator_group.c_str());
  if (user.uid == 0) {
    VD_ERROR("start", "--user names root; --unsafe-keep-root is the option that keeps root");
    return false;
  }
  // Before any other thread starts, so that every thread inherits it.
  if (!lock_down_privileges(err)) {
    VD_ERROR("start", "%s", err.c_str());
    return false;
  }
  return true;
}

// Then the folders (the job files through their seam) are handed to the
// user and the process switches to it.
bool become_daemon_user(const Options& opts, const TargetUser& user, const DaemonFolders& folders,
                        JobFiles& files) {
  std::string err;
  const gid_t group = folder_group(user, opts.operator_group);
  if (!take_over_folders(folders, files, user.uid, group, err) || chdir(folders.store.c_str()) != 0 ||
      !drop_privileges(user, err)) {
    VD_ERROR("start", "cannot become user %u: %s", user.uid, err.empty() ? strerror(errno) : err.c_str());
    return false;
  }
  VD_INFO("start", "serving as user %s (uid %u, gid %u); folders owned by group %u",
          user.name.empty() ? "-" : user.name.c_str(), user.uid, user.gid, group);
  return true;
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  log_reopen_on_sighup();
}

ServerConfig server_config(const Options& opts, const char* host, const OutputPolicy& output_policy) {
  ServerConfig scfg;
  static_cast<ServerSettings&>(scfg) = opts;
  scfg.port = opts.port >= 0 ? opts.port : default_port();
  scfg.host_name = host;
  scfg.output_policy = output_policy;
  return scfg;
}

// The read-only HTTP view: --http, else VKSY_HTTP; off (http stays empty)
// when neither is set. False (logged) when it cannot start. info's version
// is filled in here.
bool start_http(const Options& opts, Node& node, Server& server, HttpSourceInfo info,
                std::unique_ptr<HttpServer>& http) {
  const std::string addr = opts.http.empty() ? setting("VKSY_HTTP") : opts.http;
  if (addr.empty()) return true;
  HttpConfig hcfg;
  std::string err;
  if (!parse_http_address(addr, hcfg, err)) {
    VD_ERROR("start", "%s", err.c_str());
    return false;
  }
  hcfg.allow = opts.allow;
  hcfg.allow_operator = opts.allow_operator;
  hcfg.verbose = opts.verbose;
  hcfg.accounting = [&node](std::time_t since, const std::string& queue, std::int64_t after, int limit,
                            std::vector<AccountingRecord>& out) {
    return node.accounting(since, queue, after, limit, out);
  };
  const std::string version = version_text();
  info.version = version.substr(0, version.find(" ("));
  http = std::make_unique<HttpServer>(hcfg,
                                      [&node, &server, info] { return node_snapshot(node, server, info); });
  if (!http->start(err)) {
    VD_ERROR("start", "%s", err.c_str());
    return false;
  }
  VD_INFO("start", "HTTP status page on %s port %d", hcfg.address.c_str(), http->port());
  return true;
}

// The readiness line on fd (closed after): "HTTP port" first when the view
// listens (http_port >= 0), then "READY port".
void write_ready_line(int fd, int port, int http_port) {
  std::string line = "READY " + std::to_string(port) + "\n";
  if (http_port >= 0) line = "HTTP " + std::to_string(http_port) + "\n" + line;
  if (write(fd, line.data(), line.size()) < 0) VD_WARN("start", "cannot write the readiness line");
  close(fd);
}

// The umask, the log and the runtime's environment lookup. Of the runtime
// only that lookup is used; it needs the machine description, the storage
// manager (which starts the error module without a system log) and the
// environment file. No floating-point traps, no system log. Our own signal
// handlers are installed afterwards.
void start_runtime(const Options& opts, bool drop) {
  // Files 0640 and folders 0750 once the daemon's user owns them.
  umask(drop ? 027 : 022);
  log_open(2, opts.verbose ? LogLevel::kDebug : LogLevel::kInfo);
  log_set_max_bytes(opts.log_max_bytes);
  MACH_init_module();
  SM_init_module();
  ENV_vk_init();
}

// Detached (logging to the store folder's virader.log) unless --foreground;
// in the foreground the log goes to that file only when standard error is
// discarded. false (said on standard error) when the detach failed.
bool detach_or_stay(const Options& opts, const std::string& store_dir) {
  if (!opts.foreground) {
    std::string err;
    if (!detach(store_dir + "/virader.log", err)) {
      fprintf(stderr, "virader: %s\n", err.c_str());
      return false;
    }
  } else if (stderr_discarded()) {
    std::string why;
    if (!log_to_file(store_dir + "/virader.log", why)) VD_WARN("start", "%s", why.c_str());
  }
  return true;
}

// The process id into the lock file.
void write_pid(int lock_fd, const std::string& lock_path) {
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid.data(), pid.size(), 0) < 0) {
    VD_WARN("start", "cannot write pid to %s", lock_path.c_str());
  }
}

// The node's configuration: its settings, the folders, the spool quota, the
// output policy. Started by root (drop), the daemon works inside its store
// folder and opens the store by its relative name, so that the folder it
// was given is the one it keeps using after the switch to its own user.
// false (logged) when the store folder cannot be entered.
bool node_config(const Options& opts, const DaemonFolders& folders, bool drop, bool as_root, const char* host,
                 NodeConfig& ncfg) {
  ncfg.store_path = folders.store + "/plotq.db";
  ncfg.accounting_log = folders.store + "/accounting.log";
  if (drop && folders.store[0] == '/') {
    if (chdir(folders.store.c_str()) != 0) {
      VD_ERROR("start", "cannot enter the store folder %s: %s", folders.store.c_str(), strerror(errno));
      return false;
    }
    ncfg.store_path = "plotq.db";
    ncfg.accounting_log = "accounting.log";
  }
  ncfg.spool_dir = folders.spool;
  ncfg.upload_dir = folders.upload;
  static_cast<NodeSettings&>(ncfg) = opts;
  ncfg.host_name = host;
  ncfg.max_spool_bytes = spool_quota(folders.spool, opts.max_spool_bytes);
  if (const char* step = getenv("VIRADER_CRASH_AFTER")) ncfg.crash_after = step;
  // The folders that hold the daemon's own files; the data folder around
  // them holds nothing else of the daemon's and may take outputs.
  ncfg.output_policy =
      make_output_policy(output_roots(opts), {folders.store, folders.spool}, as_root && !drop);
  return true;
}

}  // namespace

int run_daemon(const Options& opts) {
  const std::int64_t started = static_cast<std::int64_t>(time(nullptr));
  // Started by root, the daemon serves as its own user; --unsafe-keep-root
  // (or VIRADER_UNSAFE_KEEP_ROOT in the environment) keeps root for test rigs.
  const char* keep_env = getenv("VIRADER_UNSAFE_KEEP_ROOT");
  const bool as_root = geteuid() == 0;
  const bool drop = as_root && !opts.unsafe_keep_root && !(keep_env && *keep_env);
  start_runtime(opts, drop);
  std::string store_dir, spool_dir, upload_dir;
  if (!prepare_folders(opts, store_dir, spool_dir, upload_dir)) return 1;
  const std::string lock_path = store_dir + "/virader.pid";
  const int lock_fd = take_lock(lock_path, store_dir);
  if (lock_fd < 0) return 1;
  // The lock belongs to the open file, which the detached child keeps.
  if (!detach_or_stay(opts, store_dir)) return 1;

  write_pid(lock_fd, lock_path);

  install_signal_handlers();

  char host[256] = {};
  gethostname(host, sizeof host - 1);

  NodeConfig ncfg;
  if (!node_config(opts, {"", store_dir, spool_dir, upload_dir}, drop, as_root, host, ncfg)) return 1;
  Node node;
  std::string err;
  if (!node.open(ncfg, opts.autorun, opts.no_autorun, err)) {
    VD_ERROR("start", "%s", err.c_str());
    return 1;
  }

  Server server(node, server_config(opts, host, ncfg.output_policy));
  if (!server.listen(err)) {
    VD_ERROR("start", "%s", err.c_str());
    return 1;
  }
  VD_INFO("start", "virader %d listening on port %d (store %s, spool %s)", getpid(), server.port(),
          store_dir.c_str(), spool_dir.c_str());
  // The daemon's user is found (and created) and the privileges locked
  // down before the HTTP view starts its threads.
  // The system's folders are root's defaults, however they were named.
  const bool system_folders =
      store_dir == default_base() + "/queues" && spool_dir == default_base() + "/spool";
  TargetUser user;
  if (drop && !find_daemon_user(opts, system_folders, user)) return 1;
  // The read-only HTTP view: --http, else VKSY_HTTP; off when neither is set.
  std::unique_ptr<HttpServer> http;
  if (!start_http(opts, node, server, {host, "", started, server.port()}, http)) return 1;
  // Every port is bound and every file open: serve as the daemon's own user from here.
  if (drop && !become_daemon_user(
                  opts, user,
                  {opts.data_dir.empty() ? "" : clean_path(opts.data_dir), store_dir, spool_dir, upload_dir},
                  node.files()))
    return 1;
  if (!as_root && !opts.user.empty())
    VD_WARN("start", "--user %s ignored: the daemon was not started by root", opts.user.c_str());
  if (as_root && !drop)
    VD_WARN("start",
            "serving as root (--unsafe-keep-root): outputs may be regular files only under an output root");
  server.log_operators();
  if (opts.ready_fd >= 0) write_ready_line(opts.ready_fd, server.port(), http ? http->port() : -1);
  notify_ready(server.port());
  node.start_autorun();
  server.run(g_stop);
  VD_INFO("stop", "%s; shutting down", server.terminated() ? "terminate request" : "signal received");
  notify_stopping();
  if (http) http->stop();
  node.shutdown();
  node.mark_clean_stop();
  VD_INFO("stop", "virader %d stopped", getpid());
  close(lock_fd);
  return 0;
}

}  // namespace vd
