// Environment module: the environment file's assignments, quotes,
// directives and references, translation order, the counted form, the file
// search order and the fatal errors of a malformed file.
#include "syss/shar/env.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "syss/error/error.h"
#include "syss/mach/mach.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

// The static initialiser runs the four starts a single time per process, however many tests ask
// for them. A child that calls this needs the environment it wants to test in place before the
// first lookup or load.
void runtime_up() {
  static const bool done = [] {
    MACH_init_module();
    ERROR_init_module_no_log_file();
    SM_init(nullptr);
    ENV_init_module();
    return true;
  }();
  (void)done;
}

// The module is started once for the process, so definitions loaded by one test are still there in
// the next. Tests therefore use names of their own, and a test that counts definitions compares
// with the count before its loads.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_up(); }
  // Writes text to a file of the temporary folder and loads it.
  std::string load(const std::string& name, const std::string& text) {
    const std::string path = tmp.file(name);
    vktest::write_file(path, text);
    EXPECT_EQ(ENV_load_file(path.c_str()), 0);
    return path;
  }
  // A name without a translation gives "(none)" and a name defined as empty gives "", so the
  // tables can tell the two apart.
  static std::string value(const char* name) {
    const char* v = ENV_translate_variable(name);
    return v != nullptr ? v : "(none)";
  }
  vktest::ScopedTempDir tmp;
};

TEST_F(EnvTest, Assignments) {
  // A variable of the process environment wins over the same name in a file, which the first line
  // of a.dat tries to redefine.
  setenv("VKT_ENVWINS", "from-env", 1);
  setenv("VKT_HOME", "/home/op", 1);
  load("a.dat",
       "VKT_ENVWINS=from-file\n"
       "VKT_TWICE=first\n"
       "VKT_TWICE=second\n"
       "  VKT_SPACED   =   value  \n"
       "VKT_QUOTED = 'two words'\n"
       "VKT_CUT = x y\n"
       "VKT_JOINED=a\"b c\"'d e'f\n"
       "VKT_EMPTY=\n"
       "VKT_PLOTROOT=/srv/plot\n"
       "VKT_REF=$VKT_PLOTROOT/x\n"
       "VKT_BRACED=${VKT_HOME}/plot\n"
       "VKT_MISSING=a${VKT_NOT_DEFINED_ANYWHERE}b$VKT_NOPE\n"
       "VKT_TAB=\tx\n"
       "1BAD=no\n"
       "VKT_NOEQ value\n"
       "# VKT_COMMENT=no\n"
       "#VKT_COMMENT2=no\n"
       "VKT_under_9=ok\n");
  struct Case {
    const char* name;
    const char* value;
  };
  // The first definition of a name stands. An unquoted value ends at a blank, so "x y" gives x,
  // while quoted and bare pieces that touch are joined: a, "b c", 'd e' and f make "ab cd ef".
  // References without a translation vanish from the value. Names are case sensitive and cannot
  // begin with a digit, and a line without an equals sign defines nothing.
  const Case cases[] = {
      {"VKT_ENVWINS", "from-env"}, {"VKT_TWICE", "first"},     {"VKT_SPACED", "value"},
      {"VKT_QUOTED", "two words"}, {"VKT_CUT", "x"},           {"VKT_JOINED", "ab cd ef"},
      {"VKT_EMPTY", ""},           {"VKT_REF", "/srv/plot/x"}, {"VKT_BRACED", "/home/op/plot"},
      {"VKT_MISSING", "ab"},       {"VKT_TAB", "x"},           {"1BAD", "(none)"},
      {"VKT_NOEQ", "(none)"},      {"VKT_COMMENT", "(none)"},  {"VKT_COMMENT2", "(none)"},
      {"VKT_under_9", "ok"},       {"vkt_twice", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value(c.name), c.value);
  }
}

TEST_F(EnvTest, Conditions) {
  const std::string os = MACH_OS;
  std::string upper = os;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The expectations below fix how a condition is matched and ended. The system name matches in
  // either case and also without its last character, but not without its last two or with a 2
  // added. While lines are being skipped, an indented #endif does not end the part, so VKT_C6 is
  // skipped along with VKT_C5. A nested #if is not counted either: the first #endif ends the skip,
  // and VKT_C11 is defined.
  load("c.dat", "#if " + os +
                    "\nVKT_C1=held\n#endif\n"
                    "#if " +
                    upper +
                    "\nVKT_C2=held\n#endif\n"
                    "#if " +
                    os.substr(0, os.size() - 1) +
                    "\nVKT_C3=held\n#endif\n"
                    "#if " +
                    os +
                    "2\nVKT_C4=held\n#endif\n"
                    "#if sun\nVKT_C5=held\n  #endif\nVKT_C6=held\n#endif\n"
                    "#if\t" +
                    os +
                    "\tcomment\nVKT_C7=held\n  #endif\n"
                    "#ifdef " +
                    os +
                    "\nVKT_C8=held\n#endif\n"
                    "# if sun\nVKT_C9=held\n"
                    "#if sun\n#if " +
                    os +
                    "\nVKT_C10=held\n#endif\nVKT_C11=held\n"
                    "#if " +
                    os.substr(0, os.size() - 2) +
                    "\nVKT_C12=held\n#endif\n"
                    "#if " +
                    os + "\nVKT_C13=held\n#endif");
  EXPECT_EQ(value("VKT_C1"), "held");
  EXPECT_EQ(value("VKT_C2"), "held");
  EXPECT_EQ(value("VKT_C3"), "held");
  EXPECT_EQ(value("VKT_C4"), "(none)");
  EXPECT_EQ(value("VKT_C5"), "(none)");
  EXPECT_EQ(value("VKT_C6"), "(none)");
  // Tabs may surround the system name, text after it is ignored, and in a part that is held an
  // indented #endif does count.
  EXPECT_EQ(value("VKT_C7"), "held");
  // #ifdef is treated as a condition that does not hold, even with the right system name.
  EXPECT_EQ(value("VKT_C8"), "(none)");
  // With a blank after the # the line is a comment, so nothing is skipped.
  EXPECT_EQ(value("VKT_C9"), "held");
  EXPECT_EQ(value("VKT_C10"), "(none)");
  EXPECT_EQ(value("VKT_C11"), "held");
  EXPECT_EQ(value("VKT_C12"), "(none)");
  // The last #endif has no newline after it and must still close the condition, since an open one
  // at the end of a file is fatal.
  EXPECT_EQ(value("VKT_C13"), "held");
}

TEST_F(EnvTest, IncludesAndLaterLoads) {
  vktest::write_file(tmp.file("inner.dat"), "VKT_INNER=inside\nVKT_BOTH=inner\n");
  setenv("VKT_DIR", tmp.path().c_str(), 1);
  // The included lines take effect at the place of the #include: VKT_BOTH is already defined as
  // outer when inner.dat is read, and VKT_INNER can be used on the line after it. The reference
  // name ends at the exclamation mark, which stays in the value.
  load("outer.dat", "VKT_BOTH=outer\n#include $VKT_DIR/inner.dat\nVKT_AFTER=$VKT_INNER!\n");
  EXPECT_EQ(value("VKT_INNER"), "inside");
  EXPECT_EQ(value("VKT_BOTH"), "outer");
  EXPECT_EQ(value("VKT_AFTER"), "inside!");
  // A later load's definitions come first.
  load("later.dat", "VKT_BOTH=later\n");
  EXPECT_EQ(value("VKT_BOTH"), "later");
  // A file that is missing when loaded directly gives a status, whereas a missing #include inside
  // a file ends the run.
  EXPECT_EQ(ENV_load_file(tmp.file("absent.dat").c_str()), ENV_ERR_NO_FILE);
  // A directory is no environment file.
  EXPECT_EQ(ENV_load_file(tmp.path().c_str()), ENV_ERR_NO_FILE);
}

// Enough names to make the index grow several times; a later load redefines
// every third name and a file repeats names: the first definition in lookup
// order answers each.
TEST_F(EnvTest, ManyDefinitions) {
  constexpr int kNames = 5000;
  std::string first, second;
  for (int i = 0; i < kNames; ++i) first += "VKT_MANY_" + std::to_string(i) + "=a" + std::to_string(i) + "\n";
  // 7 is no multiple of 3, so the later load leaves this name alone, and its value must stay a7 in
  // spite of the repeat.
  first += "VKT_MANY_7=repeated\n";
  for (int i = 0; i < kNames; i += 3)
    second += "VKT_MANY_" + std::to_string(i) + "=b" + std::to_string(i) + "\n";
  // Earlier tests in the same process may have left definitions behind, so the difference is what
  // counts.
  const int32_t before = ENV_ask_definition_count();
  load("many1.dat", first);
  load("many2.dat", second);
  // The second file defines the multiples of 3 from 0 to 4998, (5000 + 2) / 3 = 1667 names, for a
  // total of 6667. A name redefined by a later load counts again, but the repeated VKT_MANY_7
  // within one file does not.
  EXPECT_EQ(ENV_ask_definition_count() - before, kNames + (kNames + 2) / 3);
  int wrong = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string expected = (i % 3 == 0 ? "b" : "a") + std::to_string(i);
    // Mismatches are counted so that a broken index gives one failure instead of thousands.
    if (value(("VKT_MANY_" + std::to_string(i)).c_str()) != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // The two names next to the defined ones, one number too far and one with no number, must not be
  // found.
  EXPECT_EQ(value("VKT_MANY_5000"), "(none)");
  EXPECT_EQ(value("VKT_MANY_"), "(none)");
}

TEST_F(EnvTest, LongLinesAreReadInPieces) {
  load("long.dat", "VKT_LONG=" + std::string(300, 'v') + "\n");
  // The first piece holds 254 characters, 9 of them "VKT_LONG=", which leaves 245 for the value.
  // The other 55 form a second line that has no equals sign and so defines nothing.
  EXPECT_EQ(value("VKT_LONG"), std::string(254 - 9, 'v'));
}

TEST_F(EnvTest, Expansion) {
  setenv("VKT_X", "ex", 1);
  // The value contains a reference to its own name, and the next two variables refer to each
  // other, so repeated substitution would never come to an end by itself.
  setenv("VKT_SELF", "[$VKT_SELF]", 1);
  setenv("VKT_PING", "$VKT_PONG", 1);
  setenv("VKT_PONG", "$VKT_PING", 1);
  struct Case {
    const char* in;
    const char* out;  // nullptr: none
    int32_t status;
  };
  // A reference without a translation is dropped from the text and reported in the status, yet the
  // rest is still returned: the name ends at the dot and "a.b" remains. A brace that is never
  // closed gives no text at all.
  const Case cases[] = {
      {"plain", "plain", 0},   {"$VKT_X/y", "ex/y", 0},
      {"${VKT_X}y", "exy", 0}, {"a$VKT_UNSET_NAME.b", "a.b", ENV_ERR_NO_TRANSLATION},
      {"${VKT_X", nullptr, 0}, {"$", "", ENV_ERR_NO_TRANSLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int32_t status = -1;
    char* out = ENV_expand_name(c.in, &status);
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.out);
      EXPECT_EQ(status, c.status);
    }
    // The expanded text is storage of the storage manager and belongs to the caller. The null of
    // the unclosed brace may be passed too, as SM_free ignores it.
    SM_free(out);
  }
  // Self references stop at the substitution bound instead of looping.
  for (const char* in : {"$VKT_SELF", "$VKT_PING"}) {
    int32_t status = 0;
    // The text at which the substitution stops is left open; the test asks just that the call
    // returns one.
    char* out = ENV_expand_name(in, &status);
    ASSERT_NE(out, nullptr);
    SM_free(out);
  }
}

TEST_F(EnvTest, CountedTranslation) {
  setenv("VKT_FIFTEEN", "123456789012345", 1);
  struct Case {
    const char* name;
    int32_t capacity;
    const char* result;
    int32_t status;
  };
  // A value that does not fit is cut to one less than the capacity: 15 characters into 10 give 9.
  // A value of exactly the capacity is returned whole, as the row with 15 shows. Capacities of 1
  // and below leave an empty result with the error, unless the value itself is empty. Blanks after
  // the name are ignored.
  const Case cases[] = {
      {"VKT_FIFTEEN", 10, "123456789", ENV_ERR_BUFFER_TOO_SMALL},
      {"VKT_FIFTEEN", 15, "123456789012345", 0},
      {"VKT_FIFTEEN   ", 80, "123456789012345", 0},
      {"VKT_NOT_THERE", 80, "", ENV_ERR_NO_TRANSLATION},
      {"VKT_FIFTEEN", 1, "", ENV_ERR_BUFFER_TOO_SMALL},
      {"VKT_FIFTEEN", 0, "", ENV_ERR_BUFFER_TOO_SMALL},
      {"VKT_FIFTEEN", -5, "", ENV_ERR_BUFFER_TOO_SMALL},
      {"VKT_EMPTY_VALUE", 0, "", 0},
  };
  setenv("VKT_EMPTY_VALUE", "", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text must be gone after the call, also in the rows that end in an error.
    CountedString result("junk");
    int32_t status = -1;
    env_ftn_translate_variable_(CountedString(c.name), c.capacity, result, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(result.str(), c.result);
    // The text is ended by a zero byte behind its counted length, so it can also be read as a C
    // string.
    EXPECT_EQ(result.text[result.len], '\0');
  }
}

TEST_F(EnvTest, DecodedTexts) {
  EXPECT_STREQ(ERROR_decode(ENV_ERR_NO_TRANSLATION), "No Translation exists for environment variable");
  EXPECT_STREQ(ERROR_decode(ENV_ERR_ROOT_DIR_UNSET), "VKSY_ROOT_DIR variable must be set");
  EXPECT_STREQ(ERROR_decode(ENV_ERR_NO_CLOSE_QUOTE), "No matching close quote found in environment file");
  // A number without a text decodes to null.
  EXPECT_EQ(ERROR_decode(1035013), nullptr);
}

// The search order of ENV_vk_init, each case in a child with its own
// environment and current directory.
// In a mount namespace of its own, with the installed system file's folder
// covered by an empty temporary one, so the machine's own file never counts.
// Returns false when the namespace cannot be had.
bool shadow_system_folder(const std::string& replacement) {
  const std::string file = ENV_ask_system_file();
  // Cuts the last two parts off the path: in "/a/plotq/vksy_env.dat" the last slash is at 8, the
  // search from 7 finds the one at 2, and "/a" remains. The replacement folder must therefore hold
  // plotq/vksy_env.dat itself.
  const std::string sysconf = file.substr(0, file.rfind('/', file.rfind('/') - 1));
  // The order matters: first a mount namespace for this process, then every mount in it made
  // private, and the bind mount last. With shared mounts the bind would spread to the namespace
  // the process came from and cover the folder there too. Unsharing needs privileges, so a false
  // result is normal for an ordinary user.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(replacement.c_str(), sysconf.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST(EnvSearch, Candidates) {
  struct Case {
    const char* label;
    bool env_file, cwd_file, home_file, root_file, system_file;
    const char* expected;
  };
  // Each row takes away the candidate that won in the row before it, so the next one in the search
  // order must answer.
  const Case cases[] = {
      {"VKSY_ENV_FILE first", true, true, true, true, true, "named"},
      {"current directory", false, true, true, true, true, "cwd"},
      {"HOME", false, false, true, true, true, "home"},
      {"VKSY_ROOT_DIR", false, false, false, true, true, "root"},
      {"installed system file last", false, false, false, false, true, "system"},
      {"none", false, false, false, false, false, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vktest::ScopedTempDir named, cwd, home, root, sysconf;
    vktest::write_file(named.file("my.env"), "VKT_WHERE=named\n");
    vktest::write_file(cwd.file("vksy_env.dat"), "VKT_WHERE=cwd\n");
    vktest::write_file(home.file("vksy_env.dat"), "VKT_WHERE=home\n");
    vktest::write_file(root.file("vksy_env.dat"), "VKT_WHERE=root\n");
    // Without a system file the folder stays empty, but it still covers the installed one.
    if (c.system_file) {
      ASSERT_EQ(::mkdir(sysconf.file("plotq").c_str(), 0755), 0);
      vktest::write_file(sysconf.file("plotq/vksy_env.dat"), "VKT_WHERE=system\n");
    }
    auto r = vktest::run_in_child([&] {
      // This has to run in the child, since the new namespace stays with the process that asked
      // for it.
      if (!shadow_system_folder(sysconf.path())) {
        std::printf("no mount namespace");
        return;
      }
      if (c.env_file)
        setenv("VKSY_ENV_FILE", named.file("my.env").c_str(), 1);
      else
        unsetenv("VKSY_ENV_FILE");
      // The parent wrote files for the three folders in every case; the child removes those its
      // case does without.
      if (!c.cwd_file) unlink(cwd.file("vksy_env.dat").c_str());
      if (!c.home_file) unlink(home.file("vksy_env.dat").c_str());
      if (!c.root_file) unlink(root.file("vksy_env.dat").c_str());
      // Both variables are set in every case, so a folder that is named but lacks the file has to
      // be passed over.
      setenv("HOME", home.path().c_str(), 1);
      setenv("VKSY_ROOT_DIR", root.path().c_str(), 1);
      // A value inherited from the environment would win over every file and hide which one was
      // read.
      unsetenv("VKT_WHERE");
      // Returning without output makes the comparison in the parent fail, because no case expects
      // an empty text.
      if (chdir(cwd.path().c_str()) != 0) return;
      runtime_up();
      ENV_vk_init();
      const char* v = ENV_translate_variable("VKT_WHERE");
      std::printf("%s", v != nullptr ? v : "(none)");
    });
    // The skip is issued here, as the child can hand back no more than its output and status. It
    // ends the whole test, not just this case.
    if (r.out == "no mount namespace") GTEST_SKIP() << "needs a mount namespace";
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(EnvSearch, MissingNamedFileFallsThrough) {
  vktest::ScopedTempDir cwd;
  vktest::write_file(cwd.file("vksy_env.dat"), "VKT_WHERE=cwd\n");
  auto r = vktest::run_in_child([&] {
    // A named file that does not exist is no error: the search goes on to the current directory.
    setenv("VKSY_ENV_FILE", cwd.file("nothing.dat").c_str(), 1);
    if (chdir(cwd.path().c_str()) != 0) return;
    runtime_up();
    ENV_vk_init();
    std::printf("%s", ENV_translate_variable("VKT_WHERE"));
  });
  EXPECT_EQ(r.out, "cwd");
}

// A malformed file ends the run with its error number and message.
TEST(EnvFatal, MalformedFiles) {
  struct Case {
    const char* label;
    std::string text;
    int code;
    std::string message;  // after "+++ ", %s standing for the path
  };
  // When this test runs alone nothing has started the machine module in the parent, and MACH_OS
  // may still be null.
  const std::string os = MACH_OS != nullptr ? MACH_OS : kMachOsName;
  const Case cases[] = {
      {"skipped #if without #endif", "A=1\n#if sun\nB=2\n  #endif\n", ENV_ERR_IF_WITHOUT_ENDIF,
       "A #if on line 2 of file %s has no #endif"},
      {"held #if without #endif", "#if " + os + "\nB=2\n", ENV_ERR_IF_WITHOUT_ENDIF,
       "A #if in file %s has no #endif"},
      {"extra #endif", "A=1\n\n#endif\n", ENV_ERR_EXTRA_ENDIF, "The #endif on line 3 of file %s has no #if"},
      {"double quote", "A=\"open\n", ENV_ERR_NO_CLOSE_QUOTE, "Line 1 of file %s is missing an ending \""},
      {"single quote", "\nA='open\n", ENV_ERR_NO_CLOSE_QUOTE, "Line 2 of file %s is missing an ending '"},
      {"brace", "A=${OPEN\n", ENV_ERR_NO_TRANSLATION,
       "Line 1 of file %s did not expand correctly\n ${OPEN expanded to NULL"},
      {"missing include", "#include /nonexistent/inc.dat\n", ENV_ERR_INCLUDE_MISSING,
       "The include file /nonexistent/inc.dat included in file %s does not exist"},
      {"unexpandable include", "#include ${X\n", ENV_ERR_INCLUDE_MISSING,
       "The #include on line 1 of file %s could not be expanded\n ${X expanded to NULL"},
      {"self include", "#include %s\n", ENV_ERR_RECURSIVE_INCLUDE,
       "A recursive #include was found in the environment file %s "},
      {"directory include", "#include /tmp\n", ENV_ERR_INCLUDE_MISSING,
       "The include file /tmp included in file %s does not exist"},
      // A line of exactly 254 characters is one line; a longer one is read
      // as two.
      {"254-character line", "VKT_A=" + std::string(248, 'x') + "\nA='open\n", ENV_ERR_NO_CLOSE_QUOTE,
       "Line 2 of file %s is missing an ending '"},
      {"300-character line", "VKT_A=" + std::string(294, 'x') + "\nA='open\n", ENV_ERR_NO_CLOSE_QUOTE,
       "Line 3 of file %s is missing an ending '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vktest::ScopedTempDir tmp;
    const std::string path = tmp.file("bad.dat");
    std::string text = c.text;
    // In the self include the placeholder stands in the file text too, and becomes the path of the
    // very file being written.
    if (const std::size_t p = text.find("%s"); p != std::string::npos) text.replace(p, 2, path);
    vktest::write_file(path, text);
    auto r = vktest::run_in_child([&] {
      runtime_up();
      ENV_load_file(path.c_str());
      std::printf("returned");
    });
    // Exit status 1 together with empty output shows that ENV_load_file did not return to its
    // caller.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ERROR code " + std::to_string(c.code)), std::string::npos) << r.err;
    std::string message = c.message;
    if (const std::size_t p = message.find("%s"); p != std::string::npos) message.replace(p, 2, path);
    // The prefix and the newline are part of the search, so a message with more text at either end
    // does not match.
    EXPECT_NE(r.err.find("+++ " + message + "\n"), std::string::npos) << r.err;
  }
}

// Open descriptors of the process, from /proc/self/fd.
int open_descriptors() {
  // The descriptor that reads the folder is listed in it as well, hence the 1 taken off at the
  // end. Entries that begin with a dot are the folder itself and its parent.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory stream's own
}

// A raise from inside nested files, recovered by a handler, leaves no file
// open and no half load behind: the next load starts afresh.
TEST(EnvFatal, RecoveredRaiseLeavesNoFileOpen) {
  struct Case {
    const char* label;
    const char* inner;
  };
  // Both raises come on the second line of the inner file, when two files are open and VKT_R0 and
  // VKT_R1 have already been read.
  const Case cases[] = {
      {"missing quote", "VKT_R1=1\nVKT_R2='open\n"},
      {"VKSY_ROOT_DIR undefined", "VKT_R1=1\nVKT_R2=$VKSY_ROOT_DIR/x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vktest::ScopedTempDir tmp;
    vktest::write_file(tmp.file("inner.dat"), c.inner);
    vktest::write_file(tmp.file("outer.dat"), "VKT_R0=0\n#include " + tmp.file("inner.dat") + "\n");
    vktest::write_file(tmp.file("good.dat"), "VKT_R3=3\n");
    auto r = vktest::run_in_child([&] {
      // The second case needs the variable undefined, since looking it up is then fatal.
      unsetenv("VKSY_ROOT_DIR");
      runtime_up();
      // Taken before setjmp and not changed afterwards, so its value is still defined after the
      // jump back.
      const int before = open_descriptors();
      static std::jmp_buf jb;
      if (setjmp(jb) == 0) {
        // The handler receives the jump buffer as an integer. The buffer is filled by the setjmp
        // above, which has to come first for the jump to have a target.
        ERROR_set_handler(ERROR_longjump_handler, reinterpret_cast<std::intptr_t>(jb));
        ENV_load_file(tmp.file("outer.dat").c_str());
        std::printf("not raised\n");
      }
      // Reached through the jump, since a load that returned would have put "not raised" in front
      // of this line and failed the comparison.
      std::printf("fds %d\n", open_descriptors() - before);
      std::printf("load %d\n", ENV_load_file(tmp.file("good.dat").c_str()));
      for (const char* name : {"VKT_R0", "VKT_R1", "VKT_R3"}) {
        const char* v = ENV_translate_variable(name);
        std::printf("%s=%s\n", name, v != nullptr ? v : "(none)");
      }
    });
    // The definitions read before the raise are dropped with the failed load, while the good file
    // afterwards loads as usual.
    EXPECT_EQ(r.out, "fds 0\nload 0\nVKT_R0=(none)\nVKT_R1=(none)\nVKT_R3=3\n") << r.err;
  }
}

// A raise from the expansion of a line, recovered by a handler, leaves no
// memory behind: the heap in use stays flat over many of them (ASan builds
// report no heap here; the fuzz target checks them with leak detection).
TEST(EnvFatal, RecoveredRaisesLeakNothing) {
  vktest::ScopedTempDir tmp;
  // A value far past any short-string buffer, ending in the reference that raises.
  vktest::write_file(tmp.file("raise.dat"), "VKT_L=" + std::string(200, 'x') + "$VKSY_ROOT_DIR\n");
  auto r = vktest::run_in_child([&] {
    unsetenv("VKSY_ROOT_DIR");
    runtime_up();
    ERROR_set_error_suppressor([](int) { return true; });
    const std::string path = tmp.file("raise.dat");
    auto raises = [&] {
      static std::jmp_buf jb;
      if (setjmp(jb) == 0) {
        const int h = ERROR_set_handler(ERROR_longjump_handler, reinterpret_cast<std::intptr_t>(jb));
        ENV_load_file(path.c_str());
        ERROR_cancel_handler(h);
        return false;
      }
      return true;
    };
    for (int i = 0; i < 16; ++i) raises();  // the first use of every buffer
    const std::size_t before = mallinfo2().uordblks;
    int raised = 0;
    for (int i = 0; i < 1000; ++i) raised += raises() ? 1 : 0;
    const std::size_t after = mallinfo2().uordblks;
    std::printf("raised %d grew %zu\n", raised, after > before + 4096 ? after - before : 0);
  });
  EXPECT_EQ(r.out, "raised 1000 grew 0\n") << r.err;
}

TEST(EnvFatal, ElevenNestedIncludes) {
  vktest::ScopedTempDir tmp;
  // Builds a chain in which f0 includes f1 and so on up to f11, which includes nothing.
  for (int k = 0; k <= 11; ++k) {
    const std::string next = k < 11 ? "#include " + tmp.file("f" + std::to_string(k + 1)) + "\n" : "";
    vktest::write_file(tmp.file("f" + std::to_string(k)), "V" + std::to_string(k) + "=1\n" + next);
  }
  // Ten files deep loads; eleven is refused.
  auto ok = vktest::run_in_child([&] {
    runtime_up();
    // From f2 to f11 there are ten files, just within the limit.
    std::printf("%d", ENV_load_file(tmp.file("f2").c_str()));
  });
  EXPECT_EQ(ok.out, "0");
  auto r = vktest::run_in_child([&] {
    runtime_up();
    // Starting at f0, the eleventh file is f10, and that is the one the message names. The chain
    // has no loop: nesting that is too deep is reported with the same text as a real recursion.
    ENV_load_file(tmp.file("f0").c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR code 1035004"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("+++ A recursive #include was found in the environment file " + tmp.file("f10") + " \n"),
      std::string::npos)
      << r.err;
}

TEST(EnvFatal, RootDirectoryMustBeSet) {
  auto r = vktest::run_in_child([] {
    unsetenv("VKSY_ROOT_DIR");
    runtime_up();
    // Asking for this one name without a value ends the run, where other undefined names give
    // null.
    ENV_translate_variable("VKSY_ROOT_DIR");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR code 1035010"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("+++ You must set the value of VKSY_ROOT_DIR prior to running\n"), std::string::npos);
  auto set = vktest::run_in_child([] {
    setenv("VKSY_ROOT_DIR", "/opt/vk", 1);
    runtime_up();
    std::printf("%s", ENV_translate_variable("VKSY_ROOT_DIR"));
  });
  EXPECT_EQ(set.out, "/opt/vk");
}

}  // namespace
