// The help browser's loop: a request looked up, its topic's text and
// sub-topics shown, and the prompts that lead down, up and out.
#include <algorithm>
#include <string>
#include <string_view>

#include "ufil/cuh.h"
#include "ufil/cuh_detail.h"

using cuh_detail::kLineWidth;

namespace {

void put(cuh_output_fn out, std::string_view text) { out(CountedString(text)); }

// Writes the current topic's text; 0 at its end, a negative status on error.
int32_t show_topic_text(cuh_output_fn output) {
  cuh180_();
  CountedString line;
  for (;;) {
    int32_t rc = cuh150_(line);
    if (rc == CUH_END) return 0;
    if (rc < 0) return rc;
    if (rc == 1) {
      put(output, " ");
      continue;
    }
    output(line);
  }
}

// Lists the current topic's subtopics, four to a row, under "Additional
// information on:"; with none, climbs back a level. 0 or a negative status.
int32_t list_subtopics(cuh_output_fn output) {
  cuh180_();
  std::string row(kLineWidth, ' ');
  int c = 0;
  bool any = false, pending = false;
  std::string key;
  int width = 0;
  for (;;) {
    int32_t rc = cuh160_(key, width);
    if (rc == CUH_END) break;
    if (rc < 0) return rc;
    if (!any) {
      put(output, " ");
      put(output, "Additional information on:");
      put(output, " ");
      any = true;
    }
    const size_t at = static_cast<size_t>(c) + 1;
    if (at < row.size()) row.replace(at, std::min(key.size(), row.size() - at), key, 0, row.size() - at);
    pending = true;
    c += width + 4;
    if (c >= 64) {
      row.erase(row.find_last_not_of(' ') + 1);
      put(output, row);
      row.assign(kLineWidth, ' ');
      c = 0;
      pending = false;
    }
  }
  if (any) {
    if (pending) {
      row.erase(row.find_last_not_of(' ') + 1);
      put(output, row);
    }
    put(output, " ");
  } else {
    cuh140_();
  }
  return 0;
}

// Prompts until a request or "?" comes; an empty answer climbs a level.
// Returns false when an empty answer leaves the top level; otherwise sets
// working to the request, or show for "?".
bool prompt_for_request(cuh_input_fn input, std::string& working, bool& show) {
  for (;;) {
    CountedString answer;
    input(CountedString(cuh170_()), answer);
    std::string_view a = answer.view().substr(0, std::min<size_t>(answer.view().size(), 80));
    while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
    if (a.empty()) {
      if (cuh_level() <= 1) return false;
      cuh140_();
      continue;
    }
    show = a == "?";
    if (show)
      cuh180_();
    else
      working = std::string(a);
    return true;
  }
}

}  // namespace

void cuh190_(const CountedString& request, cuh_output_fn output, cuh_input_fn input, int32_t& status) {
  if (!cuh_is_open()) {
    status = CUH_NOT_LIBRARY;
    return;
  }
  cuh120_();
  std::string working(request.view());
  bool ambiguous = false;
  enum class Step { lookup, show, after } step = working.empty() ? Step::show : Step::lookup;
  for (;;) {
    if (step == Step::lookup) {
      ambiguous = false;
      int32_t rc = cuh130_(working);
      if (rc == 1) ambiguous = true;
      if (rc == CUH_NO_HELP) {
        put(output, " ");
        put(output, "No help available for " + working + " ");
        step = Step::after;
      } else if (rc == CUH_INVALID_KEY) {
        put(output, " ");
        put(output, "Invalid key " + working);
        step = Step::after;
      } else if (rc < 0) {
        status = rc;
        return;
      } else {
        step = Step::show;
      }
    }
    if (step == Step::show) {
      if (int32_t rc = show_topic_text(output); rc < 0) {
        status = rc;
        return;
      }
    }
    put(output, " ");
    if (!ambiguous) {
      if (int32_t rc = list_subtopics(output); rc < 0) {
        status = rc;
        return;
      }
    }
    bool show = false;
    if (!prompt_for_request(input, working, show)) {
      status = 1;
      return;
    }
    step = show ? Step::show : Step::lookup;
    if (step == Step::show) ambiguous = false;
  }
}
