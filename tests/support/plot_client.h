// A client of a test daemon: the connection and login the command loop makes
// before a command (in a test child), and queues added through the client's
// own requests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plot/plot.h"
#include "record_builder.h"
#include "shar/pq_records.h"
#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "test_support.h"

namespace vktest {

// In a child: connects to node and logs in, as the command loop does before
// a command. The connection banner goes to the standard output.
inline bool connect_to(const std::string& node) {
  setenv("VKSY_PLOT_NODE", node.c_str(), 1);
  char prompt[kPqiPromptSize];
  int st = 0;
  pqi_ftn_init_dmn_(prompt, st);
  if (st != 0) return false;
  pqd_ftn_qad_login_(st, std::string_view("test"));
  return st >= 0;
}

// Adds queues to the daemon through the client's own requests (in a child:
// the connection state is process-wide). Returns false when it failed.
inline bool add_queues(const Daemon& d, const std::vector<std::string>& names,
                       const std::string& dir = "/tmp") {
  auto r = run_in_child([&] {
    PQI_login login;
    if (PQI__Attach(d.node().c_str(), "Testing.", login, 2) != 0) std::_Exit(2);
    for (const std::string& name : names) {
      qinfo = make_profile(name, 3, "", dir);
      int status = 0;
      pqd_ftn_add_queue_(status);
      if (status != 0) std::_Exit(3);
    }
    xiPQI__Logout(0);
  });
  return r.status == 0;
}

}  // namespace vktest
