// qadmin's batch mode against a real daemon: every command failing and
// succeeding with its exit status, standard output free of banner, prompts
// and errors, the confirmations with --yes, --no and neither, scripts on
// standard input, usage errors, an unreachable node and a lost connection,
// and the --json documents checked against the schema the daemon's JSON
// API is checked against too.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "json_schema.h"
#include "qadmin_session.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using vktest::plot_bytes;
using vktest::qadd_hp;

struct Node {
  vktest::Daemon d{{"--http", "127.0.0.1:0"}};
  vktest::ScopedTempDir t;
  std::string file(const std::string& name) const { return t.file(name); }
};

// qadmin with the given arguments (the node last) and standard input.
vktest::RunResult qadmin(const std::string& node, std::vector<std::string> args,
                         const std::string& input = "", const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {vktest::bin_path("qadmin")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(node);
  vktest::ScopedTempDir tmp;
  std::vector<std::string> e = {"VKSY_TMP_DIR=" + tmp.path(), "LINES"};
  e.insert(e.end(), env.begin(), env.end());
  return vktest::run_program(argv, e, input, 60);
}

// -c for each command.
std::vector<std::string> commands(std::initializer_list<std::string> list,
                                  std::vector<std::string> options = {}) {
  for (const auto& c : list) {
    options.push_back("-c");
    options.push_back(c);
  }
  return options;
}

// Nothing of the interactive console reaches standard output in batch mode.
void expect_clean_stdout(const std::string& out, const std::string& what) {
  for (const char* console : {"QAD_", "Plot Queue Manager", "Connecting to", "CONTINUE PAGING", "ERROR",
                              "Command Not Recognized", "DELETE?", "(Y/N)", "not defined"}) {
    EXPECT_EQ(out.find(console), std::string::npos) << what << ": " << console << " in\n" << out;
  }
}

std::string brief(const std::string& node, const std::string& queue) {
  return qadmin(node, commands({"brief " + queue})).out;
}

// Two queues of disk output; Q1 holds jobs A (id 1) and B (id 2).
void two_queues(const Node& n) {
  vktest::run_qadmin(n.d.node(), qadd_hp("Q1", n.d.data_dir()) + qadd_hp("Q2", n.d.data_dir()));
  vktest::write_file(n.file("a.plt"), plot_bytes(1500));
  const auto r = qadmin(n.d.node(), commands({"add q1," + n.file("a.plt") + ",nam=a,ho",
                                              "add q1," + n.file("a.plt") + ",nam=b,ho"}));
  ASSERT_EQ(r.status, 0) << r.err;
}

// A command, the exit status it ends with and what it writes.
struct BatchCase {
  std::string command;
  int status;
  std::string out;  // found in standard output ("" nothing asked)
  std::string err;  // found in standard error ("" must be empty)
};

// Every command in batch mode against two_queues, in order: each row runs
// against what the rows before it left.
std::vector<BatchCase> command_cases(const Node& n) {
  const std::string plot = n.file("a.plt");
  const std::string saved = n.file("saved.plt");
  return {
      {"brief", 0, "2 queue(s) in the queueing system.", ""},
      {"brief q1", 0, "2 job(s) entered in this queue.", ""},
      {"brief zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"full q1", 0, "Job Name        Job ID  Media", ""},
      {"plot full zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"profile q1", 0, "Despooler Name", ""},
      {"profile zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"user", 0, "Displaying USERS.", ""},
      {"add q1," + plot + ",nam=c,ho", 0, "JOB HAS BEEN ADDED - UNIQUE ID =    3", ""},
      {"add q1,a.plt", 1, "", "Full pathname is required!"},
      {"add zz," + plot, 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"add q1", 1, "", "asks questions at the console"},
      {"add", 1, "", "Command Not Recognized: ADD"},
      {"save id=3," + saved, 0, "", ""},
      {"save id=3," + saved, 1, "", "Output File already exists!"},
      {"save id=99," + n.file("none.plt"), 1, "", "Job was not found!"},
      {"save id=3", 1, "", "asks questions at the console"},
      {"modify q1,id=3,pr=9", 0, "", ""},
      {"modify q1,id=99,pr=9", 1, "", "Job was not found!"},
      {"modify q1", 1, "", "Command requires parameter(s)!"},
      {"move q1,q2,id=3", 0, "1 JOB(S) WERE MOVED", ""},
      {"move q1,q1", 1, "", "Error - The from and to plot queues must be different."},
      {"move q1", 1, "", "Second queue name required!"},
      {"move q2,q1,id=98", 1, "", "Job was not found!"},
      // The daemon's port@127.0.0.1 is not this machine: COPY is refused.
      {"copy q2,q1,id=3", 1, "", "Remote copy has not been implemented, use SAVE and ADD!"},
      {"plot copy", 1, "", "\"plot copy\" failed (status -4)"},
      {"delete q2,id=3", 1, "", "asks for a confirmation; give --yes or --no"},
      {"delete zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"start q2", 0, "", ""},
      {"start zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"start", 1, "", "Command requires a queuename!"},
      {"stop q2", 0, "", ""},
      {"stop q2,later", 1, "", "Command Not Recognized: STOP"},
      {"down q2", 0, "", ""},
      {"eop q2", 0, "", ""},
      {"eoj q2", 0, "", ""},
      {"reset q2", 0, "", ""},
      {"eoj", 0, "", ""},  // the stop forms never report (their status is reset)
      {"stop zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"qmod q2,close", 0, "", ""},
      {"add q2," + plot, 1, "", "Queue is closed, job cannot be added to the queue!"},
      {"qmod q2,open", 0, "", ""},
      {"qmod q2,xyz=1", 1, "", "PARAMETER NOT RECOGNIZED: XYZ"},
      {"qmod q2", 1, "", "asks questions at the console"},
      {"qmod zz,close", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"qadd", 1, "", "asks questions at the console"},
      {"qdel zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"all start", 0, "Starting All Despoolers... ", ""},
      {"all stop", 0, "Stopping All Despoolers Now... ", ""},
      {"all foo", 1, "", "ERROR: Unknown Keyword."},
      {"all start now", 1, "", "ERROR: Options Not Allowed."},
      {"page 24", 0, "", ""},
      {"page 2", 1, "", "ERROR: Invalid line count."},
      {"mset", 0, "", ""},
      {"help brief", 0, "BRIEF", ""},
      {"qhel", 0, "", ""},
      {"qmg del zz", 1, "", "ZZ is not defined as a queue on the plot node!"},
      {"qmgr add", 1, "", "Command Not Recognized:  ADD"},
      {"cp", 1, "", "Command Not Recognized: CP"},
      {"plot", 1, "", "Command requires parameter(s)!"},
      {"xyzzy", 1, "", "Command Not Recognized: XYZZY"},
      {"qres", 0, "", ""},
      {"bye", 0, "", ""},
  };
}

TEST(BatchMode, EveryCommandSucceedsOrFailsWithItsStatus) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  two_queues(n);
  const std::string saved = n.file("saved.plt");
  const std::vector<std::string> help = {"VKSY_HELP_QADMIN=" + vktest::bin_path("pqhelp.hlp")};
  for (const BatchCase& c : command_cases(n)) {
    const auto r = qadmin(n.d.node(), {"-c", c.command}, "", help);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.command << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.command;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << "\n" << r.err;
      // Each message line stands alone: no framing blanks or empty lines.
      EXPECT_EQ(r.err.find("\n\n"), std::string::npos) << c.command << "\n" << r.err;
      EXPECT_EQ(r.err.find(" \n"), std::string::npos) << c.command << "\n" << r.err;
    }
    expect_clean_stdout(r.out, c.command);
  }
  EXPECT_EQ(vktest::read_file(saved).substr(0, 1500), plot_bytes(1500));
  // No command waited for an answer; the held job of Q2 is still there.
  EXPECT_NE(brief(n.d.node(), "q2").find("1 job(s) entered in this queue."), std::string::npos);

  // HELP without its library (the setting names a file that is not there,
  // so no default is looked for) fails with the library's message.
  const auto help_missing =
      qadmin(n.d.node(), commands({"help"}), "", {"VKSY_HELP_QADMIN=/nonexistent/pqhelp.hlp"});
  EXPECT_EQ(help_missing.status, 1);
  EXPECT_EQ(help_missing.err,
            "Sorry, Help text not found.\nCheck VKSY_HELP_QADMIN environment variable.\n"
            "It should point to the pqhelp.hlp file.\n");
  EXPECT_EQ(help_missing.out, "");
}

// NODE and TERM, the loop's own words: a failed node change ends the run
// (later commands would reach the previous node), TERM ends it with the daemon.
TEST(BatchMode, AFailedNodeChangeOrTermEndsTheRun) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  two_queues(n);
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  const std::string nowhere = vktest::port_string(hold.port()) + "@127.0.0.1";
  const BatchCase loop_cases[] = {
      {"node " + n.d.node(), 0, "", ""},
      {"node", 3, "", "ERROR: Command Requires Argument."},
      {"node " + nowhere, 3, "", "*** ERROR, Plot Daemon Not Responding"},
  };
  for (const BatchCase& c : loop_cases) {
    const auto r = qadmin(n.d.node(), commands({c.command, "brief q1"}));
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << "\n" << r.err;
      EXPECT_EQ(r.out.find("Q1 "), std::string::npos) << c.command << "\n" << r.out;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("Q1 "), std::string::npos) << r.out;
    }
  }
  const auto term = qadmin(n.d.node(), commands({"term", "brief q1"}));
  EXPECT_EQ(term.status, 0) << term.err;
  EXPECT_EQ(term.out, "");
  EXPECT_EQ(term.err, "");
  EXPECT_EQ(qadmin(n.d.node(), commands({"brief"})).status, 3);
}

TEST(BatchMode, ConfirmationsAnsweredByYesAndNoOrRefused) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  two_queues(n);
  const std::string node = n.d.node();
  // Neither: the command fails before it deletes anything.
  for (const std::string command : {"delete q1", "qdel q1"}) {
    const auto r = qadmin(node, commands({command}));
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "qadmin: \"" + command +
                         "\" asks for a confirmation; give --yes or --no (nothing was deleted)\n");
  }
  EXPECT_NE(brief(node, "q1").find("2 job(s) entered in this queue."), std::string::npos);

  // --no: nothing deleted, no question on standard output, status 0.
  for (const std::string command : {"delete q1", "qdel q1"}) {
    const auto r = qadmin(node, commands({command}, {"--no"}));
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_EQ(r.err, "") << command;
    EXPECT_EQ(r.out.find("DELETE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("W A R N I N G"), std::string::npos) << r.out;
  }
  EXPECT_NE(brief(node, "q1").find("2 job(s) entered in this queue."), std::string::npos);

  // --yes: DELETE as G and Y, every matching job; QDEL purges and deletes.
  auto r = qadmin(node, commands({"delete q1,nam=a"}, {"--yes"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DELETE NAME=A                  ID=   1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    1 JOBS WERE DELETED"), std::string::npos) << r.out;
  expect_clean_stdout(r.out, "delete --yes");
  r = qadmin(node, commands({"qdel q1", "brief q1"}, {"-y"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Q1 is not defined as a queue on the plot node!\n");
}

TEST(BatchMode, ScriptOnStandardInputRunsOnAfterAFailure) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  two_queues(n);
  // The nightly script: a question no longer takes the next line
  // as its answer, and the Y lines are commands of their own.
  // PAGE 4 pages by one line: batch mode never asks to continue.
  const std::string script = "page 4\nqdel q1\ndelete q1\ny\nfull q1\n\nbrief zz\nbrief q2\n";
  auto r = qadmin(n.d.node(), {"--batch"}, script);
  EXPECT_EQ(r.status, 1);
  expect_clean_stdout(r.out, "script");
  EXPECT_NE(r.out.find("Q1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 job(s) entered in this queue."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Q2 "), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "qadmin: \"qdel q1\" asks for a confirmation; give --yes or --no (nothing was deleted)\n"
            "qadmin: \"delete q1\" asks for a confirmation; give --yes or --no (nothing was deleted)\n"
            "Command Not Recognized: Y\n"
            "ZZ is not defined as a queue on the plot node!\n");

  // --stop-on-error: nothing after the first failure runs.
  r = qadmin(n.d.node(), {"--batch", "--stop-on-error"}, "brief q1\nbrief zz\nbrief q2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Q1 "), std::string::npos);
  EXPECT_EQ(r.out.find("Q2 "), std::string::npos) << r.out;

  // Every command succeeded; BYE ends the script; an over-long line fails.
  r = qadmin(n.d.node(), {"--batch"}, "brief q1\r\n" + std::string(132, ' ') + "\r\nbye\nbrief zz\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = qadmin(n.d.node(), {"--batch"}, "brief " + std::string(140, 'x') + "\nbrief q1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is longer than 132 characters; not run"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Q1 "), std::string::npos);
}

TEST(BatchMode, UsageErrorsExitTwoBeforeAnySession) {
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  const std::string node = vktest::port_string(hold.port()) + "@127.0.0.1";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-c"}, "qadmin: option '-c' needs a command\n"},
      {{"--yes"}, "qadmin: option '--yes' needs batch mode (-c or --batch)\n"},
      {{"--json", "--no"}, "qadmin: option '--json' needs batch mode (-c or --batch)\n"},
      {{"--stop-on-error"}, "qadmin: option '--stop-on-error' needs batch mode (-c or --batch)\n"},
      {{"--batch", "--yes", "--no"}, "qadmin: --yes and --no exclude each other\n"},
      {{"-c", std::string(133, 'b')}, "qadmin: a command is at most 132 characters long\n"},
      {{"--batch", "--jsn"}, "qadmin: unknown option '--jsn'\n"},
  };
  for (const Case& c : cases) {
    // The node first: an option left without its value stays so.
    std::vector<std::string> argv = {vktest::bin_path("qadmin"), node};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = vktest::run_program(argv, {}, "brief\n", 30);
    EXPECT_EQ(r.status, 2) << c.args.front();
    EXPECT_EQ(r.out, "") << c.args.front();
    EXPECT_EQ(r.err, c.err + "Try 'qadmin --help'.\n") << c.args.front();
  }
}

TEST(BatchMode, UnreachableNodeAndLostConnectionExitThree) {
  vktest::ReservedPort hold(0);
  ASSERT_TRUE(hold.ok());
  const std::string node = vktest::port_string(hold.port()) + "@127.0.0.1";
  auto r = qadmin(node, commands({"brief", "brief q1"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("*** ERROR WHILE ACCESSING NODE: " + node + " . ***"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("*** ERROR, Unable To Initialize Plot Daemon\n"), std::string::npos) << r.err;

  // The daemon goes away between two commands of a script.
  VK_DAEMON(d);
  vktest::ScopedTempDir tmp;
  vktest::Session s(d.node(), tmp.path(), {"--batch"});
  ASSERT_TRUE(s.ok());
  s.send("brief\n");
  ASSERT_TRUE(s.wait_for_err("There are no queues on the plot node! (CALLED FROM PQ612)\n")) << s.err;
  d.kill_hard();
  s.send("brief\nbrief\n");
  EXPECT_EQ(s.finish(60000), 3);
  // The next login fails, or, when the daemon died before the first
  // command had logged out, that command's lost connection ends the run.
  EXPECT_TRUE(s.err.find("*** ERROR, Plot Daemon Not Responding\n") != std::string::npos ||
              s.err.find("qadmin: the connection to the plot daemon was lost\n") != std::string::npos)
      << s.err;
  expect_clean_stdout(s.out, "lost");
}

// ---- JSON ----

json schema_document() {
  return json::parse(vktest::read_file(std::string(VK_SOURCE_DIR) + "/docs/qadmin-json.schema.json"));
}

// One line of standard output per document.
std::vector<json> documents(const std::string& out) {
  std::vector<json> docs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) docs.push_back(json::parse(line, nullptr, false));
  return docs;
}

// The body of GET target from the daemon's HTTP listener, parsed.
json api(int port, const std::string& target) {
  const int fd = vktest::connect_loopback(port);
  if (fd < 0) return nullptr;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return nullptr;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    raw.append(buf, static_cast<std::size_t>(k));
  }
  close(fd);
  const auto body = raw.find("\r\n\r\n");
  return body == std::string::npos ? json(nullptr) : json::parse(raw.substr(body + 4), nullptr, false);
}

std::string errors_of(const std::vector<std::string>& errors) {
  std::string s;
  for (const auto& e : errors) s += e + "\n";
  return s;
}

TEST(BatchJson, DocumentsAndTheApiMatchOneSchema) {
  Node n;
  ASSERT_TRUE(n.d.ok()) << n.d.log();
  ASSERT_GT(n.d.http_port(), 0);
  two_queues(n);
  const vktest::JsonSchema schema(schema_document());
  const std::string node = n.d.node();

  const auto r = qadmin(node, commands({"brief q1", "full", "profile q1", "profile", "user",
                                        "add q2," + n.file("a.plt") + ",nam=new,pr=7", "move q1,q2,id=2",
                                        "delete q2,nam=new", "start q2", "brief zz"},
                                       {"--json", "--yes"}));
  EXPECT_EQ(r.status, 1) << r.err;  // the last BRIEF fails
  EXPECT_EQ(r.err, "ZZ is not defined as a queue on the plot node!\n");
  const auto docs = documents(r.out);
  // One document each but START (no JSON form; it writes nothing) and the
  // failed BRIEF.
  ASSERT_EQ(docs.size(), 8u) << r.out;
  for (const json& d : docs) EXPECT_EQ(errors_of(schema.check(d)), "") << d.dump();

  const json& brief = docs[0]["queues"];
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0]["name"], "Q1");
  EXPECT_EQ(brief[0]["position"], 1);
  EXPECT_EQ(brief[0]["jobs"],
            json({{"total", 2}, {"active", 0}, {"stopped", 0}, {"released", 0}, {"held", 2}}));
  ASSERT_EQ(brief[0]["job_list"].size(), 2u);
  EXPECT_EQ(brief[0]["job_list"][1]["name"], "B");
  EXPECT_EQ(brief[0]["job_list"][1]["id"], 2);
  EXPECT_EQ(brief[0]["job_list"][1]["state"], "held");
  EXPECT_EQ(docs[1]["queues"].size(), 2u);
  EXPECT_EQ(docs[1]["queues"][1]["position"], 2);
  EXPECT_EQ(docs[2]["profiles"].size(), 1u);
  EXPECT_EQ(docs[2]["profiles"][0]["vendor"], "HEWLETT-PACKARD");
  EXPECT_EQ(docs[2]["profiles"][0]["output"]["name"], "Disk File");
  EXPECT_EQ(docs[3]["profiles"].size(), 2u);
  bool me = false;
  for (const json& u : docs[4]["users"]) me = me || u["activity"] == "Displaying USERS.";
  EXPECT_TRUE(me) << docs[4].dump();
  EXPECT_EQ(docs[5], json({{"action", "added"}, {"jobs", {{{"queue", "Q2"}, {"id", 3}, {"name", "NEW"}}}}}));
  EXPECT_EQ(docs[6], json({{"action", "moved"},
                           {"jobs", {{{"queue", "Q1"}, {"id", 2}, {"name", "B"}, {"to", "Q2"}}}}}));
  EXPECT_EQ(docs[7],
            json({{"action", "deleted"}, {"jobs", {{{"queue", "Q2"}, {"id", 3}, {"name", "NEW"}}}}}));

  // The API's answers against the same schema, and its queues against the
  // batch listing of the same moment where both see the same.
  const json queues = api(n.d.http_port(), "/api/queues");
  const json jobs = api(n.d.http_port(), "/api/queues/Q2/jobs");
  const json users = api(n.d.http_port(), "/api/users");
  for (const json* d : {&queues, &jobs, &users}) EXPECT_EQ(errors_of(schema.check(*d)), "") << d->dump();
  EXPECT_EQ(errors_of(schema.check(queues, "listing")), "");
  EXPECT_EQ(errors_of(schema.check(jobs, "queue_jobs")), "");
  EXPECT_EQ(errors_of(schema.check(users, "users")), "");

  const auto now = documents(qadmin(node, commands({"full"}, {"--json"})).out);
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now[0]["queues"].size(), queues["queues"].size());
  for (std::size_t k = 0; k < queues["queues"].size(); ++k) {
    json mine = now[0]["queues"][k];
    json theirs = queues["queues"][k];
    mine.erase("job_list");
    mine["despooler"].erase("activity");
    theirs["despooler"].erase("activity");
    EXPECT_EQ(mine, theirs);
  }
  json listed = now[0]["queues"][1]["job_list"];
  json served = jobs["jobs"];
  ASSERT_EQ(listed.size(), served.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    for (const char* key :
         {"position", "id", "name", "comment", "state", "released", "priority", "copies", "media"}) {
      EXPECT_EQ(listed[k][key], served[k][key]) << key;
    }
  }
}

using vkpeer::loopback_up;

// COPY works only on the local node: in a network and UTS namespace of its
// own the host name is the daemon's node name.
TEST(BatchJson, CopyOnTheLocalNode) {
  const auto r = vktest::run_in_child_alone([] {
    if (::unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || !loopback_up()) {
      std::printf("SKIP");
      return;
    }
    Node n;
    const std::string node = n.d.node();
    if (!n.d.ok() || ::sethostname(node.data(), node.size()) != 0) {
      std::printf("SKIP");
      return;
    }
    two_queues(n);
    const auto c = qadmin(node, commands({"copy q1,q2,nam=b"}, {"--json"}));
    std::printf("%d\n%s", c.status, c.out.c_str());
  });
  if (r.out == "SKIP") GTEST_SKIP() << "needs root for a network and UTS namespace of its own";
  ASSERT_EQ(r.out.substr(0, 2), "0\n") << r.out << r.err;
  const json doc = json::parse(r.out.substr(2), nullptr, false);
  EXPECT_EQ(errors_of(vktest::JsonSchema(schema_document()).check(doc)), "") << doc.dump();
  EXPECT_EQ(doc,
            json({{"action", "copied"},
                  {"jobs", {{{"queue", "Q1"}, {"id", 2}, {"name", "B"}, {"to", "Q2"}, {"new_id", 3}}}}}));
}

}  // namespace
