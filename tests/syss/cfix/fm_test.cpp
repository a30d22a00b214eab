// File channel interface: open modes and dispositions on real files, block
// transfers, recorded errors, channel exhaustion and the file test.
#include "syss/cfix/fm.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfix_fixture.h"
#include "syss/cfix/fmerr.h"
#include "syss/cfix/ud.h"
#include "test_support.h"

namespace {

using cfixtest::list_dir;
using cfixtest::runtime_up;

// Drives the channel calls on real files and checks the returned status, the bytes on disk and the
// names left in the folder. A channel goes from open_file through fm1120_ or write_block, which
// work in 512-byte blocks, to close_channel, whose disposition decides what stays on disk. One
// int32_t carries both results: zero or more is a channel number or byte count, a negative value
// is an error code. Cases that change the environment, set limits or exit run in a child process
// and report through printed text.
constexpr int32_t kPlot = FM_TYPE_PLOT;

// In a child: starts the interface afresh so that it reads the environment
// set there.
void restart_interface() {
  // runtime_up does its work once per process, so calling it again would not read the environment
  // a second time. Clearing the flag below is what lets fm1900_ go through its start-up again.
  runtime_up();
  cfiCom.initialised = false;
  int32_t status = 0;
  fm1900_(status);
}

// googletest builds a new fixture object for each test, so each one starts with its own empty
// folder. The runtime behind it is shared by the tests of the process, channels included, so a
// test has to close what it opens.
class FmTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_up(); }
  vktest::ScopedTempDir tmp;
};

// Returns the channel number, or the negative error code that fm1020_ puts in the same variable.
// Starting at -1 means that a call which set nothing could not pass for channel 0.
int32_t open_file(const std::string& path, int32_t mode) {
  int32_t ch = -1;
  fm1020_(CountedString(path), mode, kPlot, ch);
  return ch;
}

// Returns the number of bytes written or a negative error code. The count comes from the data, so
// "NEW" sent to block 0 changes three bytes and not a whole block.
int32_t write_block(int32_t ch, int32_t block, const std::string& data) {
  int32_t status = 0;
  const int32_t n = static_cast<int32_t>(data.size());
  fm1220_(ch, block, n, data.data(), status);
  return status;
}

// Takes the channel by reference because a successful fm1400_ sets the caller's variable to -1.
// Keep a copy first if the old number is needed afterwards.
int32_t close_channel(int32_t& ch, int32_t disposition) {
  int32_t status = 0;
  fm1400_(ch, disposition, status);
  return status;
}

// One open, write and close cycle: the state of the path before it, the mode and disposition used,
// and what must be on disk after it.
struct ModeCase {
  const char* label;
  int32_t mode;
  bool exists_before;
  int32_t disposition;
  bool exists_after;
  const char* content_after;  // nullptr: not checked
};

// Abandoning undoes a new or replaced file but not an append or update, because those two write
// straight into the existing file. Update overwrites in place: three bytes at block 0 turn
// "OLD-CONTENT" into "NEW-CONTENT", while append gives "OLD-CONTENTNEW".
TEST_F(FmTest, OpenModesKeepAndAbandon) {
  const ModeCase cases[] = {
      {"new kept", FM_NEW, false, FM_KEEP, true, "NEW"},
      {"new abandoned", FM_NEW, false, FM_ABANDON, false, nullptr},
      {"replace kept", FM_REPLACE, true, FM_KEEP, true, "NEW"},
      {"replace abandoned", FM_REPLACE, true, FM_ABANDON, true, "OLD-CONTENT"},
      {"replace of a missing file kept", FM_REPLACE, false, FM_KEEP, true, "NEW"},
      {"replace of a missing file abandoned", FM_REPLACE, false, FM_ABANDON, false, nullptr},
      {"append kept", FM_APPEND, true, FM_KEEP, true, "OLD-CONTENTNEW"},
      {"append abandoned", FM_APPEND, true, FM_ABANDON, true, "OLD-CONTENTNEW"},
      {"update kept", FM_UPDATE, true, FM_KEEP, true, "NEW-CONTENT"},
      {"update abandoned", FM_UPDATE, true, FM_ABANDON, true, "NEW-CONTENT"},
      {"scratch kept", FM_SCRATCH, false, FM_KEEP, false, nullptr},
      {"disposition 100 keeps", FM_NEW, false, 100, true, "NEW"},
      {"disposition 101 abandons", FM_NEW, false, 101, false, nullptr},
  };
  // Numbering the files gives each case its own path, so what one case leaves behind cannot decide
  // the result of the next.
  int n = 0;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp.file("f" + std::to_string(n++) + ".dat");
    if (c.exists_before) vktest::write_file(path, "OLD-CONTENT");
    int32_t ch = open_file(path, c.mode);
    ASSERT_GE(ch, 0);
    // A scratch file does not show up under the requested name even while its channel is open.
    if (c.mode == FM_SCRATCH) {
      EXPECT_FALSE(vktest::file_exists(path));
    }
    // Append writes land at the end whatever the block number.
    EXPECT_EQ(write_block(ch, 0, "NEW"), 3);
    EXPECT_EQ(close_channel(ch, c.disposition), 0);
    EXPECT_EQ(ch, -1);
    EXPECT_EQ(vktest::file_exists(path), c.exists_after);
    if (c.content_after != nullptr) {
      EXPECT_EQ(vktest::read_file(path), c.content_after);
    }
  }
  // No temporary file of the replace mode is left behind.
  for (const std::string& name : list_dir(tmp.path()))
    EXPECT_EQ(name.substr(name.size() - 4), ".dat") << name;
}

// The unchanged content matters as much as the error code: it shows that the refused open did not
// truncate the file first.
TEST_F(FmTest, NewModeRefusesAnExistingFileAndLeavesItAlone) {
  const std::string path = tmp.file("old.dat");
  vktest::write_file(path, "KEEP ME");
  EXPECT_EQ(open_file(path, FM_NEW), CFI_EXISTS);
  EXPECT_EQ(vktest::read_file(path), "KEEP ME");
}

// The new data goes to a second file in the same folder, hence two names while the channel is
// open. Readers of the path see "OLD" until the close with FM_KEEP puts the new content there and
// the extra name disappears.
TEST_F(FmTest, ReplaceWritesBesideTheOldFileUntilClosed) {
  const std::string path = tmp.file("rep.dat");
  vktest::write_file(path, "OLD");
  int32_t ch = open_file(path, FM_REPLACE);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(write_block(ch, 0, "NEWER"), 5);
  EXPECT_EQ(vktest::read_file(path), "OLD");
  EXPECT_EQ(list_dir(tmp.path()).size(), 2u);
  EXPECT_EQ(close_channel(ch, FM_KEEP), 0);
  EXPECT_EQ(vktest::read_file(path), "NEWER");
  EXPECT_EQ(list_dir(tmp.path()), std::set<std::string>{"rep.dat"});
}

TEST_F(FmTest, BadModeAndOverlongSpecification) {
  // The values 0 and 8 are not accepted as modes at all, while FM_PRINT gets a different code,
  // CFI_BAD_PARAMETER.
  EXPECT_EQ(open_file(tmp.file("x.dat"), 0), CFI_BAD_MODE);
  EXPECT_EQ(open_file(tmp.file("x.dat"), 8), CFI_BAD_MODE);
  EXPECT_EQ(open_file(tmp.file("x.dat"), FM_PRINT), CFI_BAD_PARAMETER);

  // One character more than the 132 that udSetSpec accepts. The fm calls report the length with a
  // code of its own, where udSetSpec answers CFI_BAD_NAME.
  const std::string long_spec(133, 'a');
  EXPECT_EQ(open_file(long_spec, FM_NEW), CFI_SPEC_RANGE);
  int32_t status = 0;
  fm1500_(CountedString(long_spec), kPlot, status);
  EXPECT_EQ(status, CFI_SPEC_RANGE);
  CountedString dir, name, result;
  fm1861_(CountedString(long_spec), kPlot, dir, name, status);
  EXPECT_EQ(status, CFI_SPEC_RANGE);
  fm1860_(CountedString(long_spec), kPlot, CountedString("a.dat"), result, status);
  EXPECT_EQ(status, CFI_SPEC_RANGE);
  // A single name has its own limit: 31 characters give CFI_NAME_RANGE even though the whole
  // specification would be short enough.
  fm1860_(CountedString("/tmp"), kPlot, CountedString(std::string(31, 'n')), result, status);
  EXPECT_EQ(status, CFI_NAME_RANGE);
  // Trailing blanks do not count.
  int32_t ch = open_file(tmp.file("blank.dat") + std::string(140, ' '), FM_NEW);
  // The 140 blanks alone exceed the specification limit, so this open succeeds just because they
  // are dropped before the length is checked.
  ASSERT_GE(ch, 0);
  EXPECT_EQ(close_channel(ch, FM_KEEP), 0);
  EXPECT_TRUE(vktest::file_exists(tmp.file("blank.dat")));
}

TEST_F(FmTest, InvalidNamesAreRefusedBeforeTouchingTheDisk) {
  // In order: a blank inside the name, a character outside the allowed set, an empty
  // specification, a path with no name after its slash, and a byte above 127.
  const char* names[] = {"in ner.dat", "bad#name", "", "sub/", "x\x80y"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // The empty case is passed on as it is, since joining it to the folder would make it a path
    // that is no longer empty.
    EXPECT_EQ(open_file(n[0] != '\0' ? tmp.file(n) : "", FM_NEW), CFI_BAD_NAME);
  }
  EXPECT_TRUE(list_dir(tmp.path()).empty());
}

// The 700 bytes fill block 0 and leave 700 - 512 = 188 in block 1. The repeating alphabet makes a
// wrong offset visible: block 1 must begin with 's', as 512 % 26 is 18.
TEST_F(FmTest, PartialLastBlockAndEndOfFile) {
  const std::string path = tmp.file("p700.dat");
  std::string data(700, '\0');
  for (int k = 0; k < 700; ++k) data[k] = static_cast<char>('a' + k % 26);
  vktest::write_file(path, data);
  int32_t ch = open_file(path, FM_READ);
  ASSERT_GE(ch, 0);
  struct Read {
    int32_t block, count, status;
  };
  // A count may span blocks, so 1024 bytes from block 0 return all 700. A read that reaches the
  // end returns what there is, and CFI_EOF comes when the block starts at or past the end, as
  // blocks 2 and 9 do.
  const Read reads[] = {{0, 512, 512},  {1, 512, 188}, {2, 512, CFI_EOF},
                        {0, 1024, 700}, {1, 100, 100}, {9, 512, CFI_EOF}};
  char buf[1024];
  for (const Read& r : reads) {
    SCOPED_TRACE(r.block);
    int32_t status = 0;
    fm1120_(ch, r.block, r.count, buf, status);
    EXPECT_EQ(status, r.status);
    // The status doubles as the length here, so the error cases must not reach the comparison.
    if (status > 0) {
      EXPECT_EQ(std::string(buf, status), data.substr(r.block * 512, status));
    }
  }
  EXPECT_EQ(close_channel(ch, FM_KEEP), 0);
}

// The layer remembers where the last transfer ended and seeks when the requested block starts
// elsewhere.
TEST_F(FmTest, ConsecutiveBlocksNeedNoSeek) {
  const std::string path = tmp.file("seq.dat");
  vktest::write_file(path, std::string(6 * 512, 'z'));
  int32_t ch = open_file(path, FM_READ);
  ASSERT_GE(ch, 0);
  char buf[512];
  int32_t status = 0;
  // The counter is not reset per test, so differences are compared rather than absolute values.
  const int64_t before = udAskSeekCount();
  for (int32_t b = 0; b < 3; ++b) {
    fm1120_(ch, b, 512, buf, status);
    EXPECT_EQ(status, 512);
  }
  // One seek is tolerated for positioning at block 0; blocks 1 and 2 follow directly and must add
  // none.
  EXPECT_LE(udAskSeekCount() - before, 1);
  const int64_t mid = udAskSeekCount();
  // After block 2 the file stands at block 3, so asking for block 5 costs exactly one seek.
  fm1120_(ch, 5, 512, buf, status);
  EXPECT_EQ(status, 512);
  EXPECT_EQ(udAskSeekCount() - mid, 1);
  close_channel(ch, FM_KEEP);
}

// Block 1 follows block 0 by number, but after 100 bytes the file stands at offset 100 and not
// 512. Without a seek the second read would return 'a' from block 0 instead of 'b'.
TEST_F(FmTest, ShortTransferSeeksBeforeTheNextBlock) {
  const std::string path = tmp.file("short.dat");
  std::string data(1024, 'a');
  std::fill(data.begin() + 512, data.end(), 'b');
  vktest::write_file(path, data);
  int32_t ch = open_file(path, FM_READ);
  char buf[512];
  int32_t status = 0;
  fm1120_(ch, 0, 100, buf, status);
  EXPECT_EQ(status, 100);
  fm1120_(ch, 1, 10, buf, status);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'b'));
  close_channel(ch, FM_KEEP);
}

TEST_F(FmTest, WritesAndReadsBackBlocks) {
  const std::string path = tmp.file("rw.dat");
  int32_t ch = open_file(path, FM_NEW);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(write_block(ch, 0, std::string(512, '0')), 512);
  EXPECT_EQ(write_block(ch, 1, std::string(512, '1')), 512);
  EXPECT_EQ(write_block(ch, 2, "tail"), 4);
  char buf[512];
  int32_t status = 0;
  // Reading block 1 after the tail was written makes the channel go back, and shows that a file
  // opened with FM_NEW can be read as well as written.
  fm1120_(ch, 1, 512, buf, status);
  EXPECT_EQ(status, 512);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(close_channel(ch, FM_KEEP), 0);
  EXPECT_EQ(vktest::read_file(path), std::string(512, '0') + std::string(512, '1') + "tail");
}

// On Linux each write to /dev/full fails with ENOSPC. The first error stays with the channel and
// is what later reads, writes and the close return.
TEST_F(FmTest, RecordedErrorAfterAFailedWrite) {
  int32_t ch = open_file("/dev/full", FM_UPDATE);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(write_block(ch, 0, std::string(512, 'x')), CFI_DISK_FULL);
  char buf[16];
  int32_t status = 0;
  fm1120_(ch, 0, 16, buf, status);
  // The device itself would deliver zero bytes on a read, so this code can only come from the
  // recorded error.
  EXPECT_EQ(status, CFI_DISK_FULL);
  EXPECT_EQ(write_block(ch, 1, "again"), CFI_DISK_FULL);
  EXPECT_EQ(close_channel(ch, FM_KEEP), CFI_DISK_FULL);
  // A write error must not make the close remove a file that was there before the open.
  EXPECT_TRUE(vktest::file_exists("/dev/full"));
}

TEST_F(FmTest, NewFileWithAWriteErrorIsNotKept) {
  // A file-size limit makes the write fail on a file the channel created.
  const std::string path = tmp.file("big.dat");
  auto r = vktest::run_in_child([&] {
    // By default SIGXFSZ ends the process when the limit is passed. Ignoring it turns the event
    // into a failed write with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 100 bytes is below the 512 written. It holds for the whole process, which is
    // why this runs in a child.
    rlimit lim{100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    int32_t ch = open_file(path, FM_NEW);
    std::printf("open %d\n", ch >= 0 ? 0 : ch);
    std::printf("write %d\n", write_block(ch, 0, std::string(512, 'x')));
    std::printf("close %d\n", close_channel(ch, FM_KEEP));
  });
  // EFBIG maps to -120, and the close repeats that code. The file is then removed although FM_KEEP
  // was asked for.
  EXPECT_EQ(r.out, "open 0\nwrite -120\nclose -120\n");
  EXPECT_FALSE(vktest::file_exists(path));
}

// Leaves three channels open at exit: the new file must vanish, the replaced one must keep its old
// content, and the update must stay because it was made in place.
TEST_F(FmTest, ExitLeavesNoUnkeptFileBehind) {
  const std::string fresh = tmp.file("fresh.dat");
  const std::string old = tmp.file("old.dat");
  const std::string other = tmp.file("other.dat");
  vktest::write_file(old, "OLD");
  vktest::write_file(other, "OTHER");
  auto r = vktest::run_in_child([&] {
    int32_t a = open_file(fresh, FM_NEW);
    int32_t b = open_file(old, FM_REPLACE);
    int32_t c = open_file(other, FM_UPDATE);
    // The order in which the three writes run is unspecified, which does not matter since each
    // uses its own channel and file.
    std::printf("%d %d %d", write_block(a, 0, "A"), write_block(b, 0, "B"), write_block(c, 0, "C"));
    std::fflush(stdout);
    // std::exit runs the registered exit handlers, whereas _exit would skip them and leave the
    // clean-up untested.
    std::exit(0);
  });
  EXPECT_EQ(r.out, "1 1 1");
  // Comparing the whole set of names also catches a leftover temporary file of the replace
  // channel.
  EXPECT_EQ(list_dir(tmp.path()), (std::set<std::string>{"old.dat", "other.dat"}));
  EXPECT_EQ(vktest::read_file(old), "OLD");
  // One byte at block 0 replaces the 'O' of "OTHER".
  EXPECT_EQ(vktest::read_file(other), "CTHER");
}

TEST_F(FmTest, ChannelsNotOpenAreRefused) {
  int32_t status = 0;
  char buf[8];
  // Valid numbers run from 0 to 19, so -1, 20 and 1000 are out of range while 0 and 19 are merely
  // unused. Those two rely on earlier tests in this process having closed their channels.
  for (int32_t ch : {-1, 0, 19, 20, 1000}) {
    SCOPED_TRACE(ch);
    fm1120_(ch, 0, 8, buf, status);
    EXPECT_EQ(status, CFI_NOT_OPEN);
    fm1220_(ch, 0, 8, buf, status);
    EXPECT_EQ(status, CFI_NOT_OPEN);
    int32_t var = ch;
    fm1400_(var, FM_KEEP, status);
    EXPECT_EQ(status, CFI_NOT_OPEN);
  }
  int32_t ch = open_file(tmp.file("once.dat"), FM_NEW);
  // The close resets ch to -1, so the copy is needed to try the old number a second time.
  int32_t copy = ch;
  EXPECT_EQ(close_channel(ch, FM_KEEP), 0);
  EXPECT_EQ(close_channel(copy, FM_KEEP), CFI_NOT_OPEN);
}

// The file test has three kinds of result: 0 for an existing file, 1 for a missing file in an
// existing folder, and a negative code if the folder or the name is at fault. A plain file used as
// a folder counts as a missing folder.
TEST_F(FmTest, FileTest) {
  const std::string path = tmp.file("here.dat");
  vktest::write_file(path, "x");
  struct Case {
    std::string spec;
    int32_t status;
  };
  const Case cases[] = {
      {path, 0},
      {tmp.file("missing.dat"), 1},
      {tmp.file("nodir/missing.dat"), CFI_DIR_NOT_FOUND},
      {path + "/below.dat", CFI_DIR_NOT_FOUND},
      {tmp.file("bad name"), CFI_BAD_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // No case expects 99, so a call that leaves the status alone fails the test.
    int32_t status = 99;
    fm1500_(CountedString(c.spec), kPlot, status);
    EXPECT_EQ(status, c.status);
  }
}

// The merge puts in the slash between folder and name, and the split leaves it at the end of the
// folder part, so the parts can simply be joined again.
TEST_F(FmTest, MergeAndSplit) {
  CountedString result, dir, name;
  int32_t status = -1;
  fm1860_(CountedString(tmp.path()), kPlot, CountedString("job.plt"), result, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result.str(), tmp.path() + "/job.plt");
  fm1861_(result, kPlot, dir, name, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir.str(), tmp.path() + "/");
  EXPECT_EQ(name.str(), "job.plt");
}

// Opens one file under two spellings. The bracketed line with the resolved path appears for
// "$lib.dat", where it differs from the given specification, and is left out for the full path.
TEST_F(FmTest, PrintChannelUsers) {
  ASSERT_EQ(udSetDef(UD_DEF_LIB1, CountedString(tmp.path())), 0);
  vktest::write_file(tmp.file("lib.dat"), "x");
  int32_t a = open_file("$lib.dat", FM_READ);
  int32_t b = open_file(tmp.file("lib.dat"), FM_READ);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  FM_print_channel_users(f, fprintf);
  // The stream's buffer and size are final only after the close, and the buffer then belongs to
  // the caller, who has to free it.
  std::fclose(f);
  const std::string expected = "VK File Channels in use:\nChannel " + std::to_string(a) +
                               " '$lib.dat'\n          ['" + tmp.file("lib.dat") + "']\nChannel " +
                               std::to_string(b) + " '" + tmp.file("lib.dat") + "'\n";
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);
  close_channel(a, FM_KEEP);
  close_channel(b, FM_KEEP);
}

// Twenty opens of one file take the numbers 0 to 19 and the next one fails with -22. Closing one
// channel makes its number available again, so the last open gets 3. The failed open also writes
// the list of channels in use to the log.
TEST_F(FmTest, TwentyOneChannels) {
  const std::string log = tmp.file("chan.log");
  const std::string path = tmp.file("many.dat");
  vktest::write_file(path, "x");
  auto r = vktest::run_in_child([&] {
    // The log path is set before the module starts so that the channel list ends up in this file.
    ERROR_set_system_log(log.c_str());
    ERROR_init_module();
    std::vector<int32_t> chans;
    for (int k = 0; k < 20; ++k) chans.push_back(open_file(path, FM_READ));
    for (int k = 0; k < 20; ++k) std::printf("%d ", chans[k]);
    std::printf("| %d\n", open_file(path, FM_READ));
    int32_t status = 0;
    fm1400_(chans[3], FM_KEEP, status);
    std::printf("%d\n", open_file(path, FM_READ));
  });
  EXPECT_EQ(r.out, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 | -22\n3\n");
  const std::string text = vktest::read_file(log);
  const std::size_t head = text.find("VK File Channels in use:\n");
  ASSERT_NE(head, std::string::npos);
  std::string lines;
  for (int k = 0; k < 20; ++k) lines += "Channel " + std::to_string(k) + " '" + path + "'\n";
  // The heading with its newline is 25 characters long, so the comparison starts at the first
  // channel line.
  EXPECT_EQ(text.substr(head + 25, lines.size()), lines);
}

// One option string, the specification opened under it, and the single file that must result.
struct OptionCase {
  const char* option;
  const char* spec;     // relative to the temporary folder, or a prefixed name
  const char* created;  // the name that appears in the folder
};

TEST(FmOptions, VksyOptionItems) {
  // Items are recognised in either case, with one or two dashes, and next to other items.
  // "-uppercase" must not match "-upper", so its name stays as given. "-PREFIX=A&" sets both
  // prefix characters, which makes "&" stand for the second library.
  const OptionCase cases[] = {
      {"-upper", "abc.dat", "ABC.DAT"},         {"--UPPER", "abc.dat", "ABC.DAT"},
      {"-lower", "ABC.DAT", "abc.dat"},         {"-HINAME", "abc.dat", "ABC.DAT"},
      {"-loname -debug", "XYZ.DAT", "xyz.dat"}, {"-PREFIX=#", "#lib.dat", "lib.dat"},
      {"-PREFIX=A&", "&lib2.dat", "lib2.dat"},  {"-uppercase", "abc.dat", "abc.dat"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.option);
    vktest::ScopedTempDir work, lib1, lib2;
    auto r = vktest::run_in_child([&] {
      setenv("VKSY_OPTION", c.option, 1);
      setenv("VKSY_LIB1", lib1.path().c_str(), 1);
      setenv("VKSY_LIB2", lib2.path().c_str(), 1);
      // Plain names are relative, so the child moves into the work folder to have them created
      // there.
      if (chdir(work.path().c_str()) != 0) return;
      restart_interface();
      int32_t ch = open_file(c.spec, FM_NEW);
      // Taken before the close, which overwrites ch with -1 when it succeeds.
      const int32_t opened = ch >= 0 ? 0 : ch;
      int32_t status = 0;
      fm1400_(ch, FM_KEEP, status);
      std::printf("%d %d", opened, status);
    });
    EXPECT_EQ(r.out, "0 0");
    // Merging the three folders proves that exactly one file was made, under the expected name.
    // The prefix cases then check which library folder holds it.
    std::set<std::string> all = list_dir(work.path());
    for (const std::string& n : list_dir(lib1.path())) all.insert(n);
    for (const std::string& n : list_dir(lib2.path())) all.insert(n);
    EXPECT_EQ(all, std::set<std::string>{c.created});
    if (std::string(c.option).find("PREFIX=#") != std::string::npos) {
      EXPECT_TRUE(vktest::file_exists(lib1.file("lib.dat")));
    }
    if (std::string(c.option).find("PREFIX=A&") != std::string::npos) {
      EXPECT_TRUE(vktest::file_exists(lib2.file("lib2.dat")));
    }
  }
}

TEST(FmOptions, PrefixOpensInTheLibraryDirectory) {
  vktest::ScopedTempDir lib;
  vktest::write_file(lib.file("plot.dat"), "LIBRARY");
  auto r = vktest::run_in_child([&] {
    setenv("VKSY_LIB1", lib.path().c_str(), 1);
    // An option inherited from the caller's environment could change the prefix character, and "$"
    // would no longer stand for the library.
    unsetenv("VKSY_OPTION");
    restart_interface();
    int32_t ch = open_file("$plot.dat", FM_READ);
    // Zero filling ends the text for the %s below: 7 bytes are read into a buffer of 16.
    char buf[16] = {};
    int32_t status = 0;
    fm1120_(ch, 0, 16, buf, status);
    std::printf("%d %s", status, buf);
  });
  EXPECT_EQ(r.out, "7 LIBRARY");
}

// Start-up on first use, in a fresh process (this test program run again on
// the child test below): a start-up that fails still registers the error
// texts, and the file test, merge and split start the interface themselves,
// so that VKSY_LIB1 and VKSY_OPTION hold for them as for an open.
TEST(FmFreshProcess, StartUpOnFirstUse) {
  vktest::ScopedTempDir lib;
  // On a case-sensitive file system "$plot.dat" finds this file only if both the library folder
  // and the upper-case option took effect.
  vktest::write_file(lib.file("PLOT.DAT"), "x");
  const vktest::RunResult r =
      vktest::run_program({"/proc/self/exe", "--gtest_filter=FmFreshProcess.Child"},
                          {"VKT_FM_FRESH=1", "VKT_FM_LIB=" + lib.path(), "VKSY_LIB1", "VKSY_OPTION", "cwd"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Searched for within the output because googletest prints its own lines around it.
  EXPECT_NE(r.out.find("[fresh] start -7 'Cannot set current directory'\n"
                       "[fresh] test $plot.dat 0\n"
                       "[fresh] merge 0 'DIR/PLOT.DAT'\n"
                       "[fresh] split 0 'A/' 'B.DAT'\n"),
            std::string::npos)
      << r.out << r.err;
}

TEST(FmFreshProcess, Child) {
  if (std::getenv("VKT_FM_FRESH") == nullptr) return;  // only as StartUpOnFirstUse's child
  // runtime_up is not used here: it would call fm1900_ itself and drop the status that this test
  // has to print.
  ERROR_init_module_no_log_file();
  SM_init(nullptr);
  setenv("cwd", "/nonexistent/dir", 1);
  int32_t status = 0;
  fm1900_(status);
  // Status codes are negative and decoder codes lie above the base, so -7 is looked up as the base
  // plus 7.
  const char* text = ERROR_decode(CFI_ERROR_BASE - status);
  std::printf("[fresh] start %d '%s'\n", status, text != nullptr ? text : "(none)");
  // The folder that made the first start-up fail has to go before the next call, which starts the
  // interface again with the variables set below.
  unsetenv("cwd");
  setenv("VKSY_LIB1", std::getenv("VKT_FM_LIB"), 1);
  setenv("VKSY_OPTION", "-UPPER", 1);
  fm1500_(CountedString("$plot.dat"), kPlot, status);
  std::printf("[fresh] test $plot.dat %d\n", status);
  CountedString result, dir, name;
  // Both parts are folded to upper case, and the merge succeeds without a folder of that name
  // being created here.
  fm1860_(CountedString("dir"), kPlot, CountedString("plot.dat"), result, status);
  std::printf("[fresh] merge %d '%s'\n", status, result.str().c_str());
  fm1861_(CountedString("a/b.dat"), kPlot, dir, name, status);
  std::printf("[fresh] split %d '%s' '%s'\n", status, dir.str().c_str(), name.str().c_str());
}

}  // namespace
