// Reading the status server's job lists over HTTP (cpp-httplib's client),
// bounded in time and size.
#include "plotq/status_api.h"

#include <httplib.h>

namespace {

constexpr std::size_t kMaxBody = 64u << 20;
constexpr int kTimeoutSeconds = 10;

}  // namespace

std::string plotq_api_jobs_path(const std::string& queue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/api/queues/";
  for (const char c : queue) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.' || u == '~') {
      path += c;
    } else {
      path += '%';
      path += kHex[u >> 4];
      path += kHex[u & 15];
    }
  }
  return path + "/jobs";
}

int plotq_api_jobs(const PlotqHttpAddress& address, const std::string& default_host,
                   const std::vector<std::string>& queues, std::vector<nlohmann::json>& jobs,
                   std::string& why) {
  jobs.clear();
  const std::string host = address.host.empty() ? default_host : address.host;
  httplib::Client client(host, address.port);
  client.set_connection_timeout(kTimeoutSeconds, 0);
  client.set_read_timeout(kTimeoutSeconds, 0);
  client.set_write_timeout(kTimeoutSeconds, 0);
  client.set_keep_alive(false);
  const std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(address.port);
  for (const std::string& queue : queues) {
    const std::string path = plotq_api_jobs_path(queue);
    std::string body;
    bool too_long = false;
    auto res = client.Get(path, [&](const char* data, std::size_t n) {
      if (body.size() + n > kMaxBody) {
        too_long = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_long) {
      why = "the status server at " + shown + " sent more than 64 MiB for " + path;
      return -1;
    }
    if (!res) {
      why = "no answer from the status server at " + shown + " (" + httplib::to_string(res.error()) + ")";
      return -1;
    }
    if (res->status != 200) {
      why = "the status server at " + shown + " answered " + std::to_string(res->status) + " for " + path;
      return -1;
    }
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_array()) {
      why = "the status server at " + shown + " did not send a job list for " + path;
      return -1;
    }
    for (nlohmann::json& j : doc["jobs"]) {
      if (!j.is_object()) {
        why = "the status server at " + shown + " sent a job that is not an object";
        return -1;
      }
      j["queue"] = queue;
      jobs.push_back(std::move(j));
    }
  }
  return 0;
}
