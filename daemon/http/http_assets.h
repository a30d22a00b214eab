// The status page's style sheet and script, compiled into the daemon so the
// page needs nothing from outside.
#pragma once

#include <string_view>

namespace vd {

struct HttpAsset {
  std::string_view path;  // "/assets/page.css"
  std::string_view content_type;
  std::string_view body;
};

// The asset served at path, or nullptr.
const HttpAsset* find_asset(std::string_view path);

}  // namespace vd
