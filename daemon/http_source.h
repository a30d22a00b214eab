// Fills the HTTP view's snapshot from the running daemon's model.
#pragma once

#include <cstdint>
#include <string>

#include "http_view.h"

namespace vd {

class Node;

struct HttpSourceInfo {
  std::string node_name;
  std::string version;
  std::int64_t started = 0;  // Unix seconds
};

// A snapshot of the node's queues, jobs and despoolers, read under the
// node's lock as listings read them. Job file sizes and times are not
// filled (stat_job_files does that without the lock).
NodeSnapshot node_snapshot(Node& node, const HttpSourceInfo& info);

}  // namespace vd
