// Local plot daemon service: a small service layer that starts the daemon
// program "virader" detached and follows it until it reports readiness, and
// StartPqdService, which drives it.
//
// The service definition is the daemon program: the setting VKSY_PLOT_DAEMON
// (full path, read with ENV_translate_variable), else "virader" beside the
// running executable, or for an installed one in the install's sbin folder. Starting runs it as "virader
// --foreground --ready-fd 3" in its own session, standard input, output and error /dev/null (the daemon logs
// to virader.log in its own store folder), with the write end of a pipe as descriptor 3; the daemon writes
// "READY <port>\n" there once it listens.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char kSvcServiceName[] = "virader";
inline constexpr const char kSvcProgramName[] = "VIRADER.EXE";  // as named in messages
inline constexpr const char kSvcDaemonSetting[] = "VKSY_PLOT_DAEMON";

// Service states.
enum : uint32_t {
  SVC_STOPPED = 1,
  SVC_START_PENDING = 2,
  SVC_RUNNING = 4,
};

// Status of a service as a query reports it.
struct SVC_status {
  uint32_t current_state = 0;
  uint32_t exit_code = 0;  // the daemon's exit status when it died
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;  // grows while the start makes progress
  uint32_t wait_hint = 0;    // milliseconds until the next query
};

// Wait hint while starting and the number of check points after which a
// start that has not reported readiness stops making progress (30 s).
inline constexpr uint32_t kSvcWaitHintMs = 100;
inline constexpr uint32_t kSvcMaxCheckPoints = 300;

// The service manager: the service definition found when it was opened.
struct SVC_manager {
  bool open = false;
  char program[4096] = {};
};

// One service of the manager and its start.
struct SVC_service {
  bool open = false;
  char program[4096] = {};
  pid_t pid = -1;     // the started daemon
  int ready_fd = -1;  // read end of the readiness pipe
  bool ready = false;
  bool exited = false;
  int exit_status = 0;
  int port = 0;  // from the readiness line
  uint32_t check_point = 0;
  char line[64] = {};  // readiness text received so far
  int line_length = 0;
};

// Opens the manager: determines the service definition. Returns true, or
// false (errno set) when no daemon program can be determined.
bool SVC_open_manager(SVC_manager& manager);

// The default daemon program for the executable exe_path: "virader" beside
// it when that is an executable regular file, else the first such of
// <its folder>/../sbin/virader and the sbin folder fixed at configure time,
// else the one beside it. Returns false when exe_path has no folder or the
// path does not fit in capacity.
bool SVC_default_program(const char* exe_path, char* program, size_t capacity);

// Opens the named service for start and status query. Returns true, or
// false when the name is not "virader" or the program is missing or not an
// executable regular file.
bool SVC_open_service(const SVC_manager& manager, const char* name, SVC_service& service);

// Starts the service detached. Returns true when the program was spawned
// and runs, false when the pipes or the process could not be made or
// the program could not be executed (errno then says why).
bool SVC_start_service(SVC_service& service);

// Reports the service's status without blocking: running once the daemon
// has written its readiness line; stopped (with the daemon's exit status, or
// 128 + signal) when it ended first; start pending otherwise, the check point
// growing on each query up to kSvcMaxCheckPoints. Returns false when the
// service was never started.
bool SVC_query_status(SVC_service& service, SVC_status& status);

// Closes the handle; a started daemon keeps running.
void SVC_close_service(SVC_service& service);

// Starts the local plot daemon service and waits until it runs. Writes
// "\nError: %s" with the failing step ("OpenSCManager", "OpenService",
// "StartService", "QueryServiceStatus", "Service not started") and, when the
// service did not reach the running state, the "Service not started" block
// with the last status. Returns 0 when the service runs, -1 otherwise.
int StartPqdService();
