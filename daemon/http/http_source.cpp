// The snapshot the HTTP view renders: the model's copy (Node::view,
// model/node_view.cpp) and the connection list's (Server::users,
// net/server_view.cpp), taken under their owners' locks one after the other
// (never nested); they hold no pointers into them, so rendering runs
// without any lock.
#include "http_source.h"

#include <ctime>

#include "node.h"
#include "server.h"

namespace vd {

NodeSnapshot node_snapshot(Node& node, Server& server, const HttpSourceInfo& info) {
  NodeSnapshot s;
  s.node_name = info.node_name;
  s.version = info.version;
  s.started = info.started;
  s.plot_port = info.plot_port;
  s.now = static_cast<std::int64_t>(std::time(nullptr));
  s.users = server.users();
  s.requests = server.request_counters();
  node.view(s);
  for (const auto& q : s.queues)
    if (q.up) s.users.push_back({node.config().host_name, 3, q.activity});
  return s;
}

}  // namespace vd
