// The daemon's settings that the network side and the node take over as
// they are: each one's default written here once, as the initial value of
// its field. The options table (options.cpp) sets them and shows these
// defaults in --help; ServerConfig and NodeConfig hold them by inheritance.
#pragma once

#include <string>
#include <vector>

namespace vd {

// Defaults that other parts of the network side start from too.
inline constexpr int kDefaultPort = 2365;       // the plot port when the services file names none
inline constexpr int kDefaultMaxClients = 512;  // simultaneous connections
inline constexpr const char kDefaultOperatorGroup[] = "plotadm";  // local members may change the node

// The network side's settings.
struct ServerSettings {
  std::string listen;                        // empty: every address
  std::vector<std::string> allow;            // remote workstations or networks admitted
  std::vector<std::string> accept_versions;  // client version strings admitted at login
  bool nt_server = false;                    // answer the version request as a Windows NT plot server
  int max_clients = kDefaultMaxClients;
  int login_timeout_s = 60;                 // idle limit of a connection that is not logged in; 0: none
  bool verbose = false;                     // log every request
  std::vector<std::string> allow_operator;  // remote networks whose peers may change the node
  std::string operator_group = kDefaultOperatorGroup;
  int max_clients_per_peer = 0;  // 0: a quarter of max_clients
  int max_copies = 100;          // most copies of one job
  int max_refusals = 100;        // refused requests of a connection in 10 s before it is closed; 0: no limit
};

// The node's settings.
struct NodeSettings {
  int max_queues = 256;
  long throttle = 0;          // emulated plotter speed, bytes per second; 0 unthrottled
  int accounting_days = 366;  // days the accounting records of ended jobs are kept
};

// The client version a login must name when --accept-version is not given.
inline constexpr const char kDefaultClientVersion[] = "VKv10.0p11a";

}  // namespace vd
