// Inside the HTTP view's renderings: the text, time and state helpers the
// page, the JSON API and the metrics share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_json.h"
#include "http_view.h"

namespace vd::view {

// The text as valid UTF-8 with control characters (but tab and line feed)
// replaced by U+FFFD.
std::string clean_text(std::string_view s);
// Unix seconds as ISO 8601 in UTC ("" for a negative time).
std::string iso_time(std::int64_t t);
// Seconds as "D d HH:MM:SS" or "H:MM:SS".
std::string uptime_text(std::int64_t s);
// Bytes as "N B", "N.N KiB" or "N.N MiB" ("?" when unknown).
std::string size_text(std::int64_t n);
// A number in fixed notation, as the metrics write it.
std::string number(double v);

// Progress of the active job over all its copies.
struct Progress {
  std::int64_t bytes = 0, total = 0;
  double percent = 0;
};
Progress progress_of(const JobSnapshot& j);

using api::JobCounts;
JobCounts count_jobs(const QueueSnapshot& q);

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(std::string_view text);

// The facts of a queue the API's shapes are made of.
api::QueueFacts facts(const QueueSnapshot& q);

}  // namespace vd::view
