// Command history: which lines are kept, the bound, the file's mode and
// the refusal of symbolic links and foreign files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "plot/history.h"
#include "test_support.h"

namespace {

using vktest::ScopedTempDir;

// Uses lstat, so a symbolic link would report its own mode. A failed call is recorded and yields
// 0, because st starts zeroed.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps the set-ID and sticky bits, so comparing with 0600 also shows
  // that those are clear.
  return st.st_mode & 07777;
}

// Sets or removes an environment variable for the life of the object.
class EnvSetting {
 public:
  // The old value is copied, since setenv may invalidate the pointer getenv returned. A null value
  // removes the variable, which differs from setting it to "".
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  // Empty when the variable was not set, so the destructor removes it instead of leaving an empty
  // value.
  std::optional<std::string> old_;
};

TEST(TerminalHistory, KeepsTypedLinesOnly) {
  struct Case {
    std::string line;
    bool kept;
  };
  // The order matters, because a line is compared with the last one kept: the third BRIEF follows
  // qadd and is accepted.
  const Case cases[] = {
      {"BRIEF", true},
      {"BRIEF", false},  // the same line again
      {"", false},
      {"   \t", false},
      {"qadd", true},
      {"BRIEF", true},  // repeated, but not of the last line
      {std::string("A\nB"), false},
      {std::string("A\0B", 3), false},
      {std::string(QadHistory::kMaxLineLength, 'x'), true},
      {std::string(QadHistory::kMaxLineLength + 1, 'y'), false},
  };
  QadHistory h("");
  // The message is cut to 20 characters, as two of the lines are as long as the limit or longer.
  for (const Case& c : cases) EXPECT_EQ(h.add(c.line), c.kept) << c.line.substr(0, 20);
  ASSERT_EQ(h.lines().size(), 4u);
  EXPECT_EQ(h.lines()[1], "qadd");
}

TEST(TerminalHistory, BoundedInMemoryAndOnDisk) {
  ScopedTempDir tmp;
  // Neither folder of this path exists yet; save has to create both.
  const std::string dir = tmp.file("state/qadmin");
  QadHistory h(dir);
  // Five lines over the bound push out Q0 to Q4, so Q5 becomes the first.
  const std::size_t total = QadHistory::kMaxLines + 5;
  for (std::size_t k = 0; k < total; ++k) h.add("BRIEF Q" + std::to_string(k));
  ASSERT_EQ(h.lines().size(), QadHistory::kMaxLines);
  EXPECT_EQ(h.lines().front(), "BRIEF Q5");
  ASSERT_TRUE(h.save());

  QadHistory again(dir);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.lines(), h.lines());

  // A longer file written by hand: only its last lines are read.
  std::string text;
  for (std::size_t k = 0; k < total; ++k) text += "L" + std::to_string(k) + "\n";
  vktest::write_file(dir + "/history", text);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.lines().size(), QadHistory::kMaxLines);
  EXPECT_EQ(again.lines().back(), "L" + std::to_string(total - 1));

  // One byte over the size limit makes load fail, and the lines of the earlier load are gone too.
  vktest::write_file(dir + "/history", std::string(QadHistory::kMaxFileSize + 1, 'z'));
  EXPECT_FALSE(again.load());
  EXPECT_TRUE(again.lines().empty());
}

TEST(TerminalHistory, WrittenOwnerOnlyWhateverTheUmask) {
  // Mask 0 removes no permission bits, while 0177 would take the owner's search permission from
  // new folders: 0700 would become 0600.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0177}}) {
    ScopedTempDir tmp;
    const std::string dir = tmp.file("a/b/qadmin");
    const mode_t old = ::umask(mask);
    QadHistory h(dir);
    h.add("FULL");
    // The result is held back until the umask is restored, since a failed ASSERT returns at once
    // and would leave the mask to later tests.
    const bool saved = h.save();
    ::umask(old);
    ASSERT_TRUE(saved) << mask;
    EXPECT_EQ(mode_of(dir + "/history"), 0600u) << mask;
    EXPECT_EQ(vktest::read_file(dir + "/history"), "FULL\n");
    // Only the file itself is left: the temporary file was renamed.
    EXPECT_FALSE(vktest::file_exists(dir + "/history." + std::to_string(::getpid()) + ".tmp"));
  }
}

TEST(TerminalHistory, RefusesSymbolicLinksAndForeignPlaces) {
  ScopedTempDir tmp;
  const std::string target = tmp.file("target");
  vktest::write_file(target, "SECRET\n");

  // The history file is a symbolic link: not read, not replaced.
  const std::string dir = tmp.file("qadmin");
  // The folder itself is acceptable, so the link inside it is the one reason for refusal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/history").c_str()), 0);
  QadHistory h(dir);
  EXPECT_FALSE(h.load());
  EXPECT_TRUE(h.lines().empty());
  h.add("BRIEF");
  EXPECT_FALSE(h.save());
  EXPECT_EQ(vktest::read_file(target), "SECRET\n");
  // Checks the link itself: a rename over it would leave the target intact but replace the link.
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/history").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The folder is a symbolic link.
  const std::string real = tmp.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  vktest::write_file(real + "/history", "FULL\n");
  const std::string linked = tmp.file("linked");
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  QadHistory via_link(linked);
  EXPECT_FALSE(via_link.load());
  via_link.add("BRIEF");
  EXPECT_FALSE(via_link.save());
  EXPECT_EQ(vktest::read_file(real + "/history"), "FULL\n");

  // A folder others may write to, and a history that is not a file.
  const std::string open_dir = tmp.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so chmod is needed to really get 0777.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  vktest::write_file(open_dir + "/history", "FULL\n");
  EXPECT_FALSE(QadHistory(open_dir).load());
  const std::string odd = tmp.file("odd");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((odd + "/history").c_str(), 0700), 0);
  QadHistory not_file(odd);
  EXPECT_FALSE(not_file.load());
  not_file.add("BRIEF");
  EXPECT_FALSE(not_file.save());
}

TEST(TerminalHistory, FolderFromTheEnvironment) {
  struct Case {
    const char* state;
    const char* home;
    std::string dir;
  };
  // An unset, empty or relative state folder falls back to HOME, and without an absolute HOME the
  // result is empty.
  const Case cases[] = {
      {"/s", "/h", "/s/qadmin"},
      {nullptr, "/h", "/h/.local/state/qadmin"},
      {"relative", "/h", "/h/.local/state/qadmin"},
      {"", "/h", "/h/.local/state/qadmin"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const Case& c : cases) {
    // Both settings are undone at the end of each pass, before the next case.
    EnvSetting state("XDG_STATE_HOME", c.state);
    EnvSetting home("HOME", c.home);
    EXPECT_EQ(QadHistory::default_dir(), c.dir)
        << (c.state ? c.state : "-") << " " << (c.home ? c.home : "-");
  }
}

}  // namespace
