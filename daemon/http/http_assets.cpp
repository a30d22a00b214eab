// The status page's CSS, JavaScript and icon. The script only refreshes: it
// fetches the page again every few seconds and swaps in the freshly rendered
// rows, so no markup is ever built from data on the client side.
#include "http_assets.h"

#include <array>
#include <cstdint>

namespace vd {
namespace {

// Every text colour keeps WCAG's 4.5:1 contrast on the page's backgrounds
// (--bg and --card) in both schemes, and no text is smaller than 12 px.
constexpr std::string_view kCss = R"css(:root {
  color-scheme: light dark;
  --fg: #1d232a; --muted: #5b6670; --bg: #f6f7f9; --card: #fff; --line: #dde1e6;
  --run: #1a7f37; --stop: #9a4d00; --down: #656d76; --held: #6e40c9; --closed: #cf222e; --fail: #b3261e;
}
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6edf3; --muted: #9da7b1; --bg: #0d1117; --card: #161b22; --line: #30363d;
    --run: #3fb950; --stop: #d29922; --down: #8b949e; --held: #a371f7; --closed: #f85149; --fail: #ff7b72; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header, main { max-width: 1200px; margin: 0 auto; padding: 0 12px; }
h1 { font-size: 1.4em; margin: 16px 0 4px; }
h2 { font-size: 1.15em; margin: 20px 0 8px; }
h2 small, h1 .port { color: var(--muted); font-weight: normal; }
h1 .port { font-size: .7em; }
.meta, .activity, .empty, .more { color: var(--muted); margin: 4px 0; }
#refresh-state.stale { color: var(--closed); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 4px 12px 12px;
  margin: 12px 0; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: max(12px, .85em); color: var(--muted); font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.path { word-break: break-all; }
td.name { word-break: break-word; font-weight: 600; }
.comment { font-weight: normal; color: var(--muted); font-size: max(12px, .9em); }
.badge { display: inline-block; padding: 0 6px; border-radius: 10px; font-size: max(12px, .8em); border: 1px solid; }
.reason { color: var(--fail); font-size: max(12px, .9em); word-break: break-word; }
.failure { color: var(--fail); margin: 4px 0; }
.hold { color: var(--muted); font-size: max(12px, .9em); word-break: break-word; }
.running, .active { color: var(--run); }
.failing { color: var(--fail); }
.stopped, .tags { color: var(--stop); }
.down { color: var(--down); }
.held { color: var(--held); }
.closed { color: var(--closed); }
.open, .released { color: var(--muted); }
.tags { font-size: max(12px, .85em); }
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
  td::before { content: attr(data-label) " "; color: var(--muted); font-size: max(12px, .85em); }
  td.name::before { content: none; }
}
)css";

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

// The page's icon, a plotted line on a dark square; the same drawing as a
// 16 x 16 icon file for clients that ask for /favicon.ico whatever the page
// names.
constexpr std::string_view kIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect x=\"1\" y=\"1\" width=\"14\" height=\"14\" rx=\"2\" fill=\"#1d232a\"/>"
    "<path d=\"M3 13 13 3\" stroke=\"#3fb950\" stroke-width=\"2\" fill=\"none\"/></svg>\n";

constexpr int kIconSide = 16;
constexpr std::size_t kIconPixels = std::size_t{kIconSide} * kIconSide * 4;  // BGRA
constexpr std::size_t kIconMask = std::size_t{kIconSide} * 4;                // 1 bit a pixel, rows of 32 bits
constexpr std::size_t kIconHead = 6 + 16 + 40;  // directory, its entry, bitmap header
constexpr std::size_t kIconSize = kIconHead + kIconPixels + kIconMask;

// The icon file: one 32-bit image, its rows bottom-up as an icon's bitmap
// keeps them, an all-clear mask after them (the alpha channel decides).
constexpr std::array<char, kIconSize> make_icon() {
  std::array<char, kIconSize> f{};
  std::size_t at = 0;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f[at++] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, 2), put(1, 2), put(1, 2);                             // icon directory: one image
  put(kIconSide, 1), put(kIconSide, 1), put(0, 1), put(0, 1);  // its entry
  put(1, 2), put(32, 2), put(kIconSize - 22, 4), put(22, 4);
  put(40, 4), put(kIconSide, 4), put(2 * kIconSide, 4);  // bitmap header: colour and mask halves
  put(1, 2), put(32, 2), put(0, 4), put(kIconPixels + kIconMask, 4);
  put(0, 4), put(0, 4), put(0, 4), put(0, 4);
  for (int row = kIconSide - 1; row >= 0; --row)
    for (int x = 0; x < kIconSide; ++x) {
      const bool inside = x >= 1 && x <= 14 && row >= 1 && row <= 14;
      const int d = x + row - 15;  // on the stroke from (2, 13) to (13, 2)
      const bool stroke = inside && x >= 2 && x <= 13 && d >= -1 && d <= 0;
      const std::uint32_t bgra = !inside ? 0 : stroke ? 0xFF3FB950u : 0xFF1D232Au;
      put(bgra, 4);
    }
  return f;  // the mask stays zero
}

constexpr std::array<char, kIconSize> kIconIco = make_icon();

constexpr HttpAsset kAssets[] = {
    {"/assets/page.css", "text/css; charset=utf-8", kCss},
    {"/assets/page.js", "text/javascript; charset=utf-8", kJs},
    {"/favicon.svg", "image/svg+xml", kIconSvg},
    {"/favicon.ico", "image/x-icon", std::string_view(kIconIco.data(), kIconIco.size())},
};

}  // namespace

const HttpAsset* find_asset(std::string_view path) {
  for (const auto& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace vd
