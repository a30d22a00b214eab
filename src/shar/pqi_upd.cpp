// Daemon connection and login: start-up connection and its announcement,
// attach (login, logout, probe), node change, local-node test, host name,
// revision and release name.
#include "shar/pqi_upd.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_svc.h"
#include "shar/pqi_up.h"
#include "shar/pqt_cpi_c.h"
#include "syss/shar/args.h"
#include "syss/shar/env.h"

namespace {

constexpr int kDirSize = 257;

// Values of the connection set-up.
struct Setup {
  char node[kPqiNodeSize + 1] = {};
  char local[65] = {};
  char plot_dir[kDirSize] = {};
  char plotq_dir[kDirSize] = {};
  char port[17] = {};
};
Setup g_setup;

// Values of the attach logic, kept apart from the set-up's.
struct Attach {
  char current[256] = {};
  bool attached = false;
  char local[256] = {};
  char port[17] = {};
  char plot_dir[kDirSize] = {};
  char plotq_dir[kDirSize] = {};
  PQI_login* login = nullptr;
  // The last login failed because its reply did not come within the
  // connection's deadline: a daemon took the connection and is silent.
  bool login_timed_out = false;
};
Attach g_attach;

PQI_login g_login;

// The logout of the command's login, sent ahead of its last reply
// (pqi_logout_ahead) on the connection `handle`.
struct LogoutAhead {
  bool armed = false;  // the command loop logs out once the command ends
  enum class Sent { kNo, kSent, kSendFailed } sent = Sent::kNo;
  int handle = -1;
};
LogoutAhead g_logout_ahead;

// What was sent ahead on the current connection; forgotten on reading.
LogoutAhead::Sent take_logout_ahead() {
  const LogoutAhead::Sent sent =
      g_logout_ahead.handle == sSrvr.handle ? g_logout_ahead.sent : LogoutAhead::Sent::kNo;
  g_logout_ahead.sent = LogoutAhead::Sent::kNo;
  g_logout_ahead.handle = -1;
  return sent;
}

bool printable(char c) { return c > ' ' && c < 0x7F; }

// Copies src up to its first character that is not a printable non-blank
// one, at most max characters, and terminates it.
void cut_copy(char* dst, const char* src, int max) {
  int n = 0;
  if (src != nullptr) {
    while (n < max && printable(src[n])) {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
}

void copy_limited(char* dst, const char* src, size_t capacity) { std::snprintf(dst, capacity, "%s", src); }

void local_host_name(char* out, int max) {
  char name[65];
  udnode_(name);
  name[64] = '\0';
  cut_copy(out, name, max);
}

// Login (request 3) to node on a new connection. Returns 0, -1 (no
// connection), -3 (refused or exchange failed) or -4 (revision refused).
int login_to(const char* node, std::string_view activity, PQI_login& login, int retries) {
  g_attach.attached = false;
  g_attach.login_timed_out = false;
  char target[256];
  copy_limited(target, node, sizeof target);
  // A connection left open by a failed logout or probe is replaced by the
  // new one; closing it keeps such failures from filling the table.
  int stale = sSrvr.handle;
  int connected = PQI__connect(target, g_attach.port, retries);
  if (stale >= 0 && stale != sSrvr.handle) PQT_cpi_disconnect(stale);
  take_logout_ahead();  // nothing is sent ahead on a new connection
  if (connected != 0) return -1;

  char act[kPqiActivitySize + 1];
  size_t n = std::min<size_t>(activity.size(), kPqiActivitySize);
  std::memcpy(act, activity.data(), n);
  act[n] = '\0';

  static PQI_message request;
  static PQI_message reply;
  int length = PQI__encode(request, pqw::request<PQ_REQ_LOGIN>().encode, 2, login.kind, kPqiClientVersion,
                           g_attach.local, act, login.request_length, login.request);
  int status = -1;
  if (length > 0) PQI__command(request, length, PQ_REQ_LOGIN, reply, status);
  login.status = status;
  if (status < 0) {
    g_attach.login_timed_out = PQT_cpi_expired(sSrvr.handle);
    PQI__disconnect(0);
    return status == -4 ? -4 : -3;
  }
  // The reply block is kept only; a block longer than the record is cut.
  int got = 0;
  const bool whole = PQI__decode(reply, pqw::request<PQ_REQ_LOGIN>().decode, &got, login.reply,
                                 static_cast<int>(sizeof login.reply)) == 0;
  login.reply_length = got;
  // A daemon serving requests in arrival order says how many block
  // requests a transfer may send ahead of their replies.
  PQT_cpi_set_window(sSrvr.handle, whole ? pq_window_announced(login.reply, got) : 1);
  copy_limited(g_attach.current, target, sizeof g_attach.current);
  g_attach.attached = true;
  return 0;
}

int send_probe() {
  static PQI_message probe;
  std::memset(probe.text, 0, pqw::kEmptyRequest);
  return PQI__send(probe, pqw::kEmptyRequest, PQ_REQ_PROBE);
}

// Connection announcement: attach to the configured node, starting the local
// service when needed, and report the outcome on the console.
int announce(std::string_view activity) {
  const char* node = g_setup.node;
  std::printf("\nConnecting to Plot Queuing System at Node: %s ...", node);
  std::fflush(stdout);
  int r = PQI__Attach(node, activity, g_login, 0);
  if (r == -4) return -4;
  // A daemon that took the connection and let the login's deadline pass is
  // running and silent: another attach, or a service start, would only
  // wait the deadline again. It is given up at once.
  const bool retry = r != 0 && !g_attach.login_timed_out;
  if (retry && std::strcmp(node, g_setup.local) == 0) {
    std::printf("\n\n  - Attempting Startup of Local Plot Service...");
    std::fflush(stdout);
    if (StartPqdService() != 0) {
      std::printf("\n\n* UNABLE TO START %s *", kSvcProgramName);
    } else {
      xvPQD_delay(3000);
      r = PQI__Attach(node, activity, g_login, 10);
      if (r != 0 && !g_attach.login_timed_out) {
        std::printf("\n\n  - System Started - Awaiting Socket Bind...");
        std::fflush(stdout);
        for (int i = 0; i < 30 && r != 0 && !g_attach.login_timed_out; ++i)
          r = PQI__Attach(node, activity, g_login, 10);
      }
    }
  } else if (retry) {
    r = PQI__Attach(node, activity, g_login, 4);
  }
  if (r < 0) {
    std::printf("\n\n*** ERROR WHILE ACCESSING NODE: %s . ***\n\n", node);
    int cls = 0;
    for (const char* d = PQT_cpi_error(&cls); d != nullptr; d = PQT_cpi_error(&cls)) {
      std::printf("CLASS: %d   DESCRIPTION: %s\n", cls, d);
    }
  } else {
    std::printf("  Connected.\n");
    r = 0;
  }
  std::printf("\n");
  std::fflush(stdout);
  return r;
}

}  // namespace

void udnode_(char* name64) {
  std::memset(name64, ' ', 64);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return;
  size_t n = std::min<size_t>(std::strlen(host), 64);
  std::copy_n(host, n, name64);  // blank-padded, no terminator
}

int VK_ask_current_part_revision() {
  static int revision = 0;
  if (revision == 0) {
    const char* v = ENV_translate_variable("VKSY_RUNNING_BENCHMARK");
    revision =
        (v != nullptr && std::strcmp(v, "Platforms") == 0) ? 1000 + kPqiClientRevision : kPqiClientRevision;
  }
  return revision;
}

void udrel_(const int& revision, CountedString& name) {
  // Release names by client revision; this client knows the name of its own.
  struct Release {
    int revision;
    const char* name;
  };
  static constexpr Release kReleases[] = {{32, "V13.0"}};
  for (const Release& r : kReleases) {
    if (r.revision == revision) {
      name.assign(r.name);
      return;
    }
  }
  name.assign("???");
}

void pqi_build_prompt(const char* node, char* prompt) {
  // "QAD_" + node + "-*>" and a NUL fill the 132 bytes with a 124-character node.
  std::snprintf(prompt, kPqiPromptSize, "QAD_%.124s-*>", node != nullptr ? node : "");
}

const char* pqi_configured_node() { return g_setup.node; }
const char* pqi_local_node() { return g_setup.local; }

void pqi_ftn_init_dmn_(char* prompt, int& status) {
  if (tc_init() != 0) {
    std::fputs("Unable to initialize TCP/IP\n", stderr);
    std::exit(1);
  }
  g_setup = Setup{};
  local_host_name(g_setup.local, 64);
  copy_limited(g_setup.node, g_setup.local, sizeof g_setup.node);
  copy_limited(g_setup.port, kPqtDefaultPort, sizeof g_setup.port);
  plt_get_env(g_setup.node, sizeof g_setup.node, g_setup.port, g_setup.plotq_dir, kDirSize, g_setup.plot_dir,
              kDirSize);
  if (const char* arg = ARG_get_argument(1)) cut_copy(g_setup.node, arg, kPqiNodeSize);
  status = announce("Initializing Daemon Connection.");
  pqi_build_prompt(g_setup.node, prompt);
}

int PQI__Attach(const char* node, std::string_view activity, PQI_login& login, int retries) {
  g_attach.login = &login;
  char given[256];
  cut_copy(given, node, 255);
  int result = 0;
  if (g_attach.current[0] == '\0') {
    local_host_name(g_attach.local, 255);
    copy_limited(g_attach.port, kPqtDefaultPort, sizeof g_attach.port);
    char target[256];
    copy_limited(target, g_attach.local, sizeof target);
    plt_get_env(target, sizeof target, g_attach.port, g_attach.plotq_dir, kDirSize, g_attach.plot_dir,
                kDirSize);
    if (given[0] != '\0') copy_limited(target, given, sizeof target);
    copy_limited(g_attach.current, target, sizeof g_attach.current);
    int r = login_to(target, activity, login, retries);
    if (r != 0) result = r == -4 ? -4 : -1;
  } else if (given[0] != '\0' && std::strcmp(given, g_attach.current) != 0) {
    if (g_attach.attached && xiPQI__Logout(0) != 0) result = -2;
    if (result == 0) {
      int r = login_to(given, activity, login, retries);
      if (r != 0) result = r == -4 ? -4 : -1;
    }
  }
  if (result == 0) {
    if (!(g_attach.attached && send_probe() >= 0)) {
      int r = login_to(g_attach.current, activity, login, retries);
      if (r != 0) result = r == -4 ? -4 : -3;
    }
  }
  if (result != 0) {
    if (sSrvr.handle >= 0) PQI__disconnect(0);
    g_attach.attached = false;
    g_attach.current[0] = '\0';
  }
  return result;
}

int xiPQI__Logout(int flag) {
  g_attach.attached = false;
  const LogoutAhead::Sent ahead = take_logout_ahead();
  if (sSrvr.handle < 0) return -2;
  static PQI_message request;
  static PQI_message reply;
  int status = -1;
  if (ahead == LogoutAhead::Sent::kSent) {
    // Sent ahead of the command's last reply: only its own is awaited.
    PQI__wait(reply, status);
  } else if (ahead == LogoutAhead::Sent::kNo) {
    std::memset(request.text, 0, pqw::kEmptyRequest);
    PQI__command(request, pqw::kEmptyRequest, PQ_REQ_LOGOUT, reply, status);
  }
  if (status != 0) return -2;
  return PQI__disconnect(flag) == 0 ? 0 : -1;
}

void pqi_arm_logout_ahead(bool armed) {
  g_logout_ahead.armed = armed;
  if (!armed) take_logout_ahead();
}

bool pqi_logout_ahead() {
  if (!g_logout_ahead.armed || !g_attach.attached || sSrvr.handle < 0 || pq_transfer_window() <= 1)
    return false;
  if (g_logout_ahead.handle == sSrvr.handle && g_logout_ahead.sent != LogoutAhead::Sent::kNo) return false;
  static PQI_message request;
  std::memset(request.text, 0, pqw::kEmptyRequest);
  const int r = PQI__send(request, pqw::kEmptyRequest, PQ_REQ_LOGOUT);
  // A logout that could not be sent is the logout's failure, as when the
  // serial logout's send fails: it is not sent again.
  g_logout_ahead.sent = r >= 0 ? LogoutAhead::Sent::kSent : LogoutAhead::Sent::kSendFailed;
  g_logout_ahead.handle = sSrvr.handle;
  g_logout_ahead.armed = false;
  return true;
}

void pqi_report_activity(std::string_view activity) {
  if (pq_transfer_window() <= 1) {
    int status = 0;
    xvPQD__set_action(activity, status);
    return;
  }
  // The text as xvPQD__set_action sends it: at most 131 characters, ended
  // at an embedded NUL.
  char text[kPqiActivitySize + 1];
  std::size_t n = std::min<std::size_t>(activity.size(), kPqiActivitySize);
  if (const void* nul = n > 0 ? std::memchr(activity.data(), '\0', n) : nullptr)
    n = static_cast<std::size_t>(static_cast<const char*>(nul) - activity.data());
  if (n > 0) std::memcpy(text, activity.data(), n);
  text[n] = '\0';
  static PQI_message request;
  const int length = PQI__encode(request, pqw::request<PQ_REQ_ACTION>().encode, text);
  if (length > 0) PQI__send_unawaited(request, length, PQ_REQ_ACTION);
}

void pqd_ftn_qad_login_(int& status, std::string_view activity) {
  status = PQI__Attach(nullptr, activity, g_login, 2);
}

void pqd_ftn_qad_logout_(int& status) { status = xiPQI__Logout(0); }

int xiPQI_Node(const char* node, char* prompt, std::string_view activity) {
  int r = PQI__Attach(node, activity, g_login, 2);
  if (r == 0) {
    char given[kPqiNodeSize + 1];
    cut_copy(given, node, kPqiNodeSize);
    if (given[0] != '\0') copy_limited(g_setup.node, given, sizeof g_setup.node);
    if (prompt != nullptr) pqi_build_prompt(g_setup.node, prompt);
  } else {
    PQI__Attach(g_setup.node, activity, g_login, 2);
  }
  return r;
}

int pqi_compare_node(const char* node, const char* local) {
  if (node == nullptr) return 0;
  if (local == nullptr) local = "";
  bool local_ended = false;
  for (size_t i = 0; node[i] != '\0'; ++i) {
    char ca = node[i];
    char cb = local_ended ? '\0' : local[i];
    if (cb == '\0') local_ended = true;
    bool pa = printable(ca);
    bool pb = printable(cb);
    if (!pa && !pb) continue;
    if (pa != pb) return pa ? 1 : -1;
    int d = std::tolower(static_cast<unsigned char>(ca)) - std::tolower(static_cast<unsigned char>(cb));
    if (d != 0) return d;
  }
  return 0;
}

void pqd_ftn_chk_node_(int& result) { result = pqi_compare_node(g_setup.node, g_setup.local); }
