// The status page's CSS and JavaScript. The script only refreshes: it fetches
// the page again every few seconds and swaps in the freshly rendered rows,
// so no markup is ever built from data on the client side.
#include "http_assets.h"

namespace vd {
namespace {

// The style sheet and the script are string constants in the program, and find_asset() returns
// them by exact path together with their content type. The page and these texts depend on each
// other through names: the style sheet selects by class names and data-label attributes, and the
// script looks up main, refresh-state and the three node ids. Renaming one of them in the page
// without changing it here loses the styling or the refresh without any build error.
constexpr std::string_view kCss = R"css(:root {
  color-scheme: light dark;
  --fg: #1d232a; --muted: #5b6670; --bg: #f6f7f9; --card: #fff; --line: #dde1e6;
  --run: #1a7f37; --stop: #b35900; --down: #8c959f; --held: #6e40c9; --closed: #cf222e;
}
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6edf3; --muted: #9da7b1; --bg: #0d1117; --card: #161b22; --line: #30363d; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header, main { max-width: 1200px; margin: 0 auto; padding: 0 12px; }
h1 { font-size: 1.4em; margin: 16px 0 4px; }
h2 { font-size: 1.15em; margin: 20px 0 8px; }
h2 small { color: var(--muted); font-weight: normal; }
.meta, .activity, .empty, .more { color: var(--muted); margin: 4px 0; }
#refresh-state.stale { color: var(--closed); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 4px 12px 12px;
  margin: 12px 0; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: .85em; color: var(--muted); font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.path { word-break: break-all; }
td.name { word-break: break-word; font-weight: 600; }
.comment { font-weight: normal; color: var(--muted); font-size: .9em; }
.badge { display: inline-block; padding: 0 6px; border-radius: 10px; font-size: .8em; border: 1px solid; }
.running, .active { color: var(--run); }
.stopped, .tags { color: var(--stop); }
.down { color: var(--down); }
.held { color: var(--held); }
.closed { color: var(--closed); }
.open, .released { color: var(--muted); }
.tags { font-size: .85em; }
progress { width: 6em; vertical-align: middle; }
a { color: inherit; }
@media (max-width: 700px) {
  body { font-size: 14px; }
  header, main { padding: 0 6px; }
  section { padding: 2px 8px 8px; }
  thead { display: none; }
  table, tbody { display: block; }
  tr { display: flex; flex-wrap: wrap; gap: 2px 14px; padding: 6px 0; border-bottom: 1px solid var(--line); }
  td { display: block; border: 0; padding: 0; text-align: left !important; }
  td.name { flex-basis: 100%; order: -1; }
  td:empty { display: none; }
  td::before { content: attr(data-label) " "; color: var(--muted); font-size: .85em; }
  td.name::before { content: none; }
}
)css";

// The next timer is set only when a fetch has ended, well or badly, so refreshes do not overlap
// and a failure does not end the cycle; a fetch of 2 seconds makes starts 7 seconds apart. The new
// main is looked up before anything is replaced, so an answer without one leaves the old rows and
// only marks the page stale. The refresh-state element is looked up once and must stay outside
// main, or the first swap would detach it. A page without that element does not refresh.
constexpr std::string_view kJs = R"js(// Refreshes the status page in place every few seconds.
(function () {
  "use strict";
  var PERIOD_MS = 5000;
  var refreshes = 0;
  var state = document.getElementById("refresh-state");

  function replace(oldNode, freshNode) {
    if (oldNode && freshNode) oldNode.replaceWith(document.importNode(freshNode, true));
  }

  function refresh() {
    fetch(window.location.pathname, { cache: "no-store", credentials: "same-origin" })
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.text();
      })
      .then(function (text) {
        var doc = new DOMParser().parseFromString(text, "text/html");
        var main = doc.querySelector("main");
        if (!main) throw new Error("no content");
        replace(document.querySelector("main"), main);
        ["node-uptime", "node-time", "node-version"].forEach(function (id) {
          replace(document.getElementById(id), doc.getElementById(id));
        });
        refreshes += 1;
        state.setAttribute("data-refreshes", String(refreshes));
        state.classList.remove("stale");
        state.removeAttribute("title");
      })
      .catch(function (e) {
        state.classList.add("stale");
        state.title = "refresh failed: " + e.message;
      })
      .finally(function () {
        window.setTimeout(refresh, PERIOD_MS);
      });
  }

  if (state) window.setTimeout(refresh, PERIOD_MS);
})();
)js";

// The views point at the constants above, which live as long as the program, so an entry can be
// handed out by pointer without a copy. A new asset needs a text and a row here.
constexpr HttpAsset kAssets[] = {
    {"/assets/page.css", "text/css; charset=utf-8", kCss},
    {"/assets/page.js", "text/javascript; charset=utf-8", kJs},
};

}  // namespace

const HttpAsset* find_asset(std::string_view path) {
  // The comparison is exact and case-sensitive, and the path must already be without its query and
  // percent escapes. The caller does not free the result; nullptr lets it try its other paths.
  for (const auto& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace vd
