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
  // The services entry the client also consults, else 2365.
  if (servent* s = getservbyname("virizi", "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
  return 2365;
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
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

}  // namespace

int run_daemon(const Options& opts) {
  const std::int64_t started = static_cast<std::int64_t>(time(nullptr));
  umask(022);
  log_open(2, opts.verbose ? LogLevel::kDebug : LogLevel::kInfo);
  // Of the runtime only the environment lookup is used; it needs the machine
  // description, the storage manager (which starts the error module without
  // a system log) and the environment file. No floating-point traps, no
  // system log. Our own signal handlers are installed afterwards.
  MACH_init_module();
  SM_init_module();
  ENV_vk_init();
  std::string store_dir, spool_dir, upload_dir;
  if (!prepare_folders(opts, store_dir, spool_dir, upload_dir)) return 1;
  const std::string lock_path = store_dir + "/virader.pid";
  const int lock_fd = take_lock(lock_path, store_dir);
  if (lock_fd < 0) return 1;
  // The lock belongs to the open file, which the detached child keeps.
  if (!opts.foreground) {
    std::string err;
    if (!detach(store_dir + "/virader.log", err)) {
      fprintf(stderr, "virader: %s\n", err.c_str());
      return 1;
    }
  }

  {
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid.data(), pid.size(), 0) < 0) {
      VD_WARN("start", "cannot write pid to %s", lock_path.c_str());
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  log_reopen_on_sighup();

  char host[256] = {};
  gethostname(host, sizeof host - 1);

  NodeConfig ncfg;
  ncfg.store_path = store_dir + "/plotq.db";
  ncfg.spool_dir = spool_dir;
  ncfg.upload_dir = upload_dir;
  ncfg.max_queues = opts.max_queues;
  ncfg.throttle = opts.throttle;
  ncfg.host_name = host;
  ncfg.max_spool_bytes = spool_quota(spool_dir, opts.max_spool_bytes);
  if (const char* step = getenv("VIRADER_CRASH_AFTER")) ncfg.crash_after = step;
  Node node;
  std::string err;
  if (!node.open(ncfg, opts.autorun, opts.no_autorun, err)) {
    VD_ERROR("start", "%s", err.c_str());
    return 1;
  }

  ServerConfig scfg;
  scfg.port = opts.port >= 0 ? opts.port : default_port();
  scfg.listen = opts.listen;
  scfg.allow = opts.allow;
  scfg.accept_versions = opts.accept_versions;
  scfg.nt_server = opts.nt_server;
  scfg.max_clients = opts.max_clients;
  scfg.login_timeout_s = opts.login_timeout;
  scfg.verbose = opts.verbose;
  scfg.upload_dir = upload_dir;
  scfg.host_name = host;
  Server server(node, scfg);
  if (!server.listen(err)) {
    VD_ERROR("start", "%s", err.c_str());
    return 1;
  }
  VD_INFO("start", "virader %d listening on port %d (store %s, spool %s)", getpid(), server.port(),
          store_dir.c_str(), spool_dir.c_str());
  // The read-only HTTP view: --http, else VKSY_HTTP; off when neither is set.
  std::unique_ptr<HttpServer> http;
  if (std::string addr = opts.http.empty() ? setting("VKSY_HTTP") : opts.http; !addr.empty()) {
    HttpConfig hcfg;
    if (!parse_http_address(addr, hcfg, err)) {
      VD_ERROR("start", "%s", err.c_str());
      return 1;
    }
    hcfg.allow = opts.allow;
    hcfg.verbose = opts.verbose;
    std::string version = version_text();
    HttpSourceInfo info{host, version.substr(0, version.find(" (")), started};
    http = std::make_unique<HttpServer>(hcfg,
                                        [&node, &server, info] { return node_snapshot(node, server, info); });
    if (!http->start(err)) {
      VD_ERROR("start", "%s", err.c_str());
      return 1;
    }
    VD_INFO("start", "HTTP status page on %s port %d", hcfg.address.c_str(), http->port());
  }
  if (opts.ready_fd >= 0) {
    std::string line = "READY " + std::to_string(server.port()) + "\n";
    if (http) line = "HTTP " + std::to_string(http->port()) + "\n" + line;
    if (write(opts.ready_fd, line.data(), line.size()) < 0)
      VD_WARN("start", "cannot write the readiness line");
    close(opts.ready_fd);
  }
  notify_ready(server.port());
  node.start_autorun();
  server.run(g_stop);
  VD_INFO("stop", "%s; shutting down", server.terminated() ? "terminate request" : "signal received");
  notify_stopping();
  if (http) http->stop();
  node.shutdown();
  VD_INFO("stop", "virader %d stopped", getpid());
  close(lock_fd);
  return 0;
}

}  // namespace vd
