// Tests of the machine description, the conversion settings, the checking
// level, the platform test hook and the stack-debug settings.
#include "syss/mach/mach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "syss/mach/stkdbg.h"

namespace {

// The conversion settings are global, so each test starts from a fresh module set-up with the
// local record on both sides. Without this, the indexes left by one test would show up in the
// next.
class MachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    const MACH_representation& local = MACH_representations[MACH_ask_local_machine()].rep;
    MACH_set_conversion(&local, &local);
  }
};

TEST_F(MachTest, DescribesTheHost) {
  EXPECT_STREQ(MACH_machine_name, "x86-64/Linux");
  EXPECT_STREQ(MACH_OS, "x86_64lnx");
  EXPECT_EQ(MACH_ask_local_machine(), 15);
  EXPECT_FALSE(MACH_stack_grows_up);
  EXPECT_EQ(MACH_struct_alignment, 1);
  EXPECT_EQ(MACH_union_alignment, 1);
  EXPECT_EQ(MACH_max_alignment, 8);
  EXPECT_NE(MACH__stack_base, 0u);
  // The stack grows down, so its base is normally above the current frame. The 65536 bytes of
  // slack also accept a base recorded somewhat deeper than this frame.
  EXPECT_GT(MACH__stack_base, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 65536);
}

TEST_F(MachTest, BasicTypeTable) {
  // The array takes its length from kMachTypeCount. If that count grows, the new entries expect
  // zeros until they get a row here; if it shrinks, the list no longer compiles.
  const MACH_type_info expected[kMachTypeCount] = {{1, 1}, {1, 1}, {2, 2}, {4, 4}, {4, 4}, {4, 4},
                                                   {8, 8}, {1, 1}, {2, 8}, {4, 4}, {0, 0}, {0, 0}};
  for (int i = 0; i < kMachTypeCount; ++i) {
    EXPECT_EQ(MACH_type_information[i].alignment, expected[i].alignment) << "type " << i;
    EXPECT_EQ(MACH_type_information[i].size, expected[i].size) << "type " << i;
  }
}

TEST_F(MachTest, RepresentationTable) {
  struct Row {
    int index;
    MACH_representation rep;
    const char* code;
  };
  // Several rows hold equal records: 0, 1, 6, 8 and 11 are all zeros, and 7, 12 and 15 differ from
  // them only in byte order. The conversion tests depend on this, because a record is looked up by
  // content and the lowest matching index wins.
  const Row rows[] = {
      {0, {0, 0, 0, 0}, "    "},  {1, {0, 0, 0, 0}, "UNX "},  {2, {1, 1, 1, 0}, "DEC "},
      {6, {0, 0, 0, 0}, "UNX "},  {7, {1, 0, 0, 0}, "ULT "},  {8, {0, 0, 0, 0}, "UNX "},
      {9, {0, 2, 2, 0}, "DG  "},  {10, {0, 2, 2, 1}, "IBM "}, {11, {0, 0, 0, 0}, "UNX "},
      {12, {1, 0, 0, 0}, "ULT "}, {15, {1, 0, 0, 0}, "ULT "},
  };
  for (const Row& r : rows) {
    const MACH_representation_entry& e = MACH_representations[r.index];
    EXPECT_EQ(e.rep.byte_order, r.rep.byte_order) << r.index;
    EXPECT_EQ(e.rep.float_format, r.rep.float_format) << r.index;
    EXPECT_EQ(e.rep.double_format, r.rep.double_format) << r.index;
    EXPECT_EQ(e.rep.char_set, r.rep.char_set) << r.index;
    // The length is given explicitly, so the code needs no terminator, and its trailing blanks
    // count.
    EXPECT_EQ(std::string(e.code, 4), r.code) << r.index;
  }
}

TEST_F(MachTest, LocalToLocalNeedsNoConversion) {
  const MACH_representation& local = MACH_representations[15].rep;
  EXPECT_FALSE(MACH_set_conversion(&local, &local));
  // Repeating the same pair must give the same answer as setting it the first time.
  EXPECT_FALSE(MACH_set_conversion(&local, &local));
  std::int16_t v = 0x1234;
  MACH_convert_short(&v);
  EXPECT_EQ(v, 0x1234);
  // The local record is found first at index 7.
  EXPECT_EQ(MACH__source, 7);
  EXPECT_EQ(MACH__dest, 7);
}

TEST_F(MachTest, ByteOrderConversionSwapsShorts) {
  const MACH_representation& unx = MACH_representations[1].rep;
  const MACH_representation& local = MACH_representations[15].rep;
  // The records differ in byte order, 0 against 1, so the call returns true and shorts are swapped
  // from here on.
  EXPECT_TRUE(MACH_set_conversion(&unx, &local));
  // Entry 0 holds the same record as "UNX " and is found first.
  EXPECT_EQ(MACH__source, 0);
  EXPECT_EQ(MACH__dest, 7);
  unsigned char bytes[2] = {0x12, 0x34};
  std::int16_t v;
  // Copying through bytes checks the order in memory, whatever value the host reads from it.
  std::memcpy(&v, bytes, 2);
  MACH_convert_short(&v);
  std::memcpy(bytes, &v, 2);
  EXPECT_EQ(bytes[0], 0x34);
  EXPECT_EQ(bytes[1], 0x12);

  // Swapping turns 0x0102 into 0x0201. The last value, -2, is 0xFFFE and becomes 0xFEFF.
  std::int16_t many[3] = {0x0102, 0x0304, -2};
  MACH_convert_shorts(3, many);
  EXPECT_EQ(many[0], 0x0201);
  EXPECT_EQ(many[1], 0x0403);
  // As a signed short the swapped value is negative and would not equal 0xFEFF, hence the cast.
  EXPECT_EQ(static_cast<std::uint16_t>(many[2]), 0xFEFF);
  // A count of zero must leave the array alone; another swap would bring back 0x0102.
  MACH_convert_shorts(0, many);
  EXPECT_EQ(many[0], 0x0201);

  // Both start zeroed, so the 1 in d.byte_order can only have come from the call.
  MACH_representation s{}, d{};
  MACH_get_conversion(&s, &d);
  EXPECT_EQ(s.byte_order, 0);
  EXPECT_EQ(d.byte_order, 1);
}

TEST_F(MachTest, OtherFieldsDifferButNoSwap) {
  const MACH_representation& ibm = MACH_representations[10].rep;
  const MACH_representation& unx = MACH_representations[1].rep;
  // The result says that the records differ, not that shorts need swapping. These two differ in
  // float format, double format and character set but share byte order 0, so 0x1234 stays as it
  // is.
  EXPECT_TRUE(MACH_set_conversion(&ibm, &unx));
  std::int16_t v = 0x1234;
  MACH_convert_short(&v);
  EXPECT_EQ(v, 0x1234);
}

TEST_F(MachTest, UnknownRecordKeepsPreviousIndex) {
  const MACH_representation& dg = MACH_representations[9].rep;
  // Puts 9 in both indexes, so that the failed lookup below has a known value to leave behind.
  MACH_set_conversion(&dg, &dg);
  MACH_representation odd{1, 2, 0, 1};
  // No entry matches the odd record, so the source index stays at 9 while the call still reports a
  // difference. An index therefore does not prove that the record in force was found in the table.
  EXPECT_TRUE(MACH_set_conversion(&odd, &dg));
  EXPECT_EQ(MACH__source, 9);
  EXPECT_EQ(MACH__dest, 9);
}

TEST_F(MachTest, CheckingLevelFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int before;
    int after;
  };
  // Just the single characters 0, 1 and 2 change the level. For "3", "1x", an empty value or a
  // leading blank the old level stays. The starting level differs from what a lenient parse would
  // give: "1x" starts at 2, so reading it as 1 would be noticed.
  const Case cases[] = {
      {"0", 2, 0},  {"1", 0, 1}, {"2", 0, 2},  {"3", 1, 1},
      {"1x", 2, 2}, {"", 1, 1},  {" 1", 0, 0}, {nullptr, 2, 2},
  };
  for (const Case& c : cases) {
    MACH__checking_level = c.before;
    if (c.value != nullptr) {
      setenv("MEM_TEST_CHECKING", c.value, 1);
      // The value comes back even when it is rejected as a level; null means that the variable is
      // unset.
      const char* got = MACH_set_checking_from_env("MEM_TEST_CHECKING");
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.value);
    } else {
      unsetenv("MEM_TEST_CHECKING");
      EXPECT_EQ(MACH_set_checking_from_env("MEM_TEST_CHECKING"), nullptr);
    }
    EXPECT_EQ(MACH_ask_checking_level(), c.after) << (c.value ? c.value : "(unset)");
  }
  // The variable and the level outlive the test, so both are put back.
  unsetenv("MEM_TEST_CHECKING");
  MACH__checking_level = 0;
}

TEST_F(MachTest, PageSizeFromTheSystem) {
  EXPECT_EQ(MACH_ask_page_size(), sysconf(_SC_PAGESIZE));
  EXPECT_EQ(MACH_ask_allocation_size(), sysconf(_SC_PAGESIZE));
}

TEST_F(MachTest, PlatformQueriesAndTestHook) {
  EXPECT_EQ(mach_ftn_is_unix_(), 1);
  EXPECT_EQ(mach_ftn_is_vms_(), 0);
  // With the hook off both queries answer 0: turning off unix does not turn on vms.
  MACH_set_platform_for_test(false);
  EXPECT_EQ(mach_ftn_is_unix_(), 0);
  EXPECT_EQ(mach_ftn_is_vms_(), 0);
  // The platform flag is global and has to be restored for later tests.
  MACH_set_platform_for_test(true);
  EXPECT_EQ(mach_ftn_is_unix_(), 1);
}

TEST_F(MachTest, SessionCodeset) {
  OM_set_session_codeset(1);
  EXPECT_EQ(OM_ask_session_codeset(), 1);
  // A negative codeset is stored and returned unchanged.
  OM_set_session_codeset(-1);
  EXPECT_EQ(OM_ask_session_codeset(), -1);
}

TEST_F(MachTest, StackDebugSettings) {
  STKDBG_init_module();
  EXPECT_EQ(STKDBG__global_state.frame_limit, 512);
  EXPECT_EQ(STKDBG__global_state.depth_limit, 20);
  EXPECT_EQ(STKDBG__global_state.counter, 0);
  bool before = STKDBG__global_state.shredding;
  // The setter returns the state it replaces. The first call must give the saved state, and the
  // last one returns true while putting that state back.
  EXPECT_EQ(STKDBG_set_shredding_state(true), before);
  EXPECT_TRUE(STKDBG__global_state.shredding);
  EXPECT_TRUE(STKDBG_set_shredding_state(before));
}

}  // namespace
