// The status page in a real browser: headless Chromium loads the page of a
// node with two queues and several jobs, one of them being plotted, lets
// the page refresh itself, and the rendered DOM holds the expected rows; a
// phone-sized screenshot is kept. Driven over its DevTools pipe, the browser
// also measures every text of the rendered page, wide and narrow, light and
// dark: contrast against its background and font size. Skipped where
// Chromium is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

using nlohmann::json;

namespace {

using vktest::count_of;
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

// The common browser switches: its profile, caches and home inside the
// test's folder; it contacts nothing but the daemon.
std::vector<std::string> browser_args(const std::string& chromium, const vktest::ScopedTempDir& work) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--user-data-dir=" + work.file("profile"),
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--disable-gpu",
                                   "--hide-scrollbars"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

std::vector<std::string> browser_env(const vktest::ScopedTempDir& work) {
  return {"HOME=" + work.path(), "XDG_CONFIG_HOME=" + work.file("config"),
          "XDG_CACHE_HOME=" + work.file("cache")};
}

// A headless Chromium driven over its DevTools pipe: it reads commands on
// its descriptor 3 and writes answers and events on 4, each a JSON text
// ended by a NUL byte. The browser runs in a process group of its own,
// closed by Browser.close and, should that not end it in 10 s, killed.
class DevTools {
 public:
  DevTools(std::vector<std::string> argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    argv.push_back("--remote-debugging-pipe");
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
      dup2(in[0], 3);
      dup2(out[1], 4);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(nul);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) pid_ = 0;
  }
  ~DevTools() {
    if (pid_ <= 0) return;
    std::string ignored;
    call("Browser.close", json::object(), "", ignored, 5000);
    close(to_);
    close(from_);
    int ws = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // Sends method with params (to session, when not empty) and waits at most
  // timeout_ms for its answer: the answer's result, or null with error set.
  json call(const std::string& method, json params, const std::string& session, std::string& error,
            int timeout_ms = 30000) {
    const int id = next_id_++;
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (std::size_t off = 0; off < text.size();) {
      ssize_t n = write(to_, text.data() + off, text.size() - off);
      if (n <= 0) {
        error = method + ": the browser's pipe is closed";
        return nullptr;
      }
      off += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      for (std::size_t end; (end = buf_.find('\0')) != std::string::npos;) {
        json answer = json::parse(buf_.substr(0, end), nullptr, false);
        buf_.erase(0, end + 1);
        if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // an event
        if (answer.contains("error")) {
          error = method + ": " + answer["error"].dump();
          return nullptr;
        }
        return answer["result"];
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) {
        error = method + ": no answer in time";
        return nullptr;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        error = method + ": the browser closed its pipe";
        return nullptr;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The value of a script run in the page of session (a promise is awaited).
  json evaluate(const std::string& session, const std::string& script, std::string& error) {
    json r = call("Runtime.evaluate",
                  {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, session, error);
    if (r.is_null()) return nullptr;
    if (r.contains("exceptionDetails")) {
      error = "script: " + r["exceptionDetails"].dump();
      return nullptr;
    }
    return r["result"].value("value", json());
  }

  bool ok() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string buf_;
};

// Measures every visible text of the page, the labels a narrow screen puts
// before its cells included: the font size and WCAG's contrast ratio of the
// text colour against the first opaque background behind it.
constexpr const char* kAuditScript = R"js(new Promise(done => setTimeout(() => {
  const rgb = text => {
    const m = /rgba?\(([^)]*)\)/.exec(text || "");
    if (!m) return null;
    const v = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
    return {r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1};
  };
  const lum = c => {
    const f = x => { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const behind = el => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) return c;
    }
    return {r: 255, g: 255, b: 255, a: 1};
  };
  const ratio = (fg, bg) => {
    const a = lum(fg) + 0.05, b = lum(bg) + 0.05;
    return Math.max(a, b) / Math.min(a, b);
  };
  const out = {dark: matchMedia("(prefers-color-scheme: dark)").matches, width: innerWidth, texts: 0,
               min_size: 1e9, min_ratio: 1e9, faults: []};
  const check = (el, style, what) => {
    const size = parseFloat(style.fontSize), r = ratio(rgb(style.color), behind(el));
    out.texts += 1;
    out.min_size = Math.min(out.min_size, size);
    out.min_ratio = Math.min(out.min_ratio, r);
    if ((size < 12 || r < 4.5) && out.faults.push() < 20)
      out.faults.push(what.slice(0, 40) + " <" + el.tagName.toLowerCase() + " class=" + el.className + ">: " +
                      size.toFixed(1) + " px, " + r.toFixed(2) + ":1");
  };
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode());) {
    const el = n.parentElement;
    if (!n.textContent.trim() || !el || el.getClientRects().length === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible") continue;
    check(el, style, n.textContent.trim());
  }
  for (const el of document.querySelectorAll("td")) {
    const before = getComputedStyle(el, "::before");
    if (before.content && before.content !== "none" && before.content !== "normal" &&
        el.getClientRects().length > 0)
      check(el, before, "label " + before.content);
  }
  done(out);
}, 200)))js";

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
    std::vector<std::string> argv = browser_args(chromium, work);
    argv.push_back("--virtual-time-budget=" + std::to_string(budget_ms));
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(page_url());
    return vktest::run_program(argv, browser_env(work), "", 120);
  }
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(d.http_port()) + "/"; }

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
  EXPECT_EQ(count_of(html, "<tr data-job="), 5) << html;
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
  EXPECT_GE(count_of(d.log(), " GET / -> 200"), 3) << d.log();
  EXPECT_EQ(count_of(d.log(), " GET /assets/page.js -> 200"), 1) << d.log();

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

// What a browser audit marks, measured in the rendered page of a node with
// a running, a down and a failing queue and jobs in every state: no text
// under 12 px and none below 4.5:1 contrast, on a wide and a phone-sized
// screen, in the light and the dark scheme; the icon and every other
// resource the page asks for answer (no 404); the page has a description.
TEST_F(BrowserPage, TextsMeetContrastAndSizeMinimums) {
  const std::string plot = work.file("plot.dat");
  vktest::write_file(plot, "\xF3" + std::string(150000, 'p'));
  const std::string queue = "\nQ1\nDSP1\nHP\nP\n\n\n\nC\n\n3\n" + work.path() + "\n\n\n0\n";
  std::string q2 = queue, q3 = queue;
  q2.replace(q2.find("Q1\nDSP1"), 7, "Q2\nDSP2");
  // Q3 writes to a folder outside the output roots: its job fails, held.
  q3.replace(q3.find("Q1\nDSP1"), 7, "Q3\nDSP3");
  q3.replace(q3.find(work.path()), work.path().size(), "/");
  auto r = vktest::run_qadmin(d.node(), "qmg add" + queue + "qmg add" + q2 + "qmg add" + q3 + "add q1 " +
                                            plot + " nam=first,co=4\n" + "add q1 " + plot +
                                            " nam=second,ho\n" + "add q2 " + plot + " nam=other\n" +
                                            "add q3 " + plot + " nam=third\n" + "start q1\nstart q3\nbye\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  DevTools b(browser_args(chromium, work), browser_env(work));
  ASSERT_TRUE(b.ok());
  std::string error;
  json target = b.call("Target.createTarget", {{"url", "about:blank"}}, "", error);
  ASSERT_FALSE(target.is_null()) << error;
  json attached =
      b.call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", error);
  ASSERT_FALSE(attached.is_null()) << error;
  const std::string session = attached["sessionId"];
  struct Screen {
    int width;
    const char* scheme;
  } screens[] = {{1280, "light"}, {1280, "dark"}, {412, "light"}, {412, "dark"}};
  for (const auto& sc : screens) {
    SCOPED_TRACE(std::to_string(sc.width) + " px, " + sc.scheme);
    ASSERT_FALSE(b.call("Emulation.setDeviceMetricsOverride",
                        {{"width", sc.width}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}},
                        session, error)
                     .is_null())
        << error;
    ASSERT_FALSE(
        b.call("Emulation.setEmulatedMedia",
               {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", sc.scheme}}})}},
               session, error)
            .is_null())
        << error;
    ASSERT_FALSE(b.call("Page.navigate", {{"url", page_url()}}, session, error).is_null()) << error;
    json loaded;
    for (int i = 0; i < 100; ++i) {
      loaded = b.evaluate(session,
                          "document.readyState === 'complete' && document.styleSheets.length === 1 && "
                          "!!document.querySelector('tr[data-queue=Q3][data-state=failing]')",
                          error);
      if (loaded == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(loaded, true) << error;
    json audit = b.evaluate(session, kAuditScript, error);
    ASSERT_TRUE(audit.is_object()) << error;
    EXPECT_EQ(audit["dark"], std::string(sc.scheme) == "dark");
    EXPECT_EQ(audit["width"], sc.width);
    EXPECT_GT(audit["texts"].get<int>(), 50) << audit.dump();
    EXPECT_EQ(audit["faults"], json::array()) << audit.dump(1);
    EXPECT_GE(audit["min_size"].get<double>(), 12.0);
    EXPECT_GE(audit["min_ratio"].get<double>(), 4.5);
    json description =
        b.evaluate(session, "(document.querySelector('meta[name=description]') || {}).content || ''", error);
    EXPECT_NE(description.get<std::string>().find("Status of plot node "), std::string::npos) << description;
  }
  // Every state the page colours was on it.
  json states = b.evaluate(session,
                           "['running','down','failing','active','released','held','open','stopped']"
                           ".filter(c => !document.querySelector('.badge.' + c)).join(' ')",
                           error);
  EXPECT_EQ(states, "stopped") << "missing badges: " << states;
  EXPECT_EQ(d.log().find(" -> 404"), std::string::npos) << d.log();
  EXPECT_NE(d.log().find(" GET /favicon.svg -> 200"), std::string::npos) << d.log();
}
