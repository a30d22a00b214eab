// Daemon connection and login: start-up connection with its console
// announcement, the attach logic (login, logout, probe), node changes, the
// local-node test, the host name and the client's revision and release name.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string_view>

#include "syss/shar/counted.h"

inline constexpr const char kPqiClientVersion[] = "VKv10.0p11a";
inline constexpr int kPqiClientKind = 2;
inline constexpr int kPqiClientRevision = 32;
inline constexpr int kPqiPromptSize = 132;    // prompt buffer, NUL included
inline constexpr int kPqiNodeSize = 132;      // configured node, characters
inline constexpr int kPqiActivitySize = 131;  // activity text, characters

// Login record: the client kind, the last login status and the login's
// request and reply blocks (the reply block is kept and not used further).
struct PQI_login {
  int32_t kind = kPqiClientKind;
  int32_t status = 0;
  int32_t request_length = 0;
  const char* request = nullptr;
  int32_t reply_length = 0;
  char reply[256] = {};
};

// Any counted string with a length and a text member (the console's own).
template <class C>
concept PQI_counted = requires(const C& c) {
  { c.length } -> std::convertible_to<int32_t>;
  { c.text + 0 } -> std::convertible_to<const char*>;
};
template <PQI_counted C>
std::string_view pqi_counted_view(const C& c) {
  return {c.text, static_cast<size_t>(std::clamp<int32_t>(c.length, 0, static_cast<int32_t>(sizeof c.text)))};
}

// Starts the socket layer (failure: "Unable to initialize TCP/IP" on the
// standard error stream and exit status 1), chooses the plot node (host
// name, then VKSY_PLOT_NODE, then program argument 1), announces and makes
// the first connection (starting the local daemon service when needed) and
// builds the prompt ("QAD_" node "-*>") into prompt (132 bytes) in every case.
// status: 0 connected; -4 the daemon refuses this client's revision; other
// negative: no connection.
void pqi_ftn_init_dmn_(char* prompt, int& status);
inline void pqi_ftn_init_dmn_(char* prompt, int* status) {
  int s = 0;
  pqi_ftn_init_dmn_(prompt, s);
  if (status != nullptr) *status = s;
}

// Logs in to the current node (the default node when there is none) with 2
// connect retries, reporting the activity text. status as PQI__Attach.
void pqd_ftn_qad_login_(int& status, std::string_view activity);
template <PQI_counted C>
void pqd_ftn_qad_login_(int& status, const C& activity) {
  pqd_ftn_qad_login_(status, pqi_counted_view(activity));
}
inline void pqd_ftn_qad_login_(int& status, const CountedString& activity) {
  pqd_ftn_qad_login_(status, activity.view());
}
// Pointer forms of the above (the status cell by pointer).
inline void pqd_ftn_qad_login_(int* status, std::string_view activity) {
  int s = 0;
  pqd_ftn_qad_login_(s, activity);
  if (status != nullptr) *status = s;
}
template <PQI_counted C>
void pqd_ftn_qad_login_(int* status, const C& activity) {
  pqd_ftn_qad_login_(status, pqi_counted_view(activity));
}
inline void pqd_ftn_qad_login_(int* status, const CountedString& activity) {
  pqd_ftn_qad_login_(status, activity.view());
}

// Ends the current login: status 0, -1 (closing failed) or -2 (the daemon
// did not accept the logout, or no connection is open).
void pqd_ftn_qad_logout_(int& status);
inline void pqd_ftn_qad_logout_(int* status) {
  int s = 0;
  pqd_ftn_qad_logout_(s);
  if (status != nullptr) *status = s;
}

// Switches to node (NUL-terminated) with 2 connect retries. On success the
// configured node and the prompt (132 bytes) change; on failure the
// configured node is attached again (its result ignored). Returns the first
// attach result (as PQI__Attach).
int xiPQI_Node(const char* node, char* prompt, std::string_view activity);
template <PQI_counted C>
int xiPQI_Node(const char* node, char* prompt, const C& activity) {
  return xiPQI_Node(node, prompt, pqi_counted_view(activity));
}
inline int xiPQI_Node(const char* node, char* prompt, const CountedString& activity) {
  return xiPQI_Node(node, prompt, activity.view());
}

// result: 0 when the configured node is this workstation (compared without
// case over the configured node's length), else the first difference.
void pqd_ftn_chk_node_(int& result);
inline void pqd_ftn_chk_node_(int* result) {
  int r = 0;
  pqd_ftn_chk_node_(r);
  if (result != nullptr) *result = r;
}

// The comparison of pqd_ftn_chk_node_: node against local over node's
// length, ignoring case; positions where both hold a character that is not
// a printable non-blank one are equal. Returns 0 when equal, else the first
// difference: the lower-case code difference, or 1 / -1 when only node's /
// only local's character is printable.
int pqi_compare_node(const char* node, const char* local);

// Attaches to node (null or empty: the current node, else the default node)
// with the given connect retries, reporting the activity text; a second
// attach to the same node only sends the probe. Returns 0, -1 (connection or
// login failed), -2 (logout from the previous node failed), -3 (re-login on
// the current node failed) or -4 (revision refused). Any failure closes the
// connection and forgets the current node.
int PQI__Attach(const char* node, std::string_view activity, PQI_login& login, int retries);
inline int PQI__Attach(const char* node, const CountedString& activity, PQI_login& login, int retries) {
  return PQI__Attach(node, activity.view(), login, retries);
}

// Logs out (request 4) and closes the connection. Returns 0, -1 (closing
// failed) or -2 (the daemon did not accept the logout; the connection stays
// open). The attached flag is cleared in every case. A logout already sent
// by pqi_logout_ahead on this connection is not sent again: only its reply
// is awaited (a logout whose send failed there fails here with -2).
int xiPQI__Logout(int flag);

// The command loop arms (true) the logout ahead while a command runs whose
// end it logs out of, and disarms it (false) once the command has ended.
void pqi_arm_logout_ahead(bool armed);

// For a command whose last request is in flight and which sends nothing
// after it (ADD once its submit is sent and every reply before the
// submit's was a success): sends the command's logout now, without
// waiting, so it travels before the last reply is read, as the serial
// exchange would send it after. Only while armed, on a connection whose
// daemon announced a transfer window above 1 (pq_transfer_window), once
// per login. Returns whether it was sent (or its send failed: the logout
// then reports the failure).
bool pqi_logout_ahead();

// Reports the activity text of the command about to run (request 46, at
// most 131 characters, ended at an embedded NUL, as xvPQD__set_action sends
// it) for a caller that ignores its status. On a connection whose daemon
// announced a transfer window above 1 the request goes out without
// waiting, its reply read and ignored before the next one
// (PQI__send_unawaited); otherwise it is the serial exchange.
void pqi_report_activity(std::string_view activity);

// Fills the 64-character field with blanks, then the host name (at most 64
// characters); all blank when the name cannot be obtained.
void udnode_(char* name64);

// The client's revision: 32, or 1032 when VKSY_RUNNING_BENCHMARK holds
// exactly "Platforms" (worked out at the first call).
int VK_ask_current_part_revision();

// The release name of a client revision (1 to 32; "V13.0" for 32), "???"
// for revisions outside the table.
void udrel_(const int& revision, CountedString& name);

// Builds "QAD_" node "-*>" into prompt (132 bytes); a node longer than 124
// characters is cut so the prompt fits.
void pqi_build_prompt(const char* node, char* prompt);

// The configured node and the local host name kept by the connection set-up
// (NUL-terminated).
const char* pqi_configured_node();
const char* pqi_local_node();
