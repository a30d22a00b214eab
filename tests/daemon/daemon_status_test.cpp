// Every status the daemon answers is one its request table in
// daemon/README.md documents: the table is read, and each request code is
// sent with a spread of texts (empty, malformed, naming no queue, naming a
// queue, numbers) while the node holds a queue, a job and an upload.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "daemon_client.h"
#include "fake_peer.h"
#include "test_support.h"

using namespace vdtest;

namespace {

struct Documented {
  std::set<int> statuses;  // besides 0 and the general -1
  bool positive = false;   // counts or ids
};

// The rows "| codes | request | statuses |" of the request table.
std::map<int, Documented> documented_statuses() {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/daemon/README.md");
  std::string line;
  bool inside = false;
  std::map<int, Documented> out;
  const std::regex row(R"(^\| ([0-9, ]+) \| .* \| (.*) \|$)");
  const std::regex negative(R"((^|[^0-9A-Za-z,])(-[0-9]+))");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Requests and statuses";
    std::smatch m;
    if (!inside || !std::regex_match(line, m, row)) continue;
    Documented d;
    const std::string st = m[2];
    for (std::sregex_iterator it(st.begin(), st.end(), negative), end; it != end; ++it)
      d.statuses.insert(std::stoi((*it)[2]));
    d.positive = st.find("job id") != std::string::npos || st.find("bytes") != std::string::npos ||
                 st.find("number of") != std::string::npos;
    std::smatch as;
    if (std::regex_search(st, as, std::regex(R"(^as ([0-9]+)$)"))) d = out.at(std::stoi(as[1]));
    std::stringstream codes(m[1]);
    std::string c;
    while (std::getline(codes, c, ',')) out[std::stoi(c)] = d;
  }
  return out;
}

}  // namespace

TEST(DaemonStatuses, EveryAnswerIsADocumentedStatus) {
  const auto doc = documented_statuses();
  ASSERT_GE(doc.size(), 30u) << "the request table was not found";
  ASSERT_EQ(doc.at(24).statuses, (std::set<int>{-1, -2, -3, -4}));

  vktest::ScopedTempDir out;
  // Thousands of refusals on one connection: no budget.
  vktest::Daemon d{{"--max-refusals", "0"}};
  ASSERT_TRUE(d.ok());
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", out.path())), 0);
  ASSERT_EQ(add_queue(c, make_profile("Q2", 3, "", out.path())), 0);
  ASSERT_GT(upload(c, "Q1", plot_data(700)), 0);

  // Names as the codec sends them: length, then the text.
  const std::string texts[] = {
      "",
      "garbage",
      " 3 NOQ ",
      " 2 Q1 ",
      " 2 Q2 ",
      " 1 ",
      " 0 ",
      " -1 ",
      " 99999 ",
      " 2 Q1  17 ",
      " 2 Q1  1 ",
      " 2 Q1  5 ",
      " 2 Q1  3 2034 ",
      " 2 Q1  1 1 2034 ",
      " 0 512 ",
      " 2 Q1  2 Q2  1 ",
  };
  std::map<int, std::set<int>> seen;
  for (int code = 0; code < 256; ++code) {
    if (code == PQ_REQ_TERMINATE || code == PQ_REQ_PROBE) continue;  // ends the node / no reply
    for (const auto& t : texts) {
      ASSERT_TRUE(c.send_raw(vkpeer::frame(vkpeer::request_body(code, t)))) << code;
      ASSERT_TRUE(c.read_reply()) << "request " << code << " text '" << t << "' got no reply";
      const int st = c.status();
      seen[code].insert(st);
      auto it = doc.find(code);
      if (it == doc.end()) {
        EXPECT_EQ(st, -1) << "undocumented request " << code << " answered";
      } else if (st != 0 && st != -1 && !(st > 0 && it->second.positive)) {
        EXPECT_TRUE(it->second.statuses.count(st))
            << "request " << code << " text '" << t << "' answered " << st << ", not documented";
      }
      if (code == PQ_REQ_LOGIN || code == PQ_REQ_LOGOUT) {
        ASSERT_EQ(c.login(), 0);
      }
    }
  }
  // The walk reached past the refusals: requests did their work too.
  EXPECT_TRUE(seen[PQ_REQ_GET_QUEUE].count(0));
  EXPECT_TRUE(seen[PQ_REQ_CREATE].count(0));
  EXPECT_TRUE(seen[PQ_REQ_START].count(0));
}
