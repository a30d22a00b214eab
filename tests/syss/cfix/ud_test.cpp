// OS file layer: file specification normalisation, default directories,
// unique names, the file test, rename, seek and the channel classes.
#include "syss/cfix/ud.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cfix_fixture.h"
#include "syss/cfix/fm.h"
#include "syss/cfix/fmerr.h"
#include "test_support.h"

namespace {

using cfixtest::runtime_up;

// Checks the layer below the channels: how udSetSpec turns a specification into a system path, and
// how the directory, rename, open and seek calls build on such paths. Path cases are tables run
// through udSetSpec, udSplit or udMerge, comparing return code and text. The options and default
// directories live in the shared cfiCom, which the fixture saves and restores around each test.
// The start-up cases change the environment and working directory, so they run in a child.
struct SpecCase {
  std::string in;
  int32_t options;
  int32_t rc;
  std::string out;
};

// Gives each test two existing folders as library directories. Tests may write to cfiCom directly
// because TearDown puts the saved copy back.
class UdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    // Copied before the two udSetDef calls, so that restoring it also drops the folders that are
    // deleted with the fixture.
    saved_ = cfiCom;
    ASSERT_EQ(udSetDef(UD_DEF_LIB1, CountedString(lib1.path())), 0);
    ASSERT_EQ(udSetDef(UD_DEF_LIB2, CountedString(lib2.path())), 0);
  }
  void TearDown() override {
    cfiCom = saved_;
    unsetenv("MB_CHARS");
  }
  // The output text is compared only for a result of zero or more. That includes 1, which
  // udSetSpec returns for a name with wildcards.
  void check(const SpecCase& c, int32_t type = 0) {
    SCOPED_TRACE(c.in + " / options " + std::to_string(c.options));
    CountedString out, second;
    EXPECT_EQ(udSetSpec(CountedString(c.in), type, c.options, out, second), c.rc);
    if (c.rc >= 0) {
      EXPECT_EQ(out.str(), c.out);
    }
  }
  vktest::ScopedTempDir lib1, lib2;
  CfiCom saved_;
};

std::string cwd() {
  char buf[512];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

TEST_F(UdTest, Normalisation) {
  // Thirty characters is the longest accepted part of a path; adding one more is refused both for
  // a file name and for a folder.
  const std::string c30(30, 'c');
  const std::string base = cwd();
  // UD_OPT_NUL replaces a prefix but leaves other relative names alone, while UD_OPT_FULL also
  // adds the current folder and resolves "." and "..", stopping at the root: "/x/y/../../../z"
  // gives "/z". Wildcards are accepted in the name but not in a folder. The two long paths mark
  // the total limit: 4 * 31 + 1 + 7 = 132 characters pass and 133 do not.
  const SpecCase cases[] = {
      {"plot.dat", 0, 0, "plot.dat"},
      {"plot.dat    ", 0, 0, "plot.dat"},
      {"/tmp/x/plot.dat", 0, 0, "/tmp/x/plot.dat"},
      {"//srv/x", 0, 0, "//srv/x"},
      {"a/" + c30, 0, 0, "a/" + c30},
      {"a/" + c30 + "c", 0, CFI_BAD_NAME, ""},
      {c30 + "c/b", 0, CFI_BAD_NAME, ""},
      {"in ner.dat", 0, CFI_BAD_NAME, ""},
      {"tab\tname", 0, CFI_BAD_NAME, ""},
      {"hash#name", 0, CFI_BAD_NAME, ""},
      {"high\xe9", 0, CFI_BAD_NAME, ""},
      {"ok$%-.:_09AZaz", 0, 0, "ok$%-.:_09AZaz"},
      {"", 0, CFI_BAD_NAME, ""},
      {"   ", 0, CFI_BAD_NAME, ""},
      {"", UD_OPT_EMPTY, 0, ""},
      {"dir/", 0, CFI_BAD_NAME, ""},
      {"dir/", UD_OPT_EMPTY, 0, "dir/"},
      {"a//b", 0, CFI_BAD_NAME, ""},
      {"*.dat", 0, CFI_BAD_NAME, ""},
      {"*.dat", UD_OPT_WILD, 1, "*.dat"},
      {"dir/pl?t.dat", UD_OPT_WILD, 1, "dir/pl?t.dat"},
      {"d*r/plot.dat", UD_OPT_WILD, CFI_BAD_NAME, ""},
      {"plot.dat", UD_OPT_FULL, 0, base + "/plot.dat"},
      {"a/./b/../c.dat", UD_OPT_FULL, 0, base + "/a/c.dat"},
      {"/x/y/../../../z", UD_OPT_FULL, 0, "/z"},
      {"a/./b", 0, 0, "a/./b"},
      {"$plot.dat", 0, 0, "$plot.dat"},
      {"$plot.dat", UD_OPT_NUL, 0, lib1.path() + "/plot.dat"},
      {"!plot.dat", UD_OPT_NUL, 0, lib2.path() + "/plot.dat"},
      {"$plot.dat", UD_OPT_FULL, 0, lib1.path() + "/plot.dat"},
      {"plot.dat", UD_OPT_NUL, 0, "plot.dat"},
      {"/" + c30 + "/" + c30 + "/" + c30 + "/" + c30 + "/" + std::string(7, 'e'), 0, 0,
       "/" + c30 + "/" + c30 + "/" + c30 + "/" + c30 + "/" + std::string(7, 'e')},
      {"/" + c30 + "/" + c30 + "/" + c30 + "/" + c30 + "/" + std::string(8, 'e'), 0, CFI_BAD_NAME, ""},
      {"job.plt", UD_OPT_DETECT, 0, "job.plt"},
  };
  for (const SpecCase& c : cases) check(c);
}

TEST_F(UdTest, CaseOptions) {
  struct Case {
    bool upper, lower, hiname, loname;
    std::string in;
    int32_t options;
    int32_t type;
    std::string out;
  };
  // upper and lower fold the whole specification, hiname and loname just the part after the last
  // slash. UD_OPT_NOCASE or type 580 leaves the text alone, and so does UD_OPT_EMPTY in the hiname
  // case.
  const Case cases[] = {
      {true, false, false, false, "dir/abc.dat", 0, 0, "DIR/ABC.DAT"},
      {false, true, false, false, "DIR/ABC.DAT", 0, 0, "dir/abc.dat"},
      {false, false, true, false, "dir/abc.dat", 0, 0, "dir/ABC.DAT"},
      {false, false, false, true, "DIR/ABC.DAT", 0, 0, "DIR/abc.dat"},
      {true, false, false, false, "dir/abc.dat", UD_OPT_NOCASE, 0, "dir/abc.dat"},
      {true, false, false, false, "dir/abc.dat", 0, 580, "dir/abc.dat"},
      {false, false, true, false, "dir/abc.dat", UD_OPT_EMPTY, 0, "dir/abc.dat"},
      {false, false, false, false, "Dir/AbC.dat", 0, 0, "Dir/AbC.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    cfiCom.upper = c.upper;
    cfiCom.lower = c.lower;
    cfiCom.hiname = c.hiname;
    cfiCom.loname = c.loname;
    CountedString out, second;
    EXPECT_EQ(udSetSpec(CountedString(c.in), c.type, c.options, out, second), 0);
    EXPECT_EQ(out.str(), c.out);
  }
  // The default directory a prefix stands for is never folded.
  cfiCom.upper = true;
  check({"$abc.dat", UD_OPT_NUL, 0, lib1.path() + "/ABC.DAT"});
}

// With MB_CHARS set, blanks and bytes above 127 are accepted and upper has no effect. The length
// limit still holds, so 31 characters are refused.
TEST_F(UdTest, MultiByteCharactersSkipValidationAndCase) {
  setenv("MB_CHARS", "1", 1);
  cfiCom.upper = true;
  check({"d\xc3\xa9j\xc3\xa0 vu/na me", 0, 0, "d\xc3\xa9j\xc3\xa0 vu/na me"});
  check({std::string(31, 'x'), 0, CFI_BAD_NAME, ""});
  // A NUL would cut the system path short: refused even here.
  check({std::string("ab\0/../x", 8), 0, CFI_BAD_NAME, ""});
  check({std::string("dir/a\0b", 7), UD_OPT_NUL, CFI_BAD_NAME, ""});
}

// The first prefix character belongs to the first library. Once it is '#', a '$' is an ordinary
// character that stays in the name.
TEST_F(UdTest, PrefixCharactersFollowTheOption) {
  cfiCom.prefix[0] = '#';
  check({"#plot.dat", UD_OPT_NUL, 0, lib1.path() + "/plot.dat"});
  check({"$plot.dat", UD_OPT_NUL, 0, "$plot.dat"});
}

TEST_F(UdTest, SplitAndMerge) {
  struct Split {
    std::string spec;
    int32_t rc;
    std::string dir, name;
  };
  // The folder part keeps its closing slash, so the root comes back as "/" and a plain name yields
  // an empty folder.
  const Split splits[] = {
      {"/tmp/dir/plot.dat", 0, "/tmp/dir/", "plot.dat"},
      {"plot.dat", 0, "", "plot.dat"},
      {"/plot.dat", 0, "/", "plot.dat"},
      {"a/b/c/", CFI_BAD_NAME, "", ""},
      {"a/b c", CFI_BAD_NAME, "", ""},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.spec);
    CountedString dir, name;
    EXPECT_EQ(udSplit(CountedString(s.spec), 0, dir, name), s.rc);
    if (s.rc == 0) {
      EXPECT_EQ(dir.str(), s.dir);
      EXPECT_EQ(name.str(), s.name);
    }
  }
  struct Merge {
    std::string dir, name;
    int32_t rc;
    std::string out;
  };
  // A slash is added only where one is needed: not after a folder that ends in one, not for an
  // empty folder, and not when the name is empty.
  const Merge merges[] = {
      {"/tmp/dir", "plot.dat", 0, "/tmp/dir/plot.dat"},
      {"/tmp/dir/", "plot.dat", 0, "/tmp/dir/plot.dat"},
      {"", "plot.dat", 0, "plot.dat"},
      {"rel", "plot.dat", 0, "rel/plot.dat"},
      {"/tmp/dir", "", 0, "/tmp/dir"},
      {"/tmp/dir", "bad name", CFI_BAD_NAME, ""},
      {"/tmp/d r", "plot.dat", CFI_BAD_NAME, ""},
  };
  for (const Merge& m : merges) {
    SCOPED_TRACE(m.dir + " + " + m.name);
    CountedString out;
    EXPECT_EQ(udMerge(CountedString(m.dir), 0, CountedString(m.name), out), m.rc);
    if (m.rc == 0) {
      EXPECT_EQ(out.str(), m.out);
    }
  }
}

TEST_F(UdTest, DefaultDirectories) {
  EXPECT_EQ(udAskDef(UD_DEF_LIB1).str(), lib1.path());
  // Slots 4 and 0 are refused here, although udAskDef can read slot 4.
  EXPECT_EQ(udSetDef(4, CountedString("/tmp")), CFI_BAD_PARAMETER);
  EXPECT_EQ(udSetDef(0, CountedString("/tmp")), CFI_BAD_PARAMETER);
  EXPECT_EQ(udSetDef(UD_DEF_LIB1, CountedString(lib1.file("missing"))), CFI_DIR_NOT_FOUND);
  vktest::write_file(lib1.file("file"), "x");
  EXPECT_EQ(udSetDef(UD_DEF_LIB2, CountedString(lib1.file("file"))), CFI_NOT_DIRECTORY);
  // The refused change to a missing folder must leave the earlier value in place.
  EXPECT_EQ(udAskDef(UD_DEF_LIB1).str(), lib1.path());
}

// Slots 1 to 5 are printed in order, then the real working directory. A library that does not
// exist leaves its slot empty without failing the start-up, and the printer value is taken as
// plain text. The last field shows that the variable cwd really moves the process.
TEST(UdInit, DefaultsFromTheEnvironment) {
  vktest::ScopedTempDir work, lib;
  auto r = vktest::run_in_child([&] {
    setenv("cwd", work.path().c_str(), 1);
    setenv("VKSY_LIB1", lib.path().c_str(), 1);
    setenv("VKSY_LIB2", lib.file("missing").c_str(), 1);
    setenv("VKSY_PRINTER", "lp0", 1);
    unsetenv("VKSY_UTIL");
    runtime_up();
    // Called directly because runtime_up does nothing if an earlier test in the parent process has
    // already run it, and the variables set above would go unread.
    const int32_t rc = udInit();
    std::printf("%d|%s|%s|%s|%s|%s|%s", rc, udAskDef(1).str().c_str(), udAskDef(2).str().c_str(),
                udAskDef(3).str().c_str(), udAskDef(4).str().empty() ? "" : "util", udAskDef(5).str().c_str(),
                cwd().c_str());
  });
  EXPECT_EQ(r.out, "0|" + work.path() + "|" + lib.path() + "||util|lp0|" + work.path());
}

// Without variables the library slots take over the current folder, here /tmp, while the printer
// slot stays empty.
TEST(UdInit, UndefinedLibrariesCopyTheCurrentDirectory) {
  auto r = vktest::run_in_child([&] {
    unsetenv("cwd");
    unsetenv("VKSY_LIB1");
    unsetenv("VKSY_LIB2");
    unsetenv("VKSY_PRINTER");
    if (chdir("/tmp") != 0) return;
    runtime_up();
    const int32_t rc = udInit();
    std::printf("%d|%s|%s|%s|%s", rc, udAskDef(1).str().c_str(), udAskDef(2).str().c_str(),
                udAskDef(3).str().c_str(), udAskDef(5).str().c_str());
  });
  EXPECT_EQ(r.out, "0|/tmp|/tmp|/tmp|");
}

TEST_F(UdTest, UniqueNames) {
  CountedString a, b;
  ASSERT_EQ(udUnique(a), 0);
  ASSERT_EQ(udUnique(b), 0);
  EXPECT_NE(a.str(), b.str());
  // Guarantees that the last 8 characters can be cut off with something left in front of them.
  ASSERT_GE(a.len, 9);
  const std::string s = a.str();
  const std::string tail = s.substr(s.size() - 8);
  // The tail is four upper-case hexadecimal digits followed by four digits or lower-case letters.
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(tail[k])) && !std::islower(tail[k]));
  for (int k = 4; k < 8; ++k) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(tail[k])) ||
                std::islower(static_cast<unsigned char>(tail[k])));
  }
  CountedString out, second;
  // A generated name has to pass the same validation as one typed by a user.
  EXPECT_EQ(udSetSpec(a, 0, 0, out, second), 0);
}

TEST_F(UdTest, CheckAndRename) {
  vktest::ScopedTempDir tmp;
  vktest::write_file(tmp.file("a.dat"), "A");
  EXPECT_EQ(udCheck(CountedString(tmp.file("a.dat")), 0), 0);
  EXPECT_EQ(udCheck(CountedString(tmp.file("b.dat")), 0), CFI_NOT_FOUND);
  EXPECT_EQ(udCheck(CountedString(tmp.file("no/b.dat")), 0), CFI_DIR_NOT_FOUND);
  // A new name without a folder stays in the folder of the old file, not in the current one.
  EXPECT_EQ(udRename(CountedString(tmp.file("a.dat")), 80, CountedString("b.dat")), 0);
  EXPECT_EQ(vktest::read_file(tmp.file("b.dat")), "A");
  EXPECT_FALSE(vktest::file_exists(tmp.file("a.dat")));
  // The source exists at this point, so the error comes from the missing target folder.
  EXPECT_EQ(udRename(CountedString(tmp.file("b.dat")), 0, CountedString(tmp.file("sub/c.dat"))),
            CFI_NOT_FOUND);
  EXPECT_EQ(udRename(CountedString(tmp.file("b.dat")), 0, CountedString("bad name")), CFI_BAD_NAME);
}

TEST_F(UdTest, ClassesAndModes) {
  vktest::ScopedTempDir tmp;
  vktest::write_file(tmp.file("x.dat"), "x");
  const CountedString spec(tmp.file("x.dat"));
  int32_t attrs[2] = {0, 0};
  CountedString resolved;
  struct Case {
    int32_t class_mode;
    int32_t rc;
  };
  // The argument packs class * 16 + mode, so 3 * 16 + 2 = 50 is class 3 with mode 2, which refuses
  // an existing file. The other rows hold classes and modes that are rejected as parameters.
  const Case cases[] = {
      {1 * 16 + 1, CFI_BAD_PARAMETER}, {2 * 16 + 1, CFI_BAD_PARAMETER}, {4 * 16 + 1, CFI_BAD_PARAMETER},
      {3 * 16 + 6, CFI_BAD_PARAMETER}, {3 * 16 + 0, CFI_BAD_PARAMETER}, {3 * 16 + 8, CFI_BAD_PARAMETER},
      {5 * 16 + 1, CFI_BAD_PARAMETER}, {3 * 16 + 2, CFI_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_mode);
    EXPECT_EQ(udOpen(spec, c.class_mode, 0, attrs, resolved), c.rc);
  }
  const int32_t ch = udOpen(spec, 3 * 16 + 1, 0, attrs, resolved);
  ASSERT_GE(ch, 0);
  // For an ordinary file the attributes are 512 and 0; the second one is what tells a directory
  // apart further down.
  EXPECT_EQ(attrs[0], 512);
  EXPECT_EQ(attrs[1], 0);
  EXPECT_EQ(resolved.str(), tmp.file("x.dat"));
  EXPECT_EQ(udClose(ch, false), 0);
  EXPECT_EQ(udClose(ch, false), CFI_NOT_OPEN);
  EXPECT_EQ(udOpen(CountedString(tmp.file("none.dat")), 3 * 16 + 1, 0, attrs, resolved), CFI_NOT_FOUND);
  // A missing folder and a file used as a folder give different codes, the first being the same as
  // for a missing file.
  EXPECT_EQ(udOpen(CountedString(tmp.file("no/new.dat")), 3 * 16 + 2, 0, attrs, resolved), CFI_NOT_FOUND);
  EXPECT_EQ(udOpen(CountedString(tmp.file("x.dat/new.dat")), 3 * 16 + 2, 0, attrs, resolved),
            CFI_NOT_DIRECTORY);
  // This layer opens a directory without an error, so a caller has to look at the second
  // attribute.
  const int32_t d = udOpen(CountedString(tmp.path()), 3 * 16 + 1, 0, attrs, resolved);
  ASSERT_GE(d, 0);
  EXPECT_EQ(attrs[1], UD_TYPE_DIRECTORY);
  udClose(d, false);
}

TEST_F(UdTest, SeekRoundsDownToTheBlock) {
  vktest::ScopedTempDir tmp;
  std::string data(1024, 'a');
  std::fill(data.begin() + 512, data.end(), 'b');
  vktest::write_file(tmp.file("s.dat"), data);
  int32_t attrs[2];
  CountedString resolved;
  const int32_t ch = udOpen(CountedString(tmp.file("s.dat")), 3 * 16 + 1, 0, attrs, resolved);
  ASSERT_GE(ch, 0);
  // Offset 700 lies in block 1, so the position becomes 512. The next read then returns 1024 - 512
  // = 512 bytes of 'b'; from 700 it would be just 324.
  EXPECT_EQ(udSeek(ch, 700), 0);
  char buf[600];
  EXPECT_EQ(udRead(ch, 600, buf), 512);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(udRead(ch, 600, buf), CFI_EOF);
  EXPECT_EQ(udSeek(ch, -1), CFI_BAD_PARAMETER);
  udClose(ch, false);
  // After the close the old number must be refused by read, write and seek alike.
  EXPECT_EQ(udRead(ch, 1, buf), CFI_NOT_OPEN);
  EXPECT_EQ(udWrite(ch, 1, buf), CFI_NOT_OPEN);
  EXPECT_EQ(udSeek(ch, 0), CFI_NOT_OPEN);
}

}  // namespace
