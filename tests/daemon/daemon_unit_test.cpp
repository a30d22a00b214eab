// Unit tests of the daemon's small modules: options, peer admission, the
// spool path rule and the resolution of upper-cased profile paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "access.h"
#include "options.h"
#include "spool.h"
#include "test_support.h"

namespace {

// Hands the words to parse_options as a main-style argv with the program name in front. The words
// are taken by value because argv needs writable char pointers. Those pointers die with this call,
// so the results checked afterwards must be held by Options itself.
vd::ParseResult parse(std::vector<std::string> args, vd::Options& o, std::string& err) {
  std::vector<char*> argv;
  static std::string prog = "virader";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  return vd::parse_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

const auto v4 = vktest::ipv4_address;
const auto v6 = vktest::ipv6_address;

}  // namespace

// Mixes both spellings, "--name value" and "--name=value", and repeats some options to show how
// repeats add up.
TEST(DaemonOptions, ParsesTheAgreedCommandLine) {
  vd::Options o;
  std::string err;
  ASSERT_EQ(parse({"--foreground",
                   "--port",
                   "0",
                   "--data-dir",
                   "/tmp/x",
                   "--listen",
                   "127.0.0.1",
                   "--allow",
                   "10.0.0.0/8",
                   "--allow=192.168.1.7",
                   "--ready-fd",
                   "3",
                   "--throttle",
                   "500",
                   "--autorun",
                   "Q1",
                   "--autorun",
                   "Q2",
                   "--nt-server",
                   "--accept-version",
                   "V1",
                   "--max-queues",
                   "10"},
                  o, err),
            vd::ParseResult::kRun)
      << err;
  EXPECT_TRUE(o.foreground);
  // Zero is a real value here, distinct from the -1 that stands when no port is given.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.data_dir, "/tmp/x");
  EXPECT_EQ(o.listen, "127.0.0.1");
  // Both spellings feed the same list, and command-line order is kept.
  EXPECT_EQ(o.allow, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7"}));
  EXPECT_EQ(o.ready_fd, 3);
  EXPECT_EQ(o.throttle, 500);
  EXPECT_EQ(o.autorun, (std::vector<std::string>{"Q1", "Q2"}));
  EXPECT_TRUE(o.nt_server);
  // A given version replaces the built-in default list; it is not appended to it.
  EXPECT_EQ(o.accept_versions, (std::vector<std::string>{"V1"}));
  EXPECT_EQ(o.max_queues, 10);
}

TEST(DaemonOptions, DefaultsAndRefusals) {
  vd::Options o;
  std::string err;
  ASSERT_EQ(parse({}, o, err), vd::ParseResult::kRun);
  // "--port -1" is refused below, so -1 can only mean that the option was absent.
  EXPECT_EQ(o.port, -1);
  EXPECT_FALSE(o.foreground);
  EXPECT_EQ(o.accept_versions, (std::vector<std::string>{"VKv10.0p11a"}));
  // Several rows sit on a limit: 4097 clients are refused while 4096 pass, and a log size of 4095
  // is refused while 0 and 4096 pass. The long autorun name has 17 characters. In the row with
  // "--help" before "--bogus", help wins and the unknown option after it raises no error.
  struct Case {
    std::vector<std::string> args;
    vd::ParseResult want;
  } cases[] = {
      {{"--help"}, vd::ParseResult::kHelp},
      {{"--version"}, vd::ParseResult::kVersion},
      {{"--bogus"}, vd::ParseResult::kError},
      {{"--port"}, vd::ParseResult::kError},
      {{"--port", "-1"}, vd::ParseResult::kError},
      {{"--port", "12x"}, vd::ParseResult::kError},
      {{"--throttle", "-5"}, vd::ParseResult::kError},
      {{"--autorun", "A,B"}, vd::ParseResult::kError},
      {{"--autorun", "SEVENTEENCHARSXXX"}, vd::ParseResult::kError},
      {{"--foreground=1"}, vd::ParseResult::kError},
      {{"--max-queues", "0"}, vd::ParseResult::kError},
      {{"--max-clients", "4097"}, vd::ParseResult::kError},
      {{"--login-timeout", "86401"}, vd::ParseResult::kError},
      {{"--data-dir="}, vd::ParseResult::kError},
      {{"--accept-version", std::string(65, 'v')}, vd::ParseResult::kError},
      {{"--verbose=yes"}, vd::ParseResult::kError},
      {{"--port", "7", "--help", "--bogus"}, vd::ParseResult::kHelp},
      {{"--login-timeout=0", "--max-clients=4096"}, vd::ParseResult::kRun},
      {{"--log-max-bytes", "4095"}, vd::ParseResult::kError},
      {{"--log-max-bytes", "0", "--log-max-bytes=4096"}, vd::ParseResult::kRun},
      {{"--output-root", "relative/dir"}, vd::ParseResult::kError},
      {{"--operator-group", std::string(65, 'g')}, vd::ParseResult::kError},
      {{"--http", "no-port"}, vd::ParseResult::kError},
      {{"--max-spool-bytes", "0"}, vd::ParseResult::kError},
  };
  // Fresh Options for each row keep values from one command line out of the next. Every row needs
  // at least one word, since the failure message prints args[0].
  for (auto& k : cases) {
    vd::Options p;
    EXPECT_EQ(parse(k.args, p, err), k.want) << k.args[0];
  }
}

// Every option of the table has its entry in the manual page, and every
// option entry of the page (".B" or ".BI" lines) is one of the table's.
TEST(DaemonOptions, ManualPageNamesEveryOption) {
  const std::string page = vktest::read_file(VK_SOURCE_DIR "/daemon/virader.8");
  // An empty page would let the second half pass without checking a single entry.
  ASSERT_FALSE(page.empty());
  // Gives a name as the page's source spells it, each hyphen escaped: "--data-dir" becomes
  // "\-\-data\-dir".
  auto man_form = [](const std::string& name) {
    std::string m;
    for (char ch : name) m += ch == '-' ? std::string("\\-") : std::string(1, ch);
    return m;
  };
  const std::vector<std::string> names = vd::option_names();
  for (const std::string& n : names) {
    const std::string m = man_form(n);
    bool found = false;
    // The first match may be only the start of a longer option's name, so the search goes on until
    // a match is followed by a blank, line end or quote. A match at the very end of the page
    // counts as ending its line.
    for (std::size_t at = page.find(m); at != std::string::npos && !found; at = page.find(m, at + 1)) {
      const char after = at + m.size() < page.size() ? page[at + m.size()] : '\n';
      found = after == ' ' || after == '\n' || after == '"';
    }
    EXPECT_TRUE(found) << n << " is not in daemon/virader.8";
  }
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches only at the start of the line, so a mention inside running
    // text is not taken for an entry.
    for (const char* mark : {".B \\-\\-", ".BI \\-\\-"}) {
      if (line.rfind(mark, 0) != 0) continue;
      // The option's page form: after the macro, up to a blank or quote.
      std::string word = line.substr(line.find(' ') + 1);
      // With no blank or quote, find_first_of gives npos and the whole rest is kept. A line such
      // as .BI \-\-port " N" yields \-\-port, and dropping the backslashes below gives --port.
      word = word.substr(0, word.find_first_of(" \""));
      std::string name;
      for (std::size_t i = 0; i < word.size(); ++i)
        if (word[i] != '\\') name += word[i];
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "the page lists " << name;
    }
  }
}

TEST(DaemonAccess, AdmitsThisMachineAndListedNetworksOnly) {
  vd::AccessList a;
  EXPECT_TRUE(a.admits(v4("127.0.0.1")));
  EXPECT_TRUE(a.admits(v4("127.0.1.1")));
  EXPECT_TRUE(a.admits(v6("::1")));
  EXPECT_TRUE(a.admits(v6("::ffff:127.0.0.1")));
  // Refused now and admitted after the adds below, which shows that the entries make the
  // difference.
  EXPECT_FALSE(a.admits(v4("203.0.113.9")));
  EXPECT_FALSE(a.admits(v6("2001:db8::5")));
  ASSERT_TRUE(a.add("203.0.113.0/24"));
  ASSERT_TRUE(a.add("2001:db8::/32"));
  ASSERT_TRUE(a.add("198.51.100.7"));
  EXPECT_TRUE(a.admits(v4("203.0.113.9")));
  EXPECT_TRUE(a.admits(v6("::ffff:203.0.113.200")));
  EXPECT_TRUE(a.admits(v6("2001:db8::5")));
  EXPECT_TRUE(a.admits(v4("198.51.100.7")));
  EXPECT_FALSE(a.admits(v4("198.51.100.8")));
  EXPECT_FALSE(a.admits(v4("203.0.114.1")));
  for (const char* bad : {"", "10.0.0.0/33", "nonsense", "10.0.0.0/", "::/129", "1.2.3.4/x"})
    EXPECT_FALSE(a.add(bad)) << bad;
  EXPECT_EQ(vd::AccessList::text(v6("::ffff:10.1.2.3")), "10.1.2.3");
}

TEST(DaemonSpool, PathRuleOfTheClientsFileLayer) {
  // A path component may have 30 characters but not 31. The last path keeps each component within
  // that, at 25 or 28, yet totals 4 * 26 + 29 = 133 characters, so only its overall length can
  // refuse it.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/var/lib/virader/spool", true},
      {"/home/op/.local/state/virader/spool", true},
      {"/tmp/a-b_c.d", true},
      {"relative/spool", false},
      {"/tmp/with space", false},
      {"/tmp/dollar$", false},
      {"/tmp/" + std::string(30, 'x'), true},
      {"/tmp/" + std::string(31, 'x'), false},
      {"/tmp//double", false},
      {"/" + std::string(25, 'a') + "/" + std::string(25, 'b') + "/" + std::string(25, 'c') + "/" +
           std::string(25, 'd') + "/" + std::string(28, 'e'),
       false},
  };
  for (const auto& k : cases) {
    std::string why;
    EXPECT_EQ(vd::spool_path_ok(k.path, why), k.ok) << k.path << ": " << why;
    if (!k.ok) {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(vd::job_file_path("/s", 7), "/s/j0007.plt");
}

TEST(DaemonSpool, UpperCasedProfilePathsResolveAsStoredThenFolded) {
  vktest::ScopedTempDir t;
  std::string up = t.path();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Only the lower-case folder exists: the folded form is taken.
  EXPECT_EQ(vd::resolve_profile_path(up), t.path());
  // The file itself need not exist; its folded folder does, which is enough for a file still to be
  // written.
  EXPECT_EQ(vd::resolve_profile_path(up + "/NEW.OUT"), t.path() + "/new.out");
  // A path that exists as stored wins.
  std::string mixed = t.path() + "/Dev";
  mkdir(mixed.c_str(), 0755);
  // Folding first would give "/dev" under an existing folder, so the stored spelling has to be
  // tried before it.
  EXPECT_EQ(vd::resolve_profile_path(t.path() + "/Dev"), mixed);
  // Trailing NUL bytes, as left by a fixed-width field, do not count as part of the path.
  EXPECT_EQ(vd::resolve_profile_path(std::string(t.path() + "/Dev") + std::string(4, '\0')), mixed);
  EXPECT_EQ(vd::resolve_profile_path("/NO/SUCH/PLACE/FILE"), "");
  EXPECT_EQ(vd::resolve_profile_path(""), "");
}
