// The benchmark's daemon, its queues and the helpers its parts share.
#include <algorithm>

#include "submit_bench.h"

namespace submit_bench {

// The code is a parameter, so this serves any command whose encode format takes a whole profile in
// this order. Returns the daemon's status, or -9999 if the connection fails.
int send_profile(vdbench::Conn& c, int code, const QueueProfile& p) {
  return c.request(code, psCmd[code].encode, 132, p.queue_name.data(), 132, p.reserved.data(), 132,
                   p.despooler_name.data(), 132, p.vendor.data(), 132, p.plotter_type.data(), 132,
                   p.controller_id.data(), 132, p.plotter_model.data(), 132, p.plotter_switches.data(), 132,
                   p.media_control.data(), 4, p.output_mode.data(), 132, p.plotter_line.data(), 132,
                   p.system_queue.data(), 132, p.directory.data(), 4, p.message_interval.data(), 132,
                   p.message_line.data(), 16, p.njt_name.data(), 4, p.njt_id.data(), 8, 0, 1600, 0, 0, 0, 0,
                   0, 0);
}

QueueProfile profile(const std::string& name, const std::string& dir) {
  return vktest::profile_of({{"queue_name", name},
                             {"despooler_name", "D"},
                             {"vendor", "POSTSCRIPT"},
                             {"output_mode", "3"},
                             {"directory", dir}});
}

// The daemon starts on the first call, and all parts of the benchmark share it afterwards.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 yields 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The best (shortest) of the positive values; 0 when none.
double best_of(const std::vector<double>& v) {
  // Zero doubles as "none yet", so zeros in the input are skipped: 0, 5, 3 yields 3.
  double b = 0;
  for (double x : v)
    if (x > 0 && (b == 0 || x < b)) b = x;
  return b;
}

}  // namespace submit_bench
