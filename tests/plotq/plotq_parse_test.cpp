// plotq's command line forms: nodes, job designations, HTTP addresses and
// the options' values, read without a daemon.
#include <gtest/gtest.h>

#include "plotq/plotq.h"

namespace {

// In the expected values, port 0 means that the text gave no HOST:PORT port. The transport form
// puts the port before an '@' with its two bytes swapped: 2365 is 0x093D, swapped 0x3D09, which is
// 15625.
TEST(PlotqParse, Nodes) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* transport;
    const char* shown;
  };
  // A bare ::1 is all host, never host and port, so a port after an IPv6 address needs brackets;
  // they are shown again only when there is a port. Text already in the '@' form passes through
  // unchanged. A leading zero, as in 02365, is refused, and so are brackets around a name.
  const Case cases[] = {
      {"plotsrv", true, "plotsrv", 0, "plotsrv", "plotsrv"},
      {"plotsrv:2365", true, "plotsrv", 2365, "15625@plotsrv", "plotsrv:2365"},
      {"10.0.0.5:23650", true, "10.0.0.5", 23650, "25180@10.0.0.5", "10.0.0.5:23650"},
      {"[::1]:2365", true, "::1", 2365, "15625@::1", "[::1]:2365"},
      {"[fe80::1]", true, "fe80::1", 0, "fe80::1", "fe80::1"},
      {"::1", true, "::1", 0, "::1", "::1"},
      {"15625@plotsrv", true, "plotsrv", 0, "15625@plotsrv", "15625@plotsrv"},
      {"http@plotsrv", true, "plotsrv", 0, "http@plotsrv", "http@plotsrv"},
      {"", false, "", 0, "", ""},
      {"plotsrv:", false, "", 0, "", ""},
      {"plotsrv:0", false, "", 0, "", ""},
      {"plotsrv:02365", false, "", 0, "", ""},
      {"plotsrv:65536", false, "", 0, "", ""},
      {"plotsrv:23x", false, "", 0, "", ""},
      {"[::1", false, "", 0, "", ""},
      {"[::1]2365", false, "", 0, "", ""},
      {"[plotsrv]:2365", false, "", 0, "", ""},
      {"plot srv", false, "", 0, "", ""},
      {"@plotsrv", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto n = plotq_parse_node(c.text, why);
    // An ASSERT, because the checks after it dereference the optional, which must not be empty.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(n->host, c.host) << c.text;
    EXPECT_EQ(n->port, c.port) << c.text;
    EXPECT_EQ(n->transport, c.transport) << c.text;
    EXPECT_EQ(n->shown, c.shown) << c.text;
  }
  // The swap at its edges: 1 becomes 0x0100, which is 256, and 65535 has two equal bytes and stays
  // as it is.
  EXPECT_EQ(plotq_port_string(2365), "15625");
  EXPECT_EQ(plotq_port_string(1), "256");
  EXPECT_EQ(plotq_port_string(65535), "65535");
}

TEST(PlotqParse, JobsAndHttpAddresses) {
  struct Job {
    const char* text;
    bool ok;
    const char* queue;
    int id;
  };
  // The last hyphen divides queue and id, so A-B-9999 is job 9999 of A-B. A number alone leaves
  // the queue empty, but a hyphen with nothing before it is refused. Ids run from 1 to 9999.
  const Job jobs[] = {
      {"Q1-12", true, "Q1", 12}, {"12", true, "", 12},       {"A-B-9999", true, "A-B", 9999},
      {"Q1-0", false, "", 0},    {"Q1-10000", false, "", 0}, {"-12", false, "", 0},
      {"Q1-", false, "", 0},     {"Q1-1x", false, "", 0},    {"Q,1-2", false, "", 0},
      {"", false, "", 0},
  };
  for (const Job& j : jobs) {
    const auto r = plotq_parse_job(j.text);
    ASSERT_EQ(r.has_value(), j.ok) << j.text;
    if (!j.ok) continue;
    EXPECT_EQ(r->queue, j.queue) << j.text;
    EXPECT_EQ(r->id, j.id) << j.text;
  }
  struct Http {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // The host may be left out but the colon may not: ":8365" parses with an empty host, "8365" does
  // not. Unbracketed IPv6 and empty brackets are refused.
  const Http https[] = {
      {"127.0.0.1:8365", true, "127.0.0.1", 8365},
      {":8365", true, "", 8365},
      {"[::1]:8365", true, "::1", 8365},
      {"plotsrv:80", true, "plotsrv", 80},
      {"8365", false, "", 0},
      {"::1:8365", false, "", 0},
      {"host:0", false, "", 0},
      {"[]:8365", false, "", 0},
  };
  for (const Http& h : https) {
    const auto a = plotq_parse_http(h.text);
    ASSERT_EQ(a.has_value(), h.ok) << h.text;
    if (!h.ok) continue;
    EXPECT_EQ(a->host, h.host) << h.text;
    EXPECT_EQ(a->port, h.port) << h.text;
  }
}

TEST(PlotqParse, OptionsAnywhereAndTheirValues) {
  // Mixes the ways to give a value: joined to the short option, after '=', and as the next
  // argument. An option may precede the command. After "--" everything is an operand, even text
  // starting with two hyphens, and "-" is one too.
  const char* argv[] = {"plotq",  "-dplotsrv:2365", "submit", "--queue=Q1", "--hold",         "--copies", "3",
                        "--name", "Floor plan",     "a.plt",  "--",         "--odd name.plt", "-"};
  PlotqArgs a;
  std::string why;
  ASSERT_TRUE(plotq_parse_args(static_cast<int>(std::size(argv)), argv, a, why)) << why;
  EXPECT_EQ(a.command, PlotqCommand::kSubmit);
  EXPECT_EQ(a.node, "plotsrv:2365");
  EXPECT_EQ(a.queue, "Q1");
  EXPECT_TRUE(a.hold);
  EXPECT_EQ(a.copies, 3);
  // Not given on the command line: 50 is the default.
  EXPECT_EQ(a.priority, 50);
  EXPECT_EQ(a.name, "Floor plan");
  EXPECT_EQ(a.operands, (std::vector<std::string>{"a.plt", "--odd name.plt", "-"}));

  const char* control[] = {"plotq", "submit", "-q", "Q1", "--comment", "a\nb", "a.plt"};
  EXPECT_FALSE(plotq_parse_args(static_cast<int>(std::size(control)), control, a, why));
  EXPECT_EQ(why, "the comment holds a control character");
  // Arguments are read in order, so the parse fails at the unknown option before it reaches
  // --help.
  const char* help[] = {"plotq", "--bogus-later-is-not-read", "--help"};
  EXPECT_FALSE(plotq_parse_args(3, help, a, why));  // the unknown option comes first
  const char* help2[] = {"plotq", "jobs", "-h"};
  ASSERT_TRUE(plotq_parse_args(3, help2, a, why));
  // Help replaces the command already read, here jobs.
  EXPECT_EQ(a.command, PlotqCommand::kHelp);
}

}  // namespace
