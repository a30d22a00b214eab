// The node's status server as plotq reads it: the job lists of its JSON API
// (/api/queues/NAME/jobs), which name each job's owner.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plotq/plotq.h"

// The jobs of each queue named, as the API lists them (each object gets a
// "queue" field). host is the server's address (an empty host in address
// is replaced by default_host). Returns 0, or -1 with why saying what failed
// (no answer within 10 s, a status other than 200, a body that is not the
// API's job list, or more than 64 MiB).
int plotq_api_jobs(const PlotqHttpAddress& address, const std::string& default_host,
                   const std::vector<std::string>& queues, std::vector<nlohmann::json>& jobs,
                   std::string& why);

// The API's path of a queue's job list, the name percent-encoded.
std::string plotq_api_jobs_path(const std::string& queue);
