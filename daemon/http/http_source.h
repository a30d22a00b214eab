// Fills the HTTP view's snapshot from the running daemon: the node's model
// and the plot port's logged-in connections.
#pragma once

#include <cstdint>
#include <string>

#include "http_view.h"

namespace vd {

class Node;
class Server;

struct HttpSourceInfo {
  std::string node_name;
  std::string version;
  std::int64_t started = 0;  // Unix seconds
  int plot_port = 0;         // the plot port's number
};

// The queues, jobs and despoolers (under the node's lock, as a listing reads
// them) and the users as the users list shows them: the connections, then
// the despoolers that are up. Job file sizes and times come from the model
// (no stat per job).
NodeSnapshot node_snapshot(Node& node, Server& server, const HttpSourceInfo& info);

}  // namespace vd
