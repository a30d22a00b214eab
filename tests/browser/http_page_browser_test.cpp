// The status page in a real browser: headless Chromium loads the page of a
// node with two queues and several jobs, one of them being plotted, lets
// the page refresh itself, and the rendered DOM holds the expected rows; a
// phone-sized screenshot is kept. Skipped where Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The browser program on PATH, "" when there is none.
std::string find_chromium() {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string full = p.substr(start, end - start) + "/" + name;
      if (!p.substr(start, end - start).empty() && access(full.c_str(), X_OK) == 0) return full;
      start = end + 1;
    }
  }
  return "";
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

class BrowserPage : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "headless Chromium not installed (Debian package chromium)";
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_GT(d.http_port(), 0);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << d.log();
  }

  // Runs the browser on the page with its profile, caches and home inside
  // the test's folder; it contacts nothing but the daemon.
  vktest::RunResult browse(const std::vector<std::string>& what, int budget_ms) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--user-data-dir=" + work.file("profile"),
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--virtual-time-budget=" + std::to_string(budget_ms)};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(d.http_port()) + "/");
    return vktest::run_program(argv,
                               {"HOME=" + work.path(), "XDG_CONFIG_HOME=" + work.file("config"),
                                "XDG_CACHE_HOME=" + work.file("cache")},
                               "", 120);
  }

  vktest::Daemon d{{"--http", "127.0.0.1:0", "--throttle", "2000", "--verbose"}};
  vktest::ScopedTempDir work;
  std::string chromium;
};

}  // namespace

TEST_F(BrowserPage, RowsRenderedAndRefreshedInPlace) {
  // A plot file the console accepts: a generic plot file starts with 0xF3.
  const std::string plot = work.file("plot.dat");
  vktest::write_file(plot, "\xF3" + std::string(150000, 'p'));
  const std::string queue = "\nQ1\nDSP1\nHP\nP\n\n\n\nC\n\n3\n" + work.path() + "\n\n\n0\n";
  std::string q2 = queue;
  q2.replace(q2.find("Q1\nDSP1"), 7, "Q2\nDSP2");
  auto r = vktest::run_qadmin(
      d.node(), "qmg add" + queue + "qmg add" + q2 + "add q1 " + plot + " nam=first\n" + "add q1 " + plot +
                    " nam=second,ho\n" + "add q1 " + plot + " nam=third,pr=20\n" + "add q2 " + plot +
                    " nam=other,co=3\n" + "add q2 " + plot + " nam=<b>x</b>\n" + "start q1\nbye\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("UNIQUE ID =    5"), std::string::npos) << r.out;

  // Eleven seconds of the page's time: loaded, then refreshed twice.
  auto dom = browse({"--dump-dom"}, 11000);
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& html = dom.out;
  EXPECT_NE(html.find("<tr data-queue=\"Q1\" data-state=\"running\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<tr data-queue=\"Q2\" data-state=\"down\">"), std::string::npos) << html;
  EXPECT_EQ(count_of(html, "<tr data-job="), 5u) << html;
  for (const char* row :
       {"<tr data-job=\"1\" data-state=\"active\">", "<tr data-job=\"2\" data-state=\"held\">",
        "<tr data-job=\"3\" data-state=\"released\">", "<tr data-job=\"4\" data-state=\"released\">",
        "<tr data-job=\"5\" data-state=\"released\">"})
    EXPECT_NE(html.find(row), std::string::npos) << row << "\n" << html;
  EXPECT_NE(html.find("<progress max=\"100\" value=\""), std::string::npos) << html;
  // The job name stays text: no element came from it.
  EXPECT_NE(html.find("&lt;B&gt;X&lt;/B&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  // The script replaced the rows with fresh ones, twice, without a reload.
  EXPECT_NE(html.find("data-refreshes=\"2\""), std::string::npos) << html;
  EXPECT_EQ(html.find("class=\"stale\""), std::string::npos) << html;
  EXPECT_GE(count_of(d.log(), " GET / -> 200"), 3u) << d.log();
  EXPECT_EQ(count_of(d.log(), " GET /assets/page.js -> 200"), 1u) << d.log();

  // A phone-sized screenshot, kept in $VK_TEST_ARTIFACTS when that is set.
  const std::string shot = work.file("status-page.png");
  auto s = browse({"--window-size=412,1200", "--screenshot=" + shot}, 2000);
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string png = vktest::read_file(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  if (const char* dir = getenv("VK_TEST_ARTIFACTS"); dir && *dir)
    vktest::write_file(std::string(dir) + "/status-page.png", png);
}
